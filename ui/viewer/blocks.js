// The shape of the transcript body: speaker blocks (a block per run of one raw speaker
// label, a row per segment) grouped in chunks of at most CHUNK_BLOCKS blocks. A change in one
// block then makes the engine revisit the blocks of its chunk and the chunks of the body,
// not every block of a four-hour transcript.

import { displayName, speakerInitials } from './state.js';

export const CHUNK_BLOCKS = 32;

// The block before (dir -1) or after (dir 1) a block, across chunks.
export function siblingBlock(block, dir) {
  const next = dir < 0 ? block.previousElementSibling : block.nextElementSibling;
  if (next) return next;
  const chunk = block.parentElement;
  const other = chunk && (dir < 0 ? chunk.previousElementSibling : chunk.nextElementSibling);
  return other ? (dir < 0 ? other.lastElementChild : other.firstElementChild) : null;
}

// Sets the name and monogram of a block's header from the names now in force. A rename sets
// those of the blocks laid out; a block far from the view (nearby.js) gets them when it is
// laid out, so a rename in a four-hour transcript touches only the few blocks in sight.
export function showBlockSpeaker(block) {
  const header = block.firstElementChild;
  if (!header) return;
  const name = displayName(block.dataset.speaker);
  setText(header.querySelector('.speaker-name'), name);
  setText(header.querySelector('.speaker-avatar'), speakerInitials(name));
}

// Changes the text of an element that holds one text node in place, which the engine does
// far more cheaply than replacing the node.
function setText(el, text) {
  if (!el) return;
  const node = el.firstChild;
  if (node && node === el.lastChild && node.nodeType === Node.TEXT_NODE) {
    if (node.data !== text) node.data = text;
  } else {
    el.textContent = text;
  }
}
