// The page shell of Tallowmere: the router with its back history, the bridge `window.TM`
// for the screen scripts, the status line, toasts, the in-app confirm dialog, the theme,
// the sidebar resizer and window-drag strip, error reporting, the active-use ping, the
// tray's quick actions, keyboard shortcuts and the start-up sequence.
//
// The page reaches the native side only through `window.shellBridge` (injected by the
// shell before any page script). Each feature of the page has its own section below; the
// start-up block at the end runs them in order.
//
// Shared with the rest of this module (and exported, for recording.js, settings.js and the
// page tests): invoke, listen, errText, siteOrigin, siteUrl, esc, fmtTime, fmtDate,
// setStatus, trackEvent, openCloudUrl, showToast, appConfirm, showScreen, goBack,
// getCurrentScreen, getScreenHistory, applyTheme, parseSidebarWidth, notifyAuthSubscribers,
// TM_SCREENS, startupLog. The classic screen scripts use `window.TM` (set below) and
// register {load, unload} in `window.TMScreens`.
//
// Hooks the other sections fill in (each starts as a no-op): refreshCloudAccount,
// startSignin, refreshUrlRowAuth, flushPendingAutosave (awaited by Ctrl+R before the
// reload), loadLocalLibrary, loadFoldersScreen, openLocalTranscript, refreshHomeRecent,
// filterRecentRow, wireSettingsNav, refreshStorageStats, maybeShowConsent,
// refreshTelemetryUI, checkForUpdates. `cloudSignedInState` is the page's one sign-in flag;
// whoever changes it calls notifyAuthSubscribers().

import * as player from './player.js';
import { FORMATS, formatLabel, exportFormat } from './exports.js';

const bridge = window.shellBridge || null;
const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------------------
// Bridge helpers

// Calls a native command; the promise rejects with the command's error text.
export function invoke(cmd, args = {}) {
  try {
    if (!bridge) return Promise.reject('bridge unavailable');
    return Promise.resolve(bridge.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

// Listens to a native event; answers a promise of the unlisten function (a no-op when
// listening failed).
export function listen(event, handler) {
  const noop = () => {};
  try {
    if (!bridge) return Promise.resolve(noop);
    return Promise.resolve(bridge.listen(event, handler)).catch(() => noop);
  } catch {
    return Promise.resolve(noop);
  }
}

// The text of a failure: the bridge rejects with plain texts, page code with Errors.
export function errText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string') return e.message;
  try { return String(e); } catch { return ''; }
}

// The service's web-site origin comes from the native side (a deployment setting); the
// page keeps only paths. siteUrl('/pricing') -> 'https://…/pricing'.
export function siteOrigin() {
  const o = bridge && typeof bridge.siteOrigin === 'string' ? bridge.siteOrigin : '';
  return o.replace(/\/+$/, '');
}
export function siteUrl(path = '/') {
  const p = String(path ?? '');
  return siteOrigin() + (p.startsWith('/') ? p : '/' + p);
}

// ---------------------------------------------------------------------------------------
// Page elements

const appShell = document.querySelector('.app-shell');
const statusText = $('status-text');
const spinner = $('spinner');
const toastStack = $('toast-stack');
const homeSearch = $('home-search');
const themeToggle = $('home-theme-toggle');
const resizer = $('sidebar-resizer');
const brandStrip = document.querySelector('.sidebar-brand');
const versionNum = $('sidebar-version-num');
const appVersionEl = $('app-version');

// ---------------------------------------------------------------------------------------
// Small shared operations

// Escapes text for markup: ampersand, angle brackets and both quotes.
export function esc(value) {
  const s = value == null ? '' : String(value);
  return s
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// 3725 -> "62:05"; "0:00" for anything that is not a finite number.
export function fmtTime(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '0:00';
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// Unix seconds -> the local date and time; empty for 0, absent or unformattable values.
export function fmtDate(unixSeconds) {
  if (!unixSeconds) return '';
  try {
    const d = new Date(Number(unixSeconds) * 1000);
    if (Number.isNaN(d.getTime())) return '';
    return d.toLocaleString();
  } catch {
    return '';
  }
}

export function setStatus(message, loading = false) {
  if (statusText) statusText.textContent = message == null ? '' : String(message);
  if (spinner) spinner.classList.toggle('hidden', loading !== true);
}

// Analytics: dropped by the native side unless the user opted in. Never throws.
export function trackEvent(event, props = {}) {
  try {
    invoke('telemetry_track', { event, props: props ?? {} }).catch(() => {});
  } catch { /* never */ }
}

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

// Opens a link in the system browser (http, https and mailto only; a path is taken on the
// service's web site). Answers true when the native side opened it.
export function openCloudUrl(url) {
  let target = String(url ?? '').trim();
  let parsed = null;
  try {
    parsed = target.startsWith('/') ? new URL(siteUrl(target)) : new URL(target);
    if (target.startsWith('/')) target = parsed.href;
  } catch {
    parsed = null;
  }
  if (!parsed || !OPENABLE_SCHEMES.has(parsed.protocol)) {
    setStatus("Couldn't open: only web and e-mail links can be opened");
    return Promise.resolve(false);
  }
  return invoke('open_external', { url: target }).then(
    () => true,
    (e) => {
      setStatus("Couldn't open: " + errText(e));
      return false;
    },
  );
}

// ---------------------------------------------------------------------------------------
// Toasts

export function showToast(message, options = {}) {
  const opts = options || {};
  const duration = typeof opts.duration === 'number' && Number.isFinite(opts.duration) ? opts.duration : 3200;
  const el = document.createElement('div');
  el.className = 'toast-item';
  el.textContent = message == null ? '' : String(message);
  let gone = false;
  let timer = null;
  const hide = () => {
    if (gone) return;
    gone = true;
    clearTimeout(timer);
    el.classList.remove('on');
    setTimeout(() => el.remove(), 220);
  };
  if (typeof opts.onClick === 'function') {
    el.classList.add('is-action');
    el.setAttribute('role', 'button');
    el.tabIndex = 0;
    const act = () => {
      if (gone) return;
      try { opts.onClick(); } catch { /* swallowed */ }
      hide();
    };
    el.addEventListener('click', act);
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        e.stopPropagation();
        act();
      }
    });
  }
  toastStack?.appendChild(el);
  requestAnimationFrame(() => { if (!gone) el.classList.add('on'); });
  timer = setTimeout(hide, duration);
  return hide;
}

// ---------------------------------------------------------------------------------------
// In-app confirm dialog (the page never uses the global confirm)

export function appConfirm(options = {}) {
  const o = options || {};
  const title = o.title == null ? 'Confirm' : String(o.title);
  const body = o.body == null ? '' : String(o.body);
  const okLabel = o.confirmLabel == null ? 'OK' : String(o.confirmLabel);
  const cancelLabel = o.cancelLabel == null ? 'Cancel' : String(o.cancelLabel);
  return new Promise((resolve) => {
    const previousFocus = document.activeElement;
    const backdrop = document.createElement('div');
    backdrop.className = 'app-confirm-backdrop';
    const card = document.createElement('div');
    card.className = 'app-confirm-card';
    card.setAttribute('role', 'alertdialog');
    card.setAttribute('aria-modal', 'true');
    card.setAttribute('aria-labelledby', 'app-confirm-title');
    const h = document.createElement('h2');
    h.className = 'app-confirm-title';
    h.id = 'app-confirm-title';
    h.textContent = title;
    const p = document.createElement('p');
    p.className = 'app-confirm-body';
    p.textContent = body;
    const actions = document.createElement('div');
    actions.className = 'app-confirm-actions';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn-sm btn-ghost app-confirm-cancel';
    cancel.textContent = cancelLabel;
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'btn-sm app-confirm-ok' + (o.danger ? ' app-confirm-danger' : '');
    ok.textContent = okLabel;
    actions.append(cancel, ok);
    card.append(h, p, actions);
    backdrop.append(card);

    let settled = false;
    const finish = (answer) => {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      if (previousFocus && previousFocus.isConnected && typeof previousFocus.focus === 'function') {
        try { previousFocus.focus({ preventScroll: true }); } catch { /* ignore */ }
      }
      resolve(answer);
    };
    const onKey = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finish(false);
      }
    };
    ok.addEventListener('click', () => finish(true));
    cancel.addEventListener('click', () => finish(false));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) finish(false); });
    document.addEventListener('keydown', onKey, true);
    document.body.append(backdrop);
    setTimeout(() => { if (!settled) ok.focus(); }, 0);
  });
}

// ---------------------------------------------------------------------------------------
// Router and back history

export const TM_SCREENS = ['sources', 'activity', 'usage', 'trash', 'notifications', 'support', 'tools', 'credits', 'apis'];
const HISTORY_MAX = 12;

let currentScreen = null;
const screenHistory = [];
let _tmActiveScreen = null;
const _tmAuthSubs = [];

export function getCurrentScreen() { return currentScreen; }
export function getScreenHistory() { return screenHistory.slice(); }

function screenElementId(name) {
  return name === 'home' ? 'screen-upload' : `screen-${name}`;
}

function pauseHomePlayer() {
  const media = document.querySelector('#player-host .media-player');
  if (media && !media.paused) {
    try { media.pause(); } catch { /* ignore */ }
  }
}

export function showScreen(name, options = {}) {
  const opts = options || {};
  const target = $(screenElementId(name));
  if (!target || !target.classList.contains('screen')) {
    console.warn('[router] no screen named', name);
    return;
  }
  trackEvent('screen_viewed', { screen: name });
  if (name !== 'home' && currentScreen === 'home') pauseHomePlayer();
  if (currentScreen && currentScreen !== name) {
    screenHistory.push(currentScreen);
    while (screenHistory.length > HISTORY_MAX) screenHistory.shift();
  }
  const previous = currentScreen;
  currentScreen = name;
  for (const el of document.querySelectorAll('.main-pane > .screen')) {
    el.classList.toggle('hidden', el !== target);
  }
  if (previous !== 'home' && name === 'home') {
    try { filterRecentRow(homeSearch ? homeSearch.value : ''); } catch { /* ignore */ }
  }
  const screens = window.TMScreens || {};
  if (_tmActiveScreen && _tmActiveScreen !== name) {
    try { screens[_tmActiveScreen]?.unload?.(); } catch { /* ignored */ }
    _tmActiveScreen = null;
  }
  if (TM_SCREENS.includes(name)) {
    _tmActiveScreen = name;
    const screen = screens[name];
    if (screen && typeof screen.load === 'function') {
      try {
        Promise.resolve(screen.load()).catch((e) => console.warn('[screen]', name, e));
      } catch (e) {
        console.warn('[screen]', name, e);
      }
    }
  }
  for (const el of document.querySelectorAll('.tab[data-tab]')) {
    const filter = el.getAttribute('data-history-filter');
    const on = el.dataset.tab === name && (!filter || filter === opts.historyFilter);
    el.classList.toggle('active', on);
    if (el.closest('.sidebar')) {
      if (on) el.setAttribute('aria-current', 'page');
      else el.removeAttribute('aria-current');
    }
  }
}

export function goBack() {
  const previous = screenHistory.pop() || 'home';
  currentScreen = null;
  showScreen(previous);
}

// A sidebar entry (or a Home link) clears the history first, so Back from the screen it
// shows leads exactly one step back, then Home.
function onEntryClick(el) {
  const name = el.dataset.tab;
  const filter = el.getAttribute('data-history-filter') || undefined;
  screenHistory.length = 0;
  showScreen(name, filter ? { historyFilter: filter } : {});
  const run = (fn) => {
    try { Promise.resolve(fn()).catch(() => {}); } catch { /* ignored */ }
  };
  if (name === 'library') run(() => loadLocalLibrary());
  else if (name === 'home') {
    run(() => refreshHomeRecent());
    run(() => refreshUrlRowAuth());
  } else if (name === 'settings') run(() => refreshStorageStats());
  else if (name === 'folders') run(() => loadFoldersScreen());
}

// ---------------------------------------------------------------------------------------
// Theme

const THEME_KEY = 'tallowmere_theme';

function readStoredTheme() {
  try {
    const v = localStorage.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' ? v : 'dark';
  } catch {
    return 'dark';
  }
}

export function applyTheme(theme) {
  const t = theme === 'light' ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', t);
  if (themeToggle) {
    themeToggle.querySelector('[data-theme-icon="light"]')?.classList.toggle('hidden', t !== 'light');
    themeToggle.querySelector('[data-theme-icon="dark"]')?.classList.toggle('hidden', t !== 'dark');
    const label = t === 'dark' ? 'Switch to light theme' : 'Switch to dark theme';
    themeToggle.title = label;
    themeToggle.setAttribute('aria-label', label);
  }
}

function toggleTheme() {
  const next = document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light';
  try { localStorage.setItem(THEME_KEY, next); } catch { /* ignored */ }
  applyTheme(next);
}

// ---------------------------------------------------------------------------------------
// Sidebar width and resizer

const SIDEBAR_KEY = 'tallowmere.sidebarW';
const SIDEBAR_MIN = 180;
const SIDEBAR_MAX = 420;
const SIDEBAR_STEP = 16;
let sidebarWidth = null;

export function parseSidebarWidth(value) {
  if (value == null) return null;
  const s = String(value).trim();
  if (!/^\d+$/.test(s)) return null;
  const n = Number(s);
  return n >= SIDEBAR_MIN && n <= SIDEBAR_MAX ? n : null;
}

function clampWidth(px) {
  return Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, px)));
}

function currentSidebarWidth() {
  if (sidebarWidth != null) return sidebarWidth;
  const aside = $('tabs');
  return aside ? Math.round(aside.getBoundingClientRect().width) : 264;
}

function setSidebarWidth(px) {
  sidebarWidth = clampWidth(px);
  appShell?.style.setProperty('--sidebar-w', `${sidebarWidth}px`);
  resizer?.setAttribute('aria-valuenow', String(sidebarWidth));
}

function storeSidebarWidth() {
  if (sidebarWidth == null) return;
  try { localStorage.setItem(SIDEBAR_KEY, String(sidebarWidth)); } catch { /* ignored */ }
}

function applyStoredSidebarWidth() {
  let stored = null;
  try { stored = localStorage.getItem(SIDEBAR_KEY); } catch { stored = null; }
  const w = parseSidebarWidth(stored);
  if (w != null) setSidebarWidth(w);
}

function wireResizer() {
  if (!resizer) return;
  let dragging = false;
  const end = () => {
    if (!dragging) return;
    dragging = false;
    resizer.classList.remove('is-active');
    document.body.classList.remove('is-resizing-sidebar');
    storeSidebarWidth();
  };
  resizer.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dragging = true;
    resizer.classList.add('is-active');
    document.body.classList.add('is-resizing-sidebar');
  });
  document.addEventListener('pointermove', (e) => {
    if (dragging) setSidebarWidth(e.clientX);
  });
  document.addEventListener('pointerup', end);
  document.documentElement.addEventListener('mouseleave', end);
  window.addEventListener('blur', end);
  resizer.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    setSidebarWidth(currentSidebarWidth() + (e.key === 'ArrowRight' ? SIDEBAR_STEP : -SIDEBAR_STEP));
    storeSidebarWidth();
  });
}

// ---------------------------------------------------------------------------------------
// Window drag from the brand strip: a press that moves more than 4 px becomes a window
// drag (once); a release before that is a plain click.

const DRAG_THRESHOLD = 4;

function wireWindowDrag() {
  if (!brandStrip) return;
  let watch = null;
  brandStrip.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    watch = { x: e.clientX, y: e.clientY };
  });
  document.addEventListener('pointermove', (e) => {
    if (!watch) return;
    if (Math.abs(e.clientX - watch.x) > DRAG_THRESHOLD || Math.abs(e.clientY - watch.y) > DRAG_THRESHOLD) {
      watch = null;
      try {
        if (bridge && typeof bridge.startDragging === 'function') {
          Promise.resolve(bridge.startDragging()).catch(() => {});
        }
      } catch { /* ignored */ }
    }
  });
  const stop = () => { watch = null; };
  document.addEventListener('pointerup', stop);
  document.addEventListener('pointercancel', stop);
  window.addEventListener('blur', stop);
}

// ---------------------------------------------------------------------------------------
// Version label

function applyVersionLabel() {
  const shown = (appVersionEl?.textContent || '').trim() || '2.4.1';
  if (versionNum) versionNum.textContent = `v${shown}`;
  let answer;
  try {
    answer = bridge && typeof bridge.getVersion === 'function' ? bridge.getVersion() : bridge?.version;
  } catch {
    return;
  }
  Promise.resolve(answer).then((v) => {
    if (typeof v !== 'string' || !v.trim()) return;
    if (appVersionEl) appVersionEl.textContent = v;
    if (versionNum) versionNum.textContent = `v${v}`;
  }, () => {});
}

// ---------------------------------------------------------------------------------------
// Links to the service's web site (data-href holds a path there, or a full URL)

function wireDataHrefLinks() {
  for (const el of document.querySelectorAll('[data-href]')) {
    el.addEventListener('click', (e) => {
      e.preventDefault();
      const href = el.getAttribute('data-href') || '';
      const url = href.startsWith('/') ? siteUrl(href) : href;
      let scheme = '';
      try { scheme = new URL(url).protocol; } catch { return; }
      if (!OPENABLE_SCHEMES.has(scheme)) return;
      invoke('open_external', { url }).catch(() => {});
    });
  }
}

// ---------------------------------------------------------------------------------------
// Error reporting: uncaught errors and unhandled rejections go to the native side.

const REPORT_MESSAGE_MAX = 300;
const REPORT_STACK_MAX = 800;

function safeText(fn) {
  try {
    const v = fn();
    return v == null ? '' : String(v);
  } catch {
    return '';
  }
}

function onWindowError(ev) {
  try {
    const err = ev.error;
    const message = (safeText(() => ev.message) || safeText(() => err && err.message) || 'error').slice(0, REPORT_MESSAGE_MAX);
    const file = safeText(() => ev.filename);
    const source = file ? file.split('/').pop() : '';
    const stack = safeText(() => err && err.stack).slice(0, REPORT_STACK_MAX);
    trackEvent('js_error', { message, source, line: ev.lineno, col: ev.colno, stack });
    invoke('report_error', { message, stack, source }).catch(() => {});
  } catch { /* never rethrow */ }
}

function onUnhandledRejection(ev) {
  try {
    const reason = ev.reason;
    const why = safeText(() => reason && reason.message) || safeText(() => reason);
    const message = `unhandledrejection: ${why}`.slice(0, REPORT_MESSAGE_MAX);
    const stack = safeText(() => reason && reason.stack).slice(0, REPORT_STACK_MAX);
    trackEvent('js_error', { message, stack });
    invoke('report_error', { message, stack, source: 'promise' }).catch(() => {});
  } catch { /* never rethrow */ }
}

// ---------------------------------------------------------------------------------------
// Active-use ping: at load, then on focus or visibility, at most every 5 minutes.

const PING_GAP_MS = 300_000;
let lastActivePing = null;

function pingActive() {
  const now = Date.now();
  if (lastActivePing != null && now - lastActivePing < PING_GAP_MS) return;
  lastActivePing = now;
  trackEvent('app_active');
}

// ---------------------------------------------------------------------------------------
// Tray actions

function onTrayAction(e) {
  const action = e && e.payload ? e.payload.action : undefined;
  if (action === 'upload') {
    showScreen('home');
    setTimeout(() => $('browse-btn')?.click(), 50);
  } else if (action === 'record_start') {
    showScreen('record');
  } else if (action === 'transcripts') {
    showScreen('library', { historyFilter: 'transcriptions' });
    try { Promise.resolve(loadLocalLibrary()).catch(() => {}); } catch { /* ignored */ }
  }
  // "record_stop" belongs to the Record screen's script.
}

// ---------------------------------------------------------------------------------------
// Keyboard shortcuts (Ctrl on Linux, Cmd accepted too)

// Focused controls keep their own Space: text fields, buttons, links, media and widgets.
const SPACE_OWNERS = 'input, textarea, select, button, a[href], summary, audio, video, [contenteditable=""], '
  + '[contenteditable="true"], [role="button"], [role="link"], [role="checkbox"], [role="switch"], [role="radio"], '
  + '[role="tab"], [role="menuitem"], [role="option"], [role="slider"], [role="separator"], [role="textbox"], '
  + '[role="combobox"], [role="spinbutton"]';

function ownsSpace(target) {
  if (!target || target.nodeType !== 1) return false;
  if (target.isContentEditable) return true;
  return target.closest(SPACE_OWNERS) != null;
}

function transcriptMedia() {
  return document.querySelector('#player-host .media-player, #result-panel audio, #result-panel video');
}

let reloading = false;

// Ctrl+R: a pending auto-save of the open transcript is written first, then the page restarts.
async function saveThenReload() {
  if (reloading) return;
  reloading = true;
  try {
    await Promise.race([
      Promise.resolve().then(() => flushPendingAutosave()).catch(() => {}),
      new Promise((r) => setTimeout(r, 5000)),
    ]);
  } finally {
    location.reload();
  }
}

function onKeyDown(e) {
  const mod = e.metaKey || e.ctrlKey;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  if (mod && !e.shiftKey && !e.altKey && key === 'r') {
    e.preventDefault();
    saveThenReload();
    return;
  }
  if (mod && !e.shiftKey && !e.altKey && (key === 'f' || key === 'k')) {
    e.preventDefault();
    showScreen('home');
    setTimeout(() => {
      if (!homeSearch) return;
      homeSearch.focus();
      homeSearch.select();
    }, 60);
    return;
  }
  if ((e.key === ' ' || e.code === 'Space') && !mod && !e.altKey && !ownsSpace(e.target)) {
    const media = transcriptMedia();
    if (!media) return;
    e.preventDefault();
    if (media.paused) {
      try { Promise.resolve(media.play()).catch(() => {}); } catch { /* refused */ }
    } else {
      media.pause();
    }
  }
}

// ---------------------------------------------------------------------------------------
// Sign-in gate and account

let cloudSignedInState = false;

// Tells every window.TM.onAuth subscriber the current sign-in flag.
export function notifyAuthSubscribers() {
  for (const cb of _tmAuthSubs.slice()) {
    try { cb(cloudSignedInState); } catch { /* ignored */ }
  }
}

async function refreshCloudAccount() {}

function startSignin() {}

// ---------------------------------------------------------------------------------------
// Home and transcription

function refreshUrlRowAuth() {}

// ---------------------------------------------------------------------------------------
// Transcript view and player

// One transcript at a time (`transcriptState`), shown as speaker blocks of timed segments
// under the media player. Edits change the open view and whatever leaves it (copy, export);
// only local-only transcripts ("local_" and "live_" ids) are written back, 800 ms after the
// last edit. Answers of commands are applied only to the transcript they were asked for.
//
// For the openers (Home, Library) and the tests: transcriptState, activeSegmentId,
// currentJob / setCurrentJob, initTranscriptState, renderResult, renderTranscriptBody,
// bodyComplete, hasEdits, scheduleAutoSave, cancelAutoSave (the `autoSaveTimer`),
// autoSavePending, saveEditsNow, closeResult, ensureNotEditing, materializeTranscript,
// speakerInitials, isCloudTranscript, commitSpeakerRename, deleteSegment, handleTimeUpdate,
// applyActiveSegment, reengageFollow, resetFollow (clears previewing and hides the pill),
// isPreviewing, runExport; and openLocalTranscript in the Library section.

const resultPanel = $('result-panel');
const playerHost = $('player-host');
const resultClose = $('result-close');
const resultBack = $('result-back');
const resultFilename = $('result-filename');
const resultBody = $('result-body');
const revertBtn = $('revert-btn');
const copyBtn = $('copy-btn');
const exportBtn = $('export-btn');
const exportMenu = $('export-menu');
const saveBtn = $('save-btn');
const homeStage = $('home-stage');

const AUTO_SAVE_MS = 800;
const FOLLOW_LINES_ABOVE = 2;
const FOLLOW_SLACK_PX = 4;
const DEFAULT_ROW_PX = 28;

export let transcriptState = null;
export let activeSegmentId = null;
// The answer the opener received ({job_id, filename, result, source_path?}); the Save to
// Library button acts only while it holds a job_id.
export let currentJob = null;
let autoSaveTimer = null;
let _userPreviewingTranscript = false;
let _jumpToCurrentPill = null;

export function setCurrentJob(job) {
  currentJob = job ?? null;
}

export function isCloudTranscript(id) {
  const s = String(id ?? '');
  return !(s.startsWith('local_') || s.startsWith('live_'));
}

function resultPanelShown() {
  return !!resultPanel && !resultPanel.classList.contains('hidden');
}

// A failure of the view: the status line lies in the hidden home stage while the view is
// open, so it also shows as a toast then.
function viewFailure(message) {
  setStatus(message);
  if (resultPanelShown()) showToast(message, { duration: 5000 });
}

// ---- state -----------------------------------------------------------------------------

function numberOr0(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function rawSegmentsOf(result) {
  const r = result && typeof result === 'object' ? result : {};
  const one = (text) => [{ start: 0, end: 0, speaker: 'Speaker', text }];
  if (typeof r.transcript === 'string') return one(r.transcript);
  if (r.transcript && typeof r.transcript === 'object' && Array.isArray(r.transcript.segments)) return r.transcript.segments;
  if (Array.isArray(r.segments)) return r.segments;
  if (typeof r.text === 'string' && r.text.trim()) return one(r.text);
  return [];
}

function toEditorSegment(raw, i) {
  const s = raw && typeof raw === 'object' ? raw : {};
  const speaker = s.speaker == null || s.speaker === '' ? 'Speaker' : String(s.speaker);
  return {
    id: `seg-${i}`,
    start: numberOr0(s.start),
    end: numberOr0(s.end),
    speaker,
    text: s.text == null ? '' : String(s.text).trim(),
  };
}

const copySegments = (list) => list.map((s) => ({ ...s }));

export function initTranscriptState(answer, localPath) {
  if (autoSaveTimer != null) {
    clearTimeout(autoSaveTimer);
    autoSaveTimer = null;
    saveEditsNow();
  }
  const a = answer && typeof answer === 'object' ? answer : {};
  const segments = rawSegmentsOf(a.result).map(toEditorSegment);
  const filename = a.filename == null ? '' : String(a.filename);
  transcriptState = {
    jobId: a.job_id == null ? '' : String(a.job_id),
    title: filename || 'transcript',
    filePath: localPath ? String(localPath) : null,
    segments,
    originalSegments: copySegments(segments),
    speakerMap: {},
    originalSpeakerMap: {},
  };
  activeSegmentId = null;
  trackEvent('transcript_opened', { source: localPath ? 'local' : 'cloud' });
  return transcriptState;
}

function displayName(raw) {
  const map = transcriptState ? transcriptState.speakerMap : null;
  return map && Object.prototype.hasOwnProperty.call(map, raw) ? map[raw] : raw;
}

// {jobId, title, segments: [{start, end, speaker (display name), text}]}: what copy, save
// and export take, so every rename, edit and delete is in it.
export function materializeTranscript() {
  const st = transcriptState;
  if (!st) return null;
  return {
    jobId: st.jobId,
    title: st.title,
    segments: st.segments.map((s) => ({ start: s.start, end: s.end, speaker: displayName(s.speaker), text: s.text })),
  };
}

export function speakerInitials(name) {
  const parts = String(name ?? '').trim().split(/[\s_]+/).filter(Boolean);
  if (parts.length === 0) return '?';
  if (parts.length === 1) return Array.from(parts[0]).slice(0, 2).join('').toUpperCase();
  const first = Array.from(parts[0])[0];
  const last = Array.from(parts[parts.length - 1])[0];
  return (first + last).toUpperCase();
}

export function hasEdits() {
  const st = transcriptState;
  if (!st) return false;
  const a = st.speakerMap;
  const b = st.originalSpeakerMap;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return true;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k) || a[k] !== b[k]) return true;
  }
  if (st.segments.length !== st.originalSegments.length) return true;
  for (let i = 0; i < st.segments.length; i += 1) {
    const o = st.originalSegments[i];
    if (!o || o.id !== st.segments[i].id || o.text !== st.segments[i].text) return true;
  }
  return false;
}

function refreshRevertButton() {
  revertBtn?.classList.toggle('hidden', !hasEdits());
}

// ---- rendering -------------------------------------------------------------------------

function segmentRowHtml(seg) {
  const active = seg.id === activeSegmentId ? ' active' : '';
  return `<div class="seg-row${active}" data-id="${esc(seg.id)}" data-start="${esc(seg.start)}">`
    + `<div class="seg-time">${esc(fmtTime(seg.start))}</div>`
    + `<div class="seg-text" data-id="${esc(seg.id)}">${esc(seg.text)}</div>`
    + '<div class="seg-controls">'
    + '<button type="button" class="seg-ctl edit-btn" title="Edit" aria-label="Edit segment">✎</button>'
    + '<button type="button" class="seg-ctl danger del-btn" title="Delete" aria-label="Delete segment">×</button>'
    + '</div></div>';
}

// Speaker blocks out of view are not laid out (content-visibility); until a block has been
// shown once, its height is estimated from its texts, so that positions in a long transcript
// (the follow scroll, the scroll bar) are close to the real ones.
const EST_CHAR_PX = 7.6;
const EST_LINE_PX = 27.2;
const EST_ROW_EXTRA_PX = 8;
const EST_HEADER_PX = 34;
const EST_ROW_CHROME_PX = 150; // time gutter, gaps, controls and padding of a row

function estimateTextWidth() {
  const w = resultBody ? resultBody.clientWidth : 0;
  const inner = Math.min(760, Math.max(0, w - 64));
  return Math.max(160, (inner || 700) - EST_ROW_CHROME_PX);
}

// A long transcript is put into the page in two steps: the first blocks (enough for any
// window) before the first paint, the rest right after it, built from the state as it is
// then. Blocks are never split, so a speaker's run stays one block.
const FIRST_PAINT_ROWS = 200;
let bodyGeneration = 0;

// Markup of the blocks that start at segment `from`; stops after the block in which `maxRows`
// rows have been reached. Answers {html, heights, next}.
function blocksHtml(st, from, maxRows, charsPerLine) {
  const segs = st.segments;
  const out = [];
  const heights = [];
  let rows = 0;
  let i = from;
  while (i < segs.length) {
    const raw = segs[i].speaker;
    const name = displayName(raw);
    out.push(`<div class="speaker-block" data-speaker="${esc(raw)}">`
      + '<div class="speaker-header" title="Click name to rename">'
      + `<span class="speaker-avatar" aria-hidden="true">${esc(speakerInitials(name))}</span>`
      + `<span class="speaker-name" data-raw="${esc(raw)}">${esc(name)}</span>`
      + '</div>');
    let px = EST_HEADER_PX;
    for (; i < segs.length && segs[i].speaker === raw; i += 1) {
      const lines = Math.max(1, Math.ceil(segs[i].text.length / charsPerLine));
      px += lines * EST_LINE_PX + EST_ROW_EXTRA_PX;
      out.push(segmentRowHtml(segs[i]));
      rows += 1;
    }
    out.push('</div>');
    heights.push(px);
    if (rows >= maxRows) break;
  }
  return { html: out.join(''), heights, next: i };
}

// Gives the blocks from `first` on their estimated heights (used until each is laid out).
function sizeBlocks(first, heights) {
  let k = 0;
  for (let block = first; block && k < heights.length; block = block.nextElementSibling) {
    block.style.containIntrinsicSize = `auto ${Math.round(heights[k])}px`;
    k += 1;
  }
}

export function renderTranscriptBody() {
  if (!resultBody) return;
  const gen = ++bodyGeneration;
  const st = transcriptState;
  if (!st || st.segments.length === 0) {
    resultBody.innerHTML = '<div class="muted">No transcript content.</div>';
    return;
  }
  const charsPerLine = Math.max(10, Math.floor(estimateTextWidth() / EST_CHAR_PX));
  const head = blocksHtml(st, 0, FIRST_PAINT_ROWS, charsPerLine);
  resultBody.innerHTML = head.html;
  sizeBlocks(resultBody.firstElementChild, head.heights);
  if (head.next >= st.segments.length) return;
  requestAnimationFrame(() => setTimeout(() => {
    if (gen !== bodyGeneration || transcriptState !== st) return;
    const hadActive = rowOf(activeSegmentId) != null;
    const last = resultBody.lastElementChild;
    const rest = blocksHtml(st, head.next, Infinity, charsPerLine);
    resultBody.insertAdjacentHTML('beforeend', rest.html);
    sizeBlocks(last ? last.nextElementSibling : resultBody.firstElementChild, rest.heights);
    if (activeSegmentId && !hadActive) applyActiveSegment();
  }, 0));
}

// Resolves once the whole body of the open transcript is in the page (for the openers'
// tests and the benchmark).
export function bodyComplete() {
  return new Promise((resolve) => {
    const check = () => {
      const st = transcriptState;
      const n = st ? st.segments.length : 0;
      if (!resultBody || !st || resultBody.querySelectorAll('.seg-row').length >= n) resolve();
      else setTimeout(check, 10);
    };
    check();
  });
}

export function renderResult() {
  const st = transcriptState;
  if (!st) return;
  if (resultFilename) {
    resultFilename.textContent = st.title;
    resultFilename.setAttribute('contenteditable', 'plaintext-only');
    resultFilename.spellcheck = false;
    resultFilename.title = 'Click to rename';
  }
  resultPanel?.classList.remove('hidden');
  homeStage?.classList.add('hidden');
  player.mountPlayer(playerHost, st.filePath, st.title);
  player.onTimeUpdate(handleTimeUpdate);
  renderTranscriptBody();
  applyActiveSegment();
  try { renderChatTranscript(); } catch (e) { console.warn('[view]', e); }
  refreshRevertButton();
  try { Promise.resolve(hydrateCloudNotesAndSummary()).catch(() => {}); } catch (e) { console.warn('[view]', e); }
}

// Rebuilds the body after a rename, delete or revert (the highlight is kept in the markup).
function rebuildAfterEdit() {
  renderTranscriptBody();
  refreshRevertButton();
}

// ---- saving ----------------------------------------------------------------------------

export function scheduleAutoSave() {
  if (!transcriptState) return;
  if (autoSaveTimer != null) clearTimeout(autoSaveTimer);
  autoSaveTimer = setTimeout(() => {
    autoSaveTimer = null;
    saveEditsNow();
  }, AUTO_SAVE_MS);
}

export function cancelAutoSave() {
  if (autoSaveTimer != null) clearTimeout(autoSaveTimer);
  autoSaveTimer = null;
}

export function autoSavePending() {
  return autoSaveTimer != null;
}

// Shows `label` on the Save to Library button for `ms`, then the label it had, unless the
// label changed meanwhile. While it already shows `label`, nothing more happens.
function flashSaveLabel(label, ms) {
  if (!saveBtn) return;
  const before = saveBtn.textContent;
  if (before === label) return;
  saveBtn.textContent = label;
  setTimeout(() => {
    if (saveBtn.textContent === label) saveBtn.textContent = before;
  }, ms);
}

export async function saveEditsNow() {
  if (autoSaveTimer != null) clearTimeout(autoSaveTimer);
  autoSaveTimer = null;
  const st = transcriptState;
  if (!st) return;
  if (isCloudTranscript(st.jobId)) {
    flashSaveLabel('Read-only', 1200);
    return;
  }
  // What is written becomes the snapshot: later edits stay edits.
  const savedSegments = copySegments(st.segments);
  const savedMap = { ...st.speakerMap };
  const doc = materializeTranscript();
  try {
    await invoke('update_local_transcript', { id: st.jobId, title: st.title, segments: doc.segments });
  } catch (e) {
    viewFailure('Auto-save failed: ' + errText(e));
    return;
  }
  if (transcriptState === st) {
    st.originalSegments = savedSegments;
    st.originalSpeakerMap = savedMap;
    refreshRevertButton();
  }
  flashSaveLabel('Saved ✓', 1500);
}

// Ctrl+R and the openers: a waiting auto-save is written now.
async function flushPendingAutosave() {
  if (autoSaveTimer == null) return;
  await saveEditsNow();
}

function revertEdits() {
  const st = transcriptState;
  if (!st) return;
  st.segments = copySegments(st.originalSegments);
  st.speakerMap = { ...st.originalSpeakerMap };
  activeSegmentId = null;
  rebuildAfterEdit();
  applyActiveSegment();
  scheduleAutoSave();
}

async function onSaveToLibrary() {
  if (!currentJob || !currentJob.job_id || !saveBtn) return;
  saveBtn.disabled = true;
  cancelAutoSave();
  try {
    await saveEditsNow();
  } finally {
    saveBtn.disabled = false;
  }
}

// ---- closing ---------------------------------------------------------------------------

export function closeResult() {
  if (autoSaveTimer != null) {
    clearTimeout(autoSaveTimer);
    autoSaveTimer = null;
    saveEditsNow();
  }
  resultPanel?.classList.add('hidden');
  player.destroyPlayer();
  homeStage?.classList.remove('hidden');
  currentJob = null;
  transcriptState = null;
  activeSegmentId = null;
  hideExportMenu();
  resetFollow();
  try { setResultTab('transcript'); } catch (e) { console.warn('[view]', e); }
}

// The transcript (one id or a list) has been deleted: a waiting save is dropped and the
// view closes when it shows one of them.
export function ensureNotEditing(ids) {
  const list = Array.isArray(ids) ? ids.map(String) : [String(ids ?? '')];
  if (!transcriptState || !list.includes(transcriptState.jobId)) return;
  cancelAutoSave();
  closeResult();
}

// ---- title rename ----------------------------------------------------------------------

let titleBefore = '';
let titleCancelled = false;

function wireTitleRename() {
  if (!resultFilename) return;
  resultFilename.addEventListener('focus', () => {
    titleBefore = resultFilename.textContent || '';
    titleCancelled = false;
    resultFilename.classList.add('is-editing');
  });
  resultFilename.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      resultFilename.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      resultFilename.textContent = titleBefore;
      titleCancelled = true;
      resultFilename.blur();
    }
  });
  resultFilename.addEventListener('blur', () => {
    resultFilename.classList.remove('is-editing');
    if (titleCancelled) return;
    const next = (resultFilename.textContent || '').trim();
    const old = titleBefore.trim();
    if (!next) {
      resultFilename.textContent = old;
      return;
    }
    if (next === old || !transcriptState) return;
    const id = transcriptState.jobId;
    resultFilename.textContent = next;
    invoke('rename_transcript', { id, filename: next }).then(() => {
      if (transcriptState && transcriptState.jobId === id) transcriptState.title = next;
      try { Promise.resolve(refreshHomeRecent()).catch(() => {}); } catch { /* ignored */ }
    }, (e) => {
      if (transcriptState && transcriptState.jobId === id && resultFilename) resultFilename.textContent = old;
      showToast("Couldn't rename: " + errText(e).slice(0, 120), { duration: 5000 });
    });
  });
}

// ---- speaker rename, segment edit and delete -------------------------------------------

function selectContents(el) {
  const sel = window.getSelection();
  if (!sel) return;
  const range = document.createRange();
  range.selectNodeContents(el);
  sel.removeAllRanges();
  sel.addRange(range);
}

function startSpeakerRename(nameEl) {
  if (nameEl.isContentEditable) return;
  const raw = nameEl.dataset.raw ?? '';
  let cancelled = false;
  nameEl.setAttribute('contenteditable', 'plaintext-only');
  nameEl.spellcheck = false;
  const onKey = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      nameEl.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      cancelled = true;
      nameEl.textContent = displayName(raw);
      nameEl.blur();
    }
  };
  const onBlur = () => {
    nameEl.removeEventListener('keydown', onKey);
    nameEl.removeAttribute('contenteditable');
    if (cancelled || !transcriptState) return;
    commitSpeakerRename(raw, nameEl.textContent || '');
  };
  nameEl.addEventListener('keydown', onKey);
  nameEl.addEventListener('blur', onBlur, { once: true });
  nameEl.focus();
  selectContents(nameEl);
}

// Renames every block of the raw label; an empty name or the raw label itself removes the
// rename.
export function commitSpeakerRename(raw, text) {
  const st = transcriptState;
  if (!st) return;
  const next = String(text ?? '').trim();
  if (!next || next === raw) delete st.speakerMap[raw];
  else st.speakerMap[raw] = next;
  repaintSpeaker(raw);
  refreshRevertButton();
  scheduleAutoSave();
}

// A rename changes no structure (blocks follow the raw labels): the names and monograms of
// that label's blocks are set in place, which is what a rebuild would give, without
// rebuilding thousands of rows.
function repaintSpeaker(raw) {
  if (!resultBody) return;
  const name = displayName(raw);
  const initials = speakerInitials(name);
  // The blocks are the body's children: walking them is far cheaper than a search of every row.
  for (let block = resultBody.firstElementChild; block; block = block.nextElementSibling) {
    if (block.dataset.speaker !== raw) continue;
    const header = block.firstElementChild;
    const nameEl = header?.querySelector('.speaker-name');
    const avatar = header?.querySelector('.speaker-avatar');
    if (nameEl) nameEl.textContent = name;
    if (avatar) avatar.textContent = initials;
  }
}

function startSegmentEdit(row) {
  const textEl = row.querySelector('.seg-text');
  const st = transcriptState;
  if (!textEl || !st || textEl.isContentEditable) return;
  const id = row.dataset.id;
  const seg = st.segments.find((s) => s.id === id);
  if (!seg) return;
  row.classList.add('editing');
  textEl.setAttribute('contenteditable', 'plaintext-only');
  const onKey = (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      textEl.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      textEl.textContent = seg.text;
      textEl.blur();
    }
  };
  const onBlur = () => {
    textEl.removeEventListener('keydown', onKey);
    textEl.removeAttribute('contenteditable');
    row.classList.remove('editing');
    if (transcriptState !== st) return;
    seg.text = (textEl.innerText ?? textEl.textContent ?? '').trim();
    refreshRevertButton();
    scheduleAutoSave();
  };
  textEl.addEventListener('keydown', onKey);
  textEl.addEventListener('blur', onBlur, { once: true });
  textEl.focus();
  selectContents(textEl);
}

export function deleteSegment(id) {
  const st = transcriptState;
  if (!st) return;
  const i = st.segments.findIndex((s) => s.id === id);
  if (i < 0) return;
  st.segments.splice(i, 1);
  if (activeSegmentId === id) activeSegmentId = null;
  rebuildAfterEdit();
  if (!activeSegmentId) hidePill();
  scheduleAutoSave();
}

function onBodyClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || !transcriptState) return;
  const nameEl = target.closest('.speaker-name');
  if (nameEl) {
    e.stopPropagation();
    startSpeakerRename(nameEl);
    return;
  }
  const row = target.closest('.seg-row');
  if (!row) return;
  if (target.closest('.edit-btn')) {
    e.stopPropagation();
    startSegmentEdit(row);
    return;
  }
  if (target.closest('.del-btn')) {
    e.stopPropagation();
    deleteSegment(row.dataset.id);
    return;
  }
  if (target.closest('.seg-controls')) return;
  const textEl = target.closest('.seg-text');
  if (textEl && textEl.isContentEditable) return;
  player.seekTo(Number.parseFloat(row.dataset.start));
  reengageFollow();
}

// ---- following the playhead ------------------------------------------------------------

export function handleTimeUpdate(seconds) {
  const st = transcriptState;
  if (!st) return;
  const t = Number(seconds);
  const segs = st.segments;
  let kept = -1;
  for (let i = 0; i < segs.length; i += 1) {
    if (segs[i].start <= t) kept = i;
    else break;
  }
  let id = null;
  if (kept >= 0) {
    const s = segs[kept];
    const pastEnd = s.end > s.start && t >= s.end && kept === segs.length - 1;
    id = pastEnd ? null : s.id;
  }
  if (id === activeSegmentId) return;
  activeSegmentId = id;
  applyActiveSegment();
}

function rowOf(id) {
  if (!resultBody || id == null) return null;
  return resultBody.querySelector(`.seg-row[data-id="${CSS.escape(id)}"]`);
}

// The segment row before (dir -1) or after (dir 1) a row, across speaker blocks.
function stepRow(row, dir) {
  let el = dir < 0 ? row.previousElementSibling : row.nextElementSibling;
  if (el && el.classList.contains('seg-row')) return el;
  let block = row.parentElement;
  for (;;) {
    block = block && (dir < 0 ? block.previousElementSibling : block.nextElementSibling);
    if (!block) return null;
    el = dir < 0 ? block.lastElementChild : block.querySelector(':scope > .seg-row');
    if (el && el.classList.contains('seg-row')) return el;
  }
}

// The median height of the rows from three before to three after the active one.
function rowHeight(row) {
  const own = row.getBoundingClientRect().height || DEFAULT_ROW_PX;
  const rows = [row];
  for (let r = row, n = 0; n < 3 && (r = stepRow(r, -1)); n += 1) rows.push(r);
  for (let r = row, n = 0; n < 3 && (r = stepRow(r, 1)); n += 1) rows.push(r);
  if (rows.length < 2) return own;
  const hs = rows.map((r) => r.getBoundingClientRect().height).filter((h) => h > 0).sort((a, b) => a - b);
  return hs.length ? hs[Math.floor(hs.length / 2)] : own;
}

export function applyActiveSegment(force = false) {
  if (!resultBody) return;
  for (const r of resultBody.querySelectorAll('.seg-row.active')) r.classList.remove('active');
  if (!activeSegmentId) {
    hidePill();
    return;
  }
  const row = rowOf(activeSegmentId);
  if (!row) return;
  row.classList.add('active');
  if (_userPreviewingTranscript && !force) {
    showPill();
    return;
  }
  followCorrections = 0;
  scrollToActiveRow(row);
}

function scrollToActiveRow(row) {
  const h = rowHeight(row);
  const top = row.getBoundingClientRect().top - resultBody.getBoundingClientRect().top + resultBody.scrollTop;
  const target = Math.max(0, top - FOLLOW_LINES_ABOVE * h);
  if (Math.abs(resultBody.scrollTop - target) > FOLLOW_SLACK_PX) {
    resultBody.scrollTo({ top: target, behavior: 'smooth' });
    followScrolling = true;
    if (!SCROLLEND_SUPPORTED) {
      clearTimeout(followEndTimer);
      followEndTimer = setTimeout(onFollowScrollEnd, 700);
    }
  }
}

// Blocks that were out of view had estimated heights, so the row may not sit where it was
// aimed once its neighbours are laid out: when the follow scroll ends, it is aimed again
// (at most twice per change of the active row).
const SCROLLEND_SUPPORTED = typeof window !== 'undefined' && 'onscrollend' in window;
let followScrolling = false;
let followCorrections = 0;
let followEndTimer = null;

function onFollowScrollEnd() {
  if (!followScrolling) return;
  followScrolling = false;
  if (_userPreviewingTranscript || followCorrections >= 2) return;
  const row = rowOf(activeSegmentId);
  if (!row) return;
  followCorrections += 1;
  scrollToActiveRow(row);
}

function ensurePill() {
  if (!_jumpToCurrentPill) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'jump-to-current-pill hidden';
    b.textContent = '↓ Jump to current';
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      reengageFollow();
    });
    _jumpToCurrentPill = b;
  }
  if (!_jumpToCurrentPill.isConnected) resultPanel?.append(_jumpToCurrentPill);
  return _jumpToCurrentPill;
}

function showPill() {
  ensurePill().classList.remove('hidden');
}

function hidePill() {
  _jumpToCurrentPill?.classList.add('hidden');
}

function enterPreviewing() {
  if (_userPreviewingTranscript) return;
  _userPreviewingTranscript = true;
  if (resultBody) resultBody.scrollTo({ top: resultBody.scrollTop, behavior: 'instant' });
  if (activeSegmentId) showPill();
}

export function reengageFollow() {
  _userPreviewingTranscript = false;
  hidePill();
  applyActiveSegment(true);
}

// Every opening starts following (the openers call this before they open another).
export function resetFollow() {
  _userPreviewingTranscript = false;
  hidePill();
}

export function isPreviewing() {
  return _userPreviewingTranscript;
}

const PREVIEW_KEYS = new Set(['PageDown', 'PageUp', 'ArrowDown', 'ArrowUp', 'Home', 'End']);

// A press on a row (not on its controls) is a seek that follows again, so it does not take
// the scrolling over; the wheel and a touch drag always do, wherever they start.
function onBodyPointerish(e) {
  const target = e.target instanceof Element ? e.target : null;
  const press = e.type !== 'wheel' && e.type !== 'touchmove';
  if (press && target && target.closest('.seg-row') && !target.closest('.seg-controls')) return;
  enterPreviewing();
}

// ---- copy and export -------------------------------------------------------------------

async function onCopy() {
  const doc = materializeTranscript();
  if (!doc || !copyBtn) return;
  const text = doc.segments.map((s) => s.text).join(' ');
  try {
    await invoke('write_clipboard', { text });
  } catch {
    return;
  }
  copyBtn.textContent = 'Copied!';
  setTimeout(() => { copyBtn.textContent = 'Copy'; }, 1500);
}

function fillExportMenu() {
  if (!exportMenu || exportMenu.childElementCount) return;
  for (const fmt of FORMATS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'export-item';
    b.dataset.fmt = fmt;
    b.setAttribute('role', 'menuitem');
    b.textContent = formatLabel(fmt);
    exportMenu.append(b);
  }
}

function hideExportMenu() {
  exportMenu?.classList.add('hidden');
  exportBtn?.setAttribute('aria-expanded', 'false');
}

function toggleExportMenu() {
  if (!exportMenu) return;
  fillExportMenu();
  const open = exportMenu.classList.toggle('hidden') === false;
  exportBtn?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// The last two components of a path, for "Exported to …".
function shortPath(p) {
  return String(p).split(/[/\\]/).filter((x, i, all) => i >= all.length - 2).join('/');
}

export async function runExport(format) {
  const doc = materializeTranscript();
  if (!doc) return null;
  setStatus(`Exporting ${String(format).toUpperCase()}…`, true);
  let path;
  try {
    path = await exportFormat(format, doc);
  } catch (e) {
    viewFailure('Export failed: ' + errText(e));
    return null;
  }
  if (path) {
    const msg = 'Exported to ' + shortPath(path);
    setStatus(msg);
    if (resultPanelShown()) showToast(msg);
  } else {
    setStatus('');
  }
  return path || null;
}

// ---- wiring ----------------------------------------------------------------------------

function wireTranscriptView() {
  resultClose?.addEventListener('click', () => closeResult());
  resultBack?.addEventListener('click', () => resultClose?.click());
  revertBtn?.addEventListener('click', () => revertEdits());
  saveBtn?.addEventListener('click', () => { onSaveToLibrary(); });
  copyBtn?.addEventListener('click', () => { onCopy(); });
  exportBtn?.addEventListener('click', (e) => {
    e.stopPropagation();
    if (!transcriptState) return;
    toggleExportMenu();
  });
  exportMenu?.addEventListener('click', (e) => {
    const item = e.target instanceof Element ? e.target.closest('.export-item') : null;
    if (!item) return;
    e.stopPropagation();
    hideExportMenu();
    runExport(item.dataset.fmt);
  });
  document.addEventListener('click', (e) => {
    if (!exportMenu || exportMenu.classList.contains('hidden')) return;
    const t = e.target instanceof Node ? e.target : null;
    if (t && (exportMenu.contains(t) || exportBtn?.contains(t))) return;
    hideExportMenu();
  });
  wireTitleRename();
  if (resultBody) {
    resultBody.addEventListener('click', onBodyClick);
    for (const type of ['wheel', 'touchstart', 'touchmove', 'mousedown', 'pointerdown']) {
      resultBody.addEventListener(type, onBodyPointerish, { passive: true });
    }
    resultBody.addEventListener('scrollend', onFollowScrollEnd, { passive: true });
    resultBody.addEventListener('keydown', (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (t && t.isContentEditable) return; // moving the caret in an edit is not scrolling
      if (PREVIEW_KEYS.has(e.key)) enterPreviewing();
    });
  }
}

// ---------------------------------------------------------------------------------------
// Transcript tabs: brief, chat and notes

function setResultTab() {}

async function hydrateCloudNotesAndSummary() {}

function renderChatTranscript() {}

// ---------------------------------------------------------------------------------------
// Library and folders

async function loadLocalLibrary() {}

async function loadFoldersScreen() {}

// Opens a transcript of the library or the home list in the transcript view. A cloud
// transcript without local media fetches its audio in the background; the outcome is
// dropped when another transcript has been opened meanwhile.
const openingIds = new Set();

export async function openLocalTranscript(id, hints = {}) {
  const key = id == null ? '' : String(id);
  if (!key || openingIds.has(key)) return;
  if (transcriptState && transcriptState.jobId === key && resultPanelShown()) {
    showScreen('home');
    return;
  }
  const h = hints && typeof hints === 'object' ? hints : {};
  openingIds.add(key);
  resetFollow();
  try {
    let answer;
    try {
      answer = await invoke('open_transcript', {
        id: key,
        titleHint: h.title == null ? null : String(h.title),
        durationHint: typeof h.duration === 'number' && Number.isFinite(h.duration) ? h.duration : null,
      });
    } catch (e) {
      setStatus("Couldn't open: " + errText(e));
      return;
    }
    currentJob = answer;
    const localPath = answer && answer.source_path ? String(answer.source_path) : null;
    const st = initTranscriptState(answer, localPath);
    showScreen('home');
    renderResult();
    setStatus('');
    if (isCloudTranscript(key) && !localPath) fetchCloudAudio(key, st);
  } finally {
    openingIds.delete(key);
  }
}

function playerNote(text, extraClass) {
  if (!playerHost) return;
  const el = document.createElement('div');
  el.className = 'player-empty' + (extraClass ? ` ${extraClass}` : '');
  el.textContent = text;
  playerHost.replaceChildren(el);
}

async function fetchCloudAudio(id, st) {
  player.destroyPlayer();
  playerNote('Loading audio from your Tallowmere Cloud library…', 'player-downloading');
  let path;
  try {
    path = await invoke('download_cloud_audio', { jobId: id });
  } catch (e) {
    if (transcriptState !== st) return;
    const text = errText(e);
    if (/AUDIO_EXPIRED|410|audio expired/i.test(text)) {
      const m = /after (\d+) days/i.exec(text);
      const days = m ? m[1] : '7';
      playerNote(`Audio playback expired after ${days} days on the free tier. The transcript is still here — text + segments + summary all work. Upgrade for longer audio retention.`);
    } else {
      playerNote("Couldn't load audio: " + text.slice(0, 200), 'player-error');
    }
    return;
  }
  if (transcriptState !== st || !path) return;
  st.filePath = String(path);
  player.mountPlayer(playerHost, st.filePath, st.title);
  player.onTimeUpdate(handleTimeUpdate);
}

// ---------------------------------------------------------------------------------------
// Home recent row

async function refreshHomeRecent() {}

function filterRecentRow() {}

// ---------------------------------------------------------------------------------------
// Settings, privacy and updates

function wireSettingsNav() {}

async function refreshStorageStats() {}

async function maybeShowConsent() {}

async function refreshTelemetryUI() {}

async function checkForUpdates() {}

// ---------------------------------------------------------------------------------------
// Start-up

// The names of the start-up steps in the order they ran (read by the page tests).
export const startupLog = [];

function step(name, fn) {
  startupLog.push(name);
  try {
    const r = fn();
    if (r && typeof r.then === 'function') r.then(null, () => {});
  } catch { /* a failing step never stops the next */ }
}

function init() {
  step('setStatus', () => setStatus(''));
  step('wireSettingsNav', () => wireSettingsNav());
  step('refreshCloudAccount', () => refreshCloudAccount());
  step('maybeShowConsent', () => maybeShowConsent());
  step('refreshTelemetryUI', () => refreshTelemetryUI());
  step('updateCheckTimer', () => setTimeout(() => step('checkForUpdates', () => checkForUpdates({ silent: true })), 4000));
  step('showHome', () => showScreen('home'));
  step('refreshHomeRecent', () => refreshHomeRecent());
  step('refreshUrlRowAuth', () => refreshUrlRowAuth());
}

// Listeners of the shell.
for (const el of document.querySelectorAll('.tab[data-tab]')) {
  el.addEventListener('click', () => onEntryClick(el));
}
for (const el of document.querySelectorAll('[data-back]')) {
  el.addEventListener('click', () => goBack());
}
themeToggle?.addEventListener('click', toggleTheme);
window.addEventListener('error', onWindowError);
window.addEventListener('unhandledrejection', onUnhandledRejection);
window.addEventListener('keydown', onKeyDown);
window.addEventListener('focus', pingActive);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') pingActive();
});
listen('tray-action', onTrayAction);
listen('auth-changed', (e) => {
  if (e && e.payload && e.payload.signed_in === true) {
    setTimeout(() => {
      try { Promise.resolve(loadLocalLibrary()).catch(() => {}); } catch { /* ignored */ }
      try { Promise.resolve(refreshHomeRecent()).catch(() => {}); } catch { /* ignored */ }
    }, 400);
  }
});
listen('auth-changed', () => {
  try { Promise.resolve(refreshUrlRowAuth()).catch(() => {}); } catch { /* ignored */ }
});

// The bridge for the classic screen scripts and the settings script.
window.TMScreens = window.TMScreens || {};
window.TM = {
  invoke: (cmd, args) => invoke(cmd, args),
  api: (method, path, body, options) => invoke('api_request', {
    method,
    path,
    body: body === undefined ? null : body,
    auth: !(options && options.auth === false),
  }),
  esc,
  fmtTime,
  fmtDate,
  toast: showToast,
  setStatus,
  openTranscript: (id, options) => {
    const o = options && options.titleHint && !options.title ? { ...options, title: options.titleHint } : options;
    return openLocalTranscript(id, o);
  },
  showScreen,
  isSignedIn: () => cloudSignedInState,
  onAuth(cb) {
    if (typeof cb !== 'function') return () => {};
    _tmAuthSubs.push(cb);
    try { cb(cloudSignedInState); } catch { /* ignored */ }
    return () => {
      const i = _tmAuthSubs.indexOf(cb);
      if (i >= 0) _tmAuthSubs.splice(i, 1);
    };
  },
  track: trackEvent,
  openExternal: openCloudUrl,
  signIn: () => startSignin(),
  accountEmail: () => ($('sidebar-account-email')?.textContent || '').trim(),
  confirm: appConfirm,
  refreshCredits: () => Promise.resolve().then(() => refreshCloudAccount()).catch(() => {}),
  siteUrl,
};

pingActive();
applyVersionLabel();
applyStoredSidebarWidth();
wireResizer();
wireWindowDrag();
wireDataHrefLinks();
wireTranscriptView();
applyTheme(readStoredTheme());
init();
