// The Home row "Transcriptions": the newest transcripts of the merged list, filtered by the
// Home search box, in a list or a card layout, with the file being transcribed first.

import { $, el } from '../core/dom.js';
import { focusFell, focusOn, focusFirstIn } from '../core/focus.js';
import { fmtTime } from '../core/format.js';
import { foldText, cutText } from '../core/text.js';
import { onEntry, onShown, getCurrentScreen } from '../core/router.js';
import { afterSignIn, isSignedIn, onAuth } from '../core/auth.js';
import { onSignInOutageEnd } from '../core/outage.js';
import { failureKind, FailureKind } from '../core/errors.js';
import { openLocalTranscript } from '../viewer/open.js';
import {
  loadMergedListState, cloudListFailureText, cloudListShortText, localListFailureText,
} from './merge.js';
import { confirmDeleteOne } from './delete.js';
import { startInlineRename } from './rename.js';
import { dropLibraryCache, setHomeRefresher, listFailureBox } from './shared.js';

export const LAYOUT_KEY = 'tallowmere.recentLayout';
const MAX_CARDS = 24;

let _allLocalForSearch = [];
let placeholder = null;  // {title, step} of the file being transcribed
let refreshSeq = 0;
let menusWired = false;
let cloudFailure = null;  // the failure text of the last cloud listing, null when it loaded
let cloudShort = null;    // {shown, total} when the service gave only the newest jobs
let localFailure = null;  // the failure text of the last local listing, null when it loaded

const PLAY_ICON = '<svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true" focusable="false"><path d="M8 5.5v13l11-6.5z"/></svg>';
const MORE_ICON = '<svg viewBox="0 0 24 24" fill="currentColor" aria-hidden="true" focusable="false"><circle cx="5" cy="12" r="1.8"/><circle cx="12" cy="12" r="1.8"/><circle cx="19" cy="12" r="1.8"/></svg>';

function rowEl() { return $('home-recent-row'); }

function searchValue() {
  return $('home-search')?.value || '';
}

// Reloads both lists, merges them and repaints. When refreshes overlap, only the one
// started last paints, so an older answer never covers a newer one.
//
// A long library paints the row twice: first from the newest slice of the listing (merged
// with the cloud rows), then from the whole list once every row has arrived. A refresh
// that a newer one overtook stops asking for rows; one whose row is not on view (another
// screen is shown: Home lists again when it is shown) asks no further page of jobs, and
// paints nothing more.
export async function refreshHomeRecent() {
  const seq = ++refreshSeq;
  const isCurrent = () => seq === refreshSeq;
  let items;
  let failure = null;
  let short = null;
  let local = null;
  try {
    const state = await loadMergedListState({
      tolerateLocalFailure: true,
      isCurrent,
      onView: () => getCurrentScreen() === 'home',
      onFirstRows: (first) => {
        if (!isCurrent()) return;
        // This computer's rows are coming in: an earlier listing's failure no longer holds
        // (it is painted again if the rest of this one fails).
        if (localFailure) {
          localFailure = null;
          paintLocalFailure();
        }
        for (const i of first) if (i.preview == null) i.preview = '';
        _allLocalForSearch = first;
        filterRecentRow(searchValue());
      },
      // Every row of this computer with the newest jobs: the search reaches them while the
      // account's older jobs are asked.
      onPartial: (partial) => {
        if (!isCurrent()) return;
        for (const i of partial) if (i.preview == null) i.preview = '';
        _allLocalForSearch = partial;
        filterRecentRow(searchValue());
      },
    });
    if (state.superseded) return;
    items = state.items;
    failure = state.cloudError;
    short = state.cloudShort;
    local = state.localError;
  } catch {
    items = [];
  }
  if (!isCurrent()) return;
  cloudFailure = failure;
  cloudShort = short;
  localFailure = local;
  paintLocalFailure();
  paintCloudFailure();
  // The merged list is this refresh's own: a missing preview is set in place, not copied.
  for (const i of items) if (i.preview == null) i.preview = '';
  _allLocalForSearch = items;
  filterRecentRow(searchValue());
}

// The step of the file in flight, as its card's pill names it: the step the status line
// shows (`upload-progress` phases; others leave the pill as it is).
const STEP_PILL = {
  init: 'Getting ready',
  uploading: 'Uploading',
  committing: 'Starting',
  transcribing: 'Transcribing',
};

// The placeholder card of the file being transcribed (null: none). It starts at the upload.
export function setRecentPlaceholder(title) {
  placeholder = title == null ? null : { title: String(title), step: 'uploading' };
  filterRecentRow(searchValue());
}

// Whether the card of the file in flight takes the focus when it shows (a recording stopped
// from the keyboard goes on from its upload's progress): `on` asks for it, and the card has
// it at once when it is there; false stops asking (the upload ended).
let progressTakesFocus = false;
export function focusRecentProgress(on) {
  progressTakesFocus = on === true;
  if (progressTakesFocus && focusOn(rowEl()?.querySelector('.home-card.is-active'))) progressTakesFocus = false;
}

// The file in flight has reached `phase`: its card's pill follows, in place.
export function setRecentStep(phase) {
  if (!placeholder || !Object.hasOwn(STEP_PILL, phase)) return;
  placeholder.step = phase;
  const pill = rowEl()?.querySelector('.home-card.is-active .home-card-pill');
  if (pill) pill.textContent = STEP_PILL[phase];
}

// An item's title and preview folded for search, kept until either changes.
const foldCache = new WeakMap();
function foldedSearchText(item) {
  const src = `${item.title ?? ''} ${item.preview ?? ''}`;
  const hit = foldCache.get(item);
  if (hit && hit.src === src) return hit.folded;
  const folded = foldText(src);
  foldCache.set(item, { src, folded });
  return folded;
}

// The row shows at most MAX_CARDS cards: the search stops once it has found as many.
export function filterRecentRow(query) {
  const q = foldText(String(query ?? '').trim());
  if (!q) {
    paintRecentRow(_allLocalForSearch);
    return;
  }
  const items = [];
  for (const i of _allLocalForSearch) {
    if (foldedSearchText(i).includes(q)) items.push(i);
    if (items.length === MAX_CARDS) break;
  }
  paintRecentRow(items);
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// "Today, 10:24 AM", "Yesterday, 9:05 AM", else "Mar 4, 2026"; "" for no time.
export function relDate(unixSeconds, now = new Date()) {
  const n = Number(unixSeconds);
  if (!n || !Number.isFinite(n)) return '';
  const d = new Date(n * 1000);
  if (Number.isNaN(d.getTime())) return '';
  const time = d.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  if (sameDay(d, now)) return `Today, ${time}`;
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, y)) return `Yesterday, ${time}`;
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
}

// "MP3" from a path or title's extension; "Recording" for a recording without one.
export function fileFormat(item) {
  const from = String(item.source_path || item.title || '').toLowerCase();
  const m = /\.([a-z0-9]+)(?=$|[?#])/.exec(from);
  if (m) return m[1].toUpperCase();
  if (['mic', 'system', 'live'].includes(String(item.source || ''))) return 'Recording';
  return '';
}

function metaLine(item) {
  const parts = [];
  const d = Number(item.duration_seconds);
  if (d) parts.push(fmtTime(d));
  parts.push(relDate(item.created_at));
  parts.push(fileFormat(item));
  return parts.filter((p) => p).join(' · ');
}

// The user's own text takes its direction from its first strong letter.
function userText(node) {
  node.dir = 'auto';
  return node;
}

function placeholderCard(p) {
  const card = el('div', 'home-card is-active');
  card.setAttribute('role', 'status');
  card.setAttribute('aria-live', 'polite');
  // The keyboard may wait here while the file uploads (focusRecentProgress).
  card.tabIndex = -1;
  const body = el('div', 'home-card-body');
  const top = el('div', 'home-card-top');
  top.append(el('span', 'home-card-pill', STEP_PILL[p.step] || STEP_PILL.uploading), el('span', 'home-card-badge', 'In progress'));
  body.append(top, userText(el('div', 'home-card-title', p.title || 'New transcript')),
    el('div', 'home-card-meta', 'Uploading and transcribing on TallowMere.'));
  card.append(body);
  return card;
}

function itemCard(item) {
  const id = String(item.id);
  const wrap = el('div', 'home-card-wrap');
  wrap.dataset.cardId = id;
  // A button by its role, not its element: a rename puts a text field in its title, which
  // a <button> may not hold.
  const card = el('div', 'home-card home-card--item');
  card.tabIndex = 0;
  card.setAttribute('role', 'button');
  card.dataset.open = id;
  card.dataset.title = String(item.title ?? '');
  card.dataset.duration = String(Number(item.duration_seconds) || 0);
  card.dataset.created = String(Number(item.created_at) || 0);
  const play = el('span', 'home-card-play');
  play.innerHTML = PLAY_ICON;
  const body = el('span', 'home-card-body');
  body.append(userText(el('span', 'home-card-title', String(item.title ?? '') || 'Untitled')), el('span', 'home-card-meta', metaLine(item)));
  card.append(play, body);
  const preview = String(item.preview ?? '');
  if (preview) card.append(userText(el('span', 'home-card-preview', `“${cutText(preview, 160)}…”`)));
  const more = el('button', 'home-card-more');
  more.type = 'button';
  more.title = 'More actions';
  more.setAttribute('aria-label', 'More actions');
  more.setAttribute('aria-haspopup', 'menu');
  more.setAttribute('aria-expanded', 'false');
  more.innerHTML = MORE_ICON;
  const menu = el('div', 'home-card-menu');
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  const rename = el('button', '', 'Rename');
  rename.type = 'button';
  rename.setAttribute('role', 'menuitem');
  rename.dataset.action = 'rename';
  const del = el('button', 'is-danger', 'Delete');
  del.type = 'button';
  del.setAttribute('role', 'menuitem');
  del.dataset.action = 'delete';
  del.dataset.title = String(item.title ?? '');
  del.dataset.cloud = item.cloud === true ? '1' : '0';
  menu.append(rename, del);
  wrap.append(card, more, menu);
  return wrap;
}

// A listing's failure (`text`, null: none) in the slot `id` above the row, with its retry.
function paintFailure(id, text) {
  const row = rowEl();
  if (!row) return;
  let slot = $(id);
  if (!slot) {
    if (!text) return;
    slot = el('div', 'home-row-cloud-state');
    slot.id = id;
    row.before(slot);
  }
  slot.replaceChildren(...(text ? [listFailureBox(text, () => refreshHomeRecent())] : []));
}

// The failures of the cloud listing (or the part of it that did not come) and of this
// computer's, each in a slot of its own.
function paintCloudFailure() {
  let text = null;
  if (cloudFailure) text = cloudListFailureText(cloudFailure);
  else if (cloudShort) text = cloudListShortText(cloudShort);
  paintFailure('home-recent-cloud-state', text);
}

function paintLocalFailure() {
  paintFailure('home-recent-local-state', localFailure ? localListFailureText(localFailure) : null);
}

// A row painted again while a title is being renamed would drop what the user typed: the
// newest list waits until that rename ends ("tm-rename-end", rename.js).
let paintAfterRename = false;

export function paintRecentRow(items) {
  const row = rowEl();
  if (!row) return;
  if (row.querySelector('.inline-rename-input')) {
    paintAfterRename = true;
    return;
  }
  paintAfterRename = false;
  const list = Array.isArray(items) ? items : [];
  if (!list.length && !placeholder && cloudFailure && !searchValue().trim()) {
    // Nothing on this computer and the cloud list did not load (the failure shows above):
    // the row says whose transcripts it lists, never that there are none at all.
    row.replaceChildren(el('div', 'home-row-empty', 'Showing only this computer’s transcripts — none yet.'));
    return;
  }
  if (!list.length && !placeholder && localFailure && !searchValue().trim()) {
    // This computer's transcripts did not load (the failure shows above): none to show, but
    // never "No transcripts yet".
    row.replaceChildren();
    return;
  }
  if (!list.length && !placeholder) {
    const text = searchValue().trim() ? 'No transcripts match that search.' : 'No transcripts yet — drop a file or pick one above.';
    row.replaceChildren(el('div', 'home-row-empty', text));
    return;
  }
  // A card that had the focus keeps it on its new self (the card in flight too).
  const focused = row.contains(document.activeElement) ? document.activeElement.closest('[data-card-id]')?.dataset.cardId : null;
  const progressFocused = !!document.activeElement?.closest?.('#home-recent-row .home-card.is-active');
  const frag = document.createDocumentFragment();
  if (placeholder) frag.append(placeholderCard(placeholder));
  for (const item of list.slice(0, MAX_CARDS)) frag.append(itemCard(item));
  row.replaceChildren(frag);
  if (focused != null && focusFell()) {
    const wrap = [...row.querySelectorAll('[data-card-id]')].find((w) => w.dataset.cardId === focused);
    focusOn(wrap?.querySelector('.home-card--item'));
  }
  if ((progressFocused && focusFell()) || progressTakesFocus) {
    if (focusOn(row.querySelector('.home-card.is-active'))) progressTakesFocus = false;
    // The upload ended without a transcript to open: Home's first control goes on.
    else if (progressFocused && focusFell()) focusFirstIn($('screen-upload'));
  }
}

function closeMenus(except) {
  for (const m of document.querySelectorAll('#home-recent-row .home-card-menu')) {
    if (m === except) continue;
    m.hidden = true;
    m.previousElementSibling?.setAttribute('aria-expanded', 'false');
  }
}

async function deleteCard(wrap, btn) {
  const id = wrap.dataset.cardId;
  const title = btn.dataset.title || '';
  if (!(await confirmDeleteOne(id, title, { cloud: btn.dataset.cloud === '1' }))) return;
  await refreshHomeRecent();
  dropLibraryCache();
}

function onRowClick(e) {
  const t = e.target;
  const wrap = t.closest('.home-card-wrap');
  if (!wrap) return;
  if (t.closest('.inline-rename-input')) return;
  const more = t.closest('.home-card-more');
  if (more) {
    e.stopPropagation();
    const menu = more.nextElementSibling;
    const open = menu.hidden;
    closeMenus(menu);
    menu.hidden = !open;
    more.setAttribute('aria-expanded', open ? 'true' : 'false');
    return;
  }
  const action = t.closest('[data-action]');
  if (action) {
    e.stopPropagation();
    closeMenus();
    if (action.dataset.action === 'rename') startInlineRename(wrap.querySelector('.home-card-title'), wrap.dataset.cardId);
    else deleteCard(wrap, action);
    return;
  }
  const card = t.closest('.home-card--item');
  if (!card) return;
  openCard(card);
}

// Enter and Space open a card, as they press a button.
function onRowKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  const card = e.target.classList?.contains('home-card--item') ? e.target : null;
  if (!card) return;
  e.preventDefault();
  openCard(card);
}

function openCard(card) {
  const d = Number(card.dataset.duration);
  openLocalTranscript(card.dataset.open, {
    title: card.dataset.title || null,
    durationSeconds: d ? d : null,
    duration: d ? d : null,
    createdAt: Number(card.dataset.created) || null,
  });
}

function applyLayout(mode) {
  const row = rowEl();
  const cards = mode === 'cards';
  row?.classList.toggle('is-cards', cards);
  row?.classList.toggle('is-list', !cards);
  for (const b of document.querySelectorAll('#home-recent .view-toggle-btn')) {
    b.classList.toggle('is-active', b.dataset.view === (cards ? 'cards' : 'list'));
  }
}

export function storedLayout() {
  let v = null;
  try { v = localStorage.getItem(LAYOUT_KEY); } catch { v = null; }
  return v === 'cards' ? 'cards' : 'list';
}

// The window was left (another window took the focus, or it was hidden to the tray) and
// has come back: Home, when shown, lists again, unless a title is being renamed there.
function wireWindowReturn() {
  let away = false;
  const back = () => {
    if (!away) return;
    away = false;
    if (getCurrentScreen() !== 'home' || rowEl()?.querySelector('.inline-rename-input')) return;
    refreshHomeRecent();
  };
  window.addEventListener('blur', () => { away = true; });
  window.addEventListener('focus', back);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') away = true;
    else back();
  });
}

export function wireHomeRecent() {
  setHomeRefresher(refreshHomeRecent);
  applyLayout(storedLayout());
  for (const b of document.querySelectorAll('#home-recent .view-toggle-btn')) {
    b.addEventListener('click', () => {
      const mode = b.dataset.view === 'cards' ? 'cards' : 'list';
      applyLayout(mode);
      try { localStorage.setItem(LAYOUT_KEY, mode); } catch { /* ignored */ }
    });
  }
  rowEl()?.addEventListener('click', onRowClick);
  rowEl()?.addEventListener('keydown', onRowKey);
  rowEl()?.addEventListener('tm-rename-end', () => {
    setTimeout(() => {
      if (paintAfterRename) filterRecentRow(searchValue());
    }, 0);
  });
  $('home-search')?.addEventListener('input', (e) => filterRecentRow(e.target.value));
  if (!menusWired) {
    menusWired = true;
    document.addEventListener('click', (e) => {
      if (!e.target.closest || !e.target.closest('.home-card-more')) closeMenus();
    });
  }
  // The list is fresh whenever Home is shown again, so a transcript made meanwhile (the
  // watched folder's among them) is listed: as an entry, by Back or a link, and when the
  // window comes back to the front.
  onEntry('home', () => refreshHomeRecent());
  onShown('home', () => refreshHomeRecent());
  wireWindowReturn();
  // The sign-in service answers again: a row that told of its outage lists the cloud again.
  onSignInOutageEnd(() => {
    if (cloudFailure && failureKind(cloudFailure) === FailureKind.SIGN_IN_UNAVAILABLE) refreshHomeRecent();
  });
  afterSignIn(() => refreshHomeRecent());
  // A session restored at start turns the flag on without a sign-in event, after the row
  // was first listed without the cloud: it is listed again with it.
  let signedIn = isSignedIn();
  onAuth((now) => {
    if (now && !signedIn) refreshHomeRecent();
    signedIn = now;
  });
}
