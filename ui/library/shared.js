// What the Library screen and the Home row share: the Library's cached list, the hooks
// that refresh the Home row and the storage figures after a change, and the formatters of
// the Library's rows.

let libraryItemsCache = null;
const changeHooks = { home: null, storage: null };

export function libraryCache() { return libraryItemsCache; }
export function setLibraryCache(list) { libraryItemsCache = list; }
// The next Library render reloads from both sides.
export function dropLibraryCache() { libraryItemsCache = null; }

// The Home row registers its refresh here; the storage screen its figures.
export function setHomeRefresher(fn) { changeHooks.home = typeof fn === 'function' ? fn : null; }
export function setStorageRefresher(fn) { changeHooks.storage = typeof fn === 'function' ? fn : null; }

export function refreshHomeRow() {
  if (!changeHooks.home) return Promise.resolve();
  try {
    return Promise.resolve(changeHooks.home()).catch(() => {});
  } catch {
    return Promise.resolve();
  }
}

export function refreshStorageFigures() {
  const fn = changeHooks.storage || (window.TMStorage && window.TMStorage.refresh);
  if (typeof fn !== 'function') return;
  try {
    Promise.resolve(fn()).catch(() => {});
  } catch { /* ignored */ }
}

// 0 or missing -> ""; else whole minutes, "m ", two-digit seconds, "s" (62m 05s).
export function fmtDuration(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n === 0) return '';
  const s = Math.max(0, Math.floor(n));
  return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`;
}

// "—" for a missing value; B, KB, MB (one decimal), GB (two decimals), 1024-based.
export { fmtBytes } from '../core/format.js';

export function isLocalOnlyId(id) {
  const s = String(id ?? '');
  return s.startsWith('local_') || s.startsWith('live_');
}

// A failed cloud listing, where the list is: the screen frame's error state (a red-tinted
// box with the sentence and "Try again"). The box is built here when the frame's script
// is missing, with the same classes.
export function cloudFailureBox(text, retry) {
  const onRetry = () => { try { Promise.resolve(retry()).catch(() => {}); } catch { /* ignored */ } };
  const F = window.TMFrame;
  if (F && typeof F.error === 'function') return F.error(text, { retry: onRetry, cls: 'cloud-list-error' });
  const box = document.createElement('div');
  box.className = 'tm-error cloud-list-error';
  box.setAttribute('role', 'alert');
  const p = document.createElement('p');
  p.className = 'tm-error-text';
  p.textContent = text;
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'btn-sm btn-ghost tm-error-retry';
  b.textContent = 'Try again';
  b.addEventListener('click', onRetry);
  box.append(p, b);
  return box;
}
