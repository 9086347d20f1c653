// The sign-in service's outage, as the page knows it: one state with one owner. It begins
// when a call fails because the sign-in service did not answer the renewal of the session
// ("auth: unavailable: …"; the session stays) and ends at the first answer to a call that
// went to the service with the session: its renewal went through, or was not needed. A
// sign-out ends it too. The screens that showed it (the Home row, the Library, the
// sidebar's account lines) register with onSignInOutageEnd() and show their content again.

import { watchAnswers } from './bridge.js';
import { failureKind, FailureKind } from './errors.js';
import { onAuth } from './auth.js';

// The commands that always reach the service with the session (`api_request` unless asked
// without it): an answer to one of them proves the session usable again.
const SESSION_COMMANDS = new Set([
  'get_me', 'get_credits', 'list_jobs', 'list_recipes', 'list_workflows', 'get_job_notes', 'put_job_notes',
  'get_job_insights', 'get_job_overview', 'get_job_faq', 'transcribe_file_cloud', 'transcribe_url_cloud',
  'list_folders', 'get_folder', 'save_to_folder', 'download_cloud_audio', 'dispatch_for_job', 'api_request',
]);

let outage = false;
const endWatchers = [];

export function signInOutage() {
  return outage;
}

// fn runs each time an outage ends.
export function onSignInOutageEnd(fn) {
  if (typeof fn === 'function') endWatchers.push(fn);
}

function usedSession(cmd, args) {
  if (!SESSION_COMMANDS.has(cmd)) return false;
  return !(cmd === 'api_request' && args && args.auth === false);
}

function noteAnswer(cmd, args, error) {
  if (error !== null) {
    if (failureKind(error) === FailureKind.SIGN_IN_UNAVAILABLE) outage = true;
    return;
  }
  if (!outage || !usedSession(cmd, args)) return;
  outage = false;
  for (const fn of endWatchers.slice()) {
    try { fn(); } catch { /* ignored */ }
  }
}

export function wireSignInOutage() {
  watchAnswers(noteAnswer);
  onAuth((signedIn) => {
    if (!signedIn) outage = false;
  });
}
