// The sign-in gate: views, password sign-in, account creation in two steps, reset, the
// browser hand-off with its 8-second re-arm, the native auth events, the busy state, the
// dead-token rule and sign-out with confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, bridgeError, deferred } from './lib/harness.mjs';

const env = pageEnv();
const SITE = 'site.tallowmere.test';
const BUSY_CONTROLS = ['auth-gate-signin', 'auth-gate-signup', 'auth-gate-google', 'auth-gate-google-signup',
  'auth-signup-submit', 'auth-reset-submit', 'auth-gate-retry'];

// A page whose native side says "signed out" until signIn() flips it.
async function signedOutPage(t, answers = {}, opts = {}) {
  let signedIn = false;
  const env_ = await env.open(t, {
    ...opts,
    answers: { auth_status: () => signedIn, get_me: { email: 'ada@example.test', pro_active: false }, get_credits: { payg_hours_remaining: 3 }, ...answers },
  });
  await env_.page.waitForSelector('#auth-gate:not(.hidden)');
  return { ...env_, setSignedIn: (v) => { signedIn = v; } };
}

// Real window focus changes (other pages of the same browser under test concurrency) must
// not end a hand-off's wait behind the test's back; the tests dispatch their own focus.
function ignoreRealFocus(page) {
  return page.evaluate(() => window.addEventListener('focus', (e) => {
    if (e.isTrusted) e.stopImmediatePropagation();
  }, true));
}

function gate(page) {
  return page.evaluate((ids) => {
    const $ = (id) => document.getElementById(id);
    const visible = (el) => !!el && !el.classList.contains('hidden') && !el.closest('.hidden');
    return {
      shown: visible($('auth-gate')),
      busy: $('auth-gate').classList.contains('is-busy'),
      disabled: ids.filter((id) => $(id).disabled),
      view: [...document.querySelectorAll('[data-auth-view]')].filter(visible).map((f) => f.dataset.authView),
      sub: $('auth-gate-sub').textContent,
      status: $('auth-gate-status').textContent,
      statusClass: [...$('auth-gate-status').classList].filter((c) => c.startsWith('is-')).join(' '),
      retry: visible($('auth-gate-retry')),
      step2: visible($('auth-signup-step2')),
      submitLabel: $('auth-signup-submit').textContent,
      focus: document.activeElement ? document.activeElement.id : '',
      fields: Object.fromEntries(['auth-email', 'auth-password', 'auth-signup-email', 'auth-signup-code', 'auth-signup-password', 'auth-reset-email']
        .map((id) => [id, $(id).value])),
    };
  }, BUSY_CONTROLS);
}
// On a signed-out page: Home as a fresh page shows it (homeAsFresh) behind the gate's
// sign-in view as a fresh page shows it (no status, no retry), `answers` given, the calls
// forgotten.
async function gateAgain(o, answers = {}) {
  await homeAsFresh(o, { answers });
  await o.page.evaluate(async () => (await import('/app.js')).showAuthView('signin'));
  o.bridge.clear();
}

// The first row reads the gate as the page opens; the others each start from the sign-in
// view as a fresh page shows it (gateAgain) or where the row before left it (said so in
// the row). The password sign-in is last: it signs in.
test('one signed-out page: the gate as it opens, the error sentences, its views, a reset, the sidebar\'s sign-in, an account created, then a password sign-in', async (t) => {
  const o = await signedOutPage(t);
  const { page, bridge, errors } = o;
  await t.test('signed out: the gate covers the window on its sign-in view; the sidebar offers sign-in', async () => {
    const g = await gate(page);
    assert.equal(g.shown, true);
    assert.deepEqual(g.view, ['signin']);
    assert.equal(g.sub, `Sign in with the account you use on ${SITE}.`);
    assert.equal(g.status, '');
    assert.equal(g.retry, false);
    assert.equal(g.busy, false);
    const side = await page.evaluate(() => ({
      signin: !document.getElementById('sidebar-signin').classList.contains('hidden'),
      card: !document.getElementById('sidebar-account-card').classList.contains('hidden'),
      signedIn: window.TM.isSignedIn(),
    }));
    assert.deepEqual(side, { signin: true, card: false, signedIn: false });
    assert.deepEqual(errors, []);
  });

  await t.test('authErrorText: transport prefixes become one sentence, a keyring failure names the keyring, an unreadable sign-in reads as everywhere; other texts pass unchanged', async () => {
    const KEYRING = 'Couldn’t reach the keyring, where Tallowmere keeps your sign-in. '
      + 'Start or unlock your keyring (the Secret Service: GNOME Keyring, KeePassXC, …), then try again.';
    const cases = [
      ['http: timeout', `Could not reach ${SITE}. Check your connection and try again.`],
      ['  KEYCHAIN: locked', KEYRING],
      ['keychain: Couldn\'t access platform secure storage: The name org.freedesktop.secrets was not provided by any .service files', KEYRING],
      ['keychain: Platform secure storage failure: the item was not stored', KEYRING],
      // A sign-in answer that does not hold what it must reads as it does everywhere.
      ['oauth: bad state', 'Tallowmere couldn’t read your sign-in. Sign in again.'],
      // A reader's failure reaches the gate only behind "oauth: " (above); bare, it is no
      // kind of its own.
      ['json: unexpected end', 'json: unexpected end'],
      ['https: is not a prefix', 'https: is not a prefix'],
      ['', 'Something went wrong. Try again.'],
      [null, 'Something went wrong. Try again.'],
      ['Enter your password.', 'Enter your password.'],
      [' Choose a longer password (at least 8 characters). ', 'Choose a longer password (at least 8 characters).'],
    ];
    const got = await page.evaluate(async (list) => {
      const { authErrorText } = await import('/app.js');
      return list.map(([e]) => authErrorText(e));
    }, cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  await t.test('views: links switch them, the e-mail carries over into empty fields only', async () => {
    await page.fill('#auth-email', 'ada@example.test');
    await page.click('#auth-gate-signup');
    let g = await gate(page);
    assert.deepEqual(g.view, ['signup']);
    assert.equal(g.sub, `One account for the app and ${SITE}.`);
    assert.equal(g.fields['auth-signup-email'], 'ada@example.test');
    assert.equal(g.step2, false);
    assert.equal(g.submitLabel, 'Send me a code');
    await page.waitForFunction(() => document.activeElement.id === 'auth-signup-email');

    await page.fill('#auth-signup-email', 'other@example.test');
    await page.click('#auth-view-signup [data-auth-go="signin"]');
    assert.deepEqual((await gate(page)).view, ['signin']);
    await page.waitForFunction(() => document.activeElement.id === 'auth-email');
    await page.click('#auth-gate-signup');
    assert.equal((await gate(page)).fields['auth-signup-email'], 'other@example.test', 'a field with text keeps it');

    await page.click('#auth-view-signup [data-auth-go="signin"]');
    await page.click('#auth-forgot');
    g = await gate(page);
    assert.deepEqual(g.view, ['reset']);
    assert.equal(g.sub, 'We’ll email you a link to choose a new password.');
    assert.equal(g.fields['auth-reset-email'], 'ada@example.test');
    await page.waitForFunction(() => document.activeElement.id === 'auth-reset-email');
  });

  await t.test('reset: the link is on its way, or the failure sentence; never left busy', async () => {
    let n = 0;
    bridge.answer('send_password_reset', () => (++n === 1 ? null : bridgeError('http: error sending request for url (http://127.0.0.1:9/api/v1/auth/send-reset)')));
    // Back on the sign-in view, where the row before left the reset view.
    await page.click('#auth-view-reset [data-auth-go="signin"]');
    await page.click('#auth-forgot');
    await page.fill('#auth-reset-email', 'ada@example.test');
    await page.click('#auth-reset-submit');
    await page.waitForSelector('#auth-gate-status.is-success');
    assert.equal((await gate(page)).status,
      'If that address has an account, a reset link is on its way. Open it, choose a password, then sign in here.');
    await page.click('#auth-reset-submit');
    await page.waitForSelector('#auth-gate-status.is-error');
    const g = await gate(page);
    assert.equal(g.status, `Could not reach ${SITE}. Check your connection and try again.`);
    assert.equal(g.busy, false);
  });

  await t.test('the sidebar sign-in button and TM.signIn show the gate on its sign-in view', async () => {
    await gateAgain(o);
    await page.click('#auth-gate-signup');
    // The gate covers the sidebar; the bridge's signIn reaches it the way other screens do.
    await page.evaluate(() => window.TM.signIn());
    assert.deepEqual((await gate(page)).view, ['signin']);
    await page.evaluate(() => {
      const b = document.getElementById('sidebar-signin');
      b.disabled = true;
      b.click();
    });
    assert.equal(await page.evaluate(() => document.getElementById('sidebar-signin').disabled), true, 'a disabled button takes no click');
    await page.evaluate(() => {
      const b = document.getElementById('sidebar-signin');
      b.disabled = false;
      b.click();
    });
    assert.equal((await gate(page)).shown, true);
  });


  await t.test('create an account: a refused code request stays at step 1; the code step; a refused code stays at step 2', async () => {
    const starts = [];
    const verifies = [];
    await gateAgain(o, {
      sign_up_start: (a) => {
        starts.push(a);
        return starts.length === 1 ? { sent: false, error: 'Please wait a minute before asking for another code.' } : { sent: true };
      },
      sign_up_verify: (a) => {
        verifies.push(a);
        return verifies.length === 1 ? Promise.reject(new Error('Enter the 6-digit code from the email.')) : { email: 'new@example.test' };
      },
    });
    await page.click('#auth-gate-signup');
    await page.fill('#auth-signup-email', 'New@Example.test');
    await page.click('#auth-signup-submit');
    await page.waitForSelector('#auth-gate-status.is-error');
    let g = await gate(page);
    assert.equal(g.status, 'Please wait a minute before asking for another code.');
    assert.equal(g.step2, false);
    assert.equal(g.submitLabel, 'Send me a code');
    assert.equal(g.busy, false);

    await page.click('#auth-signup-submit');
    await page.waitForSelector('#auth-gate-status.is-success');
    g = await gate(page);
    assert.equal(g.status, 'Check your email for a 6-digit code.');
    assert.equal(g.step2, true);
    assert.equal(g.submitLabel, 'Create account');
    assert.equal(g.busy, false);
    await page.waitForFunction(() => document.activeElement.id === 'auth-signup-code');
    assert.deepEqual(starts, [{ email: 'New@Example.test' }, { email: 'New@Example.test' }]);

    await page.fill('#auth-signup-code', '12345');
    await page.fill('#auth-signup-password', 'longenough');
    await page.click('#auth-signup-submit');
    await page.waitForSelector('#auth-gate-status.is-error');
    g = await gate(page);
    assert.equal(g.status, 'Enter the 6-digit code from the email.');
    assert.equal(g.step2, true, 'the step stays where it was');

    await page.fill('#auth-signup-code', '123456');
    await page.click('#auth-signup-submit');
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent === 'Signed in — loading your workspace…');
    assert.equal((await gate(page)).busy, true);
    assert.deepEqual(verifies.at(-1), { email: 'New@Example.test', code: '123456', password: 'longenough' });
    assert.equal(bridge.invokes('sign_in_password').length, 0);

    // The account exists: auth-changed signs in and empties the code and password.
    await bridge.emit('auth-changed', { signed_in: true });
    await page.waitForFunction(() => !document.getElementById('auth-gate').classList.contains('is-busy'));
    g = await gate(page);
    assert.equal(g.fields['auth-signup-code'], '');
    assert.equal(g.fields['auth-signup-password'], '');
  });

  await t.test('password sign-in: busy while it runs, the native sentence on refusal, signed in on auth-changed, secrets emptied', async () => {
    const attempts = [];
    await gateAgain(o, {
      sign_in_password: (a) => {
        attempts.push(a);
        return attempts.length === 1 ? Promise.reject(new Error('That email and password don’t match. Check them, or use “Forgot password”.'))
          : attempts.length === 2 ? Promise.reject(new Error('http: Could not connect to server'))
            : attempts.length === 3 ? Promise.reject(new Error('   ')) : held.promise;
      },
    });
    const held = deferred();
    await page.fill('#auth-email', 'Ada@Example.TEST');
    await page.fill('#auth-password', 'wrong pass');
    await page.click('#auth-gate-signin');
    await page.waitForSelector('#auth-gate-status.is-error');
    let g = await gate(page);
    assert.equal(g.status, 'That email and password don’t match. Check them, or use “Forgot password”.');
    assert.equal(g.busy, false);
    assert.deepEqual(g.disabled, []);
    assert.equal(g.focus, 'auth-password');
    // Sent exactly as typed: the native side trims and checks.
    assert.deepEqual(attempts[0], { email: 'Ada@Example.TEST', password: 'wrong pass' });

    await page.press('#auth-password', 'Enter');
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent.startsWith('Could not reach'));
    assert.equal((await gate(page)).status, `Could not reach ${SITE}. Check your connection and try again.`);
    await page.click('#auth-gate-signin');
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent === 'Something went wrong. Try again.');

    // The fourth try is held: the gate is busy with every control disabled.
    await page.fill('#auth-password', 'right pass');
    await page.click('#auth-gate-signin');
    await bridge.waitForInvoke('sign_in_password', { count: 4 });
    g = await gate(page);
    assert.equal(g.busy, true);
    assert.deepEqual(g.disabled, BUSY_CONTROLS);
    assert.equal(g.status, 'Signing in…');
    assert.equal(g.statusClass, 'is-waiting');
    // Enter cannot start a second step while one runs.
    await page.press('#auth-password', 'Enter');
    held.resolve(null);
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent === 'Signed in — loading your workspace…');
    g = await gate(page);
    assert.equal(g.busy, true, 'busy until auth-changed');
    assert.equal(bridge.invokes('sign_in_password').length, 4);

    o.setSignedIn(true);
    await bridge.emit('auth-changed', { signed_in: true });
    await page.waitForSelector('#auth-gate.hidden', { state: 'attached' });
    g = await gate(page);
    assert.equal(g.busy, false);
    assert.deepEqual(g.disabled, []);
    assert.equal(g.fields['auth-password'], '', 'the password is never left in the gate');
    await page.waitForFunction(() => document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '3h available');
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true);
    assert.deepEqual(bridge.invokes('telemetry_identify').at(-1), {
      id: 'ada@example.test', props: { email: 'ada@example.test', platform: 'desktop', pro_active: false },
    });
  });
});

// On the hand-off page: the re-arm (8 s) of a hand-off the row before started run out and
// its wait for the window's focus ended, so no timer or listener of that row acts in the
// next; then the sign-in view as a fresh page shows it.
async function handOffAgain(o, answers = {}) {
  await o.page.clock.runFor(8000);
  await o.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await gateAgain(o, { start_login: null, ...answers });
}

// One signed-out page on a still clock for the browser hand-offs, each row from the sign-in
// view as a fresh page shows it (handOffAgain). The failed start is last: it signs in.
test('one signed-out page on a still clock: auth-error, the hand-off\'s re-arm and retry, then a failed start', async (t) => {
  const o = await signedOutPage(t, {}, { clock: true });
  const { page, bridge } = o;
  await ignoreRealFocus(page);

  await t.test('auth-error: gate, Home status and toast carry the reason, cut to 120 and 80 characters', async () => {
    await handOffAgain(o);
    await page.click('#auth-gate-google');
    await page.waitForFunction(() => document.getElementById('auth-gate').classList.contains('is-busy'));
    const reason = `state mismatch (possible CSRF) ${'r'.repeat(200)}`;
    await bridge.emit('auth-error', { message: reason });
    const g = await gate(page);
    assert.equal(g.status, `Sign-in failed — ${reason.slice(0, 120)}`);
    assert.equal(g.statusClass, 'is-error');
    assert.equal(g.retry, true);
    assert.equal(g.busy, false);
    assert.equal(await page.textContent('#status-text'), `Sign-in failed: ${reason}`);
    assert.equal(await page.textContent('.toast-item'), `Sign-in failed — ${reason.slice(0, 80)}`);
    // Without a message: the error field, then "unknown error".
    await bridge.emit('auth-error', { error: 'missing code' });
    assert.equal((await gate(page)).status, 'Sign-in failed — missing code');
    await bridge.emit('auth-error', {});
    assert.equal((await gate(page)).status, 'Sign-in failed — unknown error');
    // A keyring or a connection that failed the sign-in is named as the gate names it, never
    // shown as the native detail.
    await bridge.emit('auth-error', { message: 'keychain: org.freedesktop.DBus.Error.ServiceUnknown' });
    let status = (await gate(page)).status;
    assert.match(status, /^Sign-in failed — Couldn’t reach the keyring.*, then try again\.$/);
    assert.doesNotMatch(await page.textContent('#status-text'), /keychain:|DBus/);
    await bridge.emit('auth-error', { message: 'http: Connection refused' });
    status = (await gate(page)).status;
    assert.match(status, /^Sign-in failed — Could not reach /);
    assert.doesNotMatch(status, /Connection refused/);
  });

  await t.test('browser hand-off: busy, then re-armed after 8 s with the retry; the retry takes the view\'s intent', async () => {
    await handOffAgain(o);
    await page.click('#auth-gate-google');
    await bridge.waitForInvoke('start_login');
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent === 'Complete sign-in in the browser, then return here.');
    let g = await gate(page);
    assert.deepEqual(bridge.invokes('start_login'), [{ intent: 'signin' }]);
    assert.equal(g.busy, true);
    assert.equal(g.statusClass, 'is-waiting');
    assert.equal(g.retry, false);
    await page.clock.runFor(7999);
    assert.equal((await gate(page)).busy, true);
    await page.clock.runFor(1);
    g = await gate(page);
    assert.equal(g.busy, false);
    assert.equal(g.retry, true);
    assert.equal(g.status, 'Didn’t finish? Try sign-in again.');
    assert.equal(g.statusClass, '');

    // The sign-up view's hand-off; the retry repeats the current view's intent.
    await page.click('#auth-gate-signup');
    await page.click('#auth-gate-google-signup');
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent === 'Finish creating your account in the browser, then return here.');
    await page.clock.runFor(8000);
    await page.click('#auth-gate-retry');
    await bridge.waitForInvoke('start_login', { count: 3 });
    assert.deepEqual(bridge.invokes('start_login'), [{ intent: 'signin' }, { intent: 'signup' }, { intent: 'signup' }]);

    // The window's next focus ends the wait too.
    await page.waitForFunction(() => document.getElementById('auth-gate').classList.contains('is-busy'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal((await gate(page)).busy, false);
  });

  await t.test('browser hand-off: a failed start shows the cut sentence and the retry; a sign-in within 8 s is left alone', async () => {
    let n = 0;
    await handOffAgain(o, { start_login: () => (++n === 1 ? bridgeError(`no browser: ${'x'.repeat(300)}`) : null) });
    await page.click('#auth-gate-google');
    await page.waitForSelector('#auth-gate-status.is-error');
    let g = await gate(page);
    assert.equal(g.status, `Couldn’t start sign-in: ${`no browser: ${'x'.repeat(300)}`.slice(0, 120)}`);
    assert.equal(g.retry, true);
    assert.equal(g.busy, false);

    await page.click('#auth-gate-retry');
    await bridge.waitForInvoke('start_login', { count: 2 });
    await page.waitForFunction(() => document.getElementById('auth-gate-status').textContent.startsWith('Complete sign-in'));
    o.setSignedIn(true);
    await bridge.emit('auth-changed', { signed_in: true });
    await page.waitForSelector('#auth-gate.hidden', { state: 'attached' });
    await page.clock.runFor(8000);
    g = await gate(page);
    assert.equal(g.retry, false);
    assert.equal(g.status, 'Signed in — loading your workspace…');
  });
});

test('the dead-token rule: only the native verdicts "unauthorized" and "auth: not signed in" sign out with the expiry messages', async (t) => {
  const cases = [
    ['unauthorized', true],
    // Nobody is signed in any more (a sign-out elsewhere).
    ['auth: not signed in', true],
    // Another server's words, after a status the service client passed on: never the
    // verdict, whatever they say.
    ['server 401: {"error":"invalid_token"}', false],
    ['server 403: <Error><Code>Unauthorized</Code></Error>', false],
    ['server 502: upstream answered 401', false],
    ['http: connection reset', false],
    // A token refresh that could not reach the service says nothing about the session.
    ["auth: http: error sending request for url (http://127.0.0.1:9/token): Couldn't connect to server", false],
    ['auth: keychain: the keyring is locked', false],
    // Nor does one the sign-in service could not answer: an outage (5xx), too many
    // requests (429), a proxy's page, a code that is no verdict, an answer without a token.
    ['auth: unavailable: the identity provider answered 503', false],
    ['auth: unavailable: the identity provider answered 429', false],
    ['auth: unavailable: the identity provider answered 403', false],
    ['auth: unavailable: the identity provider answered 400', false],
    ["auth: unavailable: the identity provider's answer holds no id_token", false],
    // A sentence after "auth: " is never read for its words.
    ['auth: Your session has ended. Sign in again.', false],
    ['transcription failed: Unauthorized', false],
  ];
  // One signed-in page. Every other failure first, the account read again for each: the
  // session stays. Each read's balance is its own, so the line shows when that read is over.
  const { page, bridge } = await env.open(t, {
    answers: { get_me: bridgeError('server 500: first'), get_credits: { payg_hours_remaining: 1 } },
  });
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '1h available');
  for (const [i, [failure]] of cases.filter(([, dead]) => !dead).entries()) {
    bridge.answer('get_me', bridgeError(failure));
    bridge.answer('get_credits', { payg_hours_remaining: i + 2 });
    await page.evaluate(() => window.TM.refreshCredits());
    await page.waitForFunction((line) => document.getElementById('sidebar-account-credits').textContent === line, `${i + 2}h available`);
    assert.equal(await page.textContent('#sidebar-account-email'), 'Signed in', failure);
    assert.equal(bridge.invokes('sign_out').length, 0, failure);
    assert.equal(bridge.invokes('telemetry_identify').length, 0, 'no identity without an e-mail');
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true, failure);
  }
  // Then the verdicts, each on the account's next read: the session ends there. (A verdict
  // at the page's start is the next test's.) Before each, the page signed in again as the
  // native side reports a new sign-in, no status line or toasts, the calls forgotten.
  for (const [failure] of cases.filter(([, dead]) => dead)) {
    if (!(await page.evaluate(() => window.TM.isSignedIn()))) {
      bridge.answer('get_me', { email: 'ada@example.test' });
      await bridge.emit('auth-changed', { signed_in: true });
      await page.waitForFunction(() => window.TM.isSignedIn()
        && document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
    }
    await page.evaluate(async () => {
      (await import('/app.js')).setStatus('');
      document.getElementById('toast-stack').replaceChildren();
    });
    bridge.answer('get_me', bridgeError(failure));
    bridge.answer('get_credits', { payg_hours_remaining: 2 });
    bridge.clear();
    await page.evaluate(() => window.TM.refreshCredits());
    await page.waitForSelector('#auth-gate:not(.hidden)');
    await page.waitForSelector('.toast-item');
    assert.equal(await page.textContent('#status-text'), 'Tallowmere session expired — sign in again to continue using Cloud.', failure);
    assert.equal(await page.textContent('.toast-item'), 'Your Tallowmere session expired. Sign in again to continue using Cloud.', failure);
    const order = bridge.commands().filter((c) => ['cancel_in_flight_cloud_requests', 'sign_out', 'get_credits'].includes(c));
    assert.deepEqual(order, ['cancel_in_flight_cloud_requests', 'sign_out'], failure);
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), false, failure);
  }
});

test('a new sign-in takes away the red line of the ended session, or of a failed browser sign-in', async (t) => {
  let signedIn = true;
  const { page, bridge } = await env.open(t, {
    answers: {
      auth_status: () => signedIn,
      get_me: bridgeError('unauthorized'),
      get_credits: { payg_hours_remaining: 2 },
      sign_out: () => { signedIn = false; return null; },
    },
  });
  const status = () => page.evaluate(() => {
    const el = document.getElementById('status-text');
    return { text: el.textContent, error: el.classList.contains('is-error') };
  });
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await page.waitForFunction(() => document.getElementById('status-text').textContent !== '');
  assert.deepEqual(await status(page), { text: 'Tallowmere session expired — sign in again to continue using Cloud.', error: true });

  // The user signs in again (here as the native side reports it): the line goes.
  bridge.answer('get_me', { email: 'ada@example.test' });
  signedIn = true;
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForSelector('#auth-gate', { state: 'hidden' });
  await page.waitForFunction(() => document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
  assert.deepEqual(await status(page), { text: '', error: false });

  // A browser sign-in that failed, then one that worked.
  signedIn = false;
  await bridge.emit('auth-changed', { cancelled_in_flight: 0, signed_in: false });
  await bridge.emit('auth-error', { message: 'Sign-in did not finish (access_denied).' });
  assert.deepEqual(await status(page), { text: 'Sign-in failed: Sign-in did not finish (access_denied).', error: true });
  signedIn = true;
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForSelector('#auth-gate', { state: 'hidden' });
  assert.deepEqual(await status(page), { text: '', error: false });

  // Something said since then about other work stays.
  signedIn = false;
  await bridge.emit('auth-changed', { cancelled_in_flight: 0, signed_in: false });
  await bridge.emit('auth-error', { message: 'missing code' });
  await page.evaluate(async () => (await import('/core/status.js')).setStatusError('Export failed: disk full'));
  signedIn = true;
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForSelector('#auth-gate', { state: 'hidden' });
  assert.deepEqual(await status(page), { text: 'Export failed: disk full', error: true });
});

// On a page signed out by the row before: signed in again as the native side reports a
// new sign-in (the account read as at a start), then Home as a fresh page shows it
// (homeAsFresh), `answers` given, the calls forgotten.
async function signedInAgain(o, answers = {}) {
  const { page, bridge } = o;
  bridge.answer('auth_status', true);
  bridge.answer('get_me', { email: 'ada@example.test' });
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForFunction(() => window.TM.isSignedIn()
    && document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
  await homeAsFresh(o, { answers });
}

// A signed-in page: a sign-out confirmed signs out; then, signed in again as the native side
// reports a new sign-in (signedInAgain), a sign-out that fails leaves it signed in, so a
// native sign-out follows on it, its account read again first as a fresh page reads it.
test('signed in on one page: sign-out asks first, a failed sign-out, then a native one', async (t) => {
  const o = await env.open(t, { answers: { get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } } });
  const { page, bridge } = o;
  await t.test('sign-out asks first; declining keeps everything; confirming cancels, signs out, forgets the identity and shows the gate', async () => {
    await page.waitForFunction(() => document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
    // Something left in the gate's secret fields must not survive the sign-out.
    await page.evaluate(() => { document.getElementById('auth-password').value = 'left behind'; });

    await page.click('#sidebar-signout');
    await page.waitForSelector('.app-confirm-card');
    const dialog = await page.evaluate(() => ({
      title: document.querySelector('.app-confirm-title').textContent,
      body: document.querySelector('.app-confirm-body').textContent,
      ok: document.querySelector('.app-confirm-ok').textContent,
      cancel: document.querySelector('.app-confirm-cancel').textContent,
    }));
    assert.deepEqual(dialog, {
      title: 'Sign out of Tallowmere?',
      body: 'You will lose access to Cloud transcribe, Recipes, Workflows, and your remote library until you sign in again.',
      ok: 'Sign out',
      cancel: 'Stay signed in',
    });
    await page.click('.app-confirm-cancel');
    assert.equal(bridge.invokes('sign_out').length, 0);
    assert.equal(bridge.invokes('cancel_in_flight_cloud_requests').length, 0);
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true);

    bridge.clear();
    bridge.answer('auth_status', false);
    await page.click('#sidebar-signout');
    await page.click('.app-confirm-ok');
    await page.waitForSelector('#auth-gate:not(.hidden)');
    await bridge.waitForInvoke('telemetry_clear_identity');
    // (analytics, and the silent update check 4 s after start-up, may fall in between)
    assert.deepEqual(bridge.commands().filter((c) => c !== 'telemetry_track' && c !== 'check_for_updates'),
      ['cancel_in_flight_cloud_requests', 'sign_out', 'telemetry_clear_identity']);
    const after = await page.evaluate(() => ({
      email: document.getElementById('sidebar-account-email').textContent,
      credits: document.getElementById('sidebar-account-credits').textContent,
      password: document.getElementById('auth-password').value,
      signedIn: window.TM.isSignedIn(),
    }));
    assert.deepEqual(after, { email: '', credits: '', password: '', signedIn: false });
  });

  await t.test('sign-out failure: the Home status says so and the user stays signed in', async () => {
    await signedInAgain(o, { sign_out: bridgeError('keychain: item is locked') });
    await page.click('#sidebar-signout');
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('sign_out');
    await page.waitForFunction(() => document.getElementById('status-text').textContent !== '');
    assert.equal(await page.textContent('#status-text'), 'Sign-out failed: keychain: item is locked');
    assert.equal(await page.evaluate(() => window.TM.isSignedIn()), true);
    assert.equal(await page.isHidden('#auth-gate'), true);
    assert.equal(bridge.invokes('telemetry_clear_identity').length, 0);
  });

  await t.test('a native sign-out (auth-changed false) blanks the account and shows the gate; onAuth subscribers hear each change', async () => {
    bridge.answer('get_me', { email: 'ada@example.test' });
    bridge.answer('get_credits', { trial_hours_remaining: 1 });
    await page.evaluate(async () => (await import('/app.js')).setStatus(''));
    bridge.clear();
    await page.evaluate(() => window.TM.refreshCredits());
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === 'Free trial · 1h');
    await page.evaluate(() => {
      window.__flags = [];
      window.TM.onAuth((v) => window.__flags.push(v));
      // A cloud row of the Library, painted for this account.
      const row = document.createElement('div');
      row.dataset.cloud = '1';
      row.className = 'probe-cloud-row';
      document.getElementById('library-root').append(row);
    });
    bridge.answer('auth_status', false);
    await bridge.emit('auth-changed', { signed_in: false, cancelled_in_flight: 2 });
    await page.waitForSelector('#auth-gate:not(.hidden)');
    const after = await page.evaluate(() => ({
      flags: window.__flags,
      email: document.getElementById('sidebar-account-email').textContent,
      credits: document.getElementById('sidebar-account-credits').textContent,
      cloudRows: document.querySelectorAll('.probe-cloud-row').length,
      signin: !document.getElementById('sidebar-signin').classList.contains('hidden'),
      card: !document.getElementById('sidebar-account-card').classList.contains('hidden'),
    }));
    assert.deepEqual(after, { flags: [true, false], email: '', credits: '', cloudRows: 0, signin: true, card: false });
  });
});
