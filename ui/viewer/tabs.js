// The transcript view's tab strip: Transcript, and the three tabs that run on the service
// (Summary, Chat, Notes). While signed out those three are locked: choosing one shows the
// sign-in prompt over the panel and leaves the active tab as it was.

import { $ } from '../core/dom.js';
import { isSignedIn, onAuth } from '../core/auth.js';
import { startSignin } from '../gate.js';
import { renderChatTranscript, wireChat } from './chat.js';
import { wireBrief } from './brief.js';
import { wireNotes, onSignInChanged } from './notes.js';

export const CLOUD_TAB_NAMES = { summary: 'Summary', chat: 'Chat', notes: 'Notes' };

const resultPanel = $('result-panel');
const lock = $('cloud-tab-lock');
const lockName = $('cloud-tab-lock-name');

const tabs = () => Array.from(resultPanel?.querySelectorAll('.result-tab') ?? []);
const panels = () => Array.from(resultPanel?.querySelectorAll('.result-tabpanel') ?? []);

const isCloudTab = (name) => Object.prototype.hasOwnProperty.call(CLOUD_TAB_NAMES, name);

export function activeResultTab() {
  return resultPanel?.querySelector('.result-tab.active')?.dataset.resultTab ?? 'transcript';
}

export function lockShown() {
  return !!lock && !lock.classList.contains('hidden');
}

function showLock(name) {
  if (!lock) return;
  if (lockName) lockName.textContent = CLOUD_TAB_NAMES[name];
  lock.classList.remove('hidden');
}

export function hideLock() {
  lock?.classList.add('hidden');
}

// Selects a tab; a cloud tab while signed out shows the sign-in prompt instead.
export function setResultTab(name) {
  const want = String(name ?? '');
  if (isCloudTab(want) && !isSignedIn()) {
    showLock(want);
    return;
  }
  if (!tabs().some((t) => t.dataset.resultTab === want)) return;
  hideLock();
  for (const t of tabs()) {
    const on = t.dataset.resultTab === want;
    t.classList.toggle('active', on);
    t.setAttribute('aria-selected', on ? 'true' : 'false');
    t.tabIndex = on ? 0 : -1;
  }
  for (const p of panels()) p.classList.toggle('active', p.dataset.resultPanel === want);
  // The Notes status line is told only while the Notes tab shows: on another tab a
  // transcript's opening ("Sign in & sync…") is not read out.
  const notesStatus = document.getElementById('result-notes-status');
  if (notesStatus) {
    if (want === 'notes') notesStatus.setAttribute('role', 'status');
    else notesStatus.removeAttribute('role');
  }
  if (want === 'chat') renderChatTranscript();
}

// Brings the strip in line with the sign-in flag.
export function syncCloudResultTabs() {
  const signedIn = isSignedIn();
  for (const t of tabs()) {
    if (t.hasAttribute('data-cloud-tab')) t.classList.toggle('is-locked', !signedIn);
  }
  if (signedIn) hideLock();
  else if (isCloudTab(activeResultTab())) setResultTab('transcript');
}

function onStripKey(e) {
  const tab = e.target instanceof Element ? e.target.closest('.result-tab') : null;
  if (!tab) return;
  const all = tabs();
  const i = all.indexOf(tab);
  if (e.key === 'ArrowLeft' || e.key === 'ArrowRight') {
    e.preventDefault();
    const next = all[(i + (e.key === 'ArrowLeft' ? -1 : 1) + all.length) % all.length];
    next?.focus();
  } else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    tab.click();
  }
}

// Escape closes the prompt and goes no further, so editors underneath do not hear it.
function onEscape(e) {
  if (e.key !== 'Escape' || !lockShown()) return;
  e.preventDefault();
  e.stopPropagation();
  hideLock();
}

export function wireTranscriptTabs() {
  const strip = resultPanel?.querySelector('.result-tabs');
  strip?.addEventListener('click', (e) => {
    const tab = e.target instanceof Element ? e.target.closest('.result-tab') : null;
    if (tab) setResultTab(tab.dataset.resultTab);
  });
  strip?.addEventListener('keydown', onStripKey);
  $('cloud-tab-lock-close')?.addEventListener('click', () => hideLock());
  $('cloud-tab-lock-signin')?.addEventListener('click', (e) => startSignin(e.currentTarget));
  lock?.addEventListener('click', (e) => {
    if (e.target === lock) hideLock();
  });
  window.addEventListener('keydown', onEscape, true);
  wireBrief();
  wireNotes();
  wireChat();
  // The account's showCloud() tells every subscriber on each change of the sign-in (every
  // `auth-changed` ends there), and once now.
  let was = null;
  onAuth((signedIn) => {
    syncCloudResultTabs();
    if (was !== null && was !== signedIn) onSignInChanged(signedIn);
    was = signedIn;
  });
}
