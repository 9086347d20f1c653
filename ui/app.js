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

// The gate covers the window while nobody is signed in: password sign-in, account creation
// in two steps (a code by e-mail, then code and password), a password-reset link, and the
// hand-off to the system browser. Every step is a native command; the native side answers
// with sentences for people and reports sign-in changes as `auth-changed` / `auth-error`.
// `showCloud` is the only writer of `cloudSignedInState`.

const authGate = $('auth-gate');
const authSub = $('auth-gate-sub');
const authStatus = $('auth-gate-status');
const authRetry = $('auth-gate-retry');
const AUTH_VIEWS = ['signin', 'signup', 'reset'];
const GATE_BUSY_CONTROLS = ['auth-gate-signin', 'auth-gate-signup', 'auth-gate-google', 'auth-gate-google-signup',
  'auth-signup-submit', 'auth-reset-submit', 'auth-gate-retry'];
// Fields that hold secrets: emptied on every sign-in and sign-out, so the next person at
// the machine never finds them filled in.
const GATE_SECRET_FIELDS = ['auth-password', 'auth-signup-code', 'auth-signup-password'];
const HANDOFF_REARM_MS = 8000;
const CREDITS_TIMEOUT_MS = 15000;
const SESSION_EXPIRED_STATUS = 'Tallowmere session expired — sign in again to continue using Cloud.';
const SESSION_EXPIRED_TOAST = 'Your Tallowmere session expired. Sign in again to continue using Cloud.';

let _authView = 'signin';
let _authSignupStep = 1;
let gateBusy = false;
let signOutRunning = false;

// Text cut to n characters (code points, so no half surrogate pair is left behind).
function cut(text, n) {
  const chars = Array.from(String(text ?? ''));
  return chars.length > n ? chars.slice(0, n).join('') : chars.join('');
}

// The service's web-site host name as the texts write it (no scheme).
export function siteHost() {
  try {
    return new URL(siteOrigin()).host;
  } catch {
    return '';
  }
}

export function getAuthState() {
  return { signedIn: cloudSignedInState, view: _authView, signupStep: _authSignupStep, busy: gateBusy };
}

function setGateStatus(text, kind = null) {
  if (!authStatus) return;
  authStatus.textContent = text == null ? '' : String(text);
  authStatus.classList.remove('is-waiting', 'is-error', 'is-success');
  if (kind) authStatus.classList.add(`is-${kind}`);
}

function setGateBusy(busy) {
  gateBusy = busy === true;
  authGate?.classList.toggle('is-busy', gateBusy);
  for (const id of GATE_BUSY_CONTROLS) {
    const el = $(id);
    if (el) el.disabled = gateBusy;
  }
}

function showRetry(show) {
  authRetry?.classList.toggle('hidden', !show);
}

function clearSecretFields() {
  for (const id of GATE_SECRET_FIELDS) {
    const el = $(id);
    if (el) el.value = '';
  }
}

function focusLater(id) {
  setTimeout(() => {
    const el = $(id);
    if (el && !authGate?.classList.contains('hidden')) el.focus();
  }, 30);
}

function setSignupStep(step) {
  _authSignupStep = step === 2 ? 2 : 1;
  $('auth-signup-step2')?.classList.toggle('hidden', _authSignupStep !== 2);
  const submit = $('auth-signup-submit');
  if (submit) submit.textContent = _authSignupStep === 2 ? 'Create account' : 'Send me a code';
}

// An empty e-mail field of the sign-up or reset view takes the sign-in view's e-mail.
function carryEmail(id) {
  const field = $(id);
  const from = $('auth-email');
  if (field && from && !field.value) field.value = from.value;
}

export function showAuthView(name) {
  const view = AUTH_VIEWS.includes(name) ? name : 'signin';
  _authView = view;
  for (const form of document.querySelectorAll('[data-auth-view]')) {
    form.classList.toggle('hidden', form.getAttribute('data-auth-view') !== view);
  }
  const site = siteHost();
  if (authSub) {
    authSub.textContent = view === 'signup' ? `One account for the app and ${site}.`
      : view === 'reset' ? 'We’ll email you a link to choose a new password.'
        : `Sign in with the account you use on ${site}.`;
  }
  setGateStatus('');
  showRetry(false);
  if (view === 'signup') {
    setSignupStep(1);
    carryEmail('auth-signup-email');
    focusLater('auth-signup-email');
  } else if (view === 'reset') {
    carryEmail('auth-reset-email');
    focusLater('auth-reset-email');
  } else {
    focusLater('auth-email');
  }
}

// The sentence shown for a failed gate step. The native side writes sentences for people;
// transport and storage failures become one plain sentence.
export function authErrorText(error) {
  const text = errText(error).trim();
  if (/^(http|keychain|oauth|json): /i.test(text)) {
    return `Could not reach ${siteHost()}. Check your connection and try again.`;
  }
  if (!text) return 'Something went wrong. Try again.';
  return text;
}

async function onSigninSubmit(e) {
  e.preventDefault();
  if (gateBusy) return;
  const email = $('auth-email')?.value ?? '';
  const password = $('auth-password')?.value ?? '';
  setGateBusy(true);
  setGateStatus('Signing in…', 'waiting');
  try {
    await invoke('sign_in_password', { email, password });
    // Busy until auth-changed arrives (it may already have).
    if (!cloudSignedInState) setGateStatus('Signed in — loading your workspace…', 'waiting');
  } catch (err) {
    setGateBusy(false);
    setGateStatus(authErrorText(err), 'error');
    $('auth-password')?.focus();
  }
}

async function onSignupSubmit(e) {
  e.preventDefault();
  if (gateBusy) return;
  const email = $('auth-signup-email')?.value ?? '';
  if (_authSignupStep === 1) {
    setGateBusy(true);
    setGateStatus('Sending your code…', 'waiting');
    try {
      const answer = await invoke('sign_up_start', { email });
      if (answer && typeof answer === 'object' && answer.sent === false && typeof answer.error === 'string') {
        throw answer.error;
      }
      setSignupStep(2);
      setGateStatus('Check your email for a 6-digit code.', 'success');
      setGateBusy(false);
      focusLater('auth-signup-code');
    } catch (err) {
      setGateBusy(false);
      setGateStatus(authErrorText(err), 'error');
    }
    return;
  }
  const code = $('auth-signup-code')?.value ?? '';
  const password = $('auth-signup-password')?.value ?? '';
  setGateBusy(true);
  setGateStatus('Creating your account…', 'waiting');
  try {
    await invoke('sign_up_verify', { email, code, password });
    if (!cloudSignedInState) setGateStatus('Signed in — loading your workspace…', 'waiting');
  } catch (err) {
    setGateBusy(false);
    setGateStatus(authErrorText(err), 'error');
  }
}

async function onResetSubmit(e) {
  e.preventDefault();
  if (gateBusy) return;
  const email = $('auth-reset-email')?.value ?? '';
  setGateBusy(true);
  setGateStatus('Sending…', 'waiting');
  try {
    await invoke('send_password_reset', { email });
    setGateStatus('If that address has an account, a reset link is on its way. Open it, choose a password, then sign in here.', 'success');
  } catch (err) {
    setGateStatus(authErrorText(err), 'error');
  }
  setGateBusy(false);
}

// Browser hand-off: the browser comes back through the application's URL scheme and the
// native side reports the outcome. Until then the gate stays busy, for 8 s at most or
// until the window next gains focus.
export async function startAuthGateFlow(intent) {
  const wanted = intent === 'signup' ? 'signup' : 'signin';
  showRetry(false);
  setGateBusy(true);
  setGateStatus('Opening your browser…', 'waiting');
  try {
    await invoke('start_login', { intent: wanted });
  } catch (err) {
    setGateStatus('Couldn’t start sign-in: ' + cut(authErrorText(err), 120), 'error');
    showRetry(true);
    setGateBusy(false);
    return;
  }
  setGateStatus(wanted === 'signup'
    ? 'Finish creating your account in the browser, then return here.'
    : 'Complete sign-in in the browser, then return here.', 'waiting');
  setTimeout(() => {
    if (cloudSignedInState) return;
    setGateBusy(false);
    showRetry(true);
    setGateStatus('Didn’t finish? Try sign-in again.');
  }, HANDOFF_REARM_MS);
  window.addEventListener('focus', () => {
    if (!cloudSignedInState) setGateBusy(false);
  }, { once: true });
}

function onAuthChanged(e) {
  const payload = (e && e.payload) || {};
  clearSecretFields();
  if (payload.signed_in === true) {
    setGateStatus('Signed in — loading your workspace…', 'waiting');
    Promise.resolve().then(() => refreshCloudAccount()).catch(() => {});
  } else {
    showCloud(false);
    setGateStatus('');
  }
  setGateBusy(false);
  showRetry(false);
}

function onAuthError(e) {
  const payload = (e && e.payload) || {};
  const reason = errText(payload.message) || errText(payload.error) || 'unknown error';
  setStatus(`Sign-in failed: ${reason}`);
  const signinBtn = $('sidebar-signin');
  if (signinBtn) signinBtn.disabled = false;
  setGateBusy(false);
  setGateStatus(`Sign-in failed — ${cut(reason, 120)}`, 'error');
  showRetry(true);
  showToast(`Sign-in failed — ${cut(reason, 80)}`, { duration: 6000 });
}

// Sets the page's sign-in flag and everything that follows from it.
export function showCloud(signedIn) {
  const was = cloudSignedInState;
  cloudSignedInState = signedIn === true;
  notifyAuthSubscribers();
  authGate?.classList.toggle('hidden', cloudSignedInState);
  $('cloud-signed-in')?.classList.toggle('hidden', !cloudSignedInState);
  $('sidebar-signin')?.classList.toggle('hidden', cloudSignedInState);
  $('sidebar-account-card')?.classList.toggle('hidden', !cloudSignedInState);
  if (cloudSignedInState && !was) clearSecretFields();
  if (was && !cloudSignedInState) clearCloudUI();
  if (typeof syncCloudResultTabs === 'function') {
    try { syncCloudResultTabs(); } catch { /* ignored */ }
  }
}

// Blanks every account surface (kept in place so the layout does not move) and removes
// the cloud rows of the Library, so nothing of one account is painted for the next.
export function clearCloudUI() {
  for (const id of ['sidebar-account-email', 'cloud-email']) {
    const el = $(id);
    if (el) el.textContent = '';
  }
  for (const id of ['sidebar-account-credits', 'cloud-credits']) {
    const el = $(id);
    if (!el) continue;
    el.textContent = '';
    el.removeAttribute('title');
    el.style.cursor = '';
    el.classList.remove('is-loading', 'is-zero', 'is-error');
  }
  balanceAction = null;
  $('sidebar-account-topup')?.classList.add('hidden');
  for (const row of document.querySelectorAll('#screen-library [data-cloud="1"]')) row.remove();
  clearSecretFields();
}

// ---- balance ----

// Hours as the balance line writes them: "0m", "45m", "3h", "2h 15m".
export function formatHours(hours) {
  const h = typeof hours === 'number' && Number.isFinite(hours) ? hours : 0;
  if (h <= 0) return '0m';
  if (h < 1) {
    const m = Math.round(h * 60);
    return m >= 60 ? '1h' : `${m}m`;
  }
  let whole = Math.floor(h);
  let m = Math.round((h - whole) * 60);
  if (m >= 60) {
    whole += 1;
    m = 0;
  }
  return m > 0 ? `${whole}h ${m}m` : `${whole}h`;
}

function hoursOf(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }
  return 0;
}

// One bucket, the first that applies; buckets are never added together.
export function chooseBalance(credits) {
  const c = credits && typeof credits === 'object' ? credits : {};
  const pro = hoursOf(c.pro_hours_remaining_in_period);
  if (c.pro_active === true && pro > 0) return { kind: 'pro', hours: pro };
  for (const [kind, key] of [['payg', 'payg_hours_remaining'], ['trial', 'trial_hours_remaining'], ['bonus', 'bonus_hours_remaining']]) {
    const h = hoursOf(c[key]);
    if (h > 0) return { kind, hours: h };
  }
  if (c.credits !== undefined) return { kind: 'payg', hours: hoursOf(c.credits) };
  if (c.balance !== undefined) return { kind: 'payg', hours: hoursOf(c.balance) };
  return { kind: 'payg', hours: 0 };
}

export function balanceText(credits) {
  const { kind, hours } = chooseBalance(credits);
  if (hours <= 0) return `0h — top up at ${siteHost()}`;
  const shown = formatHours(hours);
  if (kind === 'pro') return `${shown} on Pro`;
  if (kind === 'trial') return `Free trial · ${shown}`;
  if (kind === 'bonus') return `Bonus · ${shown}`;
  return `${shown} available`;
}

// A failed balance request, classified by its text: what the line says, its tooltip and
// what a click on it does ("signout", "site" or "retry").
export function classifyCreditsFailure(error) {
  const text = errText(error);
  const site = siteHost();
  let row;
  if (/\bunauthorized\b/i.test(text) || /invalid_token/i.test(text) || /^auth: /i.test(text.trim())) {
    row = { text: 'Sign in again ↗', tip: 'Server rejected the token. Click to sign out and sign in again.', action: 'signout', raw: 200 };
  } else if (/no[_ ]email/i.test(text) || /^server 400/i.test(text.trim())) {
    row = { text: `Open ${site} to set email ↗`, tip: `Account has no verified email yet. Click to open ${site}.`, action: 'site', raw: 200 };
  } else if (/502|backend|unreachable|timed out|network/i.test(text)) {
    row = { text: 'Can\'t reach credits — tap to retry', tip: 'Credits service unreachable.', action: 'retry', raw: 200 };
  } else {
    row = { text: 'Credits error — tap to retry', tip: 'Unexpected response from /v1/credits.', action: 'retry', raw: 400 };
  }
  return { text: row.text, tooltip: `${row.tip}\n\nRaw: ${cut(text, row.raw)}`, action: row.action };
}

// The click action of the balance lines (sidebar and Settings); null when they have none.
let balanceAction = null;

function balanceLines() {
  return [$('sidebar-account-credits'), $('cloud-credits')].filter(Boolean);
}

// Taken in the capture phase of the document: the Settings card may be painted later, and
// the line's own action runs instead of the Credits card's navigation around it.
function onBalanceClick(e) {
  const line = e.target && e.target.closest ? e.target.closest('#sidebar-account-credits, #cloud-credits') : null;
  if (!line || !balanceAction) return;
  e.preventDefault();
  e.stopPropagation();
  const act = balanceAction;
  try { Promise.resolve(act()).catch(() => {}); } catch { /* ignored */ }
}

function retryBalance() {
  balanceAction = null;
  for (const el of balanceLines()) {
    el.textContent = 'Retrying…';
    el.style.cursor = 'progress';
    el.classList.add('is-loading');
    el.classList.remove('is-zero', 'is-error');
  }
  return refreshCloudAccount();
}

// Signs out at once, without asking: the stored token is dead.
async function signOutNow() {
  await invoke('cancel_in_flight_cloud_requests').catch(() => {});
  await invoke('sign_out').catch(() => {});
  clearCloudUI();
  showCloud(false);
}

function isDeadSession(text) {
  const t = errText(text).trim();
  const lower = t.toLowerCase();
  return lower.includes('unauthorized') || lower.includes('invalid_token') || lower.startsWith('auth: ');
}

function creditsWithTimeout() {
  let timer = null;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject('credits timed out'), CREDITS_TIMEOUT_MS);
  });
  return Promise.race([invoke('get_credits'), timeout]).finally(() => clearTimeout(timer));
}

// Re-reads the sign-in, the account and the balance.
async function refreshCloudAccount() {
  let signedIn = false;
  try {
    signedIn = (await invoke('auth_status')) === true;
  } catch {
    signedIn = false;
  }
  showCloud(signedIn);
  if (!signedIn) return;

  let me = null;
  try {
    me = await invoke('get_me');
  } catch (err) {
    if (isDeadSession(err)) {
      await signOutNow();
      setStatus(SESSION_EXPIRED_STATUS);
      showToast(SESSION_EXPIRED_TOAST, { duration: 8000 });
      return;
    }
    me = null;
  }
  const accountEmail = me && typeof me === 'object' && typeof me.email === 'string' && me.email ? me.email : '';
  const emailText = accountEmail || 'Signed in';
  for (const id of ['cloud-email', 'sidebar-account-email']) {
    const el = $(id);
    if (el) el.textContent = emailText;
  }
  if (accountEmail) {
    invoke('telemetry_identify', {
      id: accountEmail.trim().toLowerCase(),
      props: { email: accountEmail, platform: 'desktop', pro_active: me.pro_active === true },
    }).catch(() => {});
  }

  const sideLine = $('sidebar-account-credits');
  const settingsLine = $('cloud-credits');
  const topup = $('sidebar-account-topup');
  balanceAction = null;
  if (sideLine) {
    sideLine.textContent = 'Loading credits…';
    sideLine.classList.add('is-loading');
    sideLine.classList.remove('is-zero', 'is-error');
    sideLine.style.cursor = '';
  }
  if (settingsLine) {
    settingsLine.textContent = 'Loading…';
    settingsLine.style.cursor = '';
  }
  topup?.classList.add('hidden');

  let credits;
  try {
    credits = await creditsWithTimeout();
  } catch (err) {
    const failure = classifyCreditsFailure(err);
    balanceAction = failure.action === 'signout' ? () => signOutNow()
      : failure.action === 'site' ? () => openCloudUrl('/pricing')
        : () => retryBalance();
    for (const el of balanceLines()) {
      el.textContent = failure.text;
      el.title = failure.tooltip;
      el.style.cursor = 'pointer';
    }
    if (sideLine) {
      sideLine.classList.remove('is-loading', 'is-zero');
      sideLine.classList.add('is-error');
    }
    return;
  }

  const choice = chooseBalance(credits);
  const text = balanceText(credits);
  if (settingsLine) {
    settingsLine.textContent = text;
    settingsLine.removeAttribute('title');
    settingsLine.style.cursor = '';
  }
  if (sideLine) {
    sideLine.textContent = text;
    sideLine.classList.remove('is-loading', 'is-error');
    sideLine.classList.toggle('is-zero', choice.hours <= 0);
    sideLine.style.cursor = '';
    if (credits && typeof credits === 'object') {
      const raw = (v) => (v === undefined || v === null ? 0 : v);
      const who = typeof credits.email === 'string' && credits.email ? credits.email : emailText;
      sideLine.title = `${who}\npayg: ${raw(credits.payg_hours_remaining)}h · pro: ${raw(credits.pro_hours_remaining_in_period)}h`
        + (credits.pro_active === true ? ' (active)' : '');
    } else {
      sideLine.title = emailText;
    }
  }
  topup?.classList.toggle('hidden', !(choice.hours < 1));
}

// Shows the gate on its sign-in view.
function startSignin(button) {
  authGate?.classList.remove('hidden');
  showAuthView('signin');
  if (button && 'disabled' in button) button.disabled = false;
}

export async function confirmAndSignOut() {
  if (signOutRunning) return false;
  signOutRunning = true;
  const settingsBtn = $('cloud-signout-btn');
  if (settingsBtn) settingsBtn.disabled = true;
  try {
    const yes = await appConfirm({
      title: 'Sign out of Tallowmere?',
      body: 'You will lose access to Cloud transcribe, Recipes, Workflows, and your remote library until you sign in again.',
      confirmLabel: 'Sign out',
      cancelLabel: 'Stay signed in',
    });
    if (!yes) return false;
    // No long wait of a transcription survives the sign-out.
    await invoke('cancel_in_flight_cloud_requests').catch(() => {});
    try {
      await invoke('sign_out');
    } catch (err) {
      setStatus(`Sign-out failed: ${errText(err)}`);
      return false;
    }
    invoke('telemetry_clear_identity').catch(() => {});
    clearCloudUI();
    showCloud(false);
    return true;
  } finally {
    signOutRunning = false;
    if (settingsBtn) settingsBtn.disabled = false;
  }
}

function wireGate() {
  $('auth-view-signin')?.addEventListener('submit', onSigninSubmit);
  $('auth-view-signup')?.addEventListener('submit', onSignupSubmit);
  $('auth-view-reset')?.addEventListener('submit', onResetSubmit);
  $('auth-gate-signup')?.addEventListener('click', () => showAuthView('signup'));
  $('auth-forgot')?.addEventListener('click', () => showAuthView('reset'));
  for (const el of document.querySelectorAll('[data-auth-go]')) {
    el.addEventListener('click', () => showAuthView(el.getAttribute('data-auth-go')));
  }
  $('auth-gate-google')?.addEventListener('click', () => startAuthGateFlow('signin'));
  $('auth-gate-google-signup')?.addEventListener('click', () => startAuthGateFlow('signup'));
  authRetry?.addEventListener('click', () => startAuthGateFlow(_authView === 'signup' ? 'signup' : 'signin'));
  document.addEventListener('click', onBalanceClick, true);
  $('sidebar-account-topup')?.addEventListener('click', () => { openCloudUrl('/pricing'); });
  const signinBtn = $('sidebar-signin');
  signinBtn?.addEventListener('click', () => startSignin(signinBtn));
  $('sidebar-signout')?.addEventListener('click', () => { confirmAndSignOut(); });
  // The Settings card's button (its markup belongs to the Settings screen).
  document.addEventListener('click', (e) => {
    if (e.target && e.target.closest && e.target.closest('#cloud-signout-btn')) confirmAndSignOut();
  });
  showAuthView('signin');
  listen('auth-changed', onAuthChanged);
  listen('auth-error', onAuthError);
}

// ---------------------------------------------------------------------------------------
// Home and transcription

// Every transcription starts here: a file dropped anywhere on the window (the shell's
// `file-drop`), picked in the open dialog or handed over by the Record screen, or a pasted
// media link. The status line follows `upload-progress`; the answer opens in the
// transcript view on Home. Nothing is written to the local library on this road.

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
// "402" as a whole word (also "server 402: …"), payment required, insufficient credits or
// hours, NO_CREDITS.
const BALANCE_TOO_LOW = /\b402\b|payment[ _-]?required|insufficient[ _-]?(?:credits|hours)|no_credits/i;

// `currentJob` (the last answer opened) belongs to the transcript view's section.
let _transcribeInFlight = false;
let inflightTranscription = null;
let dragDepth = 0;
let heroTab = 'file';

const dropOverlay = $('home-drop-overlay');
const urlInput = $('home-url-input');

export function getHomeState() {
  return { inFlight: _transcribeInFlight, inflight: inflightTranscription, currentJob, dragDepth, heroTab };
}

function openAnswer(answer, localPath) {
  setCurrentJob(answer);
  initTranscriptState(answer, localPath);
  renderResult();
}

function inBackground(fn) {
  try { Promise.resolve(fn()).catch(() => {}); } catch { /* ignored */ }
}

export function setInflightTranscription(title) {
  const next = title == null ? null : { title: String(title) };
  const changed = (inflightTranscription?.title ?? null) !== (next?.title ?? null);
  inflightTranscription = next;
  if (changed) {
    try { filterRecentRow(homeSearch ? homeSearch.value : ''); } catch { /* ignored */ }
  }
}

function segmentCount(result) {
  if (result && Array.isArray(result.segments)) return result.segments.length;
  if (result && result.transcript && Array.isArray(result.transcript.segments)) return result.transcript.segments.length;
  return 0;
}

export function isBalanceTooLow(text) {
  return BALANCE_TOO_LOW.test(errText(text));
}

async function transcribeFile(path) {
  if (_transcribeInFlight) {
    showToast('Already transcribing — wait for the current file to finish.', { duration: 4500 });
    return;
  }
  if (!cloudSignedInState) {
    setStatus('Sign in to transcribe.');
    return;
  }
  // Set before the pending edits are saved, so a second file during that save is refused.
  _transcribeInFlight = true;
  try {
    let dirty = false;
    try { dirty = hasEdits() === true; } catch { dirty = false; }
    if (dirty) {
      cancelAutoSave();
      try { await saveEditsNow(); } catch { /* ignored */ }
    }
    // The Home stage with the status line and the recent row shows again.
    if (resultPanel && !resultPanel.classList.contains('hidden')) resultClose?.click();
    const title = String(path).split('/').pop() || 'New transcript';
    setInflightTranscription(title);

    let size = null;
    try {
      const n = Number((await invoke('file_size_bytes', { path })) ?? 0);
      size = Number.isFinite(n) ? n : null;
    } catch {
      size = null; // the upload reports its own error
    }
    if (size === 0) {
      setInflightTranscription(null);
      setStatus('This file is empty (0 bytes). Pick a different audio or video file.');
      showToast('Empty file — nothing to transcribe.', { duration: 5000 });
      trackEvent('transcribe_rejected', { reason: 'empty_file' });
      return;
    }
    if (size != null && size >= LARGE_FILE_HARD_CAP_BYTES) {
      setInflightTranscription(null);
      setStatus(`This file is ${(size / 1024 ** 3).toFixed(1)} GB — the upload ceiling is 20 GB.`);
      showToast('File exceeds the 20 GB upload limit.', { duration: 6000 });
      return;
    }

    setStatus('Uploading…', true);
    const started = performance.now();
    let answer;
    try {
      answer = await invoke('transcribe_file_cloud', { filePath: path });
    } catch (err) {
      const text = errText(err);
      setInflightTranscription(null);
      if (isBalanceTooLow(text)) {
        setStatus(`Your balance is too low for this file — top up at ${siteHost()}/pricing.`);
        showToast('Top up to transcribe this file.', { duration: 8000 });
      } else {
        setStatus(`Transcription failed: ${text}`);
      }
      trackEvent('transcribe_failed', { mode: 'cloud', error: text.slice(0, 200) });
      return;
    }
    openAnswer(answer, path);
    setStatus('');
    setInflightTranscription(null);
    inBackground(() => refreshHomeRecent());
    inBackground(() => refreshCloudAccount());
    trackEvent('transcribe_completed', {
      mode: 'cloud',
      bytes: size ?? 0,
      processing_seconds: (performance.now() - started) / 1000,
      segment_count: segmentCount(answer && answer.result),
    });
  } finally {
    _transcribeInFlight = false;
  }
}

// Runs one file transcription; resolves when the attempt has ended and never rejects.
export async function handleFilePath(path) {
  try {
    await transcribeFile(path);
  } catch (e) {
    _transcribeInFlight = false;
    setInflightTranscription(null);
    console.warn('[home] transcription', errText(e));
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
      filters: [{ name: 'Audio / Video', extensions: PICKER_EXTENSIONS.slice() }],
    }) : Promise.reject('bridge unavailable'));
  } catch (err) {
    setStatus(`Couldn't open file picker: ${errText(err)}`);
    return;
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (typeof path === 'string' && path) handleFilePath(path);
}

function onUploadProgress(e) {
  const phase = e && e.payload ? e.payload.phase : undefined;
  const text = typeof phase === 'string' && Object.hasOwn(PROGRESS_TEXT, phase) ? PROGRESS_TEXT[phase] : errText(phase);
  setStatus(text, phase !== 'done');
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

const URL_ERRORS = [
  [/age[ -]restrict/i, 'This video is age-restricted and requires a YouTube sign-in. Try a different URL.'],
  [/sign[ -]?in to confirm|login required|account[\s\S]*confirm/i, 'This source requires a sign-in we can\'t perform. Try a different URL.'],
  [/private video|members[ -]only/i, 'This video is private or members-only.'],
  [/video unavailable|removed|not available in your country|geo[ -]restrict/i, 'This video is unavailable in your region or has been removed.'],
  [/unsupported url|no video formats|extractor[\s\S]*not[\s\S]*found/i, 'We couldn\'t recognise that URL. Try a YouTube, podcast, or direct media link.'],
  [/network|timed out|connection|resolve host|no route to host|name or service/i, 'Network error fetching that URL. Check your connection and retry.'],
];

export function _friendlyUrlError(error) {
  const text = errText(error);
  for (const [pattern, sentence] of URL_ERRORS) {
    if (pattern.test(text)) return sentence;
  }
  const chars = Array.from(text);
  return chars.length > 240 ? `${chars.slice(0, 240).join('')}…` : text;
}

async function onUrlSubmit(e) {
  e.preventDefault();
  if (!urlInput) return;
  const typed = urlInput.value.trim();
  if (!typed) return;
  const url = _normalizeMediaUrl(typed);
  if (!url) {
    setStatus('That doesn\'t look like a URL. Paste a YouTube or media link (https://…).');
    showToast('Not a valid URL — try pasting a full https:// link.', { duration: 5000 });
    urlInput.focus();
    return;
  }
  if (url !== urlInput.value) urlInput.value = url;
  if (!cloudSignedInState) {
    setStatus('Sign in to transcribe.');
    return;
  }
  setStatus('Sending the link…', true);
  const started = performance.now();
  let answer;
  try {
    answer = await invoke('transcribe_url_cloud', { url });
  } catch (err) {
    const text = errText(err);
    const friendly = _friendlyUrlError(text);
    setStatus(`Link transcription failed: ${friendly}`);
    showToast(friendly, { duration: 6000 });
    trackEvent('transcribe_failed', { mode: 'url-cloud', error: text.slice(0, 200) });
    return;
  }
  openAnswer(answer);
  setStatus('');
  inBackground(() => refreshHomeRecent());
  inBackground(() => refreshCloudAccount());
  urlInput.value = '';
  trackEvent('transcribe_completed', { mode: 'url-cloud', processing_seconds: (performance.now() - started) / 1000 });
}

// The link pane's sign-in note stays hidden: the gate covers the window while signed out.
function refreshUrlRowAuth() {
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

function tileAction(action) {
  if (action === 'open-files') {
    $('browse-btn')?.click();
  } else if (action === 'new-recording') {
    showScreen('record');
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

function wireHome() {
  wireDropOverlay();
  $('browse-btn')?.addEventListener('click', () => { openPicker(); });
  $('home-url-form')?.addEventListener('submit', onUrlSubmit);
  $('home-url-signin-btn')?.addEventListener('click', (e) => startSignin(e.currentTarget));
  for (const tab of document.querySelectorAll('[data-hero-tab]')) {
    tab.addEventListener('click', () => showHeroTab(tab.getAttribute('data-hero-tab')));
  }
  document.addEventListener('click', onActionClick);
  window.tallowmereHandleFile = (path) => handleFilePath(path);
  listen('upload-progress', onUploadProgress);
  listen('file-drop', onFileDrop);
}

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
wireGate();
wireHome();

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
