// The Library's windowed list and its search: the cached list in the stored order, the
// part of it the search keeps, and the rows painted of that part. Long lists paint their
// first screen at once and add rows as the list scrolls towards its end (a sentinel after
// the last row, watched by an observer); the search filters the list itself, against each
// card's text (prepared once, in slices after the rows are painted) and matches only as
// far as the rows shown need. library.js builds the rows and says what to paint.

import { $ } from '../core/dom.js';
import { focusOn } from '../core/focus.js';
import { foldText, cutText } from '../core/text.js';
import { afterFrames, nextSlice } from '../core/frames.js';
import { PREVIEW_CHARS, metaLine } from './shared.js';

function rowsEl() { return $('library-rows'); }

// The visible text of an item's card, folded for search (core/text.js), kept until its title changes (a rename
// changes the title of the cached item in place).
const searchCache = new WeakMap();
function cardTitle(item) {
  const t = item.title;
  return typeof t === 'string' && t ? t : String(t ?? '') || 'Untitled';
}
function searchText(item, title = cardTitle(item)) {
  const hit = searchCache.get(item);
  if (hit && hit.title === title) return hit.text;
  const full = String(item.preview ?? '');
  const preview = cutText(full, PREVIEW_CHARS);
  const text = foldText(`${title} ${preview} ${metaLine(item)}`);
  searchCache.set(item, { title, text });
  return text;
}

let sortedItems = [];   // the cached list in the stored order
let sortedTitles = [];  // per sorted item: the title its search text below was made from
let sortedTexts = [];   // per sorted item: its search text, once made
let viewItems = [];     // those the search shows, as far as matched yet
let viewQuery = '';     // the search they match ('' shows every item)
let scanPos = 0;        // sorted items before this one have been matched against it
let shownCount = 0;     // how many of them have rows
let rendered = [];      // {item, row} of the rows painted, in order
let buildRow = null;    // makes the row of an item (given by the last paintList)
let moreObserver = null;

function searchTextAt(k) {
  const item = sortedItems[k];
  const title = cardTitle(item);
  if (sortedTitles[k] === title) return sortedTexts[k];
  const text = searchText(item, title);
  sortedTitles[k] = title;
  sortedTexts[k] = text;
  return text;
}

// A new list in the stored order ([] for none); its search texts are made as asked.
export function setListItems(sorted) {
  sortedItems = sorted;
  sortedTitles = new Array(sorted.length);
  sortedTexts = new Array(sorted.length);
  if (!sorted.length) {
    rendered = [];
    viewItems = [];
    viewQuery = '';
    scanPos = 0;
  }
}

// How many items the list holds, and how many of them the search has kept so far.
export function listLength() { return sortedItems.length; }
export function matchedLength() { return viewItems.length; }

// The rows painted, in order: {item, row} each.
export function paintedRows() { return rendered; }

// Whether a search filters this list of `total` items (a list being replaced does not).
export function searchingList(total) { return !!viewQuery && sortedItems.length === total; }

// Matches up to `count` more items against the search; answers whether all are matched.
export function matchMore(count) {
  if (scanPos < sortedItems.length) {
    const end = Math.min(sortedItems.length, scanPos + count);
    for (; scanPos < end; scanPos += 1) {
      if (searchTextAt(scanPos).includes(viewQuery)) viewItems.push(sortedItems[scanPos]);
    }
  }
  return scanPos >= sortedItems.length;
}

// Rows built at once: enough to fill the window with the shortest rows (those seen so far,
// once rows were laid out); the rest are built as the list scrolls towards them.
const SHORTEST_ROW_PX = 64;
let shortestSeenPx = 0;
function screenRows() {
  const h = Number(window.innerHeight) || 800;
  return Math.max(8, Math.ceil(h / Math.max(SHORTEST_ROW_PX, shortestSeenPx)) + 2);
}

// Called where the rows are laid out anyway (after a frame), so reading them costs nothing.
function noteRowHeights() {
  let least = 0;
  for (let i = 0; i < rendered.length && i < 16; i++) {
    const h = rendered[i].row.getBoundingClientRect().height;
    if (h > 0 && (!least || h < least)) least = h;
  }
  if (least) shortestSeenPx = least;
}
// Rows ahead of the view come a chunk per frame (the observer answers once per frame), so
// the task after a keystroke's frame stays short; 8 rows cover a fast fling's frame.
const CHUNK_ROWS = 8;

function sentinel() {
  const rows = rowsEl();
  let el = rows.querySelector('.library-more');
  if (!el) {
    el = document.createElement('div');
    el.className = 'library-more';
    el.setAttribute('aria-hidden', 'true');
  }
  return el;
}

// Adds the next rows of the view before the sentinel.
function appendRows(count) {
  const rows = rowsEl();
  if (!rows) return;
  extendView(shownCount + count);
  const end = Math.min(viewItems.length, shownCount + count);
  if (end <= shownCount) return;
  const frag = document.createDocumentFragment();
  for (let i = shownCount; i < end; i++) {
    const row = buildRow(viewItems[i]);
    rendered.push({ item: viewItems[i], row });
    frag.append(row);
  }
  shownCount = end;
  const more = sentinel();
  rows.insertBefore(frag, more.parentNode === rows ? more : null);
  if (more.parentNode !== rows) rows.append(more);
}

// While the sentinel after the last row is within a screen of the list's visible part, a
// chunk of rows is added; observing it again asks for its state after they are laid out.
function onMoreSeen(entries) {
  noteRowHeights();
  if (!entries.some((e) => e.isIntersecting)) return;
  const before = shownCount;
  appendRows(CHUNK_ROWS);
  if (shownCount === before || !moreObserver) return;
  const more = sentinel();
  moreObserver.unobserve(more);
  moreObserver.observe(more);
}

// The element the rows scroll in (the screen's body), or null for the window.
function scrollerOf(el) {
  for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if ((y === 'auto' || y === 'scroll') && p.scrollHeight > p.clientHeight) return p;
  }
  return $('library-root');
}

// How many rows are painted of the view.
export function shownRowCount() { return shownCount; }

// Paints the first screen of the view, or `atLeast` rows when more (a list being scrolled
// keeps its place); the rest follows as the list scrolls near its end. `build` makes the
// row of an item.
export function paintList(build, atLeast = 0) {
  const rows = rowsEl();
  if (!rows) return;
  buildRow = build;
  rendered = [];
  shownCount = 0;
  rows.replaceChildren();
  appendRows(Math.max(screenRows(), atLeast));
}

// Watches the sentinel after the last row painted, which asks for more rows.
export function watchListEnd() {
  const rows = rowsEl();
  if (!rows) return;
  if (!moreObserver && typeof IntersectionObserver === 'function') {
    moreObserver = new IntersectionObserver(onMoreSeen, { root: scrollerOf(rows), rootMargin: '0px 0px 100% 0px' });
  }
  if (moreObserver) {
    moreObserver.disconnect();
    moreObserver.observe(sentinel());
  }
}

// A search matches the sorted items only as far as the rows shown need: a keystroke costs
// a screen of matches, and the rest are matched as the list scrolls.
export function filterList(query) {
  viewQuery = foldText(query.trim());
  viewItems = viewQuery ? [] : sortedItems;
  scanPos = viewQuery ? 0 : sortedItems.length;
}

function extendView(want) {
  if (!viewQuery) return;
  while (viewItems.length < want && scanPos < sortedItems.length) {
    if (searchTextAt(scanPos).includes(viewQuery)) viewItems.push(sortedItems[scanPos]);
    scanPos += 1;
  }
}

// Prepares the search text of every item in slices of a few milliseconds once the rows
// are painted, so neither the first screen nor the first keystroke pays for all of them.
// A newer warming, or stopWarming() (the list is on its way out), ends an older one.
const WARM_SLICE_MS = 4;
let warmGeneration = 0;
export function warmSearchTexts() {
  const gen = ++warmGeneration;
  let k = 0;
  const slice = () => {
    if (gen !== warmGeneration) return;
    const until = performance.now() + WARM_SLICE_MS;
    while (k < sortedItems.length) {
      const end = Math.min(sortedItems.length, k + 50);
      for (; k < end; k++) searchTextAt(k);
      if (performance.now() >= until) break;
    }
    if (k < sortedItems.length) nextSlice().then(slice);
  };
  afterFrames(1).then(slice);
}
export function stopWarming() { warmGeneration += 1; }

// Focuses the card of the row painted for `id`; answers whether there was one.
export function focusRow(id) {
  const row = [...(rowsEl()?.children || [])].find((r) => r.dataset && r.dataset.rowId === String(id));
  return focusOn(row?.querySelector('.library-card'));
}
