// The Record screen and the recorder's page side. This module alone starts and stops
// recordings (also for the tray's recording items, which arrive as "tray-action" even
// while the window is hidden). While a recording runs it asks the native side for the
// recording state ten times a second and shows the elapsed time, a level meter and hints
// on clipping and silence. When the user stops, the WAV file goes to Home's file
// transcription (home.js, handleFilePath), which opens the transcript.
//
// The input devices are listed again whenever the screen shows and whenever the picker is
// opened (a sound server that came up, a headset plugged in): the picker offers them, and
// System Audio records the device that carries what the speakers play.
//
// A recording can end by itself (the disk full, the input device unplugged, an input that
// stopped sending sound, as a stopped sound server's does): the state poll then carries an
// `error`, and the screen says why, names the file that was kept and offers to transcribe
// it (`record-transcribe`), as a stop would have.
//
// Without a sound server, the listing and a start fail; the recording state's
// `sound_server` then says whether none runs ("not-running") or one takes the connection
// and does not answer ("not-answering"), and the screen names that and what to do, on the
// listing as on a start. A start or a listing that succeeds takes that advice away.
//
// A start that fails is told by the kind the recorder decided where it failed, which it
// sends with the failure (`recording-start-failed`, ahead of the start's answer): the input
// device is gone, the sound server refused access, the recordings folder cannot be
// written, no sound server, or another failure. The error text is never searched: it names
// devices and folders, which may hold any word.

import { $ } from './core/dom.js';
import { readablePath } from './core/text.js';
import { invoke, listen, errText, siteUrl } from './core/bridge.js';
import { FailureKind, failureKind, logDetail } from './core/errors.js';
import { setStatus } from './core/status.js';
import { trackEvent } from './core/track.js';
import { getCurrentScreen } from './core/router.js';
import { handleFilePath } from './home.js';
import { focusFell, focusOn } from './core/focus.js';
import { focusRecentProgress } from './library/recent.js';
import { SOUND_SERVER_DOWN, appendHintParts } from './core/sound_server.js';

export const CLIP_THRESHOLD = 0.98;
export const CLIP_FRAMES_REQUIRED = 3;
export const NO_SIGNAL_GRACE_MS = 5000;
export const SIGNAL_FLOOR = 0.02;
const POLL_MS = 100;
const VOICE_MEMOS_HINT = /com\.apple\.voicememos|Voice Memos/i;

const HINT_PLAIN = 'Recording uploads when you stop.';
const HINT_CLIP = '⚠ Input is clipping — move farther from the mic or lower input gain.';
const HINT_NO_SIGNAL = 'No audio detected. Check the input device above or speak closer to the mic.';

// What the screen says for a start that failed, by the kind the recorder decided
// (`recording-start-failed`): {status, hint}; null for a kind without a sentence of its own.
function startFailureView(failure) {
  switch (failure && failure.kind) {
    case 'device-gone': {
      const device = typeof failure.device === 'string' && failure.device ? failure.device : null;
      return device
        ? { status: 'Input device not found',
          hint: `“${device}” isn’t connected any more — plug it back in, or choose another input above.` }
        : { status: 'No input device',
          hint: 'No microphone or other input is connected — connect one, or choose another input above.' };
    }
    case 'folder-unwritable': {
      const where = typeof failure.folder === 'string' && failure.folder ? ` ${failure.folder}` : '';
      return { status: 'Recordings folder not writable',
        hint: `Recordings can’t be saved in the folder${where}. `
          + 'Choose another one in Settings → Storage → Recordings & audio folder (Change…), then try again.' };
    }
    case 'access-refused':
      return { status: 'Sound server refused access',
        hint: 'The sound server (PulseAudio or PipeWire) refused Tallowmere access to the input. '
          + 'Check its access rules; if Tallowmere runs in a sandbox, allow microphone access in the '
          + 'desktop’s privacy settings (its portal), then try again.' };
    default:
      return null;
  }
}

// The page's view of the recorder.
const recState = {
  source: 'mic',
  recording: false,
  pollHandle: null,
  startedAt: 0,
  peakClipFrames: 0,
  lastNonSilentMs: 0,
  // The signal hint shown during a recording: 'clip', 'no-signal', null (the plain hint), or
  // undefined while the hint still shows something else.
  hintLatched: null,
  // The `sound_server` whose advice the hint shows, or null.
  serverHint: null,
};

// The input devices as last listed: {at, devices, systemDevice}, or {at, error, server}
// (server: a key of SOUND_SERVER_DOWN when no sound server could be asked, else null).
let deviceList = null;
let deviceLoad = null;

// 0:07, 12:30, 75:00 (minutes without an hour part).
export function fmtMs(ms) {
  const seconds = Math.floor(Math.max(0, Number(ms) || 0) / 1000);
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, '0')}`;
}

function toggle() { return $('record-toggle'); }
function hint() { return $('record-hint'); }
function transcribeButton() { return $('record-transcribe'); }

// The file of a recording that ended by itself, offered to be transcribed; null: none.
let endedPath = null;

function offerTranscribe(path) {
  endedPath = path;
  transcribeButton()?.classList.toggle('hidden', !path);
}

// A busy toggle is disabled and gives up the focus; once it is free again it takes the
// focus back when nothing useful has it (the recording started: "Stop & Transcribe").
function setBusy(busy) {
  const t = toggle();
  if (!t) return;
  t.disabled = busy;
  t.classList.toggle('is-loading', busy);
  if (busy) t.setAttribute('aria-busy', 'true');
  else t.removeAttribute('aria-busy');
  if (!busy && focusFell()) focusOn(t);
}

function setRecordStatus(text) {
  const el = $('record-status');
  if (el) el.textContent = text;
}

// The hint's text: a text, or parts (texts and {command}, a command that wraps only
// between its words or sits whole on its line).
function setHint(text, kind, server = null) {
  const el = hint();
  if (!el) return;
  el.textContent = '';
  appendHintParts(el, text);
  el.classList.toggle('hint-warn', kind === 'warn');
  el.classList.toggle('hint-info', kind === 'info');
  recState.serverHint = server;
}

// A key of SOUND_SERVER_DOWN for the state's `sound_server`, or null.
function serverDownOf(state) {
  const server = state && state.sound_server;
  return Object.hasOwn(SOUND_SERVER_DOWN, server) ? server : null;
}

// How the native side last found the sound server, when it found none to ask: a key of
// SOUND_SERVER_DOWN, or null (it answered, it was not asked, or the state is unreadable).
async function soundServerDown() {
  try {
    return serverDownOf(await invoke('get_recording_state'));
  } catch {
    return null;
  }
}

// Why the start under way failed, as the recorder told it (`recording-start-failed`):
// {kind, device, folder, server}, server a key of SOUND_SERVER_DOWN or null; null until told.
let startFailure = null;

function onStartFailed(e) {
  const failure = e && e.payload;
  startFailure = failure && typeof failure === 'object' ? { ...failure, server: serverDownOf(failure) } : null;
}

function setMeter(level, clipping) {
  const fill = $('meter-fill');
  if (fill) {
    fill.style.width = `${level * 100}%`;
    fill.classList.toggle('is-clipping', clipping);
  }
  // The stylesheet pulses the track of a clipping meter.
  fill?.parentElement?.classList.toggle('is-clipping', clipping);
}

export function setRecordingUI(on) {
  const t = toggle();
  t?.classList.toggle('recording', on);
  const label = $('record-toggle-label');
  if (label) label.textContent = on ? 'Stop & Transcribe' : 'Start Recording';
  setRecordStatus(on ? 'Recording…' : 'Idle');
  t?.querySelector('.rec-dot')?.classList.toggle('on', on);
  recState.peakClipFrames = 0;
  recState.lastNonSilentMs = on ? Date.now() : 0;
  // A recording's hint starts from what the hint shows now, whatever an earlier failure or
  // source left there: the first signal hint is always written.
  recState.hintLatched = on ? undefined : null;
  if (on) applySignalHint();
  if (!on) {
    $('meter-fill')?.classList.remove('is-clipping');
    $('meter-fill')?.parentElement?.classList.remove('is-clipping');
    hint()?.classList.remove('hint-warn');
  }
}

// The card's idle look, as a stop or an end leaves it: not recording, the toggle "Start
// Recording" with its dot off, "Idle", the meter empty and not clipping, and no hint of the
// recording's signal left (the chosen source's hint in its place). What the caller says of the
// stop is written after.
export function showIdle() {
  const signalHint = recState.recording && (recState.hintLatched === 'clip' || recState.hintLatched === 'no-signal');
  recState.recording = false;
  setRecordingUI(false);
  setMeter(0, false);
  if (signalHint) updateSourceAvailability();
}

export function applySignalHint() {
  if (!recState.recording) return;
  const clipping = recState.peakClipFrames >= CLIP_FRAMES_REQUIRED;
  const noSignal = recState.lastNonSilentMs > 0 && Date.now() - recState.lastNonSilentMs > NO_SIGNAL_GRACE_MS;
  const next = clipping ? 'clip' : noSignal ? 'no-signal' : null;
  if (next === recState.hintLatched) return;
  recState.hintLatched = next;
  if (next === 'clip') setHint(HINT_CLIP, 'warn');
  else if (next === 'no-signal') setHint(HINT_NO_SIGNAL, 'info');
  else setHint(HINT_PLAIN, null);
}

function applyState(state) {
  const peak = Number(state && state.peak);
  const level = Number.isFinite(peak) ? Math.min(1, Math.max(0, peak)) : 0;
  const clipping = level >= CLIP_THRESHOLD;
  recState.peakClipFrames = clipping ? recState.peakClipFrames + 1 : 0;
  setMeter(level, clipping);
  const elapsed = $('record-elapsed');
  if (elapsed) elapsed.textContent = fmtMs(state && state.duration_ms);
  if (level > SIGNAL_FLOOR) recState.lastNonSilentMs = Date.now();
  applySignalHint();
}

export function stopPolling() {
  if (recState.pollHandle != null) clearInterval(recState.pollHandle);
  recState.pollHandle = null;
}

export function startPolling() {
  stopPolling();
  const handle = setInterval(async () => {
    let state;
    try {
      state = await invoke('get_recording_state');
    } catch {
      return; // the next poll follows
    }
    if (recState.pollHandle !== handle) return; // a late answer of a poll that ended
    if (endedReason(state) != null) {
      // Also off screen: the recording is over, and the screen must say so when it shows.
      stopPolling();
      collectEndedRecording(endedReason(state));
      return;
    }
    if (!state || state.recording !== true) {
      stopPolling();
      return;
    }
    // Off screen the recording goes on; the screen catches up when it shows again.
    if ($('screen-record')?.classList.contains('hidden')) return;
    applyState(state);
  }, POLL_MS);
  recState.pollHandle = handle;
}

// The reason a recording ended by itself, or null.
function endedReason(state) {
  return state && typeof state.error === 'string' && state.error ? state.error : null;
}

// A recording that ended by itself: the native side has already completed its file; the
// stop collects it (its path, or why nothing was kept) and the screen returns to idle
// with the reason.
export async function collectEndedRecording(reason) {
  setBusy(true);
  let path = null;
  let kept = null;
  try {
    path = await invoke('stop_recording');
  } catch (err) {
    kept = errText(err);
  }
  showIdle();
  setRecordStatus(`Recording stopped: ${reason}`);
  if (typeof path === 'string' && path) {
    setHint(`What was recorded until then is saved at ${readablePath(path)}`, 'warn');
    offerTranscribe(path);
  } else if (kept && kept !== reason && failureKind(kept) !== FailureKind.NOT_RECORDING) {
    setHint(`Nothing was saved: ${kept}`, 'warn');
  } else {
    setHint('Nothing was recorded before it stopped.', 'warn');
  }
  setBusy(false);
}

// Shows a recording that runs on the native side (after a reload, or one started by a
// tray action while this page thought it idle). True when one runs.
async function adoptRunningRecording() {
  let state;
  try {
    state = await invoke('get_recording_state');
  } catch {
    return false;
  }
  if (endedReason(state) != null) {
    await collectEndedRecording(endedReason(state));
    return false;
  }
  if (!state || state.recording !== true) return false;
  recState.recording = true;
  recState.startedAt = Date.now() - Math.max(0, Number(state.duration_ms) || 0);
  if (state.source === 'mic' || state.source === 'system') recState.source = state.source;
  setRecordingUI(true);
  applyState(state);
  startPolling();
  return true;
}

export async function startCapture() {
  setBusy(true);
  const label = $('record-toggle-label');
  if (label) label.textContent = 'Starting…';
  setRecordStatus('Starting…');
  // A new recording's clock, also when the start fails; an earlier recording's file is
  // no longer offered.
  const elapsed = $('record-elapsed');
  if (elapsed) elapsed.textContent = fmtMs(0);
  offerTranscribe(null);
  const value = $('device-select')?.value || '';
  const deviceName = value ? value : null;
  startFailure = null;
  try {
    await invoke('start_recording', { deviceName, source: recState.source });
    recState.recording = true;
    recState.startedAt = Date.now();
    setRecordingUI(true);
    trackEvent('recording_started', { source: recState.source });
    startPolling();
    // The sound server answered: a listing that found none is out of date.
    if (deviceList && deviceList.error != null) loadDevices();
  } catch (err) {
    const e = errText(err);
    recState.recording = false;
    setRecordingUI(false);
    const failure = e === 'already recording' ? null : startFailure;
    const server = failure && failure.kind === 'sound-server' ? failure.server : null;
    const view = startFailureView(failure);
    if (e === 'already recording' && (await adoptRunningRecording())) {
      // The recording that runs is the one to show.
    } else if (server) {
      logDetail('record', e);
      setRecordStatus(SOUND_SERVER_DOWN[server].status);
      setHint(SOUND_SERVER_DOWN[server].hint, 'warn', server);
    } else if (view) {
      logDetail('record', e);
      setRecordStatus(view.status);
      setHint(view.hint, 'warn');
    } else {
      setRecordStatus(`Couldn't start: ${e}`);
      setHint('Try a different input device above, or quit and relaunch the app.', 'warn');
    }
  } finally {
    setBusy(false);
  }
}

// Hands the file to Home's transcription; answers {ok, reason}.
async function handOff(path) {
  try {
    const outcome = await handleFilePath(path);
    if (outcome && outcome.ok === true) return { ok: true };
    const reason = outcome && outcome.reason ? errText(outcome.reason) : 'Transcription did not finish.';
    return { ok: false, reason };
  } catch (e) {
    return { ok: false, reason: errText(e) || 'Transcription did not finish.' };
  }
}

export async function stopAndTranscribe() {
  setBusy(true);
  setRecordStatus('Finalizing…');
  stopPolling();
  let path;
  try {
    path = await invoke('stop_recording');
  } catch (err) {
    showIdle();
    setRecordStatus(`Stop failed: ${errText(err)}`);
    setBusy(false);
    return;
  }
  try {
    const duration = recState.startedAt ? Math.round((Date.now() - recState.startedAt) / 1000) : null;
    trackEvent('recording_stopped', { duration_s: duration, source: recState.source });
    showIdle();
    await transcribeRecording(path);
  } finally {
    setBusy(false);
  }
}

// Hands a saved recording to Home, which shows the upload's progress, and tells how its
// transcription ended.
async function transcribeRecording(path) {
  setRecordStatus('✓ Recording saved · transcribing…');
  // The keyboard was on Record: it goes on from the upload's progress on Home until the
  // transcript opens and takes it.
  const screen = $('screen-record');
  const keyboardHere = focusFell() || !!screen?.contains(document.activeElement);
  document.querySelector('.tab[data-tab="home"]')?.click();
  if (keyboardHere) focusRecentProgress(true);
  const outcome = await handOff(path);
  focusRecentProgress(false);
  if (outcome.ok) {
    setRecordStatus('Transcribed.');
  } else {
    setRecordStatus(`Not transcribed: ${outcome.reason} The recording is saved at ${readablePath(path)}`);
  }
}

// The Transcribe of a recording that ended by itself: its kept file goes the way a stopped
// recording's does.
async function transcribeEndedRecording() {
  const path = endedPath;
  if (!path || recState.recording) return;
  offerTranscribe(null);
  setBusy(true);
  try {
    await transcribeRecording(path);
  } finally {
    setBusy(false);
  }
}

// ---- sources and devices ----

function sourceButtons() { return Array.from(document.querySelectorAll('.source-btn[data-source]')); }
function systemButton() { return document.querySelector('.source-btn[data-source="system"]'); }

function systemAudioPage() { return siteUrl('/desktop/system-audio'); }

function openSystemAudioPage() {
  invoke('open_external', { url: systemAudioPage() }).catch(() => {});
}

function heldDevices() {
  return deviceList;
}

export function renderDevicePicker() {
  const select = $('device-select');
  if (!select) return;
  const held = heldDevices();
  const previous = select.value;
  select.textContent = '';
  const add = (value, text) => {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    select.appendChild(o);
    return o;
  };
  if (held && held.error != null) {
    add('', held.server ? SOUND_SERVER_DOWN[held.server].option : `Couldn't list devices: ${held.error}`);
    return;
  }
  add('', 'Default');
  if (!held) return;
  for (const d of held.devices) {
    if (!d || typeof d.name !== 'string') continue;
    if (recState.source === 'system' && d.system_audio !== true) continue;
    add(d.name, d.default === true ? `${d.name} (default)` : d.name);
  }
  const keep = Array.from(select.options).some((o) => o.value === previous);
  if (recState.source === 'system' && held.systemDevice) select.value = held.systemDevice;
  else if (keep) select.value = previous;
}

// The System Audio button follows the listed devices; the hint follows the chosen source
// (left alone with `keepHint` while the Microphone is chosen).
export function updateSourceAvailability(keepHint = false) {
  const btn = systemButton();
  const held = heldDevices();
  const device = held && !held.error ? held.systemDevice : null;
  if (btn) {
    btn.classList.toggle('disabled', !device);
    btn.title = device
      ? `Will record from "${device}"`
      : `Install BlackHole (free) to capture system audio. See ${systemAudioPage()}`;
  }
  const el = hint();
  if (!el || (keepHint && recState.source !== 'system')) return;
  if (recState.source === 'system') {
    if (device) {
      setHint(`System audio via "${device}". Apps must route to this device.`, 'info');
    } else {
      setHint('System audio needs the free BlackHole driver. ', 'info');
      const link = document.createElement('a');
      link.className = 'record-hint-link';
      link.setAttribute('data-blackhole', '');
      link.href = '#';
      link.textContent = 'Install BlackHole →';
      el.appendChild(link);
    }
  } else {
    setHint(HINT_PLAIN, null);
  }
}

// Lists the input devices anew (one listing at a time: a call during a listing shares it).
export function loadDevices() {
  if (deviceLoad) return deviceLoad;
  deviceLoad = (async () => {
    try {
      const devices = await invoke('list_input_devices');
      let systemDevice = null;
      try {
        systemDevice = await invoke('find_system_audio_device');
      } catch {
        systemDevice = null;
      }
      deviceList = {
        at: Date.now(),
        devices: Array.isArray(devices) ? devices : [],
        systemDevice: typeof systemDevice === 'string' && systemDevice ? systemDevice : null,
      };
    } catch (e) {
      deviceList = { at: Date.now(), error: errText(e), server: await soundServerDown() };
    } finally {
      deviceLoad = null;
    }
    renderDevicePicker();
    if (!recState.recording) {
      if (deviceList.server) {
        logDetail('record', deviceList.error);
        setHint(SOUND_SERVER_DOWN[deviceList.server].hint, 'warn', deviceList.server);
      } else {
        // A server that came back takes its advice away, from the hint and the status.
        const advised = recState.serverHint != null;
        updateSourceAvailability(!advised);
        if (advised) setRecordStatus('Idle');
      }
    }
    return deviceList;
  })();
  return deviceLoad;
}

function onSourceClick(btn) {
  if (recState.recording) return;
  const unavailable = btn.getAttribute('data-source') === 'system' && btn.classList.contains('disabled');
  for (const b of sourceButtons()) b.classList.toggle('active', b === btn);
  recState.source = btn.getAttribute('data-source') === 'system' ? 'system' : 'mic';
  renderDevicePicker();
  updateSourceAvailability();
  if (unavailable) openSystemAudioPage();
}

// ---- visibility, tray, drops ----

// The Record screen never stays up behind another screen.
export function syncRecordScreen() {
  if (getCurrentScreen() !== 'record') $('screen-record')?.classList.add('hidden');
}

function onTrayAction(e) {
  const action = e && e.payload ? e.payload.action : undefined;
  if (action === 'record_start') {
    recState.source = 'mic';
    startCapture();
  } else if (action === 'record_stop') {
    stopAndTranscribe();
  }
}

function onFileDrop(e) {
  const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths : [];
  if (paths.some((p) => typeof p === 'string' && VOICE_MEMOS_HINT.test(p))) {
    setStatus('From Voice Memos · uploading…');
  }
}

export function wireRecording() {
  for (const btn of sourceButtons()) btn.addEventListener('click', () => onSourceClick(btn));
  toggle()?.addEventListener('click', () => {
    if (recState.recording) stopAndTranscribe();
    else startCapture();
  });
  transcribeButton()?.addEventListener('click', () => { transcribeEndedRecording(); });
  hint()?.addEventListener('click', (e) => {
    const link = e.target && e.target.closest ? e.target.closest('[data-blackhole]') : null;
    if (!link) return;
    e.preventDefault();
    openSystemAudioPage();
  });
  for (const tab of document.querySelectorAll('.tab')) {
    tab.addEventListener('click', () => setTimeout(syncRecordScreen, 0));
  }
  // The devices are listed whenever the screen comes into view, and when the picker is
  // opened (by the pointer or from the keyboard).
  const screen = $('screen-record');
  if (screen) {
    let shown = !screen.classList.contains('hidden');
    new MutationObserver(() => {
      const now = !screen.classList.contains('hidden');
      if (now && !shown) loadDevices();
      shown = now;
    }).observe(screen, { attributes: true, attributeFilter: ['class'] });
  }
  const select = $('device-select');
  select?.addEventListener('mousedown', () => loadDevices());
  select?.addEventListener('focus', () => loadDevices());
  listen('tray-action', onTrayAction);
  listen('recording-start-failed', onStartFailed);
  listen('auth-changed', () => syncRecordScreen());
  listen('file-drop', onFileDrop);
}

// A recording that outlived the page (a reload) shows as it runs.
export function initRecording() {
  return adoptRunningRecording();
}
