// Home and transcription. Every transcription starts here: a file dropped anywhere on the
// window (the shell's `file-drop`), picked in the open dialog or handed over by the Record
// screen, or a pasted media link. The status line follows `upload-progress`; the answer
// opens in the transcript view on Home. Nothing is written to the local library on this
// road. Also the hero tabs, the action tiles and the link pane's sign-in note.

import { $ } from './core/dom.js';
import { readablePath } from './core/text.js';
import { bridge, invoke, listen, errText, siteHost } from './core/bridge.js';
import { setStatus, setStatusError } from './core/status.js';
import { showToast } from './core/toast.js';
import { trackEvent } from './core/track.js';
import { inBackground, userErrorText, failureKind, FailureKind, serviceStatus, logDetail } from './core/errors.js';
import { showScreen, onEntry } from './core/router.js';
import { focusFell, focusOn } from './core/focus.js';
import { isSignedIn, endSession, cancelledBySessionEnd } from './core/auth.js';
import { startSignin } from './gate.js';
import { refreshCloudAccount } from './account.js';
import { currentJob, setCurrentJob, hasEdits } from './viewer/state.js';
import { initTranscriptState } from './viewer/view.js';
import { renderResult } from './viewer/render.js';
import { cancelAutoSave, saveEditsNow } from './viewer/save.js';
import { refreshHomeRecent, setRecentPlaceholder, setRecentStep } from './library/recent.js';
import { dropLibraryCache } from './library/shared.js';

export const LARGE_FILE_HARD_CAP_BYTES = 20 * 1024 * 1024 * 1024;
export const PICKER_EXTENSIONS = ['mp3', 'wav', 'm4a', 'flac', 'ogg', 'opus', 'aac', 'aiff', 'aif', 'amr', 'wma',
  'mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi', 'wmv', '3gp'];
const PROGRESS_TEXT = {
  init: 'Getting ready…',
  uploading: 'Uploading…',
  committing: 'Starting your transcription…',
  transcribing: 'Transcribing…',
  done: 'Done.',
};

// `currentJob` (the last answer opened) belongs to the transcript view.
let _transcribeInFlight = false;
let inflightTranscription = null;
let dragDepth = 0;
let heroTab = 'file';

const dropOverlay = $('home-drop-overlay');
const urlInput = $('home-url-input');
const resultPanel = $('result-panel');
const resultClose = $('result-close');

export function getHomeState() {
  return { inFlight: _transcribeInFlight, inflight: inflightTranscription, currentJob, dragDepth, heroTab };
}

function openAnswer(answer, localPath) {
  setCurrentJob(answer);
  initTranscriptState(answer, localPath);
  renderResult();
}

export function setInflightTranscription(title) {
  inflightTranscription = title == null ? null : { title: String(title) };
  setRecentPlaceholder(title);
}

function segmentCount(result) {
  if (result && Array.isArray(result.segments)) return result.segments.length;
  if (result && result.transcript && Array.isArray(result.transcript.segments)) return result.transcript.segments.length;
  return 0;
}

// Only the service's own 402 is a low balance (core/errors.js): never a "402" in a file's
// name, a storage host's body or a failed job's reason.
export function isBalanceTooLow(text) {
  return failureKind(text) === FailureKind.BALANCE_TOO_LOW;
}

// Answers null when the transcript opened, else the reason it did not, as the user saw it.
async function transcribeFile(path) {
  const refused = startRefusal();
  if (refused) return refused;
  // Set before the pending edits are saved, so a second file during that save is refused.
  _transcribeInFlight = true;
  try {
    await saveOpenEdits();
    showFileInFlight(path);
    const size = await fileSize(path);
    const tooBig = sizeRefusal(size);
    if (tooBig) return tooBig;
    return await uploadAndOpen(path, size);
  } finally {
    _transcribeInFlight = false;
  }
}

// Why no transcription can start now (one runs, nobody is signed in), as told; or null.
function startRefusal() {
  if (_transcribeInFlight) {
    const busy = 'Already transcribing — wait for the current file to finish.';
    showToast(busy, { duration: 4500 });
    return busy;
  }
  if (!isSignedIn()) {
    setStatus('Sign in to transcribe.');
    return 'Sign in to transcribe.';
  }
  return null;
}

// The open transcript's pending edits are written before it is closed.
async function saveOpenEdits() {
  let dirty = false;
  try { dirty = hasEdits() === true; } catch { dirty = false; }
  if (!dirty) return;
  cancelAutoSave();
  try { await saveEditsNow(); } catch { /* ignored */ }
}

// The Home stage with the status line and the recent row shows again, the file's name as
// the transcription in flight.
function showFileInFlight(path) {
  if (resultPanel && !resultPanel.classList.contains('hidden')) resultClose?.click();
  const title = readablePath(path).split('/').pop() || 'New transcript';
  setInflightTranscription(title);
}

// The file's size in bytes, or null when it cannot be had (the upload reports its own error).
async function fileSize(path) {
  try {
    const n = Number((await invoke('file_size_bytes', { path })) ?? 0);
    return Number.isFinite(n) ? n : null;
  } catch {
    return null;
  }
}

// An empty file or one over the upload ceiling is refused before the upload, as told; null
// for a file that may go.
function sizeRefusal(size) {
  if (size === 0) {
    const empty = 'This file is empty (0 bytes). Pick a different audio or video file.';
    setInflightTranscription(null);
    setStatusError(empty);
    showToast('Empty file — nothing to transcribe.', { duration: 5000 });
    trackEvent('transcribe_rejected', { reason: 'empty_file' });
    return empty;
  }
  if (size != null && size >= LARGE_FILE_HARD_CAP_BYTES) {
    const large = `This file is ${(size / 1024 ** 3).toFixed(1)} GB — the upload ceiling is 20 GB.`;
    setInflightTranscription(null);
    setStatusError(large);
    showToast('File exceeds the 20 GB upload limit.', { duration: 6000 });
    return large;
  }
  return null;
}

// Uploads the file and opens its transcript; answers null, or the failure as told.
async function uploadAndOpen(path, size) {
  setStatus('Uploading…', true);
  const started = performance.now();
  let answer;
  try {
    answer = await invoke('transcribe_file_cloud', { filePath: path });
  } catch (err) {
    return uploadFailure(errText(err));
  }
  openAnswer(answer, path);
  setStatus('');
  setInflightTranscription(null);
  dropLibraryCache();
  inBackground(() => refreshHomeRecent());
  inBackground(() => refreshCloudAccount());
  trackEvent('transcribe_completed', {
    mode: 'cloud',
    bytes: size ?? 0,
    processing_seconds: (performance.now() - started) / 1000,
    segment_count: segmentCount(answer && answer.result),
  });
  return null;
}

// The two roads of a cloud transcription, as their failures are told: once, in the status
// line (a link's failure is not said again in a toast).
const FILE_ROAD = { mode: 'cloud', noun: 'file', lead: 'Transcription failed' };
const LINK_ROAD = { mode: 'url-cloud', noun: 'link', lead: 'Link transcription failed' };

// A failed cloud transcription, a file's or a link's, told by the failure's kind: an ended
// session goes the signed-out way, a low balance offers the top-up, a job deleted on the
// service or a transcript done there that could not be fetched yet is told as what
// happened, and anything else as a failure. Answers the reason as shown.
function transcriptionFailure(text, road) {
  trackEvent('transcribe_failed', { mode: road.mode, error: text.slice(0, 200) });
  const kind = failureKind(text);
  if (kind === FailureKind.SESSION_ENDED || cancelledBySessionEnd(text)) {
    // The service refused the session: the signed-out path says so itself.
    logDetail('home', text);
    return endSession();
  }
  let reason;
  if (kind === FailureKind.BALANCE_TOO_LOW) {
    reason = `Your balance is too low for this ${road.noun} — top up at ${siteHost()}/pricing.`;
    showToast(`Top up to transcribe this ${road.noun}.`, { duration: 8000 });
  } else if (kind === FailureKind.JOB_DELETED || kind === FailureKind.RESULT_WAITING) {
    reason = userErrorText(text, 'home');
  } else {
    const why = road === LINK_ROAD ? _friendlyUrlError(text) : userErrorText(text, 'home');
    reason = `${road.lead}: ${why}`;
  }
  setStatusError(reason);
  return reason;
}

function uploadFailure(text) {
  setInflightTranscription(null);
  return transcriptionFailure(text, FILE_ROAD);
}

// Runs one file transcription; resolves when the attempt has ended and never rejects:
// {ok: true} when the transcript opened, else {ok: false, reason} (the reason as shown).
export async function handleFilePath(path) {
  try {
    const reason = await transcribeFile(path);
    return reason == null ? { ok: true } : { ok: false, reason };
  } catch (e) {
    _transcribeInFlight = false;
    setInflightTranscription(null);
    console.warn('[home] transcription', errText(e));
    return { ok: false, reason: errText(e) };
  }
}

function onFileDrop(e) {
  dragDepth = 0;
  dropOverlay?.classList.add('hidden');
  const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : [];
  const first = paths[0];
  if (typeof first === 'string' && first) handleFilePath(first);
}

function wireDropOverlay() {
  window.addEventListener('dragenter', (e) => {
    e.preventDefault();
    dragDepth += 1;
    dropOverlay?.classList.remove('hidden');
  });
  window.addEventListener('dragover', (e) => { e.preventDefault(); });
  window.addEventListener('dragleave', () => {
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) dropOverlay?.classList.add('hidden');
  });
  // The page's own drop carries no usable path; the shell's file-drop does the work.
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    dragDepth = 0;
    dropOverlay?.classList.add('hidden');
  });
}

async function openPicker() {
  let chosen;
  try {
    chosen = await (bridge ? bridge.openDialog({
      title: 'Choose audio or video',
      multiple: false,
      directory: false,
      // The media filter matches names as the chooser shows them: a name that is not valid
      // UTF-8 shows with a note after its ending and only "All files" lists it.
      filters: [{ name: 'Audio / Video', extensions: PICKER_EXTENSIONS.slice() }, { name: 'All files', extensions: ['*'] }],
    }) : Promise.reject('bridge unavailable'));
  } catch (err) {
    setStatusError(`Couldn't open file picker: ${errText(err)}`);
    return;
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (typeof path === 'string' && path) handleFilePath(path);
}

function onUploadProgress(e) {
  const phase = e && e.payload ? e.payload.phase : undefined;
  const text = typeof phase === 'string' && Object.hasOwn(PROGRESS_TEXT, phase) ? PROGRESS_TEXT[phase] : errText(phase);
  setStatus(text, phase !== 'done');
  setRecentStep(phase);
}

// ---- links ----

// A pasted link as the service gets it, or null when it is not an http(s) media link.
export function _normalizeMediaUrl(text) {
  let s = String(text ?? '').trim();
  if (!s) return null;
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(s)) {
    if (!/^\S+\.\S/.test(s)) return null;
    s = `https://${s}`;
  }
  let url;
  try {
    url = new URL(s);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!url.hostname || !url.hostname.includes('.')) return null;
  return url.href;
}

// The sentences of a link the service could not take, tried in this order against the lead
// of the service's own account of it (case-insensitive).
const URL_ERRORS = [
  [/age[ -]restrict/i, 'This video is age-restricted and requires a YouTube sign-in. Try a different URL.'],
  [/sign[ -]?in to confirm|login required|account[\s\S]*confirm/i, 'This source requires a sign-in we can\'t perform. Try a different URL.'],
  [/private video|members[ -]only/i, 'This video is private or members-only.'],
  [/video unavailable|removed|not available in your country|geo[ -]restrict/i, 'This video is unavailable in your region or has been removed.'],
  [/unsupported url|no video formats|extractor[\s\S]*not[\s\S]*found/i, 'We couldn\'t recognise that URL. Try a YouTube, podcast, or direct media link.'],
  [/network|timed out|connection|resolve host|no route to host|name or service/i, 'Network error fetching that URL. Check your connection and retry.'],
];

const JOB_FAILED = 'transcription failed: ';

// The service's own account of a link it could not take: the error of the job it could not
// transcribe ("transcription failed: {account}"), or its refusal of the link (a 4xx answer,
// "server {status}: {body}": the body's `detail` text, else the body). Null for any other
// failure, which is told by its kind.
function serviceAccount(text) {
  if (text.startsWith(JOB_FAILED)) return text.slice(JOB_FAILED.length);
  const status = serviceStatus(text);
  if (status === null || status < 400 || status >= 500) return null;
  const body = text.slice(text.indexOf(':') + 1).trim();
  try {
    const detail = JSON.parse(body)?.detail;
    if (typeof detail === 'string') return detail;
  } catch { /* not JSON: the body is the account */ }
  return body;
}

// The downloader's tags before its message: "ERROR: ", the site "[youtube] " and the media's
// id "abc: " (made from the link).
const ACCOUNT_TAGS = /^(?:ERROR: )?(?:\[[^\]\s]+\] (?:[^\s:]+: )?)?/i;
// Where the lead ends: the message goes on to name something (after a colon, a bracket, a
// quote) or a sentence ends. A link quoted in the account ("https://…/removed-scenes.mp3",
// "'…/removed-scenes.mp3' is not a valid URL") is never part of its lead.
const LEAD_END = /[:.;!?()[\]{}<>"'`“”‘’]/;

// The lead of a message: what it says before it names anything.
function leadOf(message) {
  const end = message.search(LEAD_END);
  return end < 0 ? message : message.slice(0, end);
}

// The downloader's fixed lead of a page it could not fetch, then its network library's
// cause in brackets: "Unable to download webpage: <urlopen error [Errno 110] Connection
// timed out>". The cause is the library's words; its lead is read as an account's is.
const FETCH_LEAD = /^Unable to download (?:webpage|video data|API JSON|JSON metadata)$/i;
const FETCH_CAUSE = /^: <urlopen error (?:\[Errno -?\d+\] )?/i;

// The lead of an account: what the service says of the link before it names anything;
// after the downloader's fixed lead of a fetch that failed, its bracketed cause's lead.
function accountLead(account) {
  const message = account.trim().replace(ACCOUNT_TAGS, '');
  const lead = leadOf(message);
  if (!FETCH_LEAD.test(lead)) return lead;
  const rest = message.slice(lead.length);
  const cause = FETCH_CAUSE.exec(rest);
  return cause ? leadOf(rest.slice(cause[0].length)) : lead;
}

// Why a link failed, as told: the service's own account of a link it refused or could not
// transcribe by the sentence its lead matches, else shown as it came (cut to 240
// characters); any other failure by its kind.
export function _friendlyUrlError(error) {
  const text = errText(error).trim();
  const shown = userErrorText(text, 'home');
  const account = serviceAccount(text);
  if (account === null) return shown;
  const lead = accountLead(account);
  for (const [pattern, sentence] of URL_ERRORS) {
    if (pattern.test(lead)) {
      logDetail('home', text);
      return sentence;
    }
  }
  const chars = Array.from(shown);
  return chars.length > 240 ? `${chars.slice(0, 240).join('')}…` : shown;
}

// A link that is refused, or that the service cannot transcribe, is told once: in the
// status line under the link, which the next link replaces.
async function onUrlSubmit(e) {
  e.preventDefault();
  if (!urlInput) return;
  const typed = urlInput.value.trim();
  if (!typed) return;
  const url = _normalizeMediaUrl(typed);
  if (!url) {
    setStatusError('That doesn\'t look like a URL. Paste a YouTube or media link (https://…).');
    urlInput.focus();
    return;
  }
  if (url !== urlInput.value) urlInput.value = url;
  if (!isSignedIn()) {
    setStatus('Sign in to transcribe.');
    return;
  }
  setStatus('Sending the link…', true);
  const started = performance.now();
  let answer;
  try {
    answer = await invoke('transcribe_url_cloud', { url });
  } catch (err) {
    transcriptionFailure(errText(err), LINK_ROAD);
    return;
  }
  openAnswer(answer);
  setStatus('');
  inBackground(() => refreshCloudAccount());
  urlInput.value = '';
  trackEvent('transcribe_completed', { mode: 'url-cloud', processing_seconds: (performance.now() - started) / 1000 });
}

// The link pane's sign-in note stays hidden: the gate covers the window while signed out.
export function refreshUrlRowAuth() {
  $('home-url-signin-note')?.classList.add('hidden');
}

// ---- hero tabs and Home actions ----

function showHeroTab(name) {
  if (_transcribeInFlight && name !== 'file') {
    showToast('Your file is still transcribing — progress shown in the recent row below.', { duration: 4000 });
  }
  heroTab = name;
  for (const tab of document.querySelectorAll('[data-hero-tab]')) {
    const on = tab.getAttribute('data-hero-tab') === name;
    tab.classList.toggle('is-active', on);
    tab.setAttribute('aria-selected', on ? 'true' : 'false');
    tab.tabIndex = on ? 0 : -1;
  }
  for (const pane of document.querySelectorAll('#hero-try .d-hero-pane')) {
    const on = pane.id === `hero-pane-${name}`;
    pane.classList.toggle('is-active', on);
    pane.hidden = !on;
  }
}

// The hero's tab strip is one keyboard stop (the active tab): Left and Right Arrow move the
// focus to the previous and next tab, wrapping at the ends; Enter and Space choose the
// focused tab as a click does.
function onHeroTabKey(e) {
  const tab = e.target instanceof Element ? e.target.closest('[data-hero-tab]') : null;
  if (!tab) return;
  const all = Array.from(document.querySelectorAll('[data-hero-tab]'));
  const i = all.indexOf(tab);
  if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
    e.preventDefault();
    all[(i + (e.key === 'ArrowLeft' ? -1 : 1) + all.length) % all.length]?.focus();
  } else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    tab.click();
  }
}

function tileAction(action) {
  if (action === 'open-files') {
    $('browse-btn')?.click();
  } else if (action === 'new-recording') {
    showScreen('record');
    // The button pressed went with Home: the keyboard goes on from Record's own button,
    // which stops the recording this starts.
    if (focusFell()) focusOn($('record-toggle'));
    setTimeout(() => {
      document.querySelector('.source-btn[data-source="mic"]')?.click();
      const toggle = $('record-toggle');
      if (toggle && !toggle.classList.contains('recording')) toggle.click();
    }, 220);
  }
}

function onActionClick(e) {
  const el = e.target && e.target.closest ? e.target.closest('[data-action]') : null;
  if (!el) return;
  const action = el.getAttribute('data-action');
  if (!action) return;
  e.preventDefault();
  if (el.disabled || el.getAttribute('aria-disabled') === 'true') return;
  tileAction(action);
}

export function wireHome() {
  wireDropOverlay();
  $('browse-btn')?.addEventListener('click', () => { openPicker(); });
  $('home-url-form')?.addEventListener('submit', onUrlSubmit);
  $('home-url-signin-btn')?.addEventListener('click', (e) => startSignin(e.currentTarget));
  for (const tab of document.querySelectorAll('[data-hero-tab]')) {
    tab.addEventListener('click', () => showHeroTab(tab.getAttribute('data-hero-tab')));
  }
  document.querySelector('#hero-try .d-hero-tabs')?.addEventListener('keydown', onHeroTabKey);
  document.addEventListener('click', onActionClick);
  listen('upload-progress', onUploadProgress);
  listen('file-drop', onFileDrop);
}

// The link pane's sign-in note follows every sign-in change and every opening of Home.
export function wireHomeSignInNote() {
  listen('auth-changed', () => { inBackground(refreshUrlRowAuth); });
  onEntry('home', refreshUrlRowAuth);
}
