// The user's own text as the page compares, cuts and judges it. Pure: no page, no bridge,
// so the export builders under Node use it too.

// Characters that show nothing and mean nothing to a search (zero-width space, joiners,
// soft hyphen, variation selectors, ...).
const IGNORABLE = /\p{Default_Ignorable_Code_Point}/gu;

// A text in the one form every search compares: NFC, case-folded (ß as ss, İ as i, final
// sigma as sigma), without default-ignorable characters. Both the query and the text
// searched go through it, so a decomposed query finds a precomposed title and the reverse.
// Folding by upper- then lower-casing gives full case folding for everything lower-casing
// alone leaves apart (ß, ſ, ς), and keeps lower-casing's result for every other letter.
export function foldText(value) {
  const s = String(value ?? '');
  if (!s) return '';
  return s
    .normalize('NFC')
    .replace(IGNORABLE, '')
    .replace(/\u0130/g, 'i')
    .toUpperCase()
    .toLowerCase()
    .normalize('NFC');
}

// True when `folded` (a folded query) occurs in `text` once folded.
export function foldedIncludes(text, folded) {
  return foldText(text).includes(folded);
}

// The text without what does not show at its ends: white space and default-ignorable
// characters. A name of only invisible characters becomes "".
export function visibleTrim(value) {
  return String(value ?? '')
    .replace(/^[\s\p{Default_Ignorable_Code_Point}]+/u, '')
    .replace(/[\s\p{Default_Ignorable_Code_Point}]+$/u, '');
}

let graphemes = null;
function graphemeSegmenter() {
  if (graphemes === null) {
    graphemes = typeof Intl !== 'undefined' && typeof Intl.Segmenter === 'function'
      ? new Intl.Segmenter(undefined, { granularity: 'grapheme' })
      : false;
  }
  return graphemes;
}

// The characters the user sees, in order: grapheme clusters (a family emoji, a Devanagari
// conjunct, a letter with its accents are one each).
export function* graphemesOf(value) {
  const s = String(value ?? '');
  const seg = graphemeSegmenter();
  if (seg) {
    for (const { segment } of seg.segment(s)) yield segment;
  } else {
    yield* s;
  }
}

// The first `max` user-perceived characters of a text; the text itself when it is no longer.
export function cutText(value, max) {
  const s = String(value ?? '');
  if (s.length <= max) return s;
  let out = '';
  let n = 0;
  for (const g of graphemesOf(s)) {
    if (n === max) return out;
    out += g;
    n += 1;
  }
  return out;
}

const utf8 = new TextEncoder();

// A path from the native side as the user reads it. A path whose name is not valid UTF-8
// comes as its handle, a file URI that keeps every byte: it is shown with each invalid
// byte as U+FFFD; a plain path is shown as it is.
export function readablePath(handle) {
  const s = String(handle ?? '');
  if (!/^file:\/\//i.test(s)) return s;
  const rest = s.slice(7).replace(/^[^/]*/, '');
  const bytes = [];
  for (let i = 0; i < rest.length; i += 1) {
    const hex = rest[i] === '%' ? rest.slice(i + 1, i + 3) : '';
    if (/^[0-9a-f]{2}$/i.test(hex)) {
      bytes.push(Number.parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(...utf8.encode(rest[i]));
    }
  }
  return new TextDecoder().decode(new Uint8Array(bytes));
}

// The longest head of a text whose UTF-8 form fits in `maxBytes`, cut between
// user-perceived characters.
export function cutToBytes(value, maxBytes) {
  const s = String(value ?? '');
  if (utf8.encode(s).length <= maxBytes) return s;
  let out = '';
  let used = 0;
  for (const g of graphemesOf(s)) {
    const n = utf8.encode(g).length;
    if (used + n > maxBytes) break;
    out += g;
    used += n;
  }
  return out;
}
