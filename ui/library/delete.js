// Deleting one transcript with its cloud twin, after asking: shared by the Library rows and
// the Home row's cards. A failure goes to the status line and a toast.
import { invoke, errText } from '../core/bridge.js';
import { setStatusError } from '../core/status.js';
import { showToast } from '../core/toast.js';
import { appConfirm } from '../core/confirm.js';
import { ensureNotEditing } from '../viewer/view.js';

// Answers whether the transcript was deleted.
export async function confirmDeleteOne(id, title, cloudTwinId) {
  const ok = await appConfirm({
    title: `Delete "${title || 'this transcript'}"?`,
    body: 'This removes the transcript from both this computer and your Tallowmere Cloud library. Notes, summary, and audio are wiped too.',
    confirmLabel: 'Delete',
    cancelLabel: 'Keep it',
    danger: true,
    // It cannot be undone: Enter, or a held Enter, keeps the transcript.
    focus: 'cancel',
  });
  if (!ok) return false;
  try {
    await invoke('delete_transcript_cascade', { id, cloudTwinId: cloudTwinId || null });
  } catch (e) {
    const text = errText(e).slice(0, 240);
    setStatusError('Delete failed: ' + text);
    showToast("Couldn't delete: " + text, { duration: 7000 });
    return false;
  }
  ensureNotEditing([id]);
  return true;
}
