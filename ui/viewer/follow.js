// Following the playhead: the segment under the playhead is the active row, kept two lines
// below the top of the body by a smooth scroll. Scrolling by the user (wheel, touch, keys,
// a press outside the rows) previews instead: the view stays put and a "Jump to current"
// pill brings the following back.

import { $ } from '../core/dom.js';
import { transcriptState, activeSegmentId, setActiveSegmentId } from './state.js';
import { layOutTowards } from './nearby.js';
import { siblingBlock } from './blocks.js';

const resultPanel = $('result-panel');
const resultBody = $('result-body');

const FOLLOW_LINES_ABOVE = 2;
const FOLLOW_SLACK_PX = 4;
const DEFAULT_ROW_PX = 28;

let _userPreviewingTranscript = false;
let _jumpToCurrentPill = null;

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
  setActiveSegmentId(id);
  applyActiveSegment();
}

export function rowOf(id) {
  if (!resultBody || id == null) return null;
  return resultBody.querySelector(`.seg-row[data-id="${CSS.escape(id)}"]`);
}

// The segment row before (dir -1) or after (dir 1) a row, across speaker blocks.
function stepRow(row, dir) {
  let el = dir < 0 ? row.previousElementSibling : row.nextElementSibling;
  if (el && el.classList.contains('seg-row')) return el;
  let block = row.parentElement;
  for (;;) {
    block = block && siblingBlock(block, dir);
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

// A long transcript lays out its far blocks as they come near (nearby.js): the follow glides
// over at most this many blocks that still had to be laid out, and jumps past more.
const GLIDE_FAR_BLOCKS = 40;

function scrollToActiveRow(row) {
  const glide = layOutTowards(row, GLIDE_FAR_BLOCKS);
  const h = rowHeight(row);
  const top = row.getBoundingClientRect().top - resultBody.getBoundingClientRect().top + resultBody.scrollTop;
  const target = Math.max(0, top - FOLLOW_LINES_ABOVE * h);
  if (Math.abs(resultBody.scrollTop - target) > FOLLOW_SLACK_PX) {
    resultBody.scrollTo({ top: target, behavior: glide ? 'smooth' : 'instant' });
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

export function hidePill() {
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

export function wireFollow() {
  if (!resultBody) return;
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
