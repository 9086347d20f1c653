// The Settings screen (sidebar entry "Account"): the section navigation with its search,
// the storage figures with the recordings folder and the clearing of temporary files, and
// the deletion of the account. Its markup is in index.html, so the account card
// (account.js), the consent controls (consent.js), the version line and the update
// controls (driven by the update flow) are in place from the start. Like every
// feature module it does nothing when loaded: app.js calls wireSettingsScreen() and, in the
// start-up sequence, wireSettingsNav(); refreshStorageStats() is for whoever changes what
// the figures count (a delete, a clearing).

import { $ } from '../core/dom.js';
import { bridge, invoke, errText } from '../core/bridge.js';
import { fmtBytes } from '../core/format.js';
import { foldText, foldedIncludes } from '../core/text.js';
import { showToast } from '../core/toast.js';
import { appConfirm } from '../core/confirm.js';
import { trackEvent } from '../core/track.js';
import { onAuth } from '../core/auth.js';
import { onEntry } from '../core/router.js';
import { readablePath } from '../core/text.js';

const NAV_PAUSE_MS = 600;
const SIGN_OUT_DELAY_MS = 1400;
const CONFIRM_WORD = 'DELETE';

const T = {
  storageFailed: "Couldn't read storage: ",
  openFailed: "Couldn't open folder: ",
  changed: 'Recordings folder updated.',
  changeFailed: "Couldn't change folder: ",
  reset: 'Reset to the default folder.',
  resetFailed: "Couldn't reset folder: ",
  clearTitle: 'Clear temporary files?',
  clearBody: 'This removes decoded-audio caches and any unfinished recordings still in the working directory.',
  clearFailed: 'Clear failed: ',
  deleting: 'Deleting your account…',
  deleteFailed: 'Could not delete the account. Please try again.',
  deleted: 'Your account and files are deleted. Signing you out…',
  deletedToast: 'Your account and files are deleted.',
};

// ---- status lines -------------------------------------------------------------------------

// Writes a status line; `kind` is 'ok', 'err' or nothing.
function writeStatus(id, text, kind) {
  const el = $(id);
  if (!el) return;
  el.textContent = text == null ? '' : String(text);
  el.classList.toggle('ok', kind === 'ok');
  el.classList.toggle('err', kind === 'err');
}

const storageStatus = (text, kind) => writeStatus('storage-status', text, kind);

// ---- navigation ---------------------------------------------------------------------------

let navWired = false;
let observerPausedUntil = 0;

function navItems() {
  return [...document.querySelectorAll('#settings-nav-list .settings-nav-item[data-target]')];
}

function markActive(item) {
  for (const el of navItems()) {
    const on = el === item;
    el.classList.toggle('active', on);
    if (on) el.setAttribute('aria-current', 'true');
    else el.removeAttribute('aria-current');
  }
}

function pauseObserver() {
  observerPausedUntil = Date.now() + NAV_PAUSE_MS;
}

// Scrolls the pane so that the section's top meets the pane's top.
function scrollToSection(section, smooth) {
  const pane = $('settings-pane');
  if (!pane || !section) return;
  const top = section.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop;
  pane.scrollTo({ top: Math.max(0, top), behavior: smooth ? 'smooth' : 'auto' });
}

function goToItem(item) {
  markActive(item);
  pauseObserver();
  scrollToSection($(item.dataset.target), true);
}

// An item is visible when neither the sign-in rule nor the search hides it.
function itemShown(el) {
  return !el.classList.contains('hidden') && !el.classList.contains('is-filtered');
}

// The search: an item stays when the text is empty or found in its label and its section's
// text; a group label hides when none of the items up to the next label is visible.
export function applySettingsSearch(raw) {
  const q = foldText(String(raw ?? '').trim());
  for (const item of navItems()) {
    const section = $(item.dataset.target);
    const hay = `${item.textContent} ${section ? section.textContent : ''}`;
    item.classList.toggle('is-filtered', q !== '' && !foldedIncludes(hay, q));
  }
  const list = $('settings-nav-list');
  if (list) {
    let label = null;
    let any = false;
    const close = () => { if (label) label.classList.toggle('hidden', !any); };
    for (const el of list.children) {
      if (el.classList.contains('settings-nav-group')) {
        close();
        label = el;
        any = false;
      } else if (el.classList.contains('settings-nav-item')) {
        any = any || itemShown(el);
      }
    }
    close();
  }
  if (q) {
    const first = navItems().find(itemShown);
    if (first) goToItem(first);
  }
}

function onSectionsSeen(entries, seen) {
  for (const e of entries) {
    if (e.isIntersecting) seen.add(e.target);
    else seen.delete(e.target);
  }
  if (Date.now() < observerPausedUntil) return;
  let best = null;
  let bestTop = Infinity;
  for (const section of seen) {
    const top = section.getBoundingClientRect().top;
    if (top < bestTop) {
      bestTop = top;
      best = section;
    }
  }
  if (!best) return;
  const item = navItems().find((el) => el.dataset.target === best.id);
  if (item) markActive(item);
}

// Wires the navigation and its search, once.
export function wireSettingsNav() {
  if (navWired) return;
  navWired = true;
  for (const item of navItems()) {
    item.addEventListener('click', () => goToItem(item));
  }
  const search = $('settings-search');
  search?.addEventListener('input', () => applySettingsSearch(search.value));
  const pane = $('settings-pane');
  if (pane && typeof IntersectionObserver === 'function') {
    const seen = new Set();
    const observer = new IntersectionObserver((entries) => onSectionsSeen(entries, seen), {
      root: pane,
      rootMargin: '-20% 0px -60% 0px',
      threshold: 0,
    });
    for (const section of pane.querySelectorAll('.settings-section')) observer.observe(section);
  }
}

// ---- storage ------------------------------------------------------------------------------

let recordingsDir = null;

const bytesOf = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

// Fills the figures and the recordings location from `app_data_stats`. "Temporary files"
// counts what "Clear temporary files" empties and the stats measure (the tmp and models
// folders); the recordings folder (by default in the system's temporary folder, never
// cleared here) shows its own size beside its path, and counts in the total.
export async function refreshStorageStats() {
  let stats;
  try {
    stats = await invoke('app_data_stats');
  } catch (e) {
    storageStatus(T.storageFailed + errText(e), 'err');
    return;
  }
  if (!stats || typeof stats !== 'object') {
    storageStatus(T.storageFailed + 'no answer', 'err');
    return;
  }
  const set = (id, text) => { const el = $(id); if (el) el.textContent = text; };
  set('storage-transcripts', fmtBytes(stats.transcripts_bytes));
  set('storage-tmp', fmtBytes(bytesOf(stats.tmp_bytes) + bytesOf(stats.models_bytes)));
  set('storage-total', fmtBytes(stats.total_bytes));
  // A read failure reported earlier is over; other messages stay.
  if (($('storage-status')?.textContent || '').startsWith(T.storageFailed)) storageStatus('');
  if (typeof stats.data_dir === 'string' && stats.data_dir) {
    for (const el of document.querySelectorAll('#settings-section-storage .storage-data-dir')) el.textContent = stats.data_dir;
  }
  if (typeof stats.recordings_dir === 'string' && stats.recordings_dir) {
    recordingsDir = stats.recordings_dir;
    set('storage-recordings-path', readablePath(recordingsDir));
    set('storage-recordings-size', fmtBytes(bytesOf(stats.recordings_bytes)));
    const isDefault = stats.recordings_is_default !== false;
    $('storage-recordings-note')?.classList.toggle('hidden', !isDefault);
    $('storage-reset')?.classList.toggle('hidden', isDefault);
  }
}

// "file://" and the path, each segment percent-encoded ("/" kept); a handle that is a file
// URI already (a name that is not UTF-8) as it is.
export function folderUrl(path) {
  if (/^file:\/\//i.test(String(path))) return String(path);
  return 'file://' + String(path).split('/').map((s) => encodeURIComponent(s)).join('/');
}

async function revealRecordings() {
  if (!recordingsDir) return;
  try {
    await invoke('open_external', { url: folderUrl(recordingsDir) });
  } catch (e) {
    storageStatus(T.openFailed + errText(e), 'err');
  }
}

// The folder is saved on its own (`set_recordings_dir`): the page never handles the rest of
// the settings, so nothing it did not show can be lost or overwritten.
async function changeRecordings() {
  try {
    const chosen = await invoke('pick_folder');
    if (chosen == null) return;
    await invoke('set_recordings_dir', { path: String(chosen) });
  } catch (e) {
    storageStatus(T.changeFailed + errText(e), 'err');
    return;
  }
  storageStatus(T.changed, 'ok');
  await refreshStorageStats();
}

async function resetRecordings() {
  try {
    await invoke('set_recordings_dir', { path: null });
  } catch (e) {
    storageStatus(T.resetFailed + errText(e), 'err');
    return;
  }
  storageStatus(T.reset, 'ok');
  await refreshStorageStats();
}

async function clearTemporaryFiles() {
  const yes = await appConfirm({ title: T.clearTitle, body: T.clearBody, focus: 'cancel' });
  if (!yes) return;
  const btn = $('storage-clear-temp');
  if (btn) btn.disabled = true;
  try {
    const freed = await invoke('clear_temp');
    storageStatus(`Cleared ${fmtBytes(bytesOf(freed))}.`, 'ok');
    await refreshStorageStats();
  } catch (e) {
    storageStatus(T.clearFailed + errText(e), 'err');
  } finally {
    if (btn) btn.disabled = false;
  }
}

// ---- deleting the account -----------------------------------------------------------------

let leaving = false;

const isMachineToken = (v) => typeof v === 'string' && /^[a-z0-9_]+$/.test(v);
const sentence = (v) => (typeof v === 'string' && v.trim() && !isMachineToken(v) ? v : '');

// The service's own sentence in a refusal, or '' when it gave none a person should read.
export function deletionMessage(data) {
  if (!data || typeof data !== 'object') return '';
  const detail = data.detail;
  if (detail && typeof detail === 'object') {
    if (typeof detail.message === 'string' && detail.message.trim()) return detail.message;
    if (sentence(detail.error)) return detail.error;
  }
  if (sentence(detail)) return detail;
  if (typeof data.message === 'string' && data.message.trim()) return data.message;
  if (sentence(data.error)) return data.error;
  return '';
}

function wordFits() {
  const word = $('acct-del-word');
  return !!word && word.value.trim().toUpperCase() === CONFIRM_WORD;
}

function setDeleteMessage(text, kind) {
  const msg = $('acct-del-msg');
  if (!msg) return;
  msg.textContent = text || '';
  msg.classList.toggle('ok', kind === 'ok');
  msg.classList.toggle('err', kind === 'err');
  msg.classList.toggle('hidden', !text);
}

function resetDeleteCard() {
  $('acct-del-confirm')?.classList.add('hidden');
  $('acct-del-start')?.classList.remove('hidden');
  const word = $('acct-del-word');
  if (word) word.value = '';
  const go = $('acct-del-go');
  if (go) go.disabled = true;
  setDeleteMessage('');
}

function closeDeleteCard() {
  resetDeleteCard();
  $('acct-del-start')?.focus();
}

function openDeleteCard() {
  $('acct-del-confirm')?.classList.remove('hidden');
  $('acct-del-start')?.classList.add('hidden');
  setDeleteMessage('');
  $('acct-del-word')?.focus();
}

function onAuthReport(signedIn) {
  $('settings-section-delete')?.classList.toggle('hidden', !signedIn);
  $('settings-nav-delete')?.classList.toggle('hidden', !signedIn);
  if (!signedIn && !leaving) resetDeleteCard();
  const search = $('settings-search');
  if (search && search.value.trim()) applySettingsSearch(search.value);
}

async function finishDeletion() {
  for (const cmd of ['cancel_in_flight_cloud_requests', 'sign_out', 'telemetry_clear_identity']) {
    try { await invoke(cmd); } catch { /* each step is tried whatever the one before did */ }
  }
  showToast(T.deletedToast);
  leaving = false;
  resetDeleteCard();
}

async function deleteAccount() {
  if (!wordFits() || !bridge) return;
  const go = $('acct-del-go');
  if (go) go.disabled = true;
  setDeleteMessage(T.deleting);
  let answer = null;
  let failed = false;
  try {
    answer = await invoke('api_request', { method: 'DELETE', path: '/v1/me', body: { confirm: CONFIRM_WORD }, auth: true });
  } catch {
    failed = true;
  }
  if (failed || !answer || answer.ok === false) {
    if (go) go.disabled = !wordFits();
    setDeleteMessage((!failed && answer && deletionMessage(answer.data)) || T.deleteFailed, 'err');
    return;
  }
  leaving = true;
  trackEvent('account_deleted', { platform: 'desktop' });
  setDeleteMessage(T.deleted, 'ok');
  setTimeout(() => { finishDeletion(); }, SIGN_OUT_DELAY_MS);
}

function wireDeleteCard() {
  $('acct-del-start')?.addEventListener('click', openDeleteCard);
  $('acct-del-cancel')?.addEventListener('click', closeDeleteCard);
  $('acct-del-go')?.addEventListener('click', () => { deleteAccount(); });
  const word = $('acct-del-word');
  word?.addEventListener('input', () => {
    const go = $('acct-del-go');
    if (go) go.disabled = !wordFits();
  });
  word?.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeDeleteCard();
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const go = $('acct-del-go');
      if (go && !go.disabled) deleteAccount();
    }
  });
  onAuth(onAuthReport);
}

// ---- account card -------------------------------------------------------------------------

// The avatar's initial follows the e-mail line that account.js fills.
function wireAvatar() {
  const email = $('cloud-email');
  const avatar = $('cloud-avatar');
  if (!email || !avatar) return;
  const paint = () => {
    const first = Array.from(email.textContent.trim())[0] || '';
    avatar.textContent = /[\p{L}\p{N}]/u.test(first) ? first.toUpperCase() : '';
  };
  paint();
  new MutationObserver(paint).observe(email, { childList: true, characterData: true, subtree: true });
}

// Wires the screen's controls (the navigation waits for its start-up step).
export function wireSettingsScreen() {
  onEntry('settings', refreshStorageStats);
  $('storage-refresh')?.addEventListener('click', () => { refreshStorageStats(); });
  $('storage-reveal')?.addEventListener('click', () => { revealRecordings(); });
  $('storage-change')?.addEventListener('click', () => { changeRecordings(); });
  $('storage-reset')?.addEventListener('click', () => { resetRecordings(); });
  $('storage-clear-temp')?.addEventListener('click', () => { clearTemporaryFiles(); });
  wireDeleteCard();
  wireAvatar();
}
