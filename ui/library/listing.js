// The local listing as the native side hands it over (`list_local_transcripts`): the whole
// list at once, or slices of one numbered listing. The first call lists and answers the
// newest rows; the next ones ask that listing's further rows, each from where the rows so
// far end. Each slice is handed over and parsed in a task of its own, so the page draws
// between them however long the library is.
//
// An answer that is neither a list nor a slice, a slice that is not the one asked (of
// another listing, from another row, or shorter than asked), a row that is not an object,
// or rows that do not add up to the listing's total, fails the listing: the page never
// shows a part of the library as if it were all of it.

import { invoke } from '../core/bridge.js';
import { logDetail } from '../core/errors.js';

export const FIRST_SLICE_ROWS = 400;
export const SLICE_ROWS = 2500;

// When the native side no longer keeps the listing the slices come from (newer listings
// replaced it), the listing is asked again, up to three times in all; the last failure
// rejects.
const LISTING_ATTEMPTS = 3;

// What the user reads when the answers do not fit together (merge.js,
// `localListFailureText`); what did not fit goes to the log.
export const LISTING_BROKEN = 'the list came back incomplete or out of order';

// A failure of the protocol itself: never retried, since asking again asks the same thing.
export class ListingError extends Error {}

function broken(detail) {
  logDetail('library', `list_local_transcripts: ${detail}`);
  return new ListingError(LISTING_BROKEN);
}

function isSlice(answer) {
  return !!answer && typeof answer === 'object' && !Array.isArray(answer) && Array.isArray(answer.rows)
    && Number.isInteger(answer.from) && Number.isInteger(answer.total) && Number.isInteger(answer.listing);
}

// Checks that `answer` is the slice asked: of `listing`, from row `from`, with at least one
// row while rows remain before `total`. Throws a ListingError otherwise.
function checkSlice(answer, { listing, from, total }) {
  if (!isSlice(answer)) throw broken('an answer that is neither a list nor a slice');
  checkRows(answer.rows);
  if (answer.listing !== listing) throw broken(`a slice of listing ${answer.listing} where ${listing} was asked`);
  if (answer.from !== from) throw broken(`a slice from row ${answer.from} where ${from} was asked`);
  if (answer.total !== total) throw broken(`a slice of ${answer.total} rows in a listing of ${total}`);
  if (!answer.rows.length && from < total) throw broken(`an empty slice from row ${from} of ${total}`);
  if (from + answer.rows.length > total) throw broken(`a slice past the listing's ${total} rows`);
}

function isRow(r) {
  return !!r && typeof r === 'object' && !Array.isArray(r);
}

// Throws a ListingError when a row is not an object: skipping it would show one row fewer
// than the library holds.
function checkRows(rows) {
  const at = rows.findIndex((r) => !isRow(r));
  if (at >= 0) throw broken(`a row that is not an object at ${at}`);
}

// Takes the rows of one slice into `into`, each marked as a local row (in place: the rows
// were parsed for this call alone). The rows were checked (`checkRows`).
function takeLocalRows(into, rows) {
  for (const r of rows) {
    r.cloud = false;
    into.push(r);
  }
}

// The local rows as list_local_transcripts lists them, newest first, each marked as a local
// row. An answer that is the whole list (a plain array) is taken as it is.
//
// `onFirstRows(rows)` is called once with the first slice's rows (the newest), before the
// others are asked; with `isCurrent`, a listing whose caller no longer wants it (a newer
// one began) asks no further slice and answers null.
export async function listLocalRows({ onFirstRows = null, isCurrent = null } = {}) {
  let told = false;
  for (let attempt = 1; ; attempt += 1) {
    const first = await invoke('list_local_transcripts', { count: FIRST_SLICE_ROWS });
    const rows = [];
    if (Array.isArray(first)) {
      checkRows(first);
      takeLocalRows(rows, first);
      return rows;
    }
    if (!isSlice(first)) throw broken('an answer that is neither a list nor a slice');
    const { listing, total } = first;
    checkSlice(first, { listing, from: 0, total });
    takeLocalRows(rows, first.rows);
    const from = first.rows.length;
    if (onFirstRows && !told && from < total) {
      told = true;
      onFirstRows(rows.slice());
    }
    try {
      // Two slices are asked ahead: the next is written on the native side while the page
      // takes the one before.
      const starts = [];
      for (let f = from; f < total; f += SLICE_ROWS) starts.push(f);
      const ask = (f) => {
        const p = invoke('list_local_transcripts', { listing, from: f, count: SLICE_ROWS });
        p.catch(() => {});  // a slice not waited for (the listing stopped) fails quietly
        return p;
      };
      const asked = starts.slice(0, 2).map(ask);
      for (let k = 0; k < starts.length; k += 1) {
        if (isCurrent && !isCurrent()) return null;
        const next = await asked[k];
        if (k + 2 < starts.length) asked.push(ask(starts[k + 2]));
        checkSlice(next, { listing, from: starts[k], total });
        // Every further slice is as long as asked, the last one up to the total: the slices
        // were asked from fixed rows, so a short one would leave rows out, the last one too.
        const asks = Math.min(SLICE_ROWS, total - starts[k]);
        if (next.rows.length !== asks) {
          throw broken(`a slice of ${next.rows.length} rows from row ${starts[k]} where ${asks} were asked`);
        }
        takeLocalRows(rows, next.rows);
      }
      if (rows.length !== total) throw broken(`${rows.length} rows taken of a listing of ${total}`);
    } catch (e) {
      if (e instanceof ListingError || attempt >= LISTING_ATTEMPTS) throw e;
      continue;
    }
    return rows;
  }
}
