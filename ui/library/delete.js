// Deleting one transcript after asking: shared by the Library rows and the Home row's
// cards. The delete reaches the service only for a row of a cloud job's own id (the job, or
// its copy kept here); a transcript kept only here goes from this computer alone, whatever
// job it resembles. A failure goes to the status line and a toast.
import { invoke, errText } from '../core/bridge.js';
import { setStatusError } from '../core/status.js';
import { showToast, announce } from '../core/toast.js';
import { appConfirm } from '../core/confirm.js';
import { ensureNotEditing } from '../viewer/view.js';
import { isCloudTranscript } from '../viewer/state.js';

const HERE = 'this computer';
const CLOUD = 'your Tallowmere Cloud library';
const HERE_AND_CLOUD = `${HERE} and ${CLOUD}`;

// Where a listed transcript is: 'cloud' for a job with no copy here (a cloud row),
// 'both' for a copy here of a job (a job's own id), 'local' for one kept only here.
export function placeOf(id, cloudRow) {
  if (cloudRow) return 'cloud';
  return isCloudTranscript(String(id ?? '')) ? 'both' : 'local';
}

// Where deleting these transcripts removes them from, for the question asked first:
// `rows` are {id, cloud} of the listed rows.
export function deletedFrom(rows) {
  const places = new Set(rows.map((r) => placeOf(r.id, r.cloud === true)));
  if (places.size === 1 && places.has('local')) return HERE;
  if (places.size === 1 && places.has('cloud')) return CLOUD;
  return HERE_AND_CLOUD;
}

// Answers whether the transcript was deleted. `cloud`: the row is a job with no copy here.
export async function confirmDeleteOne(id, title, { cloud = false } = {}) {
  const from = { local: HERE, cloud: CLOUD, both: `both ${HERE_AND_CLOUD}` }[placeOf(id, cloud)];
  const ok = await appConfirm({
    title: `Delete "${title || 'this transcript'}"?`,
    body: `This removes the transcript from ${from}. Notes, summary, and audio are wiped too.`,
    confirmLabel: 'Delete',
    cancelLabel: 'Keep it',
    danger: true,
    // It cannot be undone: Enter, or a held Enter, keeps the transcript.
    focus: 'cancel',
  });
  if (!ok) return false;
  try {
    await invoke('delete_transcript_cascade', { id });
  } catch (e) {
    const text = errText(e).slice(0, 240);
    setStatusError('Delete failed: ' + text);
    showToast("Couldn't delete: " + text, { duration: 7000 });
    return false;
  }
  ensureNotEditing([id]);
  announce(`Deleted "${title || 'this transcript'}".`);
  return true;
}
