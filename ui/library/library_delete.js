// The Library screen's deletes: one row's (after asking, through delete.js), a selection's
// and every local copy's. Each ends with `reload` (library.js lists both sides again and
// refreshes the Home row) and, for one row or a selection, puts the focus back on the list.
import { $ } from '../core/dom.js';
import { invoke, errText } from '../core/bridge.js';
import { setStatusError } from '../core/status.js';
import { showToast } from '../core/toast.js';
import { focusFell, focusOn } from '../core/focus.js';
import { appConfirm } from '../core/confirm.js';
import { ensureNotEditing } from '../viewer/view.js';
import { confirmDeleteOne, deletedFrom } from './delete.js';
import { libraryCache } from './shared.js';
import { paintedRows, focusRow } from './window_list.js';

// After the delete the focus goes to the row that followed (the one before, for the last
// row; the search field when none is left).
export async function deleteRow(row, reload) {
  const id = row.dataset.rowId;
  const title = (row.querySelector('.library-card-title')?.textContent || '').trim();
  const rendered = paintedRows();
  const at = rendered.findIndex((e) => e.row === row);
  const after = at >= 0 ? rendered.slice(at + 1).concat(rendered.slice(0, at).reverse()).map((e) => String(e.item.id)) : [];
  if (!(await confirmDeleteOne(id, title, { cloud: row.dataset.cloud === '1' }))) return;
  await reload();
  if (!focusFell()) return;
  if (!after.some((next) => focusRow(next))) focusOn($('library-search-input'));
}

// The listed rows of these ids ({id, cloud}); an id no longer listed counts by its id.
function selectedRows(ids) {
  const cloud = new Map((libraryCache() || []).map((i) => [String(i.id), i.cloud === true]));
  return ids.map((id) => ({ id, cloud: cloud.get(id) === true }));
}

// Deletes the transcripts of the `selection` (a Set of ids, emptied once they are asked);
// the focus goes to the first row after.
export async function deleteSelection(selection, reload) {
  const ids = Array.from(selection);
  const k = ids.length;
  if (!k) return;
  const ok = await appConfirm({
    title: `Delete ${k} transcript${k === 1 ? '' : 's'}?`,
    body: `This removes them from ${deletedFrom(selectedRows(ids))}. Notes, summary, and audio are wiped too. Can't be undone.`,
    confirmLabel: `Delete ${k}`,
    cancelLabel: 'Keep them',
    danger: true,
    focus: 'cancel',
  });
  if (!ok) return;
  let done = 0;
  const failures = [];
  await Promise.all(ids.map((id) => invoke('delete_transcript_cascade', { id }).then(() => {
    done += 1;
    ensureNotEditing(id);
  }, (e) => {
    failures.push(`${id.slice(0, 8)}…: ${errText(e).slice(0, 80)}`);
  })));
  selection.clear();
  await reload();
  if (focusFell()) focusOn(paintedRows()[0]?.row.querySelector('.library-card') || $('library-search-input'));
  if (!failures.length) {
    showToast(`Deleted ${done} transcript${done === 1 ? '' : 's'}.`, { duration: 4000 });
  } else {
    showToast(`Deleted ${done}, failed ${failures.length}. First error: ${failures[0]}`, { duration: 8000 });
  }
}

// Removes every local copy. Cloud transcripts stay in the cloud library and are listed
// again after the reload, so the question counts and names only the local ones.
export async function deleteAllLocal(reload) {
  const items = libraryCache() || [];
  const local = items.filter((i) => i.cloud !== true);
  const n = local.length;
  if (!n) {
    showToast('There are no transcripts on this computer to delete. Cloud transcripts stay in your Tallowmere Cloud library.', { duration: 5000 });
    return;
  }
  const ok = await appConfirm({
    title: `Delete all ${n} transcript${n === 1 ? '' : 's'} on this computer?`,
    body: "This removes the local copies, with their notes, summaries and downloaded audio. Can't be undone. Transcripts in your Tallowmere Cloud library stay there.",
    confirmLabel: 'Delete all',
    cancelLabel: 'Keep them',
    danger: true,
    focus: 'cancel',
  });
  if (!ok) return;
  try {
    await invoke('delete_all_local_transcripts');
  } catch (e) {
    setStatusError('Clear all failed: ' + errText(e));
    return;
  }
  ensureNotEditing(local.map((i) => String(i.id)));
  await reload();
}
