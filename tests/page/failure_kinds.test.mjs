// The kind of a failure, decided once (core/errors.js) from what the native side writes
// for its own verdicts, and what the screens that use it do: only the session's end signs
// out; a file's name, a storage host's body or an outage of the sign-in service never does,
// and each reaches the user as a plain sentence.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError } from './lib/harness.mjs';

const env = pageEnv();

const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };
const SIGN_IN_UNAVAILABLE = 'The Tallowmere sign-in service isn’t answering. You’re still signed in — try again in a few minutes.';
const LINK_REFUSED = 'The upload link was refused. Try again.';
const EXPIRED_STATUS = 'Tallowmere session expired — sign in again to continue using Cloud.';

const GONE = 'stat /home/ada/Music/Unauthorized meeting.wav: No such file or directory (os error 2)';
const STORAGE_401 = 'upload PUT failed: server 401: <?xml version="1.0" encoding="UTF-8"?><Error><Code>Unauthorized</Code><Message>Request has expired</Message></Error>';
const STORAGE_403 = 'upload PUT failed: server 403: {"error":"invalid_token"}';
const OUTAGE = 'auth: unavailable: the identity provider answered 503';

test('the kinds: only "unauthorized" and "auth: not signed in" end the session, whatever other texts say further in', async (t) => {
  const { page } = await env.open(t);
  const cases = [
    // [error text, kind]
    ['unauthorized', 'session-ended'],
    ['auth: not signed in', 'session-ended'],
    [GONE, 'file-gone'],
    ['stat /m/invalid_token.wav: No such file or directory (os error 2)', 'file-gone'],
    ['open /home/ada/Unauthorized/: Is a directory (os error 21)', 'other'],
    [STORAGE_401, 'storage-refused'],
    [STORAGE_403, 'storage-refused'],
    ['upload PUT failed: http: error sending request for url (http://127.0.0.1:9/put): timed out', 'offline'],
    // Renewals the identity provider could not answer: an outage, a proxy's page, a code
    // that is no verdict, an answer with an empty token.
    [OUTAGE, 'sign-in-unavailable'],
    ['auth: unavailable: the identity provider answered 403', 'sign-in-unavailable'],
    ['auth: unavailable: the identity provider answered 407', 'sign-in-unavailable'],
    ['auth: unavailable: the identity provider answered 400', 'sign-in-unavailable'],
    ["auth: unavailable: the identity provider's answer holds no id_token", 'sign-in-unavailable'],
    ["auth: http: error sending request for url (http://127.0.0.1:9/token): redirected to another origin (http://127.0.0.1:7); not followed", 'offline'],
    ['auth: keychain: the keyring is locked', 'keyring'],
    ['keychain: org.freedesktop.DBus.Error.ServiceUnknown', 'keyring'],
    ['auth: oauth: json: missing field `expires_at`', 'sign-in-incomplete'],
    ['oauth: no idToken', 'sign-in-incomplete'],
    // Another party's words, after a step the native side names.
    ['server 401: {"error":"invalid_token"}', 'other'],
    ['transcription failed: Unauthorized', 'other'],
    ['cloud delete failed for job_1: server 401: unauthorized', 'other'],
    ['Unauthorized', 'other'],
    ['unauthorized: extra', 'other'],
  ];
  const got = await page.evaluate(async (cs) => {
    const m = await import('/core/errors.js');
    return cs.map(([text]) => [m.failureKind(text), m.isSessionEnded(text)]);
  }, cases);
  assert.deepEqual(got, cases.map(([, kind]) => [kind, kind === 'session-ended']));
});

test('Home: a file transcription ends the session only on the verdict; other failures are plain sentences and the sign-in stays', async (t) => {
  const cases = [
    // [error text, the status line, or null when the session ends]
    [GONE, 'Transcription failed: “Unauthorized meeting.wav” is no longer there — it was moved, renamed or deleted.'],
    [STORAGE_401, `Transcription failed: ${LINK_REFUSED}`],
    [STORAGE_403, `Transcription failed: ${LINK_REFUSED}`],
    [OUTAGE, `Transcription failed: ${SIGN_IN_UNAVAILABLE}`],
    ['unauthorized', null],
  ];
  for (const [failure, shown] of cases) {
    const { page, bridge, context } = await env.open(t, {
      answers: { ...SIGNED_IN, file_size_bytes: 10, transcribe_file_cloud: bridgeError(failure) },
    });
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '2h available');
    const outcome = await page.evaluate(async () => (await import('/app.js')).handleFilePath('/home/ada/Music/Unauthorized meeting.wav'));
    if (shown) {
      assert.deepEqual(outcome, { ok: false, reason: shown }, failure);
      assert.equal(await page.textContent('#status-text'), shown, failure);
      assert.equal(bridge.invokes('sign_out').length, 0, failure);
      assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true, failure);
      assert.doesNotMatch(await page.textContent('body'), /<Code>|invalid_token|identity provider/, failure);
    } else {
      await page.waitForSelector('#auth-gate:not(.hidden)');
      assert.equal(await page.textContent('#status-text'), EXPIRED_STATUS);
      assert.equal(bridge.invokes('sign_out').length, 1);
      assert.equal(await page.evaluate(() => window.TM.isSignedIn()), false);
    }
    await context.close();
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
  assert.match(gate[2], /^Could not reach /);
  assert.equal(gate[3], 'That email and password don’t match.');
});
