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

// Writes a waiting auto-save of the open local transcript now; resolves when done.
async function flushPendingAutosave() {}

// ---------------------------------------------------------------------------------------
// Library and folders

async function loadLocalLibrary() {}

async function loadFoldersScreen() {}

async function openLocalTranscript() {}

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
applyTheme(readStoredTheme());
init();
