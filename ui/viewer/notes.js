// The Notes tab: the user's notes on a cloud transcript, kept by the service. Every render
// of a transcript loads its notes, then its brief.
//
// Saving: each transcript has its own waiting save (600 ms after the last keystroke, with
// the whole text), and at most one save of a transcript is on its way at a time; text
// typed meanwhile follows once it has answered, so an older text never lands after a newer
// one. Waiting saves are sent at once before another render. A load waits for the saves
// of its transcript, and a text whose save failed is shown again (and sent again) rather
// than the older one the service holds. Notes that could not be loaded stay read-only: an
// empty box must not overwrite what the service holds.

import { $ } from '../core/dom.js';
import { invoke, errText } from '../core/bridge.js';
import { cut } from '../core/format.js';
import { isSignedIn } from '../core/auth.js';
import { transcriptState, isCloudTranscript } from './state.js';
import { loadOverviewPanel, resetBrief } from './brief.js';

export const NOTES_SAVE_MS = 600;

const input = $('result-notes-input');
const statusEl = $('result-notes-status');
const retryBtn = $('result-notes-retry');

// The notes box as it is now: whose notes it holds, whether they loaded (only then do
// keystrokes save), and a count of loads so that an earlier load's answer is dropped.
const view = { id: null, loaded: false, gen: 0 };

// Per transcript id: {text (the latest text typed), sent (the text last confirmed saved,
// or null), timer (the waiting save), inflight (the save on its way), again (a send was
// asked for while one was on its way), idle (resolvers waiting for the queue to empty)}.
const queue = new Map();

const openId = () => (transcriptState ? transcriptState.jobId : null);
const shownFor = (id) => view.id === id && view.loaded && openId() === id;

function setNotesStatus(text) {
  if (statusEl) statusEl.textContent = text;
}

function entryOf(id) {
  let e = queue.get(id);
  if (!e) {
    e = { text: '', sent: null, timer: null, inflight: null, again: false, dropped: false, idle: [] };
    queue.set(id, e);
  }
  return e;
}

const isDirty = (e) => e.text !== e.sent;
const isBusy = (e) => e.timer != null || e.inflight != null;

function settle(id, e) {
  if (isBusy(e)) return;
  for (const resolve of e.idle.splice(0)) resolve();
  if (!isDirty(e) && queue.get(id) === e) queue.delete(id);
}

// Sends the transcript's latest text now, or right after the save on its way.
function send(id, e) {
  if (e.timer != null) clearTimeout(e.timer);
  e.timer = null;
  if (e.inflight) {
    e.again = true;
    return;
  }
  const text = e.text;
  e.inflight = invoke('put_job_notes', { jobId: id, text }).then(() => {
    e.sent = text;
    if (shownFor(id) && !isDirty(e)) setNotesStatus('Saved.');
  }, (err) => {
    if (shownFor(id)) setNotesStatus('Save failed: ' + cut(errText(err), 80));
  }).then(() => {
    e.inflight = null;
    const again = e.again;
    e.again = false;
    // A failed text is not sent again on its own: the next keystroke or render does.
    if (again && !e.dropped && isDirty(e) && e.timer == null) send(id, e);
    settle(id, e);
  });
}

function schedule(id, text) {
  const e = entryOf(id);
  e.text = text;
  if (e.timer != null) clearTimeout(e.timer);
  e.timer = setTimeout(() => {
    e.timer = null;
    send(id, e);
  }, NOTES_SAVE_MS);
}

// Resolves once no save of the transcript waits or is on its way.
function idle(id) {
  const e = queue.get(id);
  if (!e || !isBusy(e)) return Promise.resolve();
  return new Promise((resolve) => e.idle.push(resolve));
}

// Sends every waiting save now; resolves when all have answered (Ctrl+R, renders).
export function flushNotes() {
  const ids = Array.from(queue.keys());
  for (const id of ids) {
    const e = queue.get(id);
    if (e && e.timer != null) send(id, e);
  }
  return Promise.all(ids.map(idle));
}

// Whether a save of the transcript waits, is on its way, or failed (for the tests).
export function notesPending(id) {
  const e = queue.get(String(id));
  return !!e && (isBusy(e) || isDirty(e));
}

function setBox({ text, enabled, readOnly = false }) {
  if (!input) return;
  if (text !== undefined) input.value = text;
  input.disabled = !enabled;
  input.readOnly = readOnly;
}

async function loadNotes(id, gen, { thenBrief }) {
  setBox({ enabled: false });
  retryBtn?.classList.add('hidden');
  setNotesStatus('Loading…');
  await idle(id);
  if (gen !== view.gen || openId() !== id) return;
  let answer;
  try {
    answer = await invoke('get_job_notes', { jobId: id });
  } catch {
    if (gen !== view.gen || openId() !== id) return;
    setBox({ text: '', enabled: true, readOnly: true });
    setNotesStatus('Couldn’t load notes.');
    retryBtn?.classList.remove('hidden');
    if (thenBrief) loadOverviewPanel(id);
    return;
  }
  if (gen !== view.gen || openId() !== id) return;
  const stored = answer && typeof answer.text === 'string' ? answer.text : '';
  view.loaded = true;
  const unsaved = queue.get(id);
  if (unsaved && isDirty(unsaved)) {
    // An earlier save of this transcript failed: its text is the newest.
    setBox({ text: unsaved.text, enabled: true });
    setNotesStatus('Saving…');
    send(id, unsaved);
  } else {
    setBox({ text: stored, enabled: true });
    setNotesStatus(stored ? 'Saved.' : 'No notes yet.');
  }
  if (thenBrief) loadOverviewPanel(id);
}

// On every render of a transcript: loads its notes, then its brief.
export function hydrateCloudNotesAndSummary() {
  flushNotes();
  const gen = ++view.gen;
  const id = openId();
  view.id = id;
  view.loaded = false;
  setBox({ text: '', enabled: false });
  retryBtn?.classList.add('hidden');
  resetBrief();
  if (!id || !isSignedIn()) {
    setBox({ enabled: true });
    setNotesStatus('');
    return;
  }
  if (!isCloudTranscript(id)) {
    setBox({ enabled: true });
    setNotesStatus('Sign in & sync this transcript to the cloud to keep notes.');
    return;
  }
  loadNotes(id, gen, { thenBrief: true });
}

function onInput() {
  const id = openId();
  if (!id || !isCloudTranscript(id) || !isSignedIn() || !shownFor(id) || !view.loaded || !input) return;
  setNotesStatus('Saving…');
  schedule(id, input.value);
}

// A sign-in while a cloud transcript is open loads what could not be loaded signed out;
// a sign-out forgets the saves of the account that left and empties its notes and brief.
export function onSignInChanged(signedIn) {
  if (!signedIn) {
    for (const e of queue.values()) {
      if (e.timer != null) clearTimeout(e.timer);
      e.timer = null;
      e.dropped = true;
      for (const resolve of e.idle.splice(0)) resolve();
    }
    queue.clear();
    view.gen += 1;
    view.loaded = false;
    setBox({ text: '', enabled: true });
    retryBtn?.classList.add('hidden');
    setNotesStatus('');
    resetBrief();
    return;
  }
  const id = openId();
  if (id && isCloudTranscript(id) && !(view.id === id && view.loaded)) hydrateCloudNotesAndSummary();
}

export function wireNotes() {
  input?.addEventListener('input', onInput);
  retryBtn?.addEventListener('click', () => {
    const id = openId();
    if (!id || !isSignedIn() || !isCloudTranscript(id)) return;
    const gen = ++view.gen;
    view.id = id;
    view.loaded = false;
    loadNotes(id, gen, { thenBrief: false });
  });
}
