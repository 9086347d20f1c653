// The transcript view's media player (audio or video element under #player-host).
// Placeholder until the transcript view lands: no player is mounted.

export function isVideoFilename(name) {
  return /\.(mp4|mov|m4v|webm|mkv|avi|3gp)$/i.test(String(name ?? ''));
}

export function mountPlayer(container) {
  destroyPlayer();
  if (container) container.replaceChildren();
}

export function seekTo() {}

export function onTimeUpdate() {}

export function destroyPlayer() {}
