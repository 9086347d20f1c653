// Analytics events (dropped by the native side unless the user opted in) and the active-use
// ping: at load, then on focus or visibility, at most every 5 minutes.

import { invoke } from './bridge.js';

// Analytics: dropped by the native side unless the user opted in. Never throws.
export function trackEvent(event, props = {}) {
  try {
    invoke('telemetry_track', { event, props: props ?? {} }).catch(() => {});
  } catch { /* never */ }
}

const PING_GAP_MS = 300_000;
let lastActivePing = null;

export function pingActive() {
  const now = Date.now();
  if (lastActivePing != null && now - lastActivePing < PING_GAP_MS) return;
  lastActivePing = now;
  trackEvent('app_active');
}

export function wireActivePing() {
  window.addEventListener('focus', pingActive);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') pingActive();
  });
}
