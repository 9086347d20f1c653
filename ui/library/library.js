// The Library screen: every transcript of the merged local and cloud list, sorted,
// searched, selected, renamed, deleted and opened in the view.
//
// The windowed list and its search are window_list.js's; the deletes of the rows, of a
// selection and of every local copy are library_delete.js's.

import { $ } from '../core/dom.js';
import { focusFell } from '../core/focus.js';
import { showScreen, onEntry, onShown, getCurrentScreen } from '../core/router.js';
import { afterSignIn } from '../core/auth.js';
import { onSignInOutageEnd } from '../core/outage.js';
import { failureKind, FailureKind } from '../core/errors.js';
import { cutText } from '../core/text.js';
import { nextSlice } from '../core/frames.js';
import { openLocalTranscript } from '../viewer/open.js';
import {
  loadMergedListState, cloudListFailureText, cloudListShortText, localListFailureText,
} from './merge.js';
import { listFailureBox } from './shared.js';
import { deleteRow, deleteSelection, deleteAllLocal } from './library_delete.js';
import { startInlineRename } from './rename.js';
import {
  libraryCache, setLibraryCache, dropLibraryCache, refreshHomeRow, PREVIEW_CHARS, metaLine,
} from './shared.js';
import {
  setListItems, listLength, matchedLength, paintedRows, searchingList, matchMore, shownRowCount,
  paintList, watchListEnd, filterList, warmSearchTexts, stopWarming, focusRow,
} from './window_list.js';

export const SORT_KEY = 'tallowmere.librarySort';
const SORT_MODES = [
  ['recent', 'Newest first'],
  ['oldest', 'Oldest first'],
  ['duration', 'Longest first'],
  ['size', 'Largest first'],
  ['title', 'Title A→Z'],
];

const selection = new Set();

// How many of `items` are selected; a list with none selected is not walked.
function selectedCount(items) {
  if (!selection.size) return 0;
  return items.reduce((n, i) => n + (selection.has(String(i.id)) ? 1 : 0), 0);
}

let librarySearchQuery = '';
let loadGeneration = 0;
let cloudFailure = null;  // the failure text of the last cloud listing, null when it loaded
let cloudShort = null;    // {shown, total} when the service gave only the newest jobs
let cloudComing = false;  // the list shown lacks the account's older jobs, still being asked
let wholeCount = 0;       // the count of the last whole list, said while a new one comes
let leftUnlisted = false; // a listing ended when the screen was left, before its list was whole

export function getLibrarySelection() { return new Set(selection); }

export function storedSortMode() {
  let v = null;
  try { v = localStorage.getItem(SORT_KEY); } catch { v = null; }
  return SORT_MODES.some(([m]) => m === v) ? v : 'recent';
}

// Titles sort by letter, ignoring case and accents, under any process locale: the C locale
// many installs run would otherwise order by code point ("Zebra" before "apple").
const collator = new Intl.Collator('en', { sensitivity: 'base' });

// A sorted copy; every sort is stable and reads missing values as 0 or "".
export function sortLibraryItems(items, mode) {
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  // The merged list comes newest first: nothing to sort then.
  if (mode !== 'oldest' && mode !== 'duration' && mode !== 'size' && mode !== 'title') {
    let sorted = true;
    for (let i = 1; i < items.length && sorted; i++) sorted = num(items[i].created_at) <= num(items[i - 1].created_at);
    if (sorted) return items.slice();
  }
  const list = items.map((item, i) => ({ item, i }));
  let cmp;
  switch (mode) {
    case 'oldest': cmp = (a, b) => num(a.item.created_at) - num(b.item.created_at); break;
    case 'duration': cmp = (a, b) => num(b.item.duration_seconds) - num(a.item.duration_seconds); break;
    case 'size': cmp = (a, b) => {
      const sa = a.item.cloud === true ? -1 : num(a.item.size_bytes);
      const sb = b.item.cloud === true ? -1 : num(b.item.size_bytes);
      return sb - sa;
    }; break;
    case 'title': cmp = (a, b) => {
      const ta = String(a.item.title ?? '');
      const tb = String(b.item.title ?? '');
      return collator.compare(ta, tb);
    }; break;
    default: cmp = (a, b) => num(b.item.created_at) - num(a.item.created_at);
  }
  return list.sort((a, b) => cmp(a, b) || a.i - b.i).map((x) => x.item);
}

function ensureSkeleton() {
  const root = $('library-root');
  if (!root) return null;
  let list = root.querySelector('.library-list');
  if (!list) {
    const title = document.querySelector('#screen-library .topbar-title');
    if (title) title.id = 'library-title';
    list = document.createElement('div');
    list.className = 'library-list';
    const search = document.createElement('label');
    search.className = 'library-search';
    search.innerHTML = '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true" focusable="false"><circle cx="11" cy="11" r="6"/><path d="m16 16 4 4"/></svg>';
    const input = document.createElement('input');
    input.id = 'library-search-input';
    input.dir = 'auto';
    input.type = 'search';
    input.placeholder = 'Search library';
    input.setAttribute('aria-label', 'Search library');
    input.autocomplete = 'off';
    input.spellcheck = false;
    search.append(input);
    const head = document.createElement('div');
    head.className = 'library-head';
    head.id = 'library-actions';
    const rows = document.createElement('div');
    rows.className = 'library-rows';
    rows.id = 'library-rows';
    const cloud = document.createElement('div');
    cloud.className = 'library-cloud-state';
    cloud.id = 'library-cloud-state';
    list.append(search, head, cloud, rows);
    root.replaceChildren(list);
    input.addEventListener('input', () => {
      librarySearchQuery = input.value;
      applyLibrarySearch();
    });
    head.addEventListener('click', onHeadClick);
    head.addEventListener('change', onHeadChange);
    rows.addEventListener('click', onRowsClick);
    rows.addEventListener('keydown', onRowsKey);
    rows.addEventListener('tm-rename-end', (e) => {
      const id = String(e.detail?.id ?? '');
      const row = e.target instanceof Element ? e.target.closest('.library-row') : null;
      if (row) nameRowControls(row, row.querySelector('.library-card-title')?.textContent);
      if (!renderAfterRename) return;
      setTimeout(() => {
        if (!renderAfterRename) return;
        renderLibrary();
        if (focusFell()) focusRow(id);
      }, 0);
    });
  }
  return list;
}

function rowsEl() { return $('library-rows'); }

// Reloads both lists and renders them. A listing ends, asking no further rows, when a newer
// one starts; it asks no further page of jobs once the screen is left, and the Library
// shown again lists anew.
export async function loadLocalLibrary() {
  const list = ensureSkeleton();
  if (!list) return;
  const title = $('library-title');
  if (title) title.textContent = 'Library';
  const gen = ++loadGeneration;
  leftUnlisted = false;
  if (!libraryCache()) {
    // A new list: no count of a list before it is said.
    wholeCount = 0;
    // The list before is on its way out: its search texts are not prepared further.
    stopWarming();
    const empty = document.createElement('div');
    empty.className = 'library-empty';
    empty.textContent = 'Loading…';
    rowsEl().replaceChildren(empty);
  }
  let items;
  try {
    // The first page of jobs is shown with this computer's rows at once; the account's
    // other jobs fill the list in when they have come.
    const state = await loadMergedListState({
      isCurrent: () => gen === loadGeneration,
      onView: () => getCurrentScreen() === 'library',
      onPartial: (partial) => {
        if (gen !== loadGeneration) return;
        cloudComing = true;
        showItems(partial, { partial: true });
      },
    });
    items = state.items;
    if (gen !== loadGeneration) return;
    if (state.superseded) {
      leftUnlisted = true;
      return;
    }
    cloudFailure = state.cloudError;
    cloudShort = state.cloudShort;
  } catch (e) {
    if (gen !== loadGeneration) return;
    cloudComing = false;
    const fail = document.createElement('div');
    fail.className = 'library-empty';
    fail.textContent = localListFailureText(e);
    rowsEl().replaceChildren(fail);
    return;
  }
  if (gen !== loadGeneration) return;
  // The whole list follows the first page's: the rows the user has scrolled to stay.
  if (cloudComing) keepRows = Math.min(KEEP_ROWS_MAX, shownRowCount());
  cloudComing = false;
  wholeCount = items.length;
  showItems(items);
}

// A list without the account's older jobs keeps the selection of those jobs.
function showItems(items, { partial = false } = {}) {
  setLibraryCache(items);
  if (!partial && selection.size) {
    const ids = new Set(items.map((i) => String(i.id)));
    for (const id of Array.from(selection)) if (!ids.has(id)) selection.delete(id);
  }
  renderLibrary();
  keepRows = 0;
}

// The header's count: the selected ones, then the transcripts the list shows: every one,
// or those the search keeps. For a search the view is matched to its end first, in slices
// after the rows are painted (the first keystroke on a long list may meet search texts not
// prepared yet); a newer count or render stops an older one.
const COUNT_SLICE = 2000;
let countGeneration = 0;

// While the account's older jobs come, the list counts those so far; one listed whole
// before keeps its count until the new list is whole (its first page holds fewer).
function countText(selected, n, { searched = false } = {}) {
  let more = '';
  if (cloudComing && !searched && wholeCount > n) n = wholeCount;
  else if (cloudComing) more = ' so far';
  return (selected ? `${selected} selected · ` : '') + `${n} transcript${n === 1 ? '' : 's'}${more}`;
}

function updateCount() {
  const gen = ++countGeneration;
  const step = () => {
    if (gen !== countGeneration) return;
    const count = document.querySelector('#library-actions .library-count');
    if (!count) return;
    const items = libraryCache() || [];
    const searched = searchingList(items.length);
    if (searched && !matchMore(COUNT_SLICE)) {
      nextSlice().then(step);
      return;
    }
    count.textContent = countText(selectedCount(items), searched ? matchedLength() : items.length, { searched });
  };
  step();
}

function renderHead(items) {
  const head = $('library-actions');
  if (!head) return;
  head.replaceChildren();
  if (!items.length) return;
  const all = document.createElement('input');
  all.type = 'checkbox';
  all.className = 'library-select-all';
  all.title = 'Select all in view';
  all.setAttribute('aria-label', 'Select all in view');
  const k = selectedCount(items);
  all.checked = k > 0 && k === items.length;
  all.indeterminate = k > 0 && k < items.length;
  const count = document.createElement('span');
  count.className = 'library-count';
  count.textContent = countText(k, items.length, { searched: !!librarySearchQuery.trim() });
  head.append(all, count);
  updateCount();
  if (k) {
    const del = document.createElement('button');
    del.type = 'button';
    del.className = 'btn-sm library-bulk-delete';
    del.dataset.action = 'bulk-delete';
    del.textContent = `Delete ${k}`;
    const clear = document.createElement('button');
    clear.type = 'button';
    clear.className = 'btn-sm btn-ghost';
    clear.dataset.action = 'clear-selection';
    clear.textContent = 'Clear selection';
    head.append(del, clear);
  }
  const sortWrap = document.createElement('label');
  sortWrap.className = 'library-sort';
  sortWrap.append('Sort');
  const select = document.createElement('select');
  select.className = 'library-sort-select';
  select.setAttribute('aria-label', 'Sort transcripts');
  const mode = storedSortMode();
  for (const [value, label] of SORT_MODES) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    o.selected = value === mode;
    select.append(o);
  }
  sortWrap.append(select);
  const clearAll = document.createElement('button');
  clearAll.type = 'button';
  clearAll.className = 'btn-sm btn-ghost';
  clearAll.dataset.action = 'clear-all';
  clearAll.textContent = 'Clear all';
  head.append(sortWrap, clearAll);
}

// One row: the check box, the card (title, preview, meta line) and the two buttons. Rows
// are clones of one prepared row (the button icons are drawn by the stylesheet), so a
// screen of rows costs few elements to build, style and lay out.
let rowTemplate = null;
function templateRow() {
  if (rowTemplate) return rowTemplate;
  const row = document.createElement('div');
  row.className = 'library-row';
  const check = document.createElement('label');
  check.className = 'library-check';
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.title = 'Select transcript';
  box.setAttribute('aria-label', 'Select transcript');
  check.append(box);
  const card = document.createElement('div');
  card.className = 'library-card';
  card.tabIndex = 0;
  card.setAttribute('role', 'button');
  const title = document.createElement('div');
  title.className = 'library-card-title';
  title.dir = 'auto';
  const meta = document.createElement('div');
  meta.className = 'library-card-meta';
  card.append(title, meta);
  const rename = document.createElement('button');
  rename.type = 'button';
  rename.className = 'library-rename';
  rename.title = 'Rename transcript';
  rename.setAttribute('aria-label', 'Rename transcript');
  const del = document.createElement('button');
  del.type = 'button';
  del.className = 'library-delete';
  del.title = 'Delete transcript';
  del.setAttribute('aria-label', 'Delete transcript');
  row.append(check, card, rename, del);
  rowTemplate = row;
  return row;
}

// The row's check box and buttons are named with its title ("Delete Weekly sync"), so a
// screen reader tells one row's from the next.
function nameRowControls(row, title) {
  const name = String(title ?? '').trim() || 'Untitled';
  const check = row.querySelector('.library-check input');
  const rename = row.querySelector('.library-rename');
  const del = row.querySelector('.library-delete');
  check?.setAttribute('aria-label', `Select ${name}`);
  rename?.setAttribute('aria-label', `Rename ${name}`);
  del?.setAttribute('aria-label', `Delete ${name}`);
}

function buildRow(item) {
  const id = String(item.id);
  const on = selection.has(id);
  const row = templateRow().cloneNode(true);
  if (on) row.classList.add('is-selected');
  row.dataset.rowId = id;
  const cloud = item.cloud === true ? '1' : '0';
  row.dataset.cloud = cloud;
  const check = row.firstChild;
  if (on) check.firstChild.checked = true;
  const card = check.nextSibling;
  card.dataset.id = id;
  card.dataset.cloud = cloud;
  card.dataset.duration = String(Number(item.duration_seconds) || 0);
  card.dataset.created = String(Number(item.created_at) || 0);
  const title = card.firstChild;
  title.textContent = String(item.title ?? '') || 'Untitled';
  const preview = String(item.preview ?? '');
  if (preview) {
    const p = document.createElement('div');
    p.className = 'library-card-preview';
    p.dir = 'auto';
    p.textContent = cutText(preview, PREVIEW_CHARS);
    card.insertBefore(p, title.nextSibling);
  }
  card.lastChild.textContent = metaLine(item);
  nameRowControls(row, title.textContent);
  return row;
}

// Rows painted again at once when the whole list replaces its first look (as many as were
// shown, up to this many), so a list being scrolled keeps its place.
const KEEP_ROWS_MAX = 200;
let keepRows = 0;

// Paints the first screen of the view; the rest follows as the list scrolls near its end.
function paintView() {
  paintList(buildRow, keepRows);
  updateNoMatches();
  watchListEnd();
}

// Paints the cached list in the stored order.
// A list painted again while a title is being renamed would drop what the user typed: the
// new list waits until that rename ends (rename.js announces it with "tm-rename-end").
let renderAfterRename = false;

export function renderLibrary() {
  const list = ensureSkeleton();
  if (!list) return;
  const items = libraryCache() || [];
  const rows = rowsEl();
  if (rows && rows.querySelector('.inline-rename-input')) {
    renderAfterRename = true;
    return;
  }
  renderAfterRename = false;
  renderHead(items);
  paintCloudFailure();
  if (!items.length) {
    setListItems([]);
    // The cloud list did not load: its failure, above, is all there is to say.
    if (cloudFailure) {
      rows.replaceChildren();
      return;
    }
    const empty = document.createElement('div');
    empty.className = 'library-empty';
    const line = document.createElement('div');
    line.textContent = 'No transcripts yet — drop a file on the home screen to start.';
    const go = document.createElement('button');
    go.type = 'button';
    go.className = 'btn-sm';
    go.dataset.action = 'go-home';
    go.textContent = 'Go to Home';
    empty.append(line, go);
    rows.replaceChildren(empty);
    return;
  }
  setListItems(sortLibraryItems(items, storedSortMode()));
  filterList(librarySearchQuery);
  paintView();
  updateCount();
  warmSearchTexts();
}

// The cloud listing's failure, or the part of it that did not come, where the list is,
// with its retry.
function paintCloudFailure() {
  const slot = $('library-cloud-state');
  if (!slot) return;
  if (!cloudFailure && !cloudShort) {
    slot.replaceChildren();
    return;
  }
  const text = cloudFailure ? cloudListFailureText(cloudFailure) : cloudListShortText(cloudShort);
  slot.replaceChildren(listFailureBox(text, () => {
    dropLibraryCache();
    return loadLocalLibrary();
  }));
}

function updateNoMatches() {
  const rows = rowsEl();
  if (!rows) return;
  let hint = rows.querySelector('.library-no-matches');
  const want = !!librarySearchQuery.trim() && listLength() > 0 && matchedLength() === 0;
  if (want && !hint) {
    hint = document.createElement('div');
    hint.className = 'library-empty library-no-matches';
    rows.append(hint);
  } else if (!want && hint) {
    hint.remove();
  }
  if (want) hint.textContent = cloudComing ? 'No matches yet — your older cloud transcripts are still loading.' : 'No matches.';
}

// Shows the transcripts whose card text holds the search text; "No matches." when none does.
export function applyLibrarySearch() {
  if (!listLength()) return;
  filterList(librarySearchQuery);
  paintView();
  updateCount();
}

function refreshSelectionView() {
  for (const e of paintedRows()) {
    const on = selection.has(String(e.item.id));
    if (e.row.classList.contains('is-selected') !== on) {
      e.row.classList.toggle('is-selected', on);
      const box = e.row.querySelector('.library-check input');
      if (box) box.checked = on;
    }
  }
  renderHead(libraryCache() || []);
}

function onHeadChange(e) {
  const t = e.target;
  if (t.classList.contains('library-select-all')) {
    const items = libraryCache() || [];
    if (t.checked) for (const i of items) selection.add(String(i.id));
    else for (const i of items) selection.delete(String(i.id));
    refreshSelectionView();
  } else if (t.classList.contains('library-sort-select')) {
    try { localStorage.setItem(SORT_KEY, t.value); } catch { /* ignored */ }
    renderLibrary();
  }
}

function onHeadClick(e) {
  const btn = e.target.closest('button[data-action]');
  if (!btn) return;
  const action = btn.dataset.action;
  if (action === 'clear-selection') {
    selection.clear();
    refreshSelectionView();
  } else if (action === 'bulk-delete') {
    deleteSelection(selection, afterDeletes);
  } else if (action === 'clear-all') {
    deleteAllLocal(afterDeletes);
  }
}

function cardHints(card) {
  const title = (card.querySelector('.library-card-title')?.textContent || '').trim();
  const d = Number(card.dataset.duration);
  return {
    title: title || null, durationSeconds: d ? d : null, duration: d ? d : null, createdAt: Number(card.dataset.created) || null,
  };
}

function onRowsClick(e) {
  const t = e.target;
  if (t.closest('[data-action="go-home"]')) {
    showScreen('home');
    return;
  }
  const row = t.closest('.library-row');
  if (!row) return;
  const id = row.dataset.rowId;
  if (t.closest('.library-check')) {
    if (t.tagName === 'INPUT') {
      if (t.checked) selection.add(id);
      else selection.delete(id);
      refreshSelectionView();
    }
    return;
  }
  if (t.closest('.library-rename')) {
    startInlineRename(row.querySelector('.library-card-title'), id);
    return;
  }
  if (t.closest('.library-delete')) {
    deleteRow(row, afterDeletes);
    return;
  }
  const card = t.closest('.library-card');
  if (card && !t.closest('.inline-rename-input')) openLocalTranscript(id, cardHints(card));
}

function onRowsKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  const card = e.target.closest && e.target.classList.contains('library-card') ? e.target : null;
  if (!card) return;
  e.preventDefault();
  openLocalTranscript(card.dataset.id, cardHints(card));
}

// After a delete: both lists again, and the Home row.
async function afterDeletes() {
  dropLibraryCache();
  await loadLocalLibrary();
  refreshHomeRow();
}

export function wireLibrary() {
  onEntry('library', () => loadLocalLibrary());
  onShown('library', () => { if (leftUnlisted) loadLocalLibrary(); });
  afterSignIn(() => {
    // Another account's count is not this one's.
    wholeCount = 0;
    loadLocalLibrary();
  });
  // The sign-in service answers again: a list that told of its outage lists the cloud again.
  onSignInOutageEnd(() => {
    if (cloudFailure && failureKind(cloudFailure) === FailureKind.SIGN_IN_UNAVAILABLE) loadLocalLibrary();
  });
}
