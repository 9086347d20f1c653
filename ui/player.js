// The transcript view's media player: one audio or video element under the player host,
// reading the local file through the shell's file URL (no copy in memory), with a speed
// picker, one time-update callback and seeking that waits for the media's metadata.
//
// The engine's media path connects to the sound server when the element loads, and waits
// for a server that takes the connection and does not answer (a stopped one) without end,
// the page's script with it. So before the element gets its file, the native side is
// asked whether the server answers (check_sound_server, off the window's thread, within
// the recorder's time limit); when it does not, the player says so the way the Record
// screen does, with a Retry, and loads nothing. A server that is not running at all does
// not hold the engine: the file loads as usual.

import { invoke } from './core/bridge.js';
import { SOUND_SERVER_DOWN, appendHintParts } from './core/sound_server.js';

const VIDEO_RE = /\.(mp4|mov|m4v|webm|mkv|avi|3gp)$/i;

const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 3];

const NO_MEDIA_TEXT = 'Audio playback unavailable — drop a local file to enable it.';
const DECODE_ERROR_TEXT = "Couldn't decode this file in this player. Editing still works.";

// Seeking never lands closer than this to the end, so playback has something to play.
const END_MARGIN = 0.05;

let media = null; // the mounted audio or video element
let timeCallback = null;
let pendingSeek = null; // {handler} waiting for loadedmetadata

export function isVideoFilename(name) {
  return VIDEO_RE.test(String(name ?? ''));
}

// The element currently mounted, or null (for the view and the tests).
export function currentMedia() {
  return media;
}

function fileUrlOf(localPath) {
  const bridge = globalThis.shellBridge;
  if (bridge && typeof bridge.fileUrl === 'function') return bridge.fileUrl(localPath);
  if (/^file:\/\//i.test(String(localPath))) return String(localPath);
  return 'file://' + String(localPath).split('/').map(encodeURIComponent).join('/');
}

function hint(text, extraClass) {
  const el = document.createElement('div');
  el.className = 'player-empty' + (extraClass ? ` ${extraClass}` : '');
  el.textContent = text;
  return el;
}

function speedLabel(rate) {
  return `${rate}×`;
}

// The player's note for a sound server that does not answer, with its Retry.
function serverDownNote(container, localPath, filename) {
  const down = SOUND_SERVER_DOWN['not-answering'];
  const el = document.createElement('div');
  el.className = 'player-empty player-error player-server-down';
  el.setAttribute('role', 'status');
  const status = document.createElement('strong');
  status.className = 'player-server-status';
  status.textContent = down.status;
  const text = document.createElement('p');
  text.className = 'player-server-hint';
  appendHintParts(text, down.hint);
  const retry = document.createElement('button');
  retry.type = 'button';
  retry.className = 'btn-sm player-server-retry';
  retry.textContent = 'Retry';
  retry.addEventListener('click', () => {
    container.replaceChildren();
    mountMedia(container, localPath, filename, { focus: true });
  });
  el.append(status, text, retry);
  return el;
}

// Mounts a player for the local media file. The element kind follows the path's
// extension; the file name decides only when there is no path (which shows the hint).
export function mountPlayer(container, localPath, filename) {
  destroyPlayer();
  if (!container) return;
  container.replaceChildren();
  if (!localPath) {
    container.append(hint(NO_MEDIA_TEXT));
    return;
  }
  mountMedia(container, localPath, filename);
}

// The element and its controls, given the file once the sound server answered (or when
// it could not be asked: the file then loads as it always did). `focus`: the element
// takes the focus once it is shown (after Retry).
function mountMedia(container, localPath, filename, { focus = false } = {}) {
  const video = isVideoFilename(localPath || filename);
  const el = document.createElement(video ? 'video' : 'audio');
  el.className = 'media-player' + (video ? ' is-video' : '');
  el.controls = true;
  el.preload = 'metadata';
  if (video) {
    el.playsInline = true;
    el.setAttribute('playsinline', '');
  }
  el.addEventListener('timeupdate', () => {
    if (media !== el || !timeCallback) return;
    try { timeCallback(el.currentTime); } catch (e) { console.warn('[player]', e); }
  });
  el.addEventListener('error', () => {
    if (media !== el) return;
    if (container.querySelector('.player-error')) return;
    container.append(hint(DECODE_ERROR_TEXT, 'player-error'));
  });
  const controls = document.createElement('div');
  controls.className = 'player-controls';
  const label = document.createElement('label');
  label.htmlFor = 'speed-select';
  label.textContent = 'Speed';
  const select = document.createElement('select');
  select.id = 'speed-select';
  select.className = 'speed-select';
  for (const rate of SPEEDS) {
    const opt = document.createElement('option');
    opt.value = String(rate);
    opt.textContent = speedLabel(rate);
    if (rate === 1) opt.selected = true;
    select.append(opt);
  }
  select.addEventListener('change', () => {
    const rate = Number.parseFloat(select.value);
    el.playbackRate = Number.isFinite(rate) && rate > 0 ? rate : 1;
  });
  controls.append(label, select);

  container.append(el, controls);
  media = el;
  const ask = (async () => {
    try {
      return await invoke('check_sound_server');
    } catch {
      return null;
    }
  })();
  ask.then((server) => {
    if (media !== el) return; // another file, or the view closed meanwhile
    if (server === 'not-answering') {
      media = null;
      if (pendingSeek) el.removeEventListener('loadedmetadata', pendingSeek.handler);
      pendingSeek = null;
      const note = serverDownNote(container, localPath, filename);
      container.replaceChildren(note);
      return;
    }
    el.src = fileUrlOf(localPath);
    if (focus) el.focus();
  });
}

function applySeek(el, t) {
  let target = t;
  const d = el.duration;
  if (typeof d === 'number' && Number.isFinite(d)) target = Math.min(target, Math.max(0, d - END_MARGIN));
  try { el.currentTime = target; } catch { /* a refused time is ignored */ }
  try {
    const p = el.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch { /* a refused start is ignored */ }
}

// Seeks to `seconds` (not below 0, not past 50 ms before the end) and plays. Before the
// metadata has loaded, the seek waits for it (the latest one wins).
export function seekTo(seconds) {
  const el = media;
  if (!el) return;
  const n = typeof seconds === 'number' && !Number.isNaN(seconds) ? seconds : 0;
  const t = Math.max(0, n);
  if (pendingSeek) {
    el.removeEventListener('loadedmetadata', pendingSeek.handler);
    pendingSeek = null;
  }
  if (el.readyState >= 1) {
    applySeek(el, t);
    return;
  }
  const handler = () => {
    if (pendingSeek && pendingSeek.handler === handler) pendingSeek = null;
    if (media === el) applySeek(el, t);
  };
  pendingSeek = { handler };
  el.addEventListener('loadedmetadata', handler, { once: true });
  try { el.load(); } catch { /* ignored */ }
}

export function onTimeUpdate(callback) {
  timeCallback = typeof callback === 'function' ? callback : null;
}

// Stops and releases the media file (the element drops its source and reloads empty).
export function destroyPlayer() {
  const el = media;
  media = null;
  timeCallback = null;
  if (pendingSeek && el) el.removeEventListener('loadedmetadata', pendingSeek.handler);
  pendingSeek = null;
  if (!el) return;
  try { el.pause(); } catch { /* ignored */ }
  el.removeAttribute('src');
  try { el.load(); } catch { /* ignored */ }
}
