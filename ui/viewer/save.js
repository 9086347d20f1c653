// Saving the open transcript: only local-only transcripts ("local_" and "live_" ids) are
// written back, 800 ms after the last edit; what is written becomes the snapshot that
// Revert returns to. Cloud transcripts are read-only: nothing is written, and the view
// offers no Save to Library button for them (render.js).

import { $ } from '../core/dom.js';
import { invoke, errText } from '../core/bridge.js';
import {
  transcriptState, currentJob, isCloudTranscript, copySegments, materializeTranscript,
} from './state.js';
import { refreshRevertButton } from './render.js';
import { viewFailure } from './panel.js';
import { announce } from '../core/toast.js';

const saveBtn = $('save-btn');

const AUTO_SAVE_MS = 800;
const SAVE_LABEL = 'Save to Library';

let autoSaveTimer = null;
let flashTimer = null;

export function scheduleAutoSave() {
  if (!transcriptState) return;
  if (autoSaveTimer != null) clearTimeout(autoSaveTimer);
  autoSaveTimer = setTimeout(() => {
    autoSaveTimer = null;
    saveEditsNow();
  }, AUTO_SAVE_MS);
}

export function cancelAutoSave() {
  if (autoSaveTimer != null) clearTimeout(autoSaveTimer);
  autoSaveTimer = null;
}

export function autoSavePending() {
  return autoSaveTimer != null;
}

// Shows `label` on the Save to Library button for `ms`, then the label it had, unless the
// label changed meanwhile. While it already shows `label`, nothing more happens.
function flashSaveLabel(label, ms) {
  if (!saveBtn) return;
  const before = saveBtn.textContent;
  if (before === label) return;
  saveBtn.textContent = label;
  flashTimer = setTimeout(() => {
    flashTimer = null;
    if (saveBtn.textContent === label) saveBtn.textContent = before;
  }, ms);
}

// The button of a transcript opened or closed reads "Save to Library": what it flashed for
// the one before ("Saved ✓") never shows over another.
export function resetSaveLabel() {
  if (flashTimer != null) clearTimeout(flashTimer);
  flashTimer = null;
  if (saveBtn) saveBtn.textContent = SAVE_LABEL;
}

export async function saveEditsNow() {
  if (autoSaveTimer != null) clearTimeout(autoSaveTimer);
  autoSaveTimer = null;
  const st = transcriptState;
  if (!st) return;
  if (isCloudTranscript(st.jobId)) return;
  // What is written becomes the snapshot: later edits stay edits.
  const savedSegments = copySegments(st.segments);
  const savedMap = { ...st.speakerMap };
  const doc = materializeTranscript();
  try {
    await invoke('update_local_transcript', { id: st.jobId, title: st.title, segments: doc.segments });
  } catch (e) {
    viewFailure('Auto-save failed: ' + errText(e));
    return;
  }
  // Told only while the same transcript shows (a save flushed as another opens is silent).
  if (transcriptState !== st) return;
  st.originalSegments = savedSegments;
  st.originalSpeakerMap = savedMap;
  refreshRevertButton();
  flashSaveLabel('Saved ✓', 1500);
  announce('Saved.');
}

// Ctrl+R and the openers: a waiting auto-save is written now.
export async function flushPendingAutosave() {
  if (autoSaveTimer == null) return;
  await saveEditsNow();
}

async function onSaveToLibrary() {
  if (!currentJob || !currentJob.job_id || !saveBtn) return;
  saveBtn.disabled = true;
  cancelAutoSave();
  try {
    await saveEditsNow();
  } finally {
    saveBtn.disabled = false;
  }
}

export function wireSave() {
  saveBtn?.addEventListener('click', () => { onSaveToLibrary(); });
}
