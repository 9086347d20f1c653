// The sign-in service's outage, as the page knows it: one state with one owner, which
// follows the native side. The renewal of the session tells after each try whether the
// identity provider answered (the event `sign-in-service`, {answering}): an outage begins
// when it gave no answer it could have meant (calls then fail with "auth: unavailable: …";
// the session stays) and ends when it answers again. A sign-out ends it too. The screens
// that showed it (the Home row, the Library, the sidebar's account lines) register with
// onSignInOutageEnd() and show their content again.

import { listen } from './bridge.js';
import { onAuth } from './auth.js';

let outage = false;
const endWatchers = [];

export function signInOutage() {
  return outage;
}

// fn runs each time an outage ends.
export function onSignInOutageEnd(fn) {
  if (typeof fn === 'function') endWatchers.push(fn);
}

function onSignInService(e) {
  const answering = e && e.payload ? e.payload.answering : undefined;
  if (answering === false) {
    outage = true;
    return;
  }
  if (answering !== true || !outage) return;
  outage = false;
  for (const fn of endWatchers.slice()) {
    try { fn(); } catch { /* ignored */ }
  }
}

export function wireSignInOutage() {
  listen('sign-in-service', onSignInService);
  onAuth((signedIn) => {
    if (!signedIn) outage = false;
  });
}
