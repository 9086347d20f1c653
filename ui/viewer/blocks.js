// The shape of the transcript body: speaker blocks (a block per run of one raw speaker
// label, a row per segment) grouped in chunks of at most CHUNK_BLOCKS blocks. A change in one
// block then makes the engine revisit the blocks of its chunk and the chunks of the body,
// not every block of a four-hour transcript.

export const CHUNK_BLOCKS = 32;

// The block before (dir -1) or after (dir 1) a block, across chunks.
export function siblingBlock(block, dir) {
  const next = dir < 0 ? block.previousElementSibling : block.nextElementSibling;
  if (next) return next;
  const chunk = block.parentElement;
  const other = chunk && (dir < 0 ? chunk.previousElementSibling : chunk.nextElementSibling);
  return other ? (dir < 0 ? other.lastElementChild : other.firstElementChild) : null;
}

// Every block of the body, top to bottom.
export function* allBlocks(body) {
  for (let chunk = body?.firstElementChild; chunk; chunk = chunk.nextElementSibling) {
    for (let block = chunk.firstElementChild; block; block = block.nextElementSibling) yield block;
  }
}
