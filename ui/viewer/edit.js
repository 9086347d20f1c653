// Editing the open transcript: its title, speaker names (per raw label), segment texts,
// deleting segments and reverting to the last saved snapshot. Each edit changes the state,
// repaints what it touched and schedules the auto-save. A press on a row seeks there.

import { $ } from '../core/dom.js';
import { visibleTrim } from '../core/text.js';
import { focusOn } from '../core/focus.js';
import { fmtTime } from '../core/format.js';
import * as player from '../player.js';
import {
  transcriptState, activeSegmentId, setActiveSegmentId, copySegments, displayName,
} from './state.js';
import { refreshRevertButton, rebuildAfterEdit } from './render.js';
import { applyActiveSegment, hidePill, reengageFollow } from './follow.js';
import { scheduleAutoSave } from './save.js';
import { showBlockSpeaker } from './blocks.js';
import { saveRename } from '../library/rename.js';

const resultFilename = $('result-filename');
const resultBody = $('result-body');
const revertBtn = $('revert-btn');

function revertEdits() {
  const st = transcriptState;
  if (!st) return;
  st.segments = copySegments(st.originalSegments);
  st.speakerMap = { ...st.originalSpeakerMap };
  setActiveSegmentId(null);
  rebuildAfterEdit();
  applyActiveSegment();
  scheduleAutoSave();
}

// The title is a button (Tab reaches it without editing it; a click, Enter or Space starts
// the rename); while it is edited it is a text field: Enter keeps the new title, Escape the
// old one, and the focus stays on the title either way.
function startTitleRename() {
  if (!resultFilename || !transcriptState || resultFilename.isContentEditable) return;
  const before = resultFilename.textContent || '';
  let cancelled = false;
  let keepFocus = false;
  resultFilename.setAttribute('contenteditable', 'plaintext-only');
  resultFilename.setAttribute('role', 'textbox');
  resultFilename.setAttribute('aria-label', 'Transcript title');
  resultFilename.classList.add('is-editing');
  const onKey = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      keepFocus = true;
      resultFilename.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      resultFilename.textContent = before;
      cancelled = true;
      keepFocus = true;
      resultFilename.blur();
    }
  };
  const onBlur = () => {
    resultFilename.removeEventListener('keydown', onKey);
    resultFilename.removeAttribute('contenteditable');
    resultFilename.setAttribute('role', 'button');
    resultFilename.removeAttribute('aria-label');
    resultFilename.classList.remove('is-editing');
    if (keepFocus && resultFilename.isConnected) resultFilename.focus({ preventScroll: true });
    if (cancelled) return;
    const next = visibleTrim(resultFilename.textContent || '');
    const old = before.trim();
    if (!next) {
      resultFilename.textContent = old;
      return;
    }
    if (next === old || !transcriptState) return;
    const id = transcriptState.jobId;
    resultFilename.textContent = next;
    saveRename(id, next).then((saved) => {
      if (!saved && transcriptState && transcriptState.jobId === id && resultFilename) resultFilename.textContent = old;
    });
  };
  resultFilename.addEventListener('keydown', onKey);
  resultFilename.addEventListener('blur', onBlur, { once: true });
  resultFilename.focus();
  selectContents(resultFilename);
}

function wireTitleRename() {
  if (!resultFilename) return;
  resultFilename.addEventListener('click', () => startTitleRename());
  resultFilename.addEventListener('keydown', (e) => {
    if (resultFilename.isContentEditable || e.ctrlKey || e.metaKey || e.altKey) return;
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    startTitleRename();
  });
}

function selectContents(el, { caretAtEnd = false } = {}) {
  const sel = window.getSelection();
  if (!sel) return;
  const range = document.createRange();
  range.selectNodeContents(el);
  if (caretAtEnd) range.collapse(false);
  sel.removeAllRanges();
  sel.addRange(range);
}

// The name is a button (Tab reaches it; a click, Enter or Space starts the rename); while
// it is edited it is a text field: Enter keeps the new name, Escape the old one, and the
// focus stays on the name either way.
function startSpeakerRename(nameEl) {
  if (nameEl.isContentEditable) return;
  const raw = nameEl.dataset.raw ?? '';
  let cancelled = false;
  let keepFocus = false;
  nameEl.setAttribute('contenteditable', 'plaintext-only');
  nameEl.setAttribute('role', 'textbox');
  nameEl.spellcheck = false;
  const onKey = (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      e.stopPropagation();
      keepFocus = true;
      nameEl.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      cancelled = true;
      keepFocus = true;
      nameEl.textContent = displayName(raw);
      nameEl.blur();
    }
  };
  const onBlur = () => {
    nameEl.removeEventListener('keydown', onKey);
    nameEl.removeAttribute('contenteditable');
    nameEl.setAttribute('role', 'button');
    if (keepFocus && nameEl.isConnected) nameEl.focus({ preventScroll: true });
    if (cancelled || !transcriptState) return;
    commitSpeakerRename(raw, nameEl.textContent || '');
  };
  nameEl.addEventListener('keydown', onKey);
  nameEl.addEventListener('blur', onBlur, { once: true });
  nameEl.focus();
  selectContents(nameEl);
}

// Renames every block of the raw label; an empty name or the raw label itself removes the
// rename.
export function commitSpeakerRename(raw, text) {
  const st = transcriptState;
  if (!st) return;
  const next = visibleTrim(text);
  if (!next || next === raw) delete st.speakerMap[raw];
  else st.speakerMap[raw] = next;
  repaintSpeaker(raw);
  refreshRevertButton();
  scheduleAutoSave();
}

// A rename changes no structure (blocks follow the raw labels): the names and monograms of
// that label's blocks in sight are set in place, which is what a rebuild would give; blocks
// far from the view take theirs when they are laid out (blocks.js showBlockSpeaker).
function repaintSpeaker(raw) {
  if (!resultBody) return;
  const shown = resultBody.querySelectorAll(`.speaker-block:not(.far)[data-speaker="${CSS.escape(raw)}"]`);
  for (const block of shown) showBlockSpeaker(block);
}

// The line edited is a named text field; Enter keeps its text, Escape the old one, and the
// focus goes back to its "Edit segment" button either way (a click elsewhere keeps the focus
// where it went). A change is saved (save.js tells the outcome in the polite region).
function startSegmentEdit(row) {
  const textEl = row.querySelector('.seg-text');
  const st = transcriptState;
  if (!textEl || !st || textEl.isContentEditable) return;
  const id = row.dataset.id;
  const seg = st.segments.find((s) => s.id === id);
  if (!seg) return;
  let keepFocus = false;
  row.classList.add('editing');
  textEl.setAttribute('contenteditable', 'plaintext-only');
  textEl.setAttribute('role', 'textbox');
  textEl.setAttribute('aria-label', segmentName(seg));
  const onKey = (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      keepFocus = true;
      textEl.blur();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      keepFocus = true;
      textEl.textContent = seg.text;
      textEl.blur();
    }
  };
  const onBlur = () => {
    textEl.removeEventListener('keydown', onKey);
    textEl.removeAttribute('contenteditable');
    textEl.removeAttribute('role');
    textEl.removeAttribute('aria-label');
    row.classList.remove('editing');
    if (keepFocus) focusOn(row.querySelector('.edit-btn'));
    if (transcriptState !== st) return;
    const next = (textEl.innerText ?? textEl.textContent ?? '').trim();
    if (next === String(seg.text ?? '').trim()) return;
    seg.text = next;
    refreshRevertButton();
    scheduleAutoSave();
  };
  textEl.addEventListener('keydown', onKey);
  textEl.addEventListener('blur', onBlur, { once: true });
  textEl.focus();
  // The caret goes after the text: a first key typed adds to the segment, never replaces it.
  selectContents(textEl, { caretAtEnd: true });
}

// What a screen reader calls a segment's text field: where it starts and who speaks.
function segmentName(seg) {
  const who = displayName(seg.speaker);
  return who ? `Segment at ${fmtTime(Number(seg.start))}, ${who}` : `Segment at ${fmtTime(Number(seg.start))}`;
}

export function deleteSegment(id) {
  const st = transcriptState;
  if (!st) return;
  const i = st.segments.findIndex((s) => s.id === id);
  if (i < 0) return;
  st.segments.splice(i, 1);
  if (activeSegmentId === id) setActiveSegmentId(null);
  rebuildAfterEdit();
  if (!activeSegmentId) hidePill();
  scheduleAutoSave();
}

function onBodyClick(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || !transcriptState) return;
  const nameEl = target.closest('.speaker-name');
  if (nameEl) {
    e.stopPropagation();
    startSpeakerRename(nameEl);
    return;
  }
  const row = target.closest('.seg-row');
  if (!row) return;
  if (target.closest('.edit-btn')) {
    e.stopPropagation();
    startSegmentEdit(row);
    return;
  }
  if (target.closest('.del-btn')) {
    e.stopPropagation();
    deleteSegment(row.dataset.id);
    return;
  }
  if (target.closest('.seg-controls')) return;
  const textEl = target.closest('.seg-text');
  if (textEl && textEl.isContentEditable) return;
  player.seekTo(Number.parseFloat(row.dataset.start));
  reengageFollow();
}

// Enter or Space on a speaker's name (a button) starts its rename.
function onBodyKey(e) {
  const target = e.target instanceof Element ? e.target : null;
  if (!target || !transcriptState || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.key !== 'Enter' && e.key !== ' ') return;
  const nameEl = target.closest('.speaker-name');
  if (!nameEl || nameEl.isContentEditable) return;
  e.preventDefault();
  e.stopPropagation();
  startSpeakerRename(nameEl);
}

export function wireEdit() {
  revertBtn?.addEventListener('click', () => revertEdits());
  wireTitleRename();
  resultBody?.addEventListener('click', onBodyClick);
  resultBody?.addEventListener('keydown', onBodyKey);
}
