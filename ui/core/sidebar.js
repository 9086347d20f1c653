// The sidebar: its width (dragged or set with the arrow keys on the resizer, kept in local
// storage), the brand strip that moves the window, and the version label.

import { $ } from './dom.js';
import { bridge } from './bridge.js';

const appShell = document.querySelector('.app-shell');
const resizer = $('sidebar-resizer');
const brandStrip = document.querySelector('.sidebar-brand');
const versionNum = $('sidebar-version-num');
const appVersionEl = $('app-version');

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

export function initSidebarWidth() {
  let stored = null;
  try { stored = localStorage.getItem(SIDEBAR_KEY); } catch { stored = null; }
  const w = parseSidebarWidth(stored);
  if (w != null) setSidebarWidth(w);
  // The resizer tells its value from the start, the stylesheet's width when none is kept.
  else resizer?.setAttribute('aria-valuenow', String(clampWidth(currentSidebarWidth())));
}

export function wireResizer() {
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
  // A width the stylesheet decides follows the window's; the resizer's value follows it.
  window.addEventListener('resize', () => {
    if (sidebarWidth == null) resizer.setAttribute('aria-valuenow', String(clampWidth(currentSidebarWidth())));
  });
  resizer.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    setSidebarWidth(currentSidebarWidth() + (e.key === 'ArrowRight' ? SIDEBAR_STEP : -SIDEBAR_STEP));
    storeSidebarWidth();
  });
}

// Window drag from the brand strip: a press that moves more than 4 px becomes a window
// drag (once); a release before that is a plain click.

const DRAG_THRESHOLD = 4;

export function wireWindowDrag() {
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

// The version labels come from the shell only: its `version` at once, then what
// getVersion() answers (a failing answer leaves the first).
function showVersion(v) {
  if (typeof v !== 'string' || !v.trim()) return;
  if (appVersionEl) appVersionEl.textContent = v;
  if (versionNum) versionNum.textContent = `v${v}`;
}

export function initVersionLabel() {
  showVersion(bridge?.version);
  let answer;
  try {
    answer = bridge && typeof bridge.getVersion === 'function' ? bridge.getVersion() : null;
  } catch {
    return;
  }
  Promise.resolve(answer).then(showVersion, () => {});
}
