// The Business APIs screen: the key list's rules, create / rotate / revoke with their texts
// and fallbacks, the access refusal, the secret's life (shown once, kept across leaving,
// gone on sign-out, never in the page's storage nor in any bridge call but the copy the
// user asked for), the 401 retries on a fake clock, usage tiles and the quick start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, bridgeError, deferred, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

const ok = (data) => ({ ok: true, status: 200, data, text: null });
const fail = (status, data) => ({ ok: false, status, data, text: null });
const SECRET = 'tm_live_0123456789abcdef0123456789abcdef01234567';
const NOW = Date.parse('2025-03-01T09:00:00Z');

const KEYS = {
  keys: [
    { id: '11', name: 'production', created_at: NOW / 1000 - 86400 * 40, last_used_at: NOW / 1000 - 45, is_active: true },
    { id: '12', name: '', created_at: null, last_used_at: null, is_active: true },
    { id: 'abc', name: 'not a key', is_active: true },
    { id: '13', name: 'old', created_at: NOW / 1000 - 86400 * 400, last_used_at: NOW / 1000 - 86400 * 45, is_active: false },
  ],
  active: 2,
  max_active: 5,
};
const USAGE = { scope: 'account', today_minutes: 90, this_month_minutes: 45.4, total_jobs: 1, queue_depth: 2.4, avg_processing_time_seconds: 0 };

// The relay double: routes by method and path; a function answer gets the arguments.
function relay(routes) {
  return (args) => {
    const r = routes[`${args.method} ${args.path}`];
    if (r === undefined) return fail(404, { detail: 'Not Found' });
    return typeof r === 'function' ? r(args) : r;
  };
}

// The answers of a signed-in page, the service answering `routes` over the key list and usage.
const ANSWERS = (routes = {}) => ({
  get_me: { email: 'ada@example.test' },
  get_credits: { payg_hours_remaining: 2.25, pro_active: true, pro_hours_remaining_in_period: 1 },
  api_request: relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok(USAGE), ...routes }),
});

async function openApis(t, routes = {}, opts = {}) {
  const o = await env.open(t, {
    clock: opts.clock ?? { time: new Date(NOW) },
    answers: { ...ANSWERS(routes), ...(opts.answers || {}) },
  });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  await show(o.page);
  return o;
}

// On a page openApis opened: Home as a fresh page shows it (homeAsFresh) with its answers
// again (`routes` and `answers` over them), the calls so far forgotten, and the screen shown
// again, which loads it as its first showing does.
async function showApisAgain(o, routes = {}, answers = {}) {
  await homeAsFresh(o, { answers: { write_clipboard: null, ...ANSWERS(routes), ...answers } });
  await show(o.page);
}

async function show(page, name = 'apis') {
  await page.evaluate(async (n) => (await import('/app.js')).showScreen(n), name);
}

const keysDone = (page) => page.waitForSelector('#apis-root .ap-keys :is(.ap-table, .ap-empty, .ap-list-error)');

function view(page) {
  return page.evaluate(() => {
    const root = document.getElementById('apis-root');
    const t = (sel) => [...root.querySelectorAll(sel)].map((e) => e.textContent);
    return {
      count: t('.ap-count')[0],
      active: [...root.querySelectorAll('.ap-keys > .ap-table .ap-row[data-id]')].map((r) => [...r.querySelectorAll('.ap-cell')].map((c) => c.textContent)),
      revoked: [...root.querySelectorAll('.ap-revoked .ap-row[data-id]')].map((r) => [...r.querySelectorAll('.ap-cell')].map((c) => c.textContent)),
      summary: t('.ap-revoked summary')[0] ?? null,
      labels: [...root.querySelectorAll('.ap-keys > .ap-table .ap-btn')].map((b) => b.getAttribute('aria-label')),
      message: t('.ap-message')[0] ?? '',
      secretHead: t('.ap-secret-head')[0] ?? null,
      secret: t('.ap-secret-key')[0] ?? null,
      tiles: [...root.querySelectorAll('.ap-tile')].map((e) => [...e.children].map((c) => c.textContent)),
      usageError: t('.ap-usage-error p')[0] ?? null,
      listError: t('.ap-list-error p')[0] ?? null,
    };
  });
}

test('one page, each row showing the screen again with its answers; the fake clock moves only forward, so the last-use row runs first', async (t) => {
  const o = await openApis(t);
  const { page, bridge, errors } = o;
  await t.test('the key list: digits-only ids, the count line, rows, pills, labels and the revoked section', async () => {
    await keysDone(page);
    const v = await view(page);
    assert.equal(v.count, '2 of 5 active keys');
    const created = await page.evaluate((s) => new Date(s * 1000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }), NOW / 1000 - 86400 * 40);
    assert.deepEqual(v.active, [
      ['production', created, 'Used just now', 'Active', 'RotateRevoke'],
      ['untitled', '—', 'Never used', 'Active', 'RotateRevoke'],
    ]);
    assert.deepEqual(v.labels, ['Rotate production', 'Revoke production', 'Rotate key', 'Revoke key']);
    assert.equal(v.summary, 'Revoked keys (1)');
    assert.equal(v.revoked[0][0], 'old');
    assert.equal(v.revoked[0][3], 'Revoked');
    assert.match(v.revoked[0][2], /^Used \w+ \d+, \d{4}$/);
    assert.equal(v.revoked[0][4], '', 'no actions on revoked keys');
    assert.deepEqual(errors, []);
  });

  await t.test('last use, empty lists and the no-active row', async () => {
    const s = NOW / 1000;
    const cases = [
      [s - 89, 'Used just now'], [s - 90, 'Used 2 min ago'], [s - 3599, 'Used 60 min ago'],
      [s - 3600, 'Used 1 h ago'], [s - 86399, 'Used 24 h ago'], [s - 86400, 'Used 1 days ago'], [s - 29 * 86400, 'Used 29 days ago'],
    ];
    await showApisAgain(o);
    for (const [at, want] of cases) {
      bridge.answer('api_request', relay({ 'GET /v1/keys': ok({ keys: [{ id: 1, name: 'k', last_used_at: at, is_active: true }] }), 'GET /v1/usage': ok(USAGE) }));
      await show(page);
      await keysDone(page);
      assert.equal((await view(page)).active[0][2], want, String(s - at));
    }
    bridge.answer('api_request', relay({ 'GET /v1/keys': ok({ keys: [] }), 'GET /v1/usage': ok(USAGE) }));
    await show(page);
    await keysDone(page);
    assert.equal(await page.textContent('#apis-root .ap-empty'), 'No keys yet. Name one above and it appears here. A key per environment (production, staging, CI) means a leak can be revoked on its own.');
    assert.equal((await view(page)).count, '0 of 10 active keys');
    bridge.answer('api_request', relay({ 'GET /v1/keys': ok({ keys: [{ id: '5', name: 'gone', is_active: false }] }), 'GET /v1/usage': ok(USAGE) }));
    await show(page);
    await keysDone(page);
    assert.equal(await page.textContent('#apis-root .ap-none'), 'No active keys. Create one above.');
  });

  await t.test('usage tiles: minutes labels round first, the balance, queue notes; another scope shows the failure', async () => {
    await showApisAgain(o);
    await page.waitForFunction(() => document.querySelectorAll('#apis-root .ap-tile-value').length === 4);
    assert.deepEqual((await view(page)).tiles, [
      ['Today', '1 h 30 min', 'transcribed today'],
      ['This month', '45 min', '1 job in total'],
      ['Balance', '3.3 h', 'shared by every key'],
      ['Queue now', '2', 'jobs waiting'],
    ]);
    const cases = [
      [{ scope: 'account', today_minutes: 119.6, this_month_minutes: 59.5, total_jobs: 12345, avg_processing_time_seconds: 41.6 }, null,
        [['Today', '2 h 0 min', 'transcribed today'], ['This month', '1 h 0 min', '12,345 jobs in total'], ['Balance', '—', 'shared by every key'], ['Queue now', '—', 'about 42 s per job']]],
    ];
    for (const [usage, credits, tiles] of cases) {
      bridge.answer('api_request', relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok(usage) }));
      bridge.answer('get_credits', credits === null ? bridgeError('offline') : credits);
      await show(page);
      await page.waitForFunction(() => document.querySelectorAll('#apis-root .ap-tile-value').length === 4);
      assert.deepEqual((await view(page)).tiles, tiles);
    }
    bridge.answer('api_request', relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok({ scope: 'key', today_minutes: 3 }) }));
    bridge.answer('get_credits', { payg_hours_remaining: 1 });
    await show(page);
    await page.waitForSelector('#apis-root .ap-usage-error');
    assert.equal((await view(page)).usageError, 'Usage is not available right now.');
    bridge.answer('api_request', relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok(USAGE) }));
    await page.click('#apis-root .ap-usage-error button');
    await page.waitForFunction(() => document.querySelectorAll('#apis-root .ap-tile-value').length === 4);
  });

  await t.test('quick start: curl and Python, Copy per step, the reference in the browser, signed out', async () => {
    await showApisAgain(o, {}, { write_clipboard: bridgeError('no clipboard') });
    const steps = () => page.evaluate(() => [...document.querySelectorAll('#apis-root .ap-step')].map((s) => [s.querySelector('.ap-step-title').textContent, s.querySelector('.ap-code').textContent]));
    let s = await steps();
    assert.deepEqual(s.map((x) => x[0]), [
      '1. Submit a link to media you own or have the rights to',
      '2. Poll the job until its status is done',
      '3. Download the transcript (txt, json, srt, vtt or docx)',
    ]);
    assert.ok(s[0][1].startsWith(`curl -X POST ${TEST_SITE_ORIGIN}/api/v1/transcribe/url \\`));
    assert.ok(s[0][1].includes('-H "Idempotency-Key: episode-4417"'));
    assert.ok(s[2][1].includes(`"${TEST_SITE_ORIGIN}/api/v1/jobs/$JOB_ID/result?format=srt"`));
    await page.click('#apis-root .ap-lang[data-lang="python"]');
    assert.equal(await page.getAttribute('#apis-root .ap-lang[data-lang="python"]', 'aria-pressed'), 'true');
    s = await steps();
    assert.ok(s[0][1].includes(`API = "${TEST_SITE_ORIGIN}/api/v1"`));
    assert.ok(s[1][1].includes('time.sleep(5)'));
    await page.click('#apis-root .ap-step >> nth=1 >> .ap-copy');
    await bridge.until((b) => b.invokes('write_clipboard').length === 1);
    assert.equal(bridge.invokes('write_clipboard')[0].text, s[1][1]);
    await page.waitForFunction(() => document.querySelectorAll('.ap-copy')[1].textContent === 'Select and copy');
    assert.equal(await page.getAttribute('#apis-root .ap-step >> nth=1 >> .ap-copy', 'aria-label'), 'Could not copy. Select the text and copy it.');
    await page.click('#apis-root .ap-head [data-act="reference"]');
    await bridge.until((b) => b.invokes('open_external').length === 1);
    assert.deepEqual(bridge.invokes('open_external'), [{ url: `${TEST_SITE_ORIGIN}/apis/reference` }]);
    // The language stays while the page lives.
    await show(page, 'home');
    await show(page);
    assert.equal(await page.getAttribute('#apis-root .ap-lang[data-lang="python"]', 'aria-pressed'), 'true');
  });

  await t.test('creating a key: "default" for no name, the secret box, New, and the secret nowhere else', async () => {
    const posts = [];
    await showApisAgain(o, {
      'POST /v1/keys': (a) => {
        posts.push(a.body);
        return ok({ key: SECRET, id: '21', name: a.body.name });
      },
    }, { write_clipboard: null });
    await keysDone(page);
    bridge.answer('api_request', relay({
      'GET /v1/keys': ok({ keys: [...KEYS.keys, { id: '21', name: 'default', is_active: true }] }),
      'GET /v1/usage': ok(USAGE),
      'POST /v1/keys': (a) => { posts.push(a.body); return ok({ key: SECRET, id: '21', name: a.body.name }); },
    }));
    await page.click('#apis-root .ap-form button[type="submit"]');
    await page.waitForSelector('#apis-root .ap-secret-key');
    assert.deepEqual(posts, [{ name: 'default' }]);
    let v = await view(page);
    assert.equal(v.secretHead, 'New key “default”: copy it now');
    assert.equal(v.secret, SECRET);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Copy key');
    assert.equal(await page.textContent('#apis-root .ap-secret-note'), 'This is the only time this key is shown. TallowMere keeps a salted hash, not the key, so store it in your password manager or secrets store now. If it is ever lost, rotate it.');
    await page.waitForFunction(() => [...document.querySelectorAll('#apis-root .ap-pill')].some((p) => p.textContent === 'New'));
    // Copy: "Copied", then the label returns after 1.8 s.
    await page.click('#apis-root [data-act="copy-key"]');
    await page.waitForFunction(() => document.querySelector('[data-act="copy-key"]').textContent === 'Copied');
    assert.equal(await page.getAttribute('#apis-root [data-act="copy-key"]', 'aria-label'), 'Copied to the clipboard');
    await page.clock.runFor(1800);
    assert.equal(await page.textContent('#apis-root [data-act="copy-key"]'), 'Copy key');
    // Leaving and coming back keeps the box; the lists reload.
    await show(page, 'home');
    await show(page);
    await keysDone(page);
    assert.equal((await view(page)).secret, SECRET);
    // The secret is in no storage and in no bridge call but the copy.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!stored.includes(SECRET));
    const carriers = bridge.calls.filter((c) => JSON.stringify(c.args ?? null).includes(SECRET)).map((c) => c.name);
    assert.deepEqual(carriers, ['write_clipboard']);
    // "I've saved it" empties the box and focuses the name field.
    await page.click('#apis-root [data-act="saved"]');
    v = await view(page);
    assert.equal(v.secret, null);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'apis-key-name');
    assert.equal(await page.evaluate((s) => document.body.innerHTML.includes(s), SECRET), false);
    assert.deepEqual(errors, []);
  });

  await t.test('create failures: the access offer, the service\'s 4xx sentence, fallbacks for 5xx, transport and a missing key', async () => {
    const cases = [
      [fail(402, { detail: { code: 'API_ACCESS_REQUIRED', message: 'x' } }), 'offer'],
      [fail(403, { code: 'DEPOSIT_REQUIRED' }), 'offer'],
      [fail(409, { detail: 'You already have ten active keys.' }), 'You already have ten active keys.'],
      [fail(400, { detail: { error: 'invalid_name' } }), 'Could not create a key right now. Try again in a minute.'],
      [fail(422, { error: 'name_too_long', message: 'Names are at most 60 characters.' }), 'Names are at most 60 characters.'],
      [fail(503, { detail: 'Database down' }), 'Could not create a key right now. Try again in a minute.'],
      [bridgeError('http: connection refused'), 'Could not create a key right now. Try again in a minute.'],
      [ok({ id: '9' }), 'Could not create a key right now. Try again in a minute.'],
    ];
    await showApisAgain(o);
    await keysDone(page);
    for (const [answer, want] of cases) {
      bridge.answer('api_request', relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok(USAGE), 'POST /v1/keys': answer }));
      await page.fill('#apis-root .ap-name-input', 'ci');
      await page.click('#apis-root .ap-form button[type="submit"]');
      await page.waitForFunction(() => !document.querySelector('#apis-root .ap-message').hidden && !document.querySelector('.ap-form button').disabled);
      const msg = (await view(page)).message;
      if (want === 'offer') {
        assert.equal(msg, 'API access comes with the 5,000-minute pack ($24) or the Workspace plan ($19/month). The credit never expires. Buy 5,000 minutes — $24 Workspace, $19/month');
      } else {
        assert.equal(msg, want, JSON.stringify(answer));
      }
      assert.equal((await view(page)).secret, null);
    }
    // The offer's buttons open Credits.
    bridge.answer('api_request', relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok(USAGE), 'POST /v1/keys': fail(402, { detail: { code: 'API_ACCESS_REQUIRED' } }) }));
    await page.click('#apis-root .ap-form button[type="submit"]');
    await page.waitForSelector('#apis-root .ap-message [data-act="buy"]');
    await page.click('#apis-root .ap-message .btn-sm[data-act="buy"]');
    assert.equal(await page.evaluate(async () => (await import('/app.js')).getCurrentScreen()), 'credits');
  });

  await t.test('rotate and revoke: the confirmation texts, Escape, Stops and New, toasts and fallbacks', async () => {
    let rotateAnswer = ok({ key: SECRET, id: '31', old_key_active_until: NOW / 1000 + 86400 });
    await showApisAgain(o, {
      'POST /v1/keys/11/rotate': () => rotateAnswer,
      'DELETE /v1/keys/12': fail(503, { detail: 'down' }),
    });
    await keysDone(page);
    await page.click('#apis-root .ap-row[data-id="11"] [data-act="ask-rotate"]');
    assert.equal(await page.textContent('#apis-root .ap-confirm-title'), 'Rotate this key?');
    assert.equal(await page.textContent('#apis-root .ap-confirm-text'), 'A replacement for “production” is created now and shown once. The current key keeps working for 24 hours and then stops, so deploy the new one before then.');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#apis-root .ap-confirm'), null);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Rotate production');
    // Revoke on the unnamed key, then Rotate: one box at a time.
    await page.click('#apis-root .ap-row[data-id="12"] [data-act="ask-revoke"]');
    assert.equal(await page.textContent('#apis-root .ap-confirm-text'), '“This key” stops working immediately, and anything still using it starts getting errors. This cannot be undone; create a new key if you need one.');
    await page.click('#apis-root .ap-confirm [data-act="revoke"]');
    await page.waitForFunction(() => !document.querySelector('#apis-root .ap-message').hidden);
    assert.equal((await view(page)).message, 'Could not revoke the key right now. Try again in a minute.');
    // Rotate: the box with the replacement, Stops on the old key, New on the replacement.
    bridge.answer('api_request', relay({
      'GET /v1/keys': ok({ keys: [...KEYS.keys, { id: '31', name: 'production', is_active: true }] }),
      'GET /v1/usage': ok(USAGE),
      'POST /v1/keys/11/rotate': () => rotateAnswer,
    }));
    await page.click('#apis-root .ap-row[data-id="11"] [data-act="ask-rotate"]');
    await page.click('#apis-root .ap-confirm [data-act="rotate"]');
    await page.waitForSelector('#apis-root .ap-secret-key');
    assert.equal((await view(page)).secretHead, 'Replacement for “production”: the old key stops working in 24 hours');
    await page.waitForSelector('#apis-root .ap-row[data-id="31"]');
    const stop = await page.evaluate((s) => new Date(s).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }), NOW + 86400000);
    assert.equal(await page.textContent('#apis-root .ap-row[data-id="11"] .ap-pill'), `Stops ${stop}`);
    assert.equal(await page.textContent('#apis-root .ap-row[data-id="31"] .ap-pill'), 'New');
    // Rotation without a key in the answer: the fallback.
    rotateAnswer = ok({ id: '32' });
    await page.click('#apis-root .ap-row[data-id="11"] [data-act="ask-rotate"]');
    await page.click('#apis-root .ap-confirm [data-act="rotate"]');
    await page.waitForFunction(() => document.querySelector('#apis-root .ap-message').textContent !== '');
    assert.equal((await view(page)).message, 'Could not rotate the key right now. Try again in a minute.');
    // Revoke that works: toast, list reload, focus on the name field, forgotten in memory.
    bridge.answer('api_request', relay({
      'GET /v1/keys': ok({ keys: [{ id: '31', name: 'production', is_active: false }] }),
      'GET /v1/usage': ok(USAGE),
      'DELETE /v1/keys/31': ok({ ok: true }),
    }));
    await page.click('#apis-root .ap-row[data-id="31"] [data-act="ask-revoke"]');
    await page.click('#apis-root .ap-confirm [data-act="revoke"]');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'apis-key-name');
    assert.ok((await page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast-item')].map((e) => e.textContent))).includes('Key revoked.'));
    assert.deepEqual(errors, []);
  });

  await t.test('a create answer after leaving still shows its secret when the user comes back', async () => {
    const held = deferred();
    await showApisAgain(o, { 'POST /v1/keys': () => held.promise });
    await keysDone(page);
    await page.fill('#apis-root .ap-name-input', 'late');
    await page.click('#apis-root .ap-form button[type="submit"]');
    await show(page, 'home');
    held.resolve(ok({ key: SECRET, id: '41', name: 'late' }));
    await page.waitForFunction(() => !document.querySelector('#apis-root .ap-form button').disabled);
    await show(page);
    await page.waitForSelector('#apis-root .ap-secret-key');
    assert.equal((await view(page)).secretHead, 'New key “late”: copy it now');
  });

  await t.test('sign-out: the secret box and the rotation memory go; the signed-out view with Sign in', async () => {
    await showApisAgain(o, {
      'POST /v1/keys/11/rotate': ok({ key: SECRET, id: '31', old_key_active_until: NOW / 1000 + 86400 }),
    });
    await keysDone(page);
    await page.click('#apis-root .ap-row[data-id="11"] [data-act="ask-rotate"]');
    await page.click('#apis-root .ap-confirm [data-act="rotate"]');
    await page.waitForSelector('#apis-root .ap-secret-key');
    await page.evaluate(async () => {
      const m = await import('/core/auth.js');
      m.setSignedIn(false);
    });
    await page.waitForSelector('#apis-root .tm-signed-out');
    assert.equal(await page.textContent('#apis-root .tm-signed-out-text'), 'Sign in to manage your API keys.');
    assert.equal(await page.evaluate((s) => document.body.innerHTML.includes(s), SECRET), false);
    await page.evaluate(async () => (await import('/core/auth.js')).setSignedIn(true));
    await keysDone(page);
    assert.equal(await page.textContent('#apis-root .ap-row[data-id="11"] .ap-pill'), 'Active', 'the rotation memory was cleared');
    assert.equal((await view(page)).secret, null);
  });
});

test('a 401 right after sign-in is retried after 1.2 s and 2.4 s, then the error with Try again', async (t) => {
  let calls = 0;
  const { page, bridge } = await openApis(t, { 'GET /v1/keys': () => { calls += 1; return fail(401, { detail: 'invalid token' }); } });
  await bridge.until(() => calls === 1);
  await page.clock.runFor(1199);
  await bridge.until(() => true);
  assert.equal(calls, 1);
  await page.clock.runFor(1);
  await bridge.until(() => calls === 2, { what: 'the first retry' });
  await page.clock.runFor(2400);
  await bridge.until(() => calls === 3, { what: 'the second retry' });
  await page.waitForSelector('#apis-root .ap-list-error');
  const v = await view(page);
  assert.equal(v.count, 'Keys could not be loaded');
  assert.equal(v.listError, 'Could not load your keys. invalid token');
  bridge.answer('api_request', relay({ 'GET /v1/keys': ok(KEYS), 'GET /v1/usage': ok(USAGE) }));
  await page.click('#apis-root .ap-list-error button');
  await page.waitForSelector('#apis-root .ap-table');
  assert.equal(calls, 3);
});

