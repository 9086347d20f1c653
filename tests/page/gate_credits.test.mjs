// The account block's balance: the page's one balance rule (the buckets summed; the label
// of the one bucket they come from), hours written as "2h 15m", the top-up mark under one hour, the tooltip, and failures classified with their tooltips and
// click actions (sign out, open the site, retry), the 15-second timeout included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, deferred } from './lib/harness.mjs';

const env = pageEnv();
const SITE = 'site.tallowmere.test';

// The balance line, its classes, tooltip and the top-up mark; also the Settings line when
// the test painted one.
function balance(page) {
  return page.evaluate(() => {
    const line = document.getElementById('sidebar-account-credits');
    const settings = document.getElementById('cloud-credits');
    return {
      text: line.textContent,
      classes: ['is-loading', 'is-zero', 'is-error'].filter((c) => line.classList.contains(c)),
      tip: line.getAttribute('title'),
      topup: !document.getElementById('sidebar-account-topup').classList.contains('hidden'),
      settings: settings ? { text: settings.textContent, tip: settings.getAttribute('title'), cursor: settings.style.cursor } : null,
    };
  });
}

async function refreshWith(page, bridge, credits) {
  bridge.answer('get_credits', credits);
  await page.evaluate(() => window.TM.refreshCredits());
  return balance(page);
}

// The rows that read the balance line share one page: each gives the account's answer again and
// forgets the calls so far. The failures' row is last: it adds a Settings card to the page.
test('the balance line\'s texts, tooltips, top-up mark and failures on one page', async (t) => {
  const { page, bridge, errors } = await env.open(t, { answers: { get_me: { email: 'ada@example.test' } } });
  const again = (me = { email: 'ada@example.test' }) => {
    bridge.answer('get_me', me);
    bridge.clear();
  };
  await t.test('credits table: the buckets summed, labelled by the one they come from; hours, minutes and rounding; top-up mark under 1 h', async () => {
    again();
    const cases = [
      [{ payg_hours_remaining: 0.5 }, '30m available', true],
      [{ payg_hours_remaining: 1 }, '1h available', false],
      [{ payg_hours_remaining: 0.99 }, '59m available', true],
      [{ payg_hours_remaining: 0.999 }, '1h available', true],
      [{ payg_hours_remaining: 2.995 }, '3h available', false],
      [{ payg_hours_remaining: 2.25, trial_hours_remaining: 4 }, '6h 15m available', false],
      [{ payg_hours_remaining: -0.5, trial_hours_remaining: 1 }, '30m available', true],
      [{ pro_active: true, pro_hours_remaining_in_period: 0, payg_hours_remaining: 2.25 }, '2h 15m available', false],
      [{ pro_active: true, pro_hours_remaining_in_period: 12.5, payg_hours_remaining: 3 }, '15h 30m available', false],
      [{ pro_active: true, pro_hours_remaining_in_period: 12.5 }, '12h 30m on Pro', false],
      [{ pro_active: false, pro_hours_remaining_in_period: 5, trial_hours_remaining: 1 }, 'Free trial · 1h', false],
      [{ bonus_hours_remaining: 0.25 }, 'Bonus · 15m', true],
      [{ payg_hours_remaining: 0, credits: 4 }, '4h available', false],
      [{ balance: 1.5 }, '1h 30m available', false],
      [{ credits: 'lots', balance: 9 }, `0h — top up at ${SITE}`, true],
      [{ payg_hours_remaining: -2 }, `0h — top up at ${SITE}`, true],
      [{}, `0h — top up at ${SITE}`, true],
    ];
    for (const [credits, text, topup] of cases) {
      const b = await refreshWith(page, bridge, credits);
      const label = JSON.stringify(credits);
      assert.equal(b.text, text, label);
      assert.equal(b.topup, topup, label);
      assert.deepEqual(b.classes, text.startsWith('0h') ? ['is-zero'] : [], label);
    }
    assert.deepEqual(errors, []);
  });

  await t.test('credits tooltip: e-mail, then the raw payg and pro values; without an answer only the e-mail', async () => {
    again({ email: 'ada@example.test', pro_active: true });
    let b = await refreshWith(page, bridge, { email: 'billing@example.test', payg_hours_remaining: 2.25, pro_active: true, pro_hours_remaining_in_period: 0 });
    assert.equal(b.tip, 'billing@example.test\npayg: 2.25h · pro: 0h (active)');
    b = await refreshWith(page, bridge, { trial_hours_remaining: 1 });
    assert.equal(b.tip, 'ada@example.test\npayg: 0h · pro: 0h');
    b = await refreshWith(page, bridge, null);
    assert.equal(b.text, `0h — top up at ${SITE}`);
    assert.equal(b.tip, 'ada@example.test');
    assert.deepEqual(b.classes, ['is-zero']);
  });

  await t.test('the top-up mark opens the pricing page', async () => {
    again();
    await refreshWith(page, bridge, { payg_hours_remaining: 0.5 });
    await page.waitForSelector('#sidebar-account-topup:not(.hidden)');
    await page.click('#sidebar-account-topup');
    const [opened] = await bridge.waitForInvoke('open_external');
    assert.deepEqual(opened, { url: `https://${SITE}/pricing` });
  });

  await t.test('formatHours edges', async () => {
    const cases = [[0, '0m'], [-1, '0m'], [NaN, '0m'], [0.001, '0m'], [1 / 60, '1m'], [0.5, '30m'], [1, '1h'],
      [1.0083, '1h'], [1.5, '1h 30m'], [2.25, '2h 15m'], [2.995, '3h'], [59.999, '60h'], [100.75, '100h 45m']];
    const got = await page.evaluate(async (list) => {
      const { formatHours } = await import('/app.js');
      return list.map(([h]) => formatHours(h));
    }, cases);
    assert.deepEqual(got, cases.map(([, want]) => want));
  });

  await t.test('credits failures: classified text, tooltip with the raw text, and the click action of each row', async () => {
    const long = 'q'.repeat(500);
    const cases = [
      ['unauthorized', 'Sign in again ↗', 'Server rejected the token. Click to sign out and sign in again.', 200],
      ['auth: not signed in', 'Sign in again ↗', 'Server rejected the token. Click to sign out and sign in again.', 200],
      // A body's words are never the session's verdict.
      ['server 401: {"detail":"invalid_token"}', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      // The sign-in service could not answer a renewal: its own line, the session stays.
      ['auth: unavailable: the identity provider answered 502', 'Sign-in service not answering — tap to retry',
        'The Tallowmere sign-in service isn’t answering. You’re still signed in — try again in a few minutes.', 200],
      ['server 400: {"detail":"no_email"}', `Open ${SITE} to set email ↗`, `Account has no verified email yet. Click to open ${SITE}.`, 200],
      [`server 502: ${long}`, 'Can\'t reach credits — tap to retry', 'Credits service unreachable.', 200],
      ['server 503: backend down', 'Can\'t reach credits — tap to retry', 'Credits service unreachable.', 200],
      ['server 504: ', 'Can\'t reach credits — tap to retry', 'Credits service unreachable.', 200],
      ['credits timed out', 'Can\'t reach credits — tap to retry', 'Credits service unreachable.', 200],
      ['http: backend unreachable', 'Can\'t reach credits — tap to retry', 'Credits service unreachable.', 200],
      ['http: network is down', 'Can\'t reach credits — tap to retry', 'Credits service unreachable.', 200],
      // The words once searched for, where only a body or a name holds them: the status
      // and the native step decide.
      ['account has no email', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      ['server 403: {"detail":"no_email"}', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      ['server 500: {"request":"req-502","detail":"network plan"}', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      ['server 404: {"detail":"backend unreachable, timed out"}', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      ['auth: keychain: network session bus timed out', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      [`server 500: ${long}`, 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
      ['unauthorizedish', 'Credits error — tap to retry', 'Unexpected response from /v1/credits.', 400],
    ];
    again();
    // The Settings card shows the same classified line.
    await page.evaluate(() => {
      if (document.getElementById('cloud-signed-in')) return;
      const card = document.createElement('div');
      card.id = 'cloud-signed-in';
      card.innerHTML = '<span id="cloud-email"></span><span id="cloud-credits"></span><button type="button" id="cloud-signout-btn">Sign out</button>';
      document.getElementById('settings-root').append(card);
    });
    for (const [failure, text, tip, rawCut] of cases) {
      const b = await refreshWith(page, bridge, bridgeError(failure));
      const want = `${tip}\n\nRaw: ${failure.slice(0, rawCut)}`;
      assert.equal(b.text, text, failure);
      assert.equal(b.tip, want, failure);
      assert.deepEqual(b.classes, ['is-error'], failure);
      assert.deepEqual(b.settings, { text, tip: want, cursor: 'pointer' }, failure);
      assert.equal(b.topup, false, failure);
    }
  });
});

test('credits failure clicks: retry shows "Retrying…" and asks again; the site row opens pricing; the token row signs out without asking', async (t) => {
  const { page, bridge } = await env.open(t, { answers: { get_credits: bridgeError('server 503: backend down') } });
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent.startsWith('Can\'t reach'));
  const held = deferred();
  bridge.answer('get_credits', () => held.promise);
  const asked = bridge.invokes('get_credits').length;
  await page.click('#sidebar-account-credits');
  await bridge.waitForInvoke('get_credits', { count: asked + 1 });
  let b = await page.evaluate(() => {
    const line = document.getElementById('sidebar-account-credits');
    return { text: line.textContent, cursor: line.style.cursor, loading: line.classList.contains('is-loading') };
  });
  // The refresh repaints "Loading credits…" once it has the account again.
  assert.ok(['Retrying…', 'Loading credits…'].includes(b.text), b.text);
  assert.equal(b.loading, true);
  // The line's action runs instead of the Credits card's navigation.
  assert.notEqual(await page.evaluate(async () => (await import('/app.js')).getCurrentScreen()), 'credits');
  held.resolve({ payg_hours_remaining: 5 });
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '5h available');
  // With a balance shown, a click on the line is the card's navigation again.
  await page.click('#sidebar-account-credits');
  assert.equal(await page.evaluate(async () => (await import('/app.js')).getCurrentScreen()), 'credits');

  bridge.answer('get_credits', bridgeError('server 400: bad request'));
  await page.evaluate(() => window.TM.refreshCredits());
  await page.click('#sidebar-account-credits');
  const [opened] = await bridge.waitForInvoke('open_external');
  assert.deepEqual(opened, { url: `https://${SITE}/pricing` });

  bridge.answer('get_credits', bridgeError('unauthorized'));
  await page.evaluate(() => window.TM.refreshCredits());
  bridge.answer('auth_status', false);
  await page.click('#sidebar-account-credits');
  await page.waitForSelector('#auth-gate:not(.hidden)');
  assert.equal(await page.$('.app-confirm-card'), null, 'no confirmation');
  assert.equal(bridge.invokes('cancel_in_flight_cloud_requests').length, 1);
  assert.equal(bridge.invokes('sign_out').length, 1);
  b = await balance(page);
  assert.equal(b.text, '');
});

test('a balance that never answers reads "Can\'t reach credits" after 15 s; the request is not cancelled', async (t) => {
  const never = deferred();
  const { page, bridge } = await env.open(t, { clock: true, answers: { get_credits: () => never.promise } });
  await bridge.waitForInvoke('get_credits');
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === 'Loading credits…');
  await page.clock.runFor(14_999);
  assert.equal((await balance(page)).text, 'Loading credits…');
  await page.clock.runFor(1);
  const b = await balance(page);
  assert.equal(b.text, 'Can\'t reach credits — tap to retry');
  assert.equal(b.tip, 'Credits service unreachable.\n\nRaw: credits timed out');
  assert.deepEqual(b.classes, ['is-error']);
  assert.equal(bridge.invokes('cancel_in_flight_cloud_requests').length, 0);
});
