// Long transcripts are laid out where the reader is. A block far from the view keeps its
// rows in the page (searches, the follow, counts and edits see every row) but shows none of
// them: it stands in with a height estimated from its texts (class "far"). It is laid out
// as it comes within a screen and a half of the view (layOutNear). The application's
// engine takes seconds to lay out the thousands of rows of a four-hour transcript at once,
// and about a millisecond for the few rows of one block.

import { showBlockSpeaker, siblingBlock } from './blocks.js';

const SHOWN_SCREENS = 0.25;
const NEAR_SCREENS = 1.5;
const SLICE_MS = 6;

let body = null;
let farLeft = 0;
let spentMs = 0;
let spentAheadMs = 0;

// The blocks of `el` (the transcript body) that are marked far are laid out as they come near.
export function wireNearby(el) {
  if (!el || body) return;
  body = el;
  body.addEventListener('scroll', layOutNear, { passive: true });
  // A view that grows or is shown again has more in view without a scroll.
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => layOutNear()).observe(body);
}

// The body was emptied: nothing waits any more.
export function nearbyCleared() {
  farLeft = 0;
}

// `n` far blocks were added to the body.
export function farBlocksAdded(n) {
  farLeft += n;
  layOutNear();
}

// Time spent laying blocks out since the page loaded (the benchmark reads it): in the
// frames that scrolled, and between frames.
export function nearbySpentMs() {
  return { inFrames: spentMs, between: spentAheadMs };
}

function layOut(block) {
  showBlockSpeaker(block); // renamed meanwhile?
  block.classList.remove('far');
  block.style.height = '';
  farLeft = Math.max(0, farLeft - 1);
}

// Before a scroll to `row`: lays out the block of the row, its neighbours and, when there are
// at most `most` of them, the far blocks between the view and the row, so that a smooth
// scroll lands where it was aimed. Answers false when there were more (the caller then jumps
// instead of gliding over blocks whose heights are estimates).
export function layOutTowards(row, most) {
  const block = row?.parentElement;
  if (!block || farLeft === 0) return true;
  const t0 = performance.now();
  for (const b of [siblingBlock(block, -1), block, siblingBlock(block, 1)]) {
    if (b && b.classList.contains('far')) layOut(b);
  }
  const view = body.getBoundingClientRect();
  const dir = block.getBoundingClientRect().top < view.top ? -1 : 1;
  const between = [];
  let fits = true;
  for (let b = siblingBlock(block, -dir); b; b = siblingBlock(b, -dir)) {
    const r = b.getBoundingClientRect();
    if (dir > 0 ? r.bottom <= view.bottom : r.top >= view.top) break;
    if (!b.classList.contains('far')) continue;
    if (between.length >= most) {
      fits = false;
      break;
    }
    between.push(b);
  }
  if (fits) for (const b of between) layOut(b);
  spentMs += performance.now() - t0;
  return fits;
}

// The first of `els` (top to bottom) whose bottom is below `y`.
function firstBelow(els, y) {
  let lo = 0;
  let hi = els.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (els[mid].getBoundingClientRect().bottom < y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The far blocks between `top` and `bottom` (viewport coordinates), with their rectangles.
function farBetween(top, bottom) {
  const found = [];
  const chunks = body.children;
  for (let c = firstBelow(chunks, top); c < chunks.length; c += 1) {
    const chunk = chunks[c];
    if (chunk.getBoundingClientRect().top > bottom) break;
    const blocks = chunk.children;
    for (let i = firstBelow(blocks, top); i < blocks.length; i += 1) {
      const b = blocks[i];
      const r = b.getBoundingClientRect();
      if (r.top > bottom) break;
      if (b.classList.contains('far')) found.push({ b, r });
    }
  }
  return found;
}

// Lays out `near` ({b, r}: far blocks and their rectangles before) in order, until
// `deadline` (performance.now(); none: all of them). A block laid out above the view moves
// what is in view by the difference from its estimate: the scroll position takes it up, so
// the reader's line stays where it was. Answers whether all were laid out.
function layOutBlocks(near, view, deadline) {
  let shift = 0;
  let done = 0;
  for (const n of near) {
    layOut(n.b);
    done += 1;
    if (n.r.bottom <= view.top) shift += n.b.getBoundingClientRect().height - n.r.height;
    else if (deadline) n.b.getBoundingClientRect(); // its layout counts against the slice
    if (deadline && performance.now() > deadline) break;
  }
  if (shift) body.scrollTop += shift;
  return done === near.length;
}

// The far blocks within `screens` of the view, nearest first when `nearestFirst`.
function farNear(screens, nearestFirst) {
  const view = body.getBoundingClientRect();
  if (view.height === 0) return null; // not shown
  const reach = view.height * screens;
  const near = farBetween(view.top - reach, view.bottom + reach);
  if (nearestFirst) {
    const gap = (r) => (r.bottom <= view.top ? view.top - r.bottom : Math.max(0, r.top - view.bottom));
    near.sort((x, y) => gap(x.r) - gap(y.r));
  }
  return { view, near };
}

// What the frame that scrolled shows (the view and a quarter of a screen around it) is laid
// out at once, from the scroll handler, before that frame is painted. The rest of the reach
// follows between frames, a few blocks at a time, nearest first, so that a fast scroll or
// a jump does not hold its frame for blocks nobody sees yet.
export function layOutNear() {
  if (!body || farLeft === 0) return;
  const t0 = performance.now();
  for (let pass = 0; pass < 4 && farLeft > 0; pass += 1) {
    const found = farNear(SHOWN_SCREENS, false);
    if (!found || found.near.length === 0) break;
    layOutBlocks(found.near, found.view, 0);
  }
  spentMs += performance.now() - t0;
  scheduleAhead();
}

let aheadTimer = 0;
function scheduleAhead() {
  if (aheadTimer || farLeft === 0) return;
  aheadTimer = setTimeout(layOutAhead, 0);
}

function layOutAhead() {
  aheadTimer = 0;
  if (!body || farLeft === 0) return;
  const t0 = performance.now();
  const found = farNear(NEAR_SCREENS, true);
  const more = !!found && found.near.length > 0 && !layOutBlocks(found.near, found.view, t0 + SLICE_MS);
  spentAheadMs += performance.now() - t0;
  // Blocks laid out may bring others within reach: look once more after the last slice.
  if (more || (found && found.near.length > 0)) scheduleAhead();
}
