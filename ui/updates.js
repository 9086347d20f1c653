// Self-update in the page: when to ask the native side for a newer version, the restart
// offer (the Settings status and install button, the sidebar chip, the update banner
// that "Later" puts off for a day), the download progress, and the blocking
// "Update required" screen for a version below the release's minimum.
//
// Nothing runs on load: app.js calls wireUpdates() with the other listeners and runs
// the first silent check from its start-up sequence.

import { $ } from './core/dom.js';
import { invoke, listen, errText } from './core/bridge.js';
import { trackEvent } from './core/track.js';
import { FailureKind, failureKind, isUpdatePackageFailure, notUpdatableSentence, updateDownloadText, userErrorText } from './core/errors.js';
import { addModalLayer } from './core/modal.js';

export const UPDATE_SNOOZE_KEY = 'tallowmere_update_snooze';
export const SNOOZE_MS = 86_400_000;
export const CHECK_EVERY_MS = 3_600_000;
export const FOCUS_CHECK_GAP_MS = 30 * 60_000;

const state = {
  pendingUpdate: null,
  updateReadyVersion: null,
  lastUpdateCheck: 0,
};
let requiredShown = false;
// The native side's sentence once it refused to replace the install folder.
let notUpdatable = null;

// A copy of the page state (tests).
export function getUpdateState() {
  return { ...state, requiredShown };
}

// Forgets what the checks kept (the offer held, the version ready, the time of the last
// check, a refusal to update this folder, the blocking screen shown), as a page that has not
// checked yet; what the lines show is the caller's (tests: the rows of a shared page start
// from it).
export function forgetUpdates() {
  state.pendingUpdate = null;
  state.updateReadyVersion = null;
  state.lastUpdateCheck = 0;
  requiredShown = false;
  notUpdatable = null;
}

function setSettingsStatus(text) {
  const el = $('update-status');
  if (el) el.textContent = text;
}

function showEl(el) {
  if (!el) return;
  el.classList.remove('hidden');
  el.hidden = false;
}

function hideEl(el) {
  if (!el) return;
  el.classList.add('hidden');
}

// The native side updates only a folder that is the program's own; any other (a build
// tree, a folder that holds more than Tallowmere) is refused with a sentence that names
// the folder and the way to update it. That sentence, shown as it is; null for any other
// failure.
export function notUpdatableText(error) {
  const sentence = notUpdatableSentence(error);
  if (sentence === null) return null;
  return `${sentence.charAt(0).toUpperCase()}${sentence.slice(1)}.`;
}

// True when "Later" put this exact version off and the day has not passed.
export function isSnoozed(version, now = Date.now()) {
  let record;
  try {
    record = JSON.parse(localStorage.getItem(UPDATE_SNOOZE_KEY) || 'null');
  } catch {
    return false;
  }
  return !!record && typeof record === 'object' && record.version === version
    && typeof record.until === 'number' && record.until > now;
}

// One update check and what follows from it.
export async function checkForUpdates({ silent = false } = {}) {
  state.lastUpdateCheck = Date.now();
  if (!silent) setSettingsStatus('Checking…');
  let answer;
  try {
    answer = await invoke('check_for_updates');
  } catch (e) {
    if (silent) return;
    setSettingsStatus(failureKind(e) === FailureKind.OFFLINE ? "Couldn't reach the update server." : `Couldn't check: ${errText(e)}`);
    return;
  }
  if (!answer || answer.available !== true) {
    setSettingsStatus(silent ? '' : 'Up to date.');
    return;
  }
  const firstSight = !state.pendingUpdate || state.pendingUpdate.version !== answer.version;
  state.pendingUpdate = answer;
  if (typeof answer.notes === 'string' && answer.notes) {
    const notes = $('update-notes');
    if (notes) notes.textContent = answer.notes;
  }
  if (firstSight) trackEvent('update_available', { version: answer.version, required: !!answer.required });
  if (answer.required) {
    showUpdateRequired(answer);
    return;
  }
  if (answer.ready) {
    showUpdateReady(answer.version);
    return;
  }
  const downloading = `Downloading version ${answer.version}…`;
  setSettingsStatus(downloading);
  invoke('download_update').catch((e) => {
    // Not a passing failure: said on silent checks too, with the version it leaves out.
    const refused = notUpdatableText(e);
    if (refused) {
      notUpdatable = refused;
      setSettingsStatus(`Version ${answer.version} is available. ${refused}`);
      return;
    }
    // A package its signature refuses stays refused: said on silent checks too, so the
    // first look (or a press while the silent download runs) shows it.
    if (!silent || failureKind(e) === FailureKind.BAD_SIGNATURE) {
      setSettingsStatus(`Download failed: ${updateDownloadText(answer.version, e)}`);
      return;
    }
    // A silent check says nothing about the failure, but it does not leave the line
    // claiming a download that has ended either.
    const el = $('update-status');
    if (el && el.textContent.startsWith(downloading)) el.textContent = '';
  });
}

// The restart offer for a downloaded version.
export function showUpdateReady(version) {
  state.updateReadyVersion = version;
  setSettingsStatus(`Version ${version} is ready.`);
  const install = $('update-install-btn');
  if (install) {
    install.textContent = 'Restart to update';
    showEl(install);
  }
  const chip = $('sidebar-update-btn');
  if (chip) {
    chip.textContent = 'Restart to update';
    chip.title = `Restart into TallowMere ${version}`;
    chip.disabled = false;
    showEl(chip);
  }
  $('sidebar-version')?.classList.add('has-update');
  if (!isSnoozed(version)) {
    const text = $('update-toast-text');
    if (text) text.textContent = `TallowMere ${version} is ready`;
    showEl($('update-toast'));
  }
}

// The blocking screen for a version below the release's minimum. Nothing hides it again.
export function showUpdateRequired(answer) {
  requiredShown = true;
  showEl($('update-required'));
  const status = $('update-required-status');
  if (status && answer && answer.version) status.textContent = `Version ${answer.version} is available.`;
  trackEvent('update_required_shown', { version: answer?.version, minimum: answer?.minimum_version });
}

// Installs the held (or freshly fetched) package; the application restarts on success.
// Answers false when the installation failed.
export async function installPendingUpdate() {
  setSettingsStatus('Restarting…');
  trackEvent('update_install_clicked', { version: state.pendingUpdate?.version ?? state.updateReadyVersion });
  try {
    await invoke('install_update');
    return true;
  } catch (e) {
    const version = state.pendingUpdate?.version ?? state.updateReadyVersion;
    const text = errText(e);
    const refused = notUpdatableText(e);
    if (refused) {
      notUpdatable = refused;
      setSettingsStatus(refused);
      return false;
    }
    // A package fetched or checked on the way (the download's failure, or its signature's
    // refusal at the install) is told as the download's.
    setSettingsStatus(`Update failed: ${isUpdatePackageFailure(text) ? updateDownloadText(version, text) : userErrorText(text, 'update')}`);
    return false;
  }
}

function onProgress(payload) {
  const total = Number(payload?.total);
  if (!total) return;
  const percent = Math.min(100, Math.round((Number(payload.downloaded) / total) * 100));
  if (requiredShown) {
    const status = $('update-required-status');
    if (status) status.textContent = `Downloading… ${percent}%`;
  } else if (!state.updateReadyVersion) {
    setSettingsStatus(`Downloading version ${payload.version ?? ''}… ${percent}%`);
  }
}

function snoozeBanner() {
  hideEl($('update-toast'));
  const version = state.updateReadyVersion ?? state.pendingUpdate?.version;
  try {
    localStorage.setItem(UPDATE_SNOOZE_KEY, JSON.stringify({ version, until: Date.now() + SNOOZE_MS }));
  } catch { /* storage full or blocked: the banner is only hidden */ }
  trackEvent('update_later_clicked', { version });
}

async function installFromChip() {
  const chip = $('sidebar-update-btn');
  if (chip) {
    chip.disabled = true;
    chip.textContent = 'Restarting…';
  }
  const ok = await installPendingUpdate();
  if (!ok && chip) {
    chip.textContent = 'Update failed — retry';
    chip.disabled = false;
  }
}

async function installFromRequired() {
  const go = $('update-required-go');
  const status = $('update-required-status');
  if (go) go.disabled = true;
  if (status) status.textContent = 'Downloading…';
  const ok = await installPendingUpdate();
  if (!ok) {
    if (go) go.disabled = false;
    if (status) status.textContent = notUpdatable ?? "Couldn't update — check your connection and try again.";
  }
}

// The listeners: native events, the buttons (the Settings ones by delegation, since the
// Settings screen draws them), the window's focus and the hourly check.
export function wireUpdates() {
  // Above everything, the sign-in gate included, and nothing dismisses it.
  addModalLayer($('update-required'), { rank: 3 });
  listen('update-ready', (e) => {
    const version = e?.payload?.version;
    if (typeof version === 'string' && version) showUpdateReady(version);
  });
  listen('update-download-progress', (e) => onProgress(e?.payload));
  $('update-toast-install')?.addEventListener('click', () => {
    hideEl($('update-toast'));
    installPendingUpdate();
  });
  $('update-toast-dismiss')?.addEventListener('click', snoozeBanner);
  $('sidebar-update-btn')?.addEventListener('click', installFromChip);
  $('update-required-go')?.addEventListener('click', installFromRequired);
  document.addEventListener('click', (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest('#update-check-btn, #update-install-btn') : null;
    if (!target) return;
    if (target.id === 'update-check-btn') checkForUpdates({ silent: false });
    else installPendingUpdate();
  });
  window.addEventListener('focus', () => {
    if (Date.now() - state.lastUpdateCheck > FOCUS_CHECK_GAP_MS) checkForUpdates({ silent: true });
  });
  setInterval(() => checkForUpdates({ silent: true }), CHECK_EVERY_MS);
}
