// The transcript view on Home: one transcript at a time, shown as speaker blocks of timed
// segments under the media player. Opening puts a new state in place (a waiting auto-save
// of the one before is written first); closing drops it and shows the Home stage again.
// Answers of commands are applied only to the transcript they were asked for.

import { $ } from '../core/dom.js';
import { trackEvent } from '../core/track.js';
import { focusFell, focusOn, focusFirstIn } from '../core/focus.js';
import * as player from '../player.js';
import {
  transcriptState, setTranscriptState, setActiveSegmentId, setCurrentJob, stateFromAnswer,
} from './state.js';
import { flushPendingAutosave, cancelAutoSave, resetSaveLabel, wireSave } from './save.js';
import { resetFollow, wireFollow } from './follow.js';
import { hideExportMenu, wireExport } from './export.js';
import { wireEdit } from './edit.js';
import { wireNearby } from './nearby.js';
import { setResultTab } from './tabs.js';
import { clearTranscriptBody } from './render.js';

const resultPanel = $('result-panel');
const resultClose = $('result-close');
const resultBack = $('result-back');
const homeStage = $('home-stage');

// Makes `answer` the open transcript (not yet rendered: renderResult does that).
export function initTranscriptState(answer, localPath) {
  flushPendingAutosave();
  setTranscriptState(stateFromAnswer(answer, localPath));
  setActiveSegmentId(null);
  resetSaveLabel();
  trackEvent('transcript_opened', { source: localPath ? 'local' : 'cloud' });
  return transcriptState;
}

export function closeResult() {
  flushPendingAutosave();
  // A closed view keeps no rows: the next open starts from an empty body.
  clearTranscriptBody();
  resultPanel?.classList.add('hidden');
  player.destroyPlayer();
  homeStage?.classList.remove('hidden');
  setCurrentJob(null);
  setTranscriptState(null);
  setActiveSegmentId(null);
  resetSaveLabel();
  hideExportMenu();
  resetFollow();
  setResultTab('transcript');
}

// The transcript (one id or a list) has been deleted: a waiting save is dropped and the
// view closes when it shows one of them.
export function ensureNotEditing(ids) {
  const list = Array.isArray(ids) ? ids.map(String) : [String(ids ?? '')];
  if (!transcriptState || !list.includes(transcriptState.jobId)) return;
  cancelAutoSave();
  closeResult();
}

// Back (or Close) from the transcript: Home's stage shows again, and the keyboard goes on
// from the card of the transcript just closed when Home lists it, else from Home's first
// control.
function closeFromView() {
  const id = transcriptState ? String(transcriptState.jobId ?? '') : '';
  closeResult();
  if (!focusFell()) return;
  const wrap = id ? [...document.querySelectorAll('#home-recent-row [data-card-id]')].find((w) => w.dataset.cardId === id) : null;
  if (!focusOn(wrap?.querySelector('.home-card--item'))) focusFirstIn($('screen-upload'));
}

export function wireTranscriptView() {
  resultClose?.addEventListener('click', () => closeFromView());
  resultBack?.addEventListener('click', () => closeFromView());
  wireEdit();
  wireSave();
  wireExport();
  wireFollow();
  wireNearby($('result-body'));
}
