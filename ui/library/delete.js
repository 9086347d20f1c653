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
const HERE_AND_CLOUD = 'this computer and your Tallowmere Cloud library';

// Where deleting these transcripts removes them from, for the question asked first.
export function deletedFrom(ids) {
  return ids.some(isCloudTranscript) ? HERE_AND_CLOUD : HERE;
}

// Answers whether the transcript was deleted.
export async function confirmDeleteOne(id, title) {
  const ok = await appConfirm({
    title: `Delete "${title || 'this transcript'}"?`,
    body: `This removes the transcript from ${isCloudTranscript(id) ? `both ${HERE_AND_CLOUD}` : HERE}. Notes, summary, and audio are wiped too.`,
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
