// Opens a stored transcript (of the library or the home list) in the transcript view. A
// cloud transcript without local media fetches its audio in the background; the outcome is
// dropped when another transcript has been opened meanwhile.

import { $ } from '../core/dom.js';
import { invoke, errText } from '../core/bridge.js';
import { setStatus, setStatusError } from '../core/status.js';
import { userErrorText, serviceStatus } from '../core/errors.js';
import { showScreen } from '../core/router.js';
import * as player from '../player.js';
import { transcriptState, setCurrentJob, isCloudTranscript } from './state.js';
import { initTranscriptState } from './view.js';
import { renderResult } from './render.js';
import { resetFollow, handleTimeUpdate } from './follow.js';
import { resultPanelShown } from './panel.js';

const playerHost = $('player-host');

const openingIds = new Set();

// The hints' duration (durationSeconds, or duration as older callers name it) when it is a
// number; null otherwise.
function durationHintOf(h) {
  for (const v of [h.durationSeconds, h.duration]) {
    if (typeof v === 'number' && Number.isFinite(v)) return v;
  }
  return null;
}

// The hints' date (`createdAt`, Unix seconds: the row's date as its list showed it) when it
// is a number above 0; null otherwise. A copy fetched from the service keeps it.
function createdAtHintOf(h) {
  const v = h.createdAt;
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null;
}

export async function openLocalTranscript(id, hints = {}) {
  const key = id == null ? '' : String(id);
  if (!key || openingIds.has(key)) return;
  if (transcriptState && transcriptState.jobId === key && resultPanelShown()) {
    showScreen('home');
    return;
  }
  const h = hints && typeof hints === 'object' ? hints : {};
  openingIds.add(key);
  resetFollow();
  try {
    let answer;
    try {
      answer = await invoke('open_transcript', {
        id: key,
        titleHint: h.title == null ? null : String(h.title),
        durationHint: durationHintOf(h),
        createdAtHint: createdAtHintOf(h),
      });
    } catch (e) {
      setStatusError("Couldn't open: " + userErrorText(e, 'viewer'));
      return;
    }
    setCurrentJob(answer);
    const localPath = answer && answer.source_path ? String(answer.source_path) : null;
    const st = initTranscriptState(answer, localPath);
    showScreen('home');
    renderResult();
    setStatus('');
    if (isCloudTranscript(key) && !localPath) fetchCloudAudio(key, st);
  } finally {
    openingIds.delete(key);
  }
}

function playerNote(text, extraClass) {
  if (!playerHost) return;
  const el = document.createElement('div');
  el.className = 'player-empty' + (extraClass ? ` ${extraClass}` : '');
  el.textContent = text;
  playerHost.replaceChildren(el);
}

async function fetchCloudAudio(id, st) {
  player.destroyPlayer();
  playerNote('Loading audio from your Tallowmere Cloud library…', 'player-downloading');
  let path;
  try {
    path = await invoke('download_cloud_audio', { jobId: id });
  } catch (e) {
    if (transcriptState !== st) return;
    const text = errText(e);
    // The service answers 410 for audio it no longer keeps; its body may say after how
    // many days.
    if (serviceStatus(text) === 410) {
      const m = /after (\d+) days/i.exec(text);
      const days = m ? m[1] : '7';
      playerNote(`Audio playback expired after ${days} days on the free tier. The transcript is still here — text + segments + summary all work. Upgrade for longer audio retention.`);
    } else {
      playerNote("Couldn't load audio: " + userErrorText(text, 'viewer').slice(0, 200), 'player-error');
    }
    return;
  }
  if (transcriptState !== st || !path) return;
  st.filePath = String(path);
  player.mountPlayer(playerHost, st.filePath, st.title);
  player.onTimeUpdate(handleTimeUpdate);
}
