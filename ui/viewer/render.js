// Rendering the transcript view: the title, the media player and the body of speaker
// blocks (a block per run of one raw speaker label, a row per segment). A long transcript
// is put into the page in two steps; blocks out of view keep estimated heights.

import { $ } from '../core/dom.js';
import { focusFell, focusFirstIn } from '../core/focus.js';
import { esc, fmtTime } from '../core/format.js';
import * as player from '../player.js';
import { transcriptState, activeSegmentId, displayName, speakerInitials, hasEdits, isCloudTranscript } from './state.js';
import { rowOf, applyActiveSegment, handleTimeUpdate } from './follow.js';
import { renderChatTranscript } from './chat.js';
import { hydrateCloudNotesAndSummary } from './notes.js';
import { nearbyCleared, farBlocksAdded } from './nearby.js';
import { CHUNK_BLOCKS } from './blocks.js';

const resultPanel = $('result-panel');
const playerHost = $('player-host');
const resultFilename = $('result-filename');
const resultBody = $('result-body');
const revertBtn = $('revert-btn');
const homeStage = $('home-stage');

const editNote = $('edit-note');
const saveBtn = $('save-btn');

// The Revert button shows while the transcript differs from its last saved snapshot. Edits
// of a cloud transcript are never saved (they change the view and its exports): from the
// first one, a quiet line says so, so that nothing looks saved that is not, and no Save
// button is offered for it.
export function refreshRevertButton() {
  const edited = hasEdits();
  const cloud = !!transcriptState && isCloudTranscript(transcriptState.jobId);
  revertBtn?.classList.toggle('hidden', !edited);
  editNote?.classList.toggle('hidden', !(edited && cloud));
  saveBtn?.classList.toggle('hidden', cloud);
}

function segmentRowHtml(seg) {
  const active = seg.id === activeSegmentId ? ' active' : '';
  return `<div class="seg-row${active}" data-id="${esc(seg.id)}" data-start="${esc(seg.start)}">`
    + `<div class="seg-time">${esc(fmtTime(seg.start))}</div>`
    + `<div class="seg-text" dir="auto" data-id="${esc(seg.id)}">${esc(seg.text)}</div>`
    + '<div class="seg-controls">'
    + '<button type="button" class="seg-ctl edit-btn" title="Edit" aria-label="Edit segment">✎</button>'
    + '<button type="button" class="seg-ctl danger del-btn" title="Delete" aria-label="Delete segment">×</button>'
    + '</div></div>';
}

// A block laid out later (far from the view, see nearby.js) stands in with a height
// estimated from its texts, so that positions in a long transcript (the follow scroll, the
// scroll bar) are close to the real ones.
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

// A long transcript is put into the page in steps: the first blocks (enough for any window)
// laid out before the first paint, the rest after it, marked far, to be laid out as they
// come near the view (nearby.js). Those are built from the state as it is then, off the
// page, a slice of PARSE_ROWS rows a frame, and moved into the page INSERT_ROWS at a time
// once all are built. In the application's engine every frame that changes what is laid
// out, even out of sight, is composited anew (about 30 ms without a GPU), while building
// off the page changes nothing on it: a few large moves of built blocks hold their frames
// less than a dozen slices each built and laid out in its frame. Putting thousands of rows
// into the page at once held one frame for the whole lot (about 200 ms for four hours).
// Blocks are never split, so a speaker's run stays one block.
const FIRST_PAINT_ROWS = 80;
const PARSE_ROWS = 400;
const INSERT_ROWS = 1600;
let bodyGeneration = 0;

// Markup of the blocks that start at segment `from`; stops after the block in which `maxRows`
// rows have been reached, in chunks (blocks.js). Far blocks carry their estimated height.
// Answers {html, blocks, next}.
function blocksHtml(st, from, maxRows, charsPerLine, far) {
  const segs = st.segments;
  const out = [];
  let blocks = 0;
  let rows = 0;
  let i = from;
  while (i < segs.length) {
    if (blocks > 0 && blocks % CHUNK_BLOCKS === 0) out.push('</div><div class="seg-chunk">');
    const raw = segs[i].speaker;
    const name = displayName(raw);
    const at = out.length;
    out.push('', '<div class="speaker-header" title="Click name to rename">'
      + `<span class="speaker-avatar" aria-hidden="true">${esc(speakerInitials(name))}</span>`
      + `<span class="speaker-name" dir="auto" role="button" tabindex="0" data-raw="${esc(raw)}">${esc(name)}</span>`
      + '</div>');
    let px = EST_HEADER_PX;
    for (; i < segs.length && segs[i].speaker === raw; i += 1) {
      const lines = Math.max(1, Math.ceil(segs[i].text.length / charsPerLine));
      px += lines * EST_LINE_PX + EST_ROW_EXTRA_PX;
      out.push(segmentRowHtml(segs[i]));
      rows += 1;
    }
    out[at] = far
      ? `<div class="speaker-block far" data-speaker="${esc(raw)}" style="height:${Math.round(px)}px">`
      : `<div class="speaker-block" data-speaker="${esc(raw)}">`;
    out.push('</div>');
    blocks += 1;
    if (rows >= maxRows) break;
  }
  return { html: `<div class="seg-chunk">${out.join('')}</div>`, blocks, next: i };
}

// The blocks as a fragment, built off the document: the page then styles and lays them out
// once, when they are appended, instead of once per change.
function blocksFragment({ html }) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  return tpl.content;
}

// The same, built in an element of the page's own document that is not in the page, so
// that moving them in later does not adopt every node again. Answers the chunks.
function builtChunks({ html }) {
  const holder = document.createElement('div');
  holder.innerHTML = html;
  return Array.from(holder.children);
}

// Empties the body. The rows of the transcript shown before go first, before anything
// measures the page: left in place, every one of them would be styled and laid out again
// (a view that was hidden gets its whole tree back) only to be thrown away.
export function clearTranscriptBody() {
  bodyGeneration += 1;
  nearbyCleared();
  if (resultBody) resultBody.textContent = '';
}

export function renderTranscriptBody() {
  if (!resultBody) return;
  clearTranscriptBody();
  const gen = bodyGeneration;
  const st = transcriptState;
  if (!st || st.segments.length === 0) {
    resultBody.innerHTML = '<div class="muted">No transcript content.</div>';
    return;
  }
  // Measured on the empty body, which costs no layout of rows.
  const charsPerLine = Math.max(10, Math.floor(estimateTextWidth() / EST_CHAR_PX));
  const head = blocksHtml(st, 0, FIRST_PAINT_ROWS, charsPerLine, false);
  resultBody.append(blocksFragment(head));
  if (head.next >= st.segments.length) return;
  const built = [];
  let builtTo = head.next;
  // Each step runs after a frame has been drawn, so that it holds the next one, not this.
  const step = () => requestAnimationFrame(() => setTimeout(() => {
    if (gen !== bodyGeneration || transcriptState !== st) return;
    if (builtTo < st.segments.length) {
      const slice = blocksHtml(st, builtTo, PARSE_ROWS, charsPerLine, true);
      built.push({ chunks: builtChunks(slice), blocks: slice.blocks, rows: slice.next - builtTo });
      builtTo = slice.next;
      step();
      return;
    }
    const hadActive = rowOf(activeSegmentId) != null;
    const chunks = [];
    let rows = 0;
    let blocks = 0;
    while (built.length > 0 && rows < INSERT_ROWS) {
      const next = built.shift();
      chunks.push(...next.chunks);
      rows += next.rows;
      blocks += next.blocks;
    }
    resultBody.append(...chunks);
    farBlocksAdded(blocks);
    if (activeSegmentId && !hadActive) applyActiveSegment();
    if (built.length > 0) step();
  }, 0));
  step();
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

// A transcript opens at its first row. When the body is not laid out at that moment (the
// view was filled while another screen shows), the browser would put the previous
// transcript's scroll offset back once it shows: the reset then waits for its first layout.
let scrollTopPending = false;
const bodyLayoutWatch = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
  if (!scrollTopPending || !resultBody || resultBody.getClientRects().length === 0) return;
  scrollTopPending = false;
  resultBody.scrollTop = 0;
}) : null;

function scrollBodyToTop() {
  if (!resultBody) return;
  resultBody.scrollTop = 0;
  scrollTopPending = resultBody.getClientRects().length === 0;
  if (scrollTopPending && bodyLayoutWatch) {
    bodyLayoutWatch.unobserve(resultBody);
    bodyLayoutWatch.observe(resultBody);
  }
}

export function renderResult() {
  const st = transcriptState;
  if (!st) return;
  if (resultFilename) {
    // A button that starts the title's rename (edit.js); Tab alone never edits it.
    resultFilename.textContent = st.title;
    resultFilename.removeAttribute('contenteditable');
    resultFilename.classList.remove('is-editing');
    resultFilename.setAttribute('role', 'button');
    resultFilename.tabIndex = 0;
    resultFilename.spellcheck = false;
    resultFilename.title = 'Rename';
  }
  resultPanel?.classList.remove('hidden');
  homeStage?.classList.add('hidden');
  player.mountPlayer(playerHost, st.filePath, st.title);
  player.onTimeUpdate(handleTimeUpdate);
  renderTranscriptBody();
  scrollBodyToTop();
  applyActiveSegment();
  renderChatTranscript();
  refreshRevertButton();
  hydrateCloudNotesAndSummary();
  // The control that opened it (a Library card, "Choose file") is gone from view: the
  // keyboard goes on from the transcript's first control.
  if (focusFell()) focusFirstIn(resultPanel);
}

// Rebuilds the body after a rename, delete or revert (the highlight is kept in the markup).
export function rebuildAfterEdit() {
  renderTranscriptBody();
  refreshRevertButton();
}
