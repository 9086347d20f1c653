// The kind of a failure, decided once (core/errors.js) from what the native side writes
// for its own verdicts, and what the screens that use it do: only the session's end signs
// out; a file's name, a storage host's body or an outage of the sign-in service never does,
// and each reaches the user as a plain sentence.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, SIGNED_IN } from './lib/harness.mjs';

const env = pageEnv();

const SITE = 'site.tallowmere.test';
const CANT_REACH = "Can't reach Tallowmere. Check your connection and try again.";
const SIGN_IN_UNAVAILABLE = 'The Tallowmere sign-in service isn’t answering. You’re still signed in — try again in a few minutes.';
const KEYRING_FAILED = 'Couldn’t reach the keyring, where Tallowmere keeps your sign-in. '
  + 'Start or unlock your keyring (the Secret Service: GNOME Keyring, KeePassXC, …), then try again.';
const SIGN_IN_UNREADABLE = 'Tallowmere couldn’t read your sign-in. Sign in again.';
const LINK_REFUSED = 'The upload link was refused. Try again.';
const EXPIRED_STATUS = 'Tallowmere session expired — sign in again to continue using Cloud.';
const DONE_WAITING = 'Your transcript is done on the service and will be in the Library once';

const GONE = 'file gone: /home/ada/Music/Unauthorized meeting.wav';
const STORAGE_401 = 'upload PUT failed: server 401: <?xml version="1.0" encoding="UTF-8"?><Error><Code>Unauthorized</Code><Message>Request has expired</Message></Error>';
const STORAGE_403 = 'upload PUT failed: server 403: {"error":"invalid_token"}';
const OUTAGE = 'auth: unavailable: the identity provider answered 503';
const OFFLINE = 'http: error sending request for url (http://127.0.0.1:41234/v1/jobs?limit=50&token=abc): Failed to connect to 127.0.0.1 port 41234 after 0 ms: Couldn\'t connect to server';
const DELETED = 'job deleted: the job was deleted on the service before its transcript was fetched';
const WAITING_SIGN_IN = `done on the service: ${OUTAGE}`;
const MAY_HAVE_ARRIVED = 'may have arrived: error sending request for url (http://127.0.0.1:41234/api/v1/uploads/init): timed out: less than 16 bytes a second for 30 s';
const MAY_HAVE_ARRIVED_TEXT = (what) => `Tallowmere didn’t answer, but it may already have received ${what}: it may be transcribing and will appear in your Library.`;

// Every failure text the page reads: its kind (`failureKind`) and the sentence a person
// reads (`userErrorText`). Only the session's end takes the signed-out path.
const FAILURES = [
  // [error text, kind, sentence]
  ['unauthorized', 'session-ended', 'unauthorized'],
  ['auth: not signed in', 'session-ended', 'auth: not signed in'],
  [GONE, 'file-gone', '“Unauthorized meeting.wav” is no longer there — it was moved, renamed or deleted.'],
  ['file gone: /m/invalid_token.wav', 'file-gone', '“invalid_token.wav” is no longer there — it was moved, renamed or deleted.'],
  ['file gone: /home/ada/Videos/talk.mp4', 'file-gone', '“talk.mp4” is no longer there — it was moved, renamed or deleted.'],
  // The kind is the native side's, decided from the error's number: the system's sentence
  // (in any language) is never read for it.
  ['stat /m/x.wav: No such file or directory (os error 2)', 'other', 'stat /m/x.wav: No such file or directory (os error 2)'],
  ['stat /m/x.wav: Datei oder Verzeichnis nicht gefunden (os error 2)', 'other', 'stat /m/x.wav: Datei oder Verzeichnis nicht gefunden (os error 2)'],
  ['open /home/ada/Unauthorized/: Is a directory (os error 21)', 'other', 'open /home/ada/Unauthorized/: Is a directory (os error 21)'],
  [STORAGE_401, 'storage-refused', LINK_REFUSED],
  [STORAGE_403, 'storage-refused', LINK_REFUSED],
  ['upload PUT failed: server 503: <Error><Code>SlowDown</Code></Error>', 'storage-refused', 'The storage service couldn’t take the upload. Try again.'],
  ['upload PUT failed: server 403: <Error><Message>402 Payment Required</Message></Error>', 'storage-refused', LINK_REFUSED],
  ['upload PUT failed: http: error sending request for url (http://127.0.0.1:9/put): timed out', 'offline', CANT_REACH],
  ['upload PUT failed: http: error sending request for url (http://127.0.0.1:9/put?sig=x): timed out', 'offline', CANT_REACH],
  ['upload PUT failed: server 401: <?xml version="1.0"?><Error><Code>Unauthorized</Code></Error>', 'storage-refused', LINK_REFUSED],
  [OFFLINE, 'offline', CANT_REACH],
  // A request that makes a job and went out whole, unanswered: never "can't reach", never
  // "try again" (a second send could make a second job). Only at the very start.
  [MAY_HAVE_ARRIVED, 'may-have-arrived', MAY_HAVE_ARRIVED_TEXT('it')],
  ['may have arrived: error sending request for url (http://127.0.0.1:9/api/v1/transcribe/url): the gateway answered 504', 'may-have-arrived', MAY_HAVE_ARRIVED_TEXT('it')],
  ['transcription failed: may have arrived: twice', 'other', 'transcription failed: may have arrived: twice'],
  ['auth: http: error sending request for url (http://127.0.0.1:9/token): Couldn\'t connect to server', 'offline', CANT_REACH],
  ["auth: http: error sending request for url (http://127.0.0.1:9/token): redirected to another origin (http://127.0.0.1:7); not followed", 'offline', CANT_REACH],
  // Renewals the identity provider could not answer: an outage, a proxy's page, a code
  // that is no verdict, an answer with an empty token.
  [OUTAGE, 'sign-in-unavailable', SIGN_IN_UNAVAILABLE],
  ['auth: unavailable: the identity provider answered 403', 'sign-in-unavailable', SIGN_IN_UNAVAILABLE],
  ['auth: unavailable: the identity provider answered 407', 'sign-in-unavailable', SIGN_IN_UNAVAILABLE],
  ['auth: unavailable: the identity provider answered 400', 'sign-in-unavailable', SIGN_IN_UNAVAILABLE],
  ["auth: unavailable: the identity provider's answer holds no id_token", 'sign-in-unavailable', SIGN_IN_UNAVAILABLE],
  ['auth: keychain: the keyring is locked', 'keyring', KEYRING_FAILED],
  ['keychain: org.freedesktop.DBus.Error.ServiceUnknown', 'keyring', KEYRING_FAILED],
  ['auth: oauth: json: missing field `expires_at`', 'sign-in-incomplete', SIGN_IN_UNREADABLE],
  ['oauth: no idToken', 'sign-in-incomplete', SIGN_IN_UNREADABLE],
  // Only the service's own 402 is a low balance (the screens that meet it say so).
  ['payment required', 'balance-too-low', 'payment required'],
  ['server 402: {"detail":"payment required"}', 'other', 'server 402: {"detail":"payment required"}'],
  ['transcription failed: 402 minutes were not enough', 'other', 'transcription failed: 402 minutes were not enough'],
  // A finished job: deleted on the service before its transcript came, or done there
  // while the sign-in service or the network did not answer to the end of the wait.
  [DELETED, 'job-deleted', `This transcription was deleted on ${SITE} before it reached the app.`],
  [WAITING_SIGN_IN, 'result-waiting', `${DONE_WAITING} the Tallowmere sign-in service answers.`],
  ['done on the service: server 503: {"detail":"later"}', 'result-waiting', `${DONE_WAITING} Tallowmere can be reached again.`],
  [`done on the service: ${OFFLINE}`, 'result-waiting', `${DONE_WAITING} Tallowmere can be reached again.`],
  ['transcription failed: job deleted: by the owner', 'other', 'transcription failed: job deleted: by the owner'],
  // Another party's words, after a step the native side names.
  ['server 401: {"error":"invalid_token"}', 'other', 'server 401: {"error":"invalid_token"}'],
  ['transcription failed: Unauthorized', 'other', 'transcription failed: Unauthorized'],
  ['cloud delete failed for job_1: server 401: unauthorized', 'other', 'cloud delete failed for job_1: server 401: unauthorized'],
  ['Unauthorized', 'other', 'Unauthorized'],
  ['unauthorized: extra', 'other', 'unauthorized: extra'],
  ['server 500: see http://127.0.0.1:8123/debug?token=abc for details', 'other', 'server 500: see for details'],
  ['', 'other', 'Something went wrong. Try again.'],
];
const sentenceOf = (text) => FAILURES.find(([t]) => t === text)[2];

test('the kinds and their sentences: only "unauthorized" and "auth: not signed in" end the session, whatever other texts say further in', async (t) => {
  const { page } = await env.open(t);
  const got = await page.evaluate(async (cs) => {
    const m = await import('/core/errors.js');
    return cs.map(([text]) => [m.failureKind(text), m.isSessionEnded(text), m.userErrorText(text)]);
  }, FAILURES);
  assert.deepEqual(got, FAILURES.map(([, kind, sentence]) => [kind, kind === 'session-ended', sentence]));
});

test('Home: a file transcription ends the session only on the verdict; other failures are plain sentences and the sign-in stays', async (t) => {
  const cases = [
    // [error text, the status line, or null when the session ends]
    [GONE, `Transcription failed: ${sentenceOf(GONE)}`],
    [STORAGE_401, `Transcription failed: ${sentenceOf(STORAGE_401)}`],
    [STORAGE_403, `Transcription failed: ${sentenceOf(STORAGE_403)}`],
    [OUTAGE, `Transcription failed: ${sentenceOf(OUTAGE)}`],
    // What happened to a finished job is told as it is, never as a failed transcription.
    [DELETED, sentenceOf(DELETED)],
    [WAITING_SIGN_IN, sentenceOf(WAITING_SIGN_IN)],
    // Nor is a file the service may have: it may be transcribing.
    [MAY_HAVE_ARRIVED, MAY_HAVE_ARRIVED_TEXT('this file')],
    ['unauthorized', null],
  ];
  const transcribe = (page) => page.evaluate(async () => (await import('/app.js')).handleFilePath('/home/ada/Music/Unauthorized meeting.wav'));
  // The session's end on a page of its own.
  for (const [failure] of cases.filter(([, shown]) => shown === null)) {
    const { page, bridge, context } = await env.open(t, {
      answers: { ...SIGNED_IN, file_size_bytes: 10, transcribe_file_cloud: bridgeError(failure) },
    });
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '2h available');
    await transcribe(page);
    await page.waitForSelector('#auth-gate:not(.hidden)');
    assert.equal(await page.textContent('#status-text'), EXPIRED_STATUS);
    assert.equal(bridge.invokes('sign_out').length, 1);
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), false);
    await context.close();
  }
  // Every other failure on one page, one file after the other.
  const { page, bridge } = await env.open(t, { answers: { ...SIGNED_IN, file_size_bytes: 10 } });
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '2h available');
  for (const [failure, shown] of cases.filter(([, seen]) => seen !== null)) {
    bridge.answer('transcribe_file_cloud', bridgeError(failure));
    const outcome = await transcribe(page);
    assert.deepEqual(outcome, { ok: false, reason: shown }, failure);
    assert.equal(await page.textContent('#status-text'), shown, failure);
    assert.equal(bridge.invokes('sign_out').length, 0, failure);
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true, failure);
    assert.doesNotMatch(await page.textContent('body'), /<Code>|invalid_token|identity provider|done on the service:|may have arrived:/, failure);
  }
});

test('an outage of the sign-in service: the balance lines and the gate name it, and the session stays', async (t) => {
  const { page, bridge } = await env.open(t, { answers: { ...SIGNED_IN, get_credits: bridgeError(OUTAGE) } });
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent !== 'Loading credits…'
    && document.getElementById('sidebar-account-credits').textContent !== '');
  assert.equal(await page.textContent('#sidebar-account-credits'), 'Sign-in service not answering — tap to retry');
  assert.match(await page.getAttribute('#sidebar-account-credits', 'title'), new RegExp(`^${SIGN_IN_UNAVAILABLE}`));
  assert.equal(bridge.invokes('sign_out').length, 0);
  assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true);

  const gate = await page.evaluate(async (texts) => {
    const m = await import('/gate.js');
    return texts.map((x) => m.authErrorText(x));
  }, [OUTAGE, 'keychain: locked', 'oauth: no idToken', 'That email and password don’t match.']);
  assert.equal(gate[0], SIGN_IN_UNAVAILABLE);
  assert.match(gate[1], /^Couldn’t reach the keyring/);
  // An answer that held no sign-in reads at the gate as it reads everywhere.
  assert.equal(gate[2], SIGN_IN_UNREADABLE);
  assert.equal(gate[3], 'That email and password don’t match.');
});
