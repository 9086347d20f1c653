// Failures: uncaught errors and unhandled rejections go to the native side; work started
// in the background has its failure dropped on purpose; and the one place where a failed
// step's error text becomes the sentence a person reads (the detail goes to the log).

import { invoke, errText, siteHost } from './bridge.js';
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

// ---- the kind of a failure -------------------------------------------------------------
//
// The one place that decides what a failed step's error text is. It reads only what the
// native side writes for its own verdicts: a whole text, or a prefix at the very start of
// the text. Words further in are never searched: they may be a file's path ("stat
// /home/ada/Unauthorized meeting.wav: …") or another server's body ("upload PUT failed:
// server 401: <Code>Unauthorized</Code>").
export const FailureKind = Object.freeze({
  // The session is over: "unauthorized" (the service refused it after a renewal, or the
  // identity provider refused the renewal), "auth: not signed in" (nobody is).
  SESSION_ENDED: 'session-ended',
  // The identity provider could not answer a renewal (an outage, too many requests, a
  // proxy in its place): "auth: unavailable: …". The session stays.
  SIGN_IN_UNAVAILABLE: 'sign-in-unavailable',
  // The keyring, where the sign-in is kept: "keychain: …", "auth: keychain: …".
  KEYRING: 'keyring',
  // A sign-in answer, or the stored sign-in, that does not hold what it must: "oauth: …",
  // "auth: oauth: …".
  SIGN_IN_INCOMPLETE: 'sign-in-incomplete',
  // The road to a server failed: "http: …" or "error sending request for url …", behind
  // the native steps that name where ("auth: ", "upload PUT failed: ", "download failed: ").
  OFFLINE: 'offline',
  // A request that makes a job (a link's transcription, a file's announcement or commit)
  // got no answer after it was sent whole: the service may have it, and the job may be
  // running. The native side writes "may have arrived: …" at the very start of the text.
  // Never told as the road failing: sending it again could make a second job.
  MAY_HAVE_ARRIVED: 'may-have-arrived',
  // The storage host refused or failed the upload of a file: "upload PUT failed: server
  // {status}: {its body}".
  STORAGE_REFUSED: 'storage-refused',
  // A file that is not where it was chosen any more.
  FILE_GONE: 'file-gone',
  // The update refused to replace the install folder (a build tree, a folder that holds
  // more than the program): "not updatable: {the sentence}", behind "download failed: " or
  // "install failed: ".
  NOT_UPDATABLE: 'not-updatable',
  // The update's package was refused by its signature (not the trusted key's, altered,
  // signed for another file or version): "bad signature: {why}", behind "download failed: "
  // or "install failed: ".
  BAD_SIGNATURE: 'bad-signature',
  // The service's own 402: the balance does not cover the work. The native side writes it
  // as the one whole text "payment required".
  BALANCE_TOO_LOW: 'balance-too-low',
  // A job deleted on the service (on the web site) while its transcript was fetched:
  // "job deleted: …".
  JOB_DELETED: 'job-deleted',
  // A job the service had finished whose transcript could not be fetched before the wait
  // ran out, through a failure that can pass (the sign-in service not answering, the
  // network): "done on the service: {that failure}". The transcript is there to be had.
  RESULT_WAITING: 'result-waiting',
  // A stop with no recording running: the native side writes it as the one whole text
  // "not recording".
  NOT_RECORDING: 'not-recording',
  OTHER: 'other',
});

// The native steps that may stand before a failure: words, never a path or an id.
const STEPS = '(?:[a-z][a-z ]*: )*';
const TRANSPORT = new RegExp(`^${STEPS}(?:http: |error sending request for url\\b)`, 'i');
const STORAGE = /^upload PUT failed: server (\d{3}): /;
// The native update's steps: the download of the package, its install.
const DOWNLOAD_STEP = 'download failed: ';
const UPDATE_STEP = `(?:${DOWNLOAD_STEP}|install failed: )?`;
const NOT_UPDATABLE = new RegExp(`^${UPDATE_STEP}not updatable: `);
const BAD_SIGNATURE = new RegExp(`^${UPDATE_STEP}bad signature: `);

// A file that is not where it was chosen any more: the native side decides it from the
// error's number and names it in "file gone: {path}" (never the system's sentence, which
// follows the locale).
const GONE_FILE = /^file gone: ([\s\S]+)$/;
const JOB_DELETED = 'job deleted: ';
const MAY_HAVE_ARRIVED = 'may have arrived: ';
const RESULT_WAITING = 'done on the service: ';

export function failureKind(error) {
  const text = errText(error).trim();
  if (text === 'unauthorized' || text === 'auth: not signed in') return FailureKind.SESSION_ENDED;
  if (text === 'payment required') return FailureKind.BALANCE_TOO_LOW;
  if (text === 'not recording') return FailureKind.NOT_RECORDING;
  if (text.startsWith(JOB_DELETED)) return FailureKind.JOB_DELETED;
  if (text.startsWith(RESULT_WAITING)) return FailureKind.RESULT_WAITING;
  if (text.startsWith(MAY_HAVE_ARRIVED)) return FailureKind.MAY_HAVE_ARRIVED;
  if (/^(?:auth: )?unavailable: /.test(text)) return FailureKind.SIGN_IN_UNAVAILABLE;
  if (/^(?:auth: )?keychain: /i.test(text)) return FailureKind.KEYRING;
  if (/^(?:auth: )?oauth: /.test(text)) return FailureKind.SIGN_IN_INCOMPLETE;
  if (NOT_UPDATABLE.test(text)) return FailureKind.NOT_UPDATABLE;
  if (BAD_SIGNATURE.test(text)) return FailureKind.BAD_SIGNATURE;
  if (STORAGE.test(text)) return FailureKind.STORAGE_REFUSED;
  if (TRANSPORT.test(text)) return FailureKind.OFFLINE;
  if (GONE_FILE.test(text)) return FailureKind.FILE_GONE;
  return FailureKind.OTHER;
}

// The session is over: the stored sign-in is of no further use, and the page takes the
// signed-out path. Nothing else is: not a renewal that could not reach the identity
// provider or that it could not answer, not a keyring, not a storage host's refusal, not
// a file whose name holds the word.
export function isSessionEnded(error) {
  return failureKind(error) === FailureKind.SESSION_ENDED;
}

// The native side's sentence of a refusal to replace the install folder (the text after
// "not updatable: ", which names the folder and the way to update it), or null for any
// other failure.
export function notUpdatableSentence(error) {
  const text = errText(error).trim();
  const m = NOT_UPDATABLE.exec(text);
  return m ? text.slice(m[0].length) : null;
}

// A failure of the road to a server rather than an answer from it.
export function isTransportFailure(error) {
  return failureKind(error) === FailureKind.OFFLINE;
}

// The status of the service's answer in a failure the native side writes as "server
// {status}: {its body}" (the whole text, no step before it), or null. The body is never
// read.
export function serviceStatus(error) {
  const m = /^server (\d{3}):(?: |$)/.exec(errText(error).trim());
  return m ? Number(m[1]) : null;
}

// ---- error texts as people read them --------------------------------------------------

export const CANT_REACH = "Can't reach Tallowmere. Check your connection and try again.";
export const SOMETHING_WRONG = 'Something went wrong. Try again.';
export const SIGN_IN_UNAVAILABLE = 'The Tallowmere sign-in service isn’t answering. '
  + 'You’re still signed in — try again in a few minutes.';
// The keyring (the desktop's Secret Service) keeps the sign-in: when it cannot be reached
// or refuses, the sign-in cannot be kept, however well the network works.
export const KEYRING_FAILED = 'Couldn’t reach the keyring, where Tallowmere keeps your sign-in. '
  + 'Start or unlock your keyring (the Secret Service: GNOME Keyring, KeePassXC, …), then try again.';
const UPLOAD_LINK_REFUSED = 'The upload link was refused. Try again.';
const STORAGE_FAILED = 'The storage service couldn’t take the upload. Try again.';
// The sign-in given or kept does not hold what it must ("oauth: …"): at the gate and
// everywhere else the same sentence.
export const SIGN_IN_UNREADABLE = 'Tallowmere couldn’t read your sign-in. Sign in again.';

// A request that makes a job and may have reached the service: what may have become of
// the thing sent (`noun`: "link", "file"). No "try again": a second send could make a
// second job.
export function mayHaveArrivedText(noun) {
  const what = noun ? `this ${noun}` : 'it';
  return `Tallowmere didn’t answer, but it may already have received ${what}: `
    + 'it may be transcribing and will appear in your Library.';
}

// The detail of a failure shown in plain words: kept for whoever reads the log.
export function logDetail(where, text) {
  try { console.warn(`[${where}] ${text}`); } catch { /* ignored */ }
}

// Addresses never reach the screen: a URL may carry a token, a local port says nothing to
// a person. "(http://…)" and bare "scheme://…" runs are dropped.
const ADDRESS = /\s*\(?\b[a-z][a-z0-9+.-]*:\/\/[^\s)]*\)?/gi;

function goneFileText(text) {
  const m = GONE_FILE.exec(text);
  if (!m) return null;
  const name = m[1].replace(/\/+$/, '').split('/').pop() || m[1];
  return `“${name}” is no longer there — it was moved, renamed or deleted.`;
}

// A transcript done on the service that could not be fetched: when it will be there.
function resultWaitingText(text) {
  const why = failureKind(text.slice(RESULT_WAITING.length));
  const once = why === FailureKind.SIGN_IN_UNAVAILABLE ? 'the Tallowmere sign-in service answers'
    : 'Tallowmere can be reached again';
  return `Your transcript is done on the service and will be in the Library once ${once}.`;
}

// The sentence of a kind that has one, or null.
function kindSentence(kind, text) {
  switch (kind) {
    case FailureKind.JOB_DELETED: return `This transcription was deleted on ${siteHost()} before it reached the app.`;
    case FailureKind.RESULT_WAITING: return resultWaitingText(text);
    case FailureKind.MAY_HAVE_ARRIVED: return mayHaveArrivedText();
    case FailureKind.OFFLINE: return CANT_REACH;
    case FailureKind.SIGN_IN_UNAVAILABLE: return SIGN_IN_UNAVAILABLE;
    case FailureKind.KEYRING: return KEYRING_FAILED;
    case FailureKind.SIGN_IN_INCOMPLETE: return SIGN_IN_UNREADABLE;
    case FailureKind.STORAGE_REFUSED: return Number(STORAGE.exec(text)[1]) >= 500 ? STORAGE_FAILED : UPLOAD_LINK_REFUSED;
    case FailureKind.FILE_GONE: return goneFileText(text);
    default: return null;
  }
}

// The sentence shown for a failed step's error text: a failure of a known kind becomes
// its plain sentence (the connection, the sign-in service, the keyring, the storage host,
// a file that is gone), an empty text gets a generic sentence, and every other text is
// shown without addresses. The text as it came goes to the log whenever it was changed.
export function userErrorText(error, where = 'ui') {
  const text = errText(error).trim();
  if (!text) return SOMETHING_WRONG;
  const sentence = kindSentence(failureKind(text), text);
  if (sentence) {
    logDetail(where, text);
    return sentence;
  }
  const shown = text.replace(ADDRESS, '').replace(/\s+:/g, ':').trim();
  if (shown !== text) logDetail(where, text);
  return shown || SOMETHING_WRONG;
}

// A failure of the update's package: its download, or its signature's refusal (at the
// download or at the install), which is told as the download's.
export function isUpdatePackageFailure(error) {
  const text = errText(error).trim();
  return text.startsWith(DOWNLOAD_STEP) || failureKind(text) === FailureKind.BAD_SIGNATURE;
}

// The cause of a failed update download in plain words, naming the version: the native
// text's own "download failed: " is dropped, so the line carries one prefix.
export function updateDownloadText(version, error) {
  const text = errText(error).trim();
  let cause = text;
  while (cause.startsWith(DOWNLOAD_STEP)) cause = cause.slice(DOWNLOAD_STEP.length);
  const which = version ? `version ${version}` : 'the new version';
  if (failureKind(text) === FailureKind.BAD_SIGNATURE) {
    logDetail('update', text);
    return `${which} isn't signed with Tallowmere's key, so it was not installed.`;
  }
  const why = isTransportFailure(cause) ? CANT_REACH : userErrorText(cause, 'update');
  if (why !== cause) logDetail('update', text);
  return `${which} — ${why.charAt(0).toLowerCase()}${why.slice(1)}`;
}
