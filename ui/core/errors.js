// Failures: uncaught errors and unhandled rejections go to the native side; work started
// in the background has its failure dropped on purpose; and the one place where a failed
// step's error text becomes the sentence a person reads (the detail goes to the log).

import { invoke, errText } from './bridge.js';
import { trackEvent } from './track.js';

// Runs fn (which may answer a promise); neither a throw nor a rejection escapes.
export function inBackground(fn) {
  try { Promise.resolve(fn()).catch(() => {}); } catch { /* ignored */ }
}

const REPORT_MESSAGE_MAX = 300;
const REPORT_STACK_MAX = 800;

function safeText(fn) {
  try {
    const v = fn();
    return v == null ? '' : String(v);
  } catch {
    return '';
  }
}

function onWindowError(ev) {
  try {
    const err = ev.error;
    const message = (safeText(() => ev.message) || safeText(() => err && err.message) || 'error').slice(0, REPORT_MESSAGE_MAX);
    const file = safeText(() => ev.filename);
    const source = file ? file.split('/').pop() : '';
    const stack = safeText(() => err && err.stack).slice(0, REPORT_STACK_MAX);
    trackEvent('js_error', { message, source, line: ev.lineno, col: ev.colno, stack });
    invoke('report_error', { message, stack, source }).catch(() => {});
  } catch { /* never rethrow */ }
}

function onUnhandledRejection(ev) {
  try {
    const reason = ev.reason;
    const why = safeText(() => reason && reason.message) || safeText(() => reason);
    const message = `unhandledrejection: ${why}`.slice(0, REPORT_MESSAGE_MAX);
    const stack = safeText(() => reason && reason.stack).slice(0, REPORT_STACK_MAX);
    trackEvent('js_error', { message, stack });
    invoke('report_error', { message, stack, source: 'promise' }).catch(() => {});
  } catch { /* never rethrow */ }
}

export function wireErrorReports() {
  window.addEventListener('error', onWindowError);
  window.addEventListener('unhandledrejection', onUnhandledRejection);
}

// ---- error texts as people read them --------------------------------------------------

export const CANT_REACH = "Can't reach Tallowmere. Check your connection and try again.";
export const SOMETHING_WRONG = 'Something went wrong. Try again.';

// The detail of a failure shown in plain words: kept for whoever reads the log.
export function logDetail(where, text) {
  try { console.warn(`[${where}] ${text}`); } catch { /* ignored */ }
}

// A failure of the road to the service rather than an answer from it. The native side
// writes these as "http: {cause}", possibly behind the failing step ("auth: http: …",
// "upload PUT failed: http: …").
export function isTransportFailure(error) {
  const text = errText(error);
  return /(?:^|: )http: /i.test(text) || /error sending request for url/i.test(text);
}

// The service refused the session: the stored sign-in is of no further use. A renewal
// that could not reach the identity provider, or that it could not answer (an outage, too
// many requests: "auth: http: …"), or a locked keyring ("auth: keychain: …") says
// nothing about the session and is not counted.
export function isSessionEnded(error) {
  const text = errText(error).trim();
  const lower = text.toLowerCase();
  if (lower.includes('unauthorized') || lower.includes('invalid_token')) return true;
  return /^auth: (?!http: |keychain: )/i.test(text);
}

// Addresses never reach the screen: a URL may carry a token, a local port says nothing to
// a person. "(http://…)" and bare "scheme://…" runs are dropped.
const ADDRESS = /\s*\(?\b[a-z][a-z0-9+.-]*:\/\/[^\s)]*\)?/gi;

// A file that is not where it was chosen any more: the native side names it in
// "stat {path}: No such file or directory (os error 2)".
const GONE_FILE = /^stat (.+): No such file or directory \(os error 2\)$/;

function goneFileText(text) {
  const m = GONE_FILE.exec(text);
  if (!m) return null;
  const name = m[1].replace(/\/+$/, '').split('/').pop() || m[1];
  return `“${name}” is no longer there — it was moved, renamed or deleted.`;
}

// The sentence shown for a failed step's error text: transport failures become one plain
// sentence, a file that is gone is named, an empty text gets a generic sentence, and every
// other text is shown without addresses. The text as it came goes to the log whenever it
// was changed.
export function userErrorText(error, where = 'ui') {
  const text = errText(error).trim();
  if (!text) return SOMETHING_WRONG;
  if (isTransportFailure(text)) {
    logDetail(where, text);
    return CANT_REACH;
  }
  const gone = goneFileText(text);
  if (gone) {
    logDetail(where, text);
    return gone;
  }
  const shown = text.replace(ADDRESS, '').replace(/\s+:/g, ':').trim();
  if (shown !== text) logDetail(where, text);
  return shown || SOMETHING_WRONG;
}

// The cause of a failed update download in plain words, naming the version: the native
// text's own "download failed: " is dropped, so the line carries one prefix.
export function updateDownloadText(version, error) {
  const text = errText(error).trim();
  const cause = text.replace(/^(?:download failed: )+/i, '');
  const which = version ? `version ${version}` : 'the new version';
  if (/signed with key|signature|minisign|trusted key/i.test(cause)) {
    logDetail('update', text);
    return `${which} isn't signed with Tallowmere's key, so it was not installed.`;
  }
  const why = isTransportFailure(cause) ? CANT_REACH : userErrorText(cause, 'update');
  if (why !== cause) logDetail('update', text);
  return `${which} — ${why.charAt(0).toLowerCase()}${why.slice(1)}`;
}
