// What the Library screen and the Home row share: the Library's cached list, the hook
// that refreshes the Home row after a change, and the formatters of the Library's rows.

import F from '../screens/frame.js';
import { fmtBytes } from '../core/format.js';

let libraryItemsCache = null;
let homeRefresher = null;

export function libraryCache() { return libraryItemsCache; }
export function setLibraryCache(list) { libraryItemsCache = list; }
// The next Library render reloads from both sides.
export function dropLibraryCache() { libraryItemsCache = null; }

// The Home row registers its refresh here.
export function setHomeRefresher(fn) { homeRefresher = typeof fn === 'function' ? fn : null; }

export function refreshHomeRow() {
  if (!homeRefresher) return Promise.resolve();
  try {
    return Promise.resolve(homeRefresher()).catch(() => {});
  } catch {
    return Promise.resolve();
  }
}

// 0 or missing -> ""; else whole minutes, "m ", two-digit seconds, "s" (62m 05s).
export function fmtDuration(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n === 0) return '';
  const s = Math.max(0, Math.floor(n));
  return `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`;
}

// "—" for a missing value; B, KB, MB (one decimal), GB (two decimals), 1024-based.
export { fmtBytes };

// A card shows this many characters of the transcript's opening.
export const PREVIEW_CHARS = 220;

// The local date and time as toLocaleString() writes it, from one formatter (the search
// text of every row needs it, and a fresh format per row is slow on long lists).
let dateFormat = null;
function fmtDateFast(unixSeconds) {
  if (!unixSeconds) return '';
  const d = new Date(Number(unixSeconds) * 1000);
  if (Number.isNaN(d.getTime())) return '';
  if (!dateFormat) {
    dateFormat = new Intl.DateTimeFormat(undefined, {
      year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
    });
  }
  return dateFormat.format(d);
}

// A Library card's meta line: date and time, duration, size (those it has), " · " between.
export function metaLine(item) {
  const parts = [fmtDateFast(item.created_at)];
  const d = fmtDuration(item.duration_seconds);
  if (d) parts.push(d);
  if (Number(item.size_bytes)) parts.push(fmtBytes(item.size_bytes));
  return parts.filter((p) => p).join(' · ');
}

// A failed listing (the cloud's, or this computer's on Home), where the list is: the screen
// frame's error state (a red-tinted box with the sentence and "Try again").
export function listFailureBox(text, retry) {
  const onRetry = () => { try { Promise.resolve(retry()).catch(() => {}); } catch { /* ignored */ } };
  return F.error(text, { retry: onRetry, cls: 'cloud-list-error' });
}
