// The page's one sign-in flag. setSignedIn() sets it and tells every subscriber (onAuth)
// at once, so no caller has to remember to. What has to be reloaded once a sign-in has
// settled registers with afterSignIn(): it runs 400 ms after the native side reports a
// sign-in (`auth-changed` {signed_in: true}).

import { listen } from './bridge.js';
import { inBackground } from './errors.js';

const SIGN_IN_SETTLE_MS = 400;

let signedIn = false;
const subscribers = [];
const afterSignInWork = [];

export function isSignedIn() {
  return signedIn;
}

export function setSignedIn(value) {
  signedIn = value === true;
  if (signedIn) sessionEnded = false;
  notifyAuthSubscribers();
}

// Tells every subscriber the current sign-in flag.
export function notifyAuthSubscribers() {
  for (const cb of subscribers.slice()) {
    try { cb(signedIn); } catch { /* ignored */ }
  }
}

// Subscribes to the flag: cb hears it now and whenever it is set; answers the unsubscribe.
export function onAuth(cb) {
  if (typeof cb !== 'function') return () => {};
  subscribers.push(cb);
  try { cb(signedIn); } catch { /* ignored */ }
  return () => {
    const i = subscribers.indexOf(cb);
    if (i >= 0) subscribers.splice(i, 1);
  };
}

// The service refused the session (a list, a transcription or the account answered
// "unauthorized"): the account code registers the signed-out path, and every screen that
// meets such an answer hands it over here. Answers the sentence that path shows.
let sessionEndedHandler = null;
// Set from the moment the page takes the signed-out path until the next sign-in: the
// sign-out it makes cancels the requests still in flight, and their "cancelled" is part of
// that path, not a failure of their own.
let sessionEnded = false;
export function setSessionEndedHandler(fn) {
  sessionEndedHandler = typeof fn === 'function' ? fn : null;
}
export function endSession() {
  sessionEnded = true;
  if (!sessionEndedHandler) return '';
  try {
    return String(sessionEndedHandler() ?? '');
  } catch {
    return '';
  }
}

// True when `text` is a request's "cancelled" that the end of the session caused.
export function cancelledBySessionEnd(text) {
  return sessionEnded && text === 'cancelled';
}

export function afterSignIn(fn) {
  if (typeof fn === 'function') afterSignInWork.push(fn);
}

export function wireSignInRefresh() {
  listen('auth-changed', (e) => {
    if (e && e.payload && e.payload.signed_in === true) {
      setTimeout(() => {
        for (const fn of afterSignInWork.slice()) inBackground(fn);
      }, SIGN_IN_SETTLE_MS);
    }
  });
}
