// The Credits screen: signed-out state, the balance texts and their rounding (one balance
// rule with the sidebar), failures, the packs from the catalogue, recent transcripts, the
// billing portal's URL check, the Buy watch on a fake clock, late answers, and service
// texts that try to be markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, answersIn, homeAsFresh, bridgeError, deferred, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

const JOBS_PATH = '/v1/jobs?limit=8&status=done&sort=completed&dir=desc';
const PORTAL_PATH = '/v1/me/billing-portal';

const env200 = (data) => ({ ok: true, status: 200, data, text: null });
const envFail = (status, data, text = null) => ({ ok: false, status, data, text: data == null ? text : null });

// The relay double: answers by path; `routes` maps a path to an envelope, a bridgeError or
// a function of the arguments.
function relay(routes) {
  return (args) => {
    const r = routes[args.path];
    if (r === undefined) return envFail(404, { detail: 'Not Found' });
    return typeof r === 'function' ? r(args) : r;
  };
}

async function showCredits(page) {
  await page.evaluate(async () => (await import('/app.js')).showScreen('credits'));
}

// The answers of a signed-in page.
const SIGNED_IN = () => ({
  get_me: { email: 'ada@example.test' },
  get_credits: { payg_hours_remaining: 2.25, hours_used_lifetime: 12.5 },
  api_request: relay({ [JOBS_PATH]: env200({ jobs: [] }) }),
});

// Opens the page signed in and shows Credits once the page knows it is signed in.
async function openCredits(t, answers = {}, opts = {}) {
  const o = await env.open(t, { ...opts, answers: { ...SIGNED_IN(), ...answers } });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  await showCredits(o.page);
  return o;
}

// On a page openCredits opened: Home as a fresh page shows it (homeAsFresh) with the
// signed-in answers again (`answers` over them), the calls so far forgotten, and Credits
// shown again, which loads it as its first showing does.
async function showCreditsAgain(o, answers = {}) {
  await homeAsFresh(o, { answers: { auth_status: true, site_public_json: null, ...SIGNED_IN(), ...answers } });
  await showCredits(o.page);
}

const balanceDone = (page) => page.waitForSelector('#credits-root .cr-balance :is(.cr-figure, .tm-error)');

function view(page) {
  return page.evaluate(() => {
    const root = document.getElementById('credits-root');
    const q = (sel, el = root) => el.querySelector(sel);
    const text = (sel, el = root) => (q(sel, el) ? q(sel, el).textContent : null);
    const bal = q('.cr-balance');
    return {
      balance: bal ? {
        figure: text('.cr-figure', bal),
        chip: text('.cr-chip', bal),
        line: text('.cr-balance-line', bal),
        detail: text('.cr-balance-detail', bal),
        state: ['is-low', 'is-deficit'].filter((c) => bal.classList.contains(c)),
        topup: text('.cr-topup .tm-out-label', bal),
        error: text('.tm-error-text', bal),
        retry: text('.tm-error button', bal),
      } : null,
      packs: [...root.querySelectorAll('.cr-pack')].map((p) => ({
        name: text('.cr-pack-name', p),
        tag: text('.cr-tag', p),
        price: text('.cr-pack-price', p),
        line: text('.cr-pack-line', p),
        button: text('.tm-out-label', p),
        note: text('.tm-out-note', p),
        primary: !p.querySelector('button').classList.contains('btn-ghost'),
      })),
      packsNote: text('.cr-packs-note'),
      recent: [...root.querySelectorAll('.cr-job')].map((b) => [b.querySelector('.cr-job-title').textContent,
        b.querySelector('.cr-job-when')?.textContent ?? '', b.querySelector('.cr-job-min').textContent]),
      recentHead: text('.cr-recent .tm-list-head'),
      recentEmpty: text('.cr-recent .tm-empty'),
      recentError: text('.cr-recent .tm-error-text'),
      billingNote: text('.cr-billing-note'),
      plan: q('.cr-plan') ? [text('.cr-plan-title'), text('.cr-plan-line'), text('.cr-plan .tm-out-label')] : null,
    };
  });
}

test('signed out, on one page', async (t) => {
  const { page, bridge, errors } = await env.open(t, { answers: { auth_status: false } });
  await t.test('"The app is still starting." when the screen loads before the page can call commands', async () => {
    const text = await page.evaluate(async () => {
      const saved = window.TM;
      // The bridge of the page as it is before app.js has run: signed in, no commands yet.
      window.TM = { isSignedIn: () => true, onAuth: () => {} };
      try {
        window.TMScreens.credits.load();
        for (let i = 0; i < 50 && !document.querySelector('#credits-root .cr-balance .tm-error'); i++) {
          await new Promise((r) => setTimeout(r, 10));
        }
        return document.querySelector('#credits-root .cr-balance .tm-error-text')?.textContent;
      } finally {
        window.TMScreens.credits.unload();
        window.TM = saved;
      }
    });
    assert.equal(text, 'The app is still starting.');
  });

  await t.test('signed out: the sign-in prompt only, no service call; its button opens the sign-in', async () => {
    bridge.clear();
    await showCredits(page);
    await page.waitForSelector('#credits-root .tm-signed-out');
    assert.equal(await page.textContent('#credits-root .tm-signed-out-text'), 'Sign in to see your credits.');
    assert.deepEqual(bridge.commands().filter((c) => ['get_credits', 'site_public_json', 'api_request'].includes(c)), []);
    // The gate already covers the window; the button asks the page to show it.
    await page.evaluate(() => { window.TM.signIn = () => { window.__signIn = (window.__signIn || 0) + 1; }; });
    await page.evaluate(() => document.querySelector('#credits-root .tm-signin').click());
    assert.equal(await page.evaluate(() => window.__signIn), 1);
    assert.deepEqual(errors, []);
  });
});

test('signed in, on one page: each row shows the screen again with its answers', async (t) => {
  const held = deferred();
  const o = await openCredits(t, { get_credits: () => held.promise });
  const { page, bridge, errors } = o;
  await t.test('signed in: the page, its sections and notes; balance, packs and recent transcripts load at once', async () => {
    await page.waitForSelector('#credits-root .cr-page');
    const s = await page.evaluate(() => {
      const root = document.getElementById('credits-root');
      return {
        head: root.querySelector('.tm-head-text').textContent,
        headButton: root.querySelector('.tm-head-actions button').textContent,
        labels: [...root.querySelectorAll('.tm-label')].map((e) => e.textContent),
        subs: [...root.querySelectorAll('.tm-panel-sub')].map((e) => e.textContent),
        loadingLabel: root.querySelector('.cr-balance .tm-loading .visually-hidden').textContent,
        shimmers: root.querySelectorAll('.cr-balance .tm-shimmer').length,
        outButtons: [...root.querySelectorAll('.tm-out')].map((b) => `${b.querySelector('.tm-out-label').textContent} / ${b.querySelector('.tm-out-note').textContent}`),
        activity: root.querySelector('[data-act="activity"]').textContent,
      };
    });
    assert.equal(s.head, 'Transcription is charged by audio length, in minutes. Pack credit never expires, and files that fail to process are not charged.');
    assert.equal(s.headButton, 'Refresh');
    assert.deepEqual(s.labels, ['Balance', 'Add credits', 'Recent transcripts', 'Receipts and billing', 'Plan']);
    assert.deepEqual(s.subs, ['Minutes each recording used.', 'Invoices, the card on file and past card payments are in the billing portal.']);
    assert.equal(s.loadingLabel, 'Loading your balance…');
    assert.ok(s.shimmers >= 2);
    assert.equal(s.activity, 'All activity');
    assert.deepEqual(s.outButtons, [
      'Buy 1,000 minutes / Opens in your browser', 'Buy 2,000 minutes / Opens in your browser', 'Buy 5,000 minutes / Opens in your browser',
      'Open billing portal ↗ / Opens in your browser', 'Subscribe → / Opens in your browser',
    ]);
    // The three reads start together, before the balance answers.
    await bridge.waitForInvoke('site_public_json');
    const [skus] = bridge.invokes('site_public_json');
    assert.deepEqual(skus, { path: '/pay/tallowmere/skus' });
    await bridge.until((b) => b.invokes('api_request').some((a) => a.path === JOBS_PATH), { what: 'the jobs request' });
    assert.deepEqual(bridge.invokes('api_request').find((a) => a.path === JOBS_PATH), { method: 'GET', path: JOBS_PATH, body: null, auth: true });
    const v = await view(page);
    assert.equal(v.packsNote, 'Checkout opens in your browser, and your balance updates here once the payment clears.');
    assert.equal(v.billingNote, '');
    assert.deepEqual(v.plan, ['Workspace · $19 / month',
      'Unlimited transcription — files, links, recordings, any length. 100 GB of storage included, then $3 per extra 100 GB a month. Your own API keys, no daily cap. Cancel anytime.',
      'Subscribe →']);
    held.resolve({ payg_hours_remaining: 1 });
    await balanceDone(page);
    assert.equal((await view(page)).balance.figure, '60 min');
    assert.deepEqual(errors, []);
  });

  await t.test('balance texts and rounding: minutes, grouping, Running low, Below zero, plans; the sidebar uses the same rule', async () => {
    const until = new Date(2025, 4, 7, 9, 5).getTime() / 1000; // 7 May, 09:05 local
    const cases = [
      // [credits answer, figure, chip, state, line, detail, top-up]
      [{ payg_hours_remaining: 0.5 }, '30 min', 'Running low', ['is-low'],
        '30 minutes of audio left — the next long recording will need a top-up.', '0 min transcribed in total', true],
      [{ payg_hours_remaining: -0.25 }, '−15 min', 'Below zero', ['is-deficit'],
        '15 minutes below zero. Your transcripts are safe, and your next purchase clears this first.', '0 min transcribed in total', true],
      [{ payg_hours_remaining: 0.2, workspace: { active: true } }, '12 min', null, [], 'About 12 minutes of audio.', '0 min transcribed in total', false],
      [{ payg_hours_remaining: 2.25, hours_used_lifetime: 12.5 }, '135 min', null, [], 'About 135 minutes of audio.', '750 min transcribed in total', false],
      [{ payg_hours_remaining: 0.999 }, '60 min', null, [], 'About 60 minutes of audio.', '0 min transcribed in total', false],
      [{ payg_hours_remaining: 0.991 }, '59 min', 'Running low', ['is-low'],
        '59 minutes of audio left — the next long recording will need a top-up.', '0 min transcribed in total', true],
      [{ payg_hours_remaining: 0 }, '0 min', 'Running low', ['is-low'],
        '0 minutes of audio left — the next long recording will need a top-up.', '0 min transcribed in total', true],
      [{ payg_hours_remaining: 'lots', hours_used_lifetime: Infinity }, '0 min', 'Running low', ['is-low'],
        '0 minutes of audio left — the next long recording will need a top-up.', '0 min transcribed in total', true],
      [{ payg_hours_remaining: 16.6667, hours_used_lifetime: 1234.5 }, '1,000 min', null, [], 'About 1,000 minutes of audio.', '74,070 min transcribed in total', false],
      [{ pro_active: true, pro_plan: 'Studio', pro_hours_remaining_in_period: 2.5, pro_expires_at: until, payg_hours_remaining: 1 },
        '210 min', null, [], 'About 210 minutes of audio.', 'Studio plan · 150 min left this period · until 7 May 09:05 · 0 min transcribed in total', false],
      [{ pro_active: true, pro_hours_remaining_in_period: 1, pro_expires_at: 0 }, '60 min', null, [], 'About 60 minutes of audio.',
        'Plan plan · 60 min left this period · 0 min transcribed in total', false],
      [{ pro_active: false, pro_hours_remaining_in_period: 5, trial_hours_remaining: 1.5, bonus_hours_remaining: 0.25 },
        '105 min', null, [], 'About 105 minutes of audio.', '0 min transcribed in total', false],
      [{ payg_hours_remaining: -1, workspace: { active: true } }, '−60 min', 'Below zero', ['is-deficit'],
        '60 minutes below zero. Your transcripts are safe, and your next purchase clears this first.', '0 min transcribed in total', false],
    ];
    await showCreditsAgain(o);
    for (const [doc, figure, chip, state, line, detail, topup] of cases) {
      bridge.answer('get_credits', doc);
      await showCredits(page);
      await balanceDone(page);
      const b = (await view(page)).balance;
      const label = JSON.stringify(doc);
      assert.deepEqual(
        { figure: b.figure, chip: b.chip, state: b.state, line: b.line, detail: b.detail, topup: b.topup },
        { figure, chip, state, line, detail, topup: topup ? 'Add 1,000 minutes — $8' : null },
        label,
      );
      // The sidebar's line reads the same rule: its hours are the screen's minutes / 60.
      const side = await page.evaluate(async (d) => (await import('/app.js')).balanceOf(d), doc);
      assert.equal(side.minutes, Number(figure.replace(/[^\d]/g, '')) * (figure.startsWith('−') ? -1 : 1), label);
    }
    assert.deepEqual(errors, []);
  });

  await t.test('the workspace plan box: its line by the plan document, and Manage plan', async () => {
    const end = new Date(2025, 5, 30, 18, 0).getTime();
    const cases = [
      [{ active: true, period_hours_used: 3.5 }, '210 min transcribed this period'],
      [{ active: true, period_hours_used: 3.5, soft_cap_hours: 100, throttled: true, period_end: end },
        '210 min transcribed this period · fair use 6,000 min · past the fair-use mark, uploads are spaced out · renews 30 Jun 18:00'],
      [{ active: true, status: 'cancelled', period_end: new Date(end).toISOString() },
        '0 min transcribed this period · renews 30 Jun 18:00 · ends at the period close'],
      [{ active: true, scheduled_change: { to: 'none' }, period_end: -5 }, '0 min transcribed this period · ends at the period close'],
    ];
    await showCreditsAgain(o);
    for (const [ws, line] of cases) {
      bridge.answer('get_credits', { payg_hours_remaining: 0, workspace: ws });
      await showCredits(page);
      await balanceDone(page);
      const v = await view(page);
      assert.deepEqual(v.plan, ['Workspace · unlimited transcription', line, 'Manage plan'], JSON.stringify(ws));
      assert.equal(v.balance.topup, null);
      assert.equal(v.balance.chip, null);
    }
  });

  await t.test('balance failures: the text cut to 200 in a red box with Try again, which loads again', async () => {
    const cases = [
      [bridgeError('server 500: boom'), 'server 500: boom'],
      [bridgeError(''), 'Could not load your balance right now.'],
      [bridgeError('x'.repeat(300)), 'x'.repeat(200)],
      [null, 'The server sent no balance.'],
      [[1, 2], 'The server sent no balance.'],
      ['5 hours', 'The server sent no balance.'],
    ];
    await showCreditsAgain(o, { get_credits: { payg_hours_remaining: 0.5 } });
    await balanceDone(page);
    for (const [answer, text] of cases) {
      bridge.answer('get_credits', answer);
      await showCredits(page);
      await balanceDone(page);
      const b = (await view(page)).balance;
      assert.equal(b.error, text, JSON.stringify(answer));
      assert.equal(b.retry, 'Try again');
      assert.deepEqual(b.state, [], 'no low or deficit colours');
    }
    bridge.answer('get_credits', { payg_hours_remaining: -0.25 });
    await page.click('#credits-root .cr-balance .tm-error button');
    await page.waitForSelector('#credits-root .cr-figure');
    assert.equal((await view(page)).balance.figure, '−15 min');
    assert.deepEqual(errors, []);
  });

  await t.test('packs: default tiles first, then the catalogue per tile; unusable entries and failures keep the defaults', async () => {
    const DEFAULTS = [
      { name: 'Basic', tag: null, price: '$8', line: '1,000 minutes · $0.008 per minute', button: 'Buy 1,000 minutes', note: 'Opens in your browser', primary: false },
      { name: 'Pro', tag: 'Best value', price: '$12', line: '2,000 minutes · $0.006 per minute', button: 'Buy 2,000 minutes', note: 'Opens in your browser', primary: true },
      { name: 'Team', tag: null, price: '$24', line: '5,000 minutes · $0.0048 per minute', button: 'Buy 5,000 minutes', note: 'Opens in your browser', primary: false },
    ];
    const catalogue = (skus) => ({ ok: true, status: 200, data: { skus } });
    const cases = [
      ['a failed request', bridgeError('http: connection refused'), DEFAULTS],
      ['a non-ok answer', { ok: false, status: 503, data: null }, DEFAULTS],
      ['no skus list', catalogue('nope'), DEFAULTS],
      ['an empty list', catalogue([]), DEFAULTS],
      ['usable entries and one with 0 hours', catalogue([
        { sku: 'basic-8', kind: 'credits', hours: 20, amount_usd: 9 },
        { sku: 'pro-monthly', kind: 'credits', hours: 0, amount_usd: 15 },
        { sku: 'team-monthly', kind: 'credits', hours: 83.3333, amount_usd: 7.5 },
        { sku: 'workspace-monthly', kind: 'plan', hours: 100, amount_usd: 49 },
      ]), [
        { ...DEFAULTS[0], price: '$9', line: '1,200 minutes · $0.0075 per minute', button: 'Buy 1,200 minutes' },
        DEFAULTS[1],
        { ...DEFAULTS[2], price: '$7.50', line: '5,000 minutes · $0.0015 per minute' },
      ]],
      ['entries of another kind, bad numbers or a negative price', catalogue([
        { sku: 'basic-8', kind: 'plan', hours: 20, amount_usd: 9 },
        { sku: 'pro-monthly', kind: 'credits', hours: '40', amount_usd: 15 },
        { sku: 'team-monthly', kind: 'credits', hours: 100, amount_usd: -1 },
        null, 'junk',
      ]), DEFAULTS],
    ];
    await showCreditsAgain(o);
    for (const [what, answer, want] of cases) {
      const held = deferred();
      bridge.answer('site_public_json', () => held.promise);
      await showCredits(page);
      await page.waitForSelector('#credits-root .cr-pack');
      assert.deepEqual((await view(page)).packs, DEFAULTS, `${what}: defaults while the catalogue loads`);
      held.resolve(answer);
      if (want !== DEFAULTS) {
        await page.waitForFunction((p) => document.querySelector('#credits-root .cr-pack .cr-pack-price')?.textContent === p, want[0].price);
      } else {
        await answersIn({ page, bridge }, ['site_public_json']);
      }
      assert.deepEqual((await view(page)).packs, want, what);
    }
    assert.deepEqual(errors, []);
  });

  await t.test('recent transcripts: labels, dates, minutes and order; rows without a job id are left out; a click opens one', async () => {
    const at = (d, h, m) => new Date(2025, 2, d, h, m).getTime() / 1000;
    const jobs = [
      { job_id: 'j1', filename: 'Team meeting.m4a', title: 'ignored', audio_duration_seconds: 1834.5, completed_at: at(4, 14, 5) },
      { job_id: 'j2', filename: '3f9a1c2e-7b6d4e0a91c2.url', title: 'Design review', audio_duration_seconds: 89, completed_at: at(3, 9, 0) * 1000 },
      { job_id: 'j3', filename: 'https://videos.example.test/x.mp4', title: '', source_url: 'https://videos.example.test/x', audio_duration_seconds: 90, completed_at: new Date(2025, 2, 2, 7, 30).toISOString() },
      { job_id: 'j4', filename: '', title: null, audio_duration_seconds: 0, created_at: at(1, 23, 59) },
      { job_id: '', filename: 'no id.mp3' },
      { filename: 'missing id.mp3' },
      { job_id: 77, filename: '3F9A1C2E-0000ABCD.URL', audio_duration_seconds: 'x', completed_at: 'not a date' },
    ];
    await showCreditsAgain(o, { api_request: relay({ [JOBS_PATH]: env200({ jobs }) }) });
    await page.waitForSelector('#credits-root .cr-job');
    const v = await view(page);
    assert.equal(v.recentHead, 'RecordingFinished · minutes used');
    assert.deepEqual(v.recent, [
      ['Team meeting.m4a', '4 Mar 14:05', '31 min'],
      ['Design review', '3 Mar 09:00', '1 min'],
      ['https://videos.example.test/x', '2 Mar 07:30', '2 min'],
      ['Recording', '1 Mar 23:59', '1 min'],
      ['Recording', '', '1 min'],
    ]);
    await page.click('#credits-root .cr-job >> nth=1');
    const [opened] = await bridge.waitForInvoke('open_transcript');
    assert.deepEqual(opened, { id: 'j2', titleHint: 'Design review', durationHint: null, createdAtHint: null });
    assert.deepEqual(errors, []);
  });

  await t.test('recent transcripts: empty, service failures with the service sentence, command failures; Try again loads again', async () => {
    const cases = [
      [env200({ jobs: [] }), { empty: 'Nothing transcribed yet.' }],
      [env200({ jobs: 'nope' }), { empty: 'Nothing transcribed yet.' }],
      [env200(null), { empty: 'Nothing transcribed yet.' }],
      [envFail(503, { detail: 'Job history is unavailable right now.' }), { error: 'Could not load recent transcripts. Job history is unavailable right now.' }],
      [envFail(500, { detail: { message: 'The list broke.' } }), { error: 'Could not load recent transcripts. The list broke.' }],
      [envFail(500, { detail: { error: 'internal_error' } }), { error: 'Could not load recent transcripts. Try again in a minute. (HTTP 500)' }],
      [envFail(400, { detail: 'bad_request', error: 'Too many filters.' }), { error: 'Could not load recent transcripts. Too many filters.' }],
      [envFail(429, { message: 'Slow down.' }), { error: 'Could not load recent transcripts. Slow down.' }],
      [envFail(502, null, '<html>bad gateway</html>'), { error: 'Could not load recent transcripts. Try again in a minute. (HTTP 502)' }],
      [bridgeError('http: connection refused'), { error: 'Could not load recent transcripts. http: connection refused' }],
      [bridgeError(''), { error: 'Could not load recent transcripts. Try again in a minute.' }],
      [bridgeError('e'.repeat(260)), { error: `Could not load recent transcripts. ${'e'.repeat(200)}` }],
    ];
    await showCreditsAgain(o);
    for (const [answer, want] of cases) {
      bridge.answer('api_request', relay({ [JOBS_PATH]: answer }));
      await showCredits(page);
      await page.waitForSelector('#credits-root .cr-recent :is(.tm-empty, .tm-error, .cr-job)');
      const v = await view(page);
      assert.deepEqual({ empty: v.recentEmpty ?? undefined, error: v.recentError ?? undefined }, { empty: want.empty, error: want.error }, JSON.stringify(answer));
    }
    bridge.answer('api_request', relay({ [JOBS_PATH]: env200({ jobs: [{ job_id: 'j9', filename: 'Back again.mp3', audio_duration_seconds: 600 }] }) }));
    await page.click('#credits-root .cr-recent .tm-error button');
    await page.waitForSelector('#credits-root .cr-job');
    assert.deepEqual((await view(page)).recent, [['Back again.mp3', '', '10 min']]);
    assert.deepEqual(errors, []);
  });

  await t.test('billing portal: only an https URL on the payment provider\'s own domain opens; otherwise the note says why', async () => {
    const NOT_NOW = 'Could not open the billing portal right now. Try again in a minute.';
    const NO_CUSTOMER = 'No card payments on this account yet. Receipts for earlier orders are in your email.';
    const cases = [
      [env200({ url: 'https://customer-portal.paddle.com/cpl_1?token=abc' }), 'https://customer-portal.paddle.com/cpl_1?token=abc'],
      [env200({ url: 'https://paddle.com/portal' }), 'https://paddle.com/portal'],
      [env200({ url: 'https://PADDLE.com/x' }), 'https://paddle.com/x'],
      [env200({ url: 'http://customer-portal.paddle.com/cpl_1' }), NOT_NOW],
      [env200({ url: 'https://paddle.com.evil.test/cpl_1' }), NOT_NOW],
      [env200({ url: 'https://evilpaddle.com/cpl_1' }), NOT_NOW],
      [env200({ url: 'https://user:pw@customer-portal.paddle.com/' }), NOT_NOW],
      [env200({ url: 'https://user@paddle.com/' }), NOT_NOW],
      [env200({ url: 'javascript:alert(1)//paddle.com' }), NOT_NOW],
      [env200({ url: 'not a url' }), NOT_NOW],
      [env200({ url: 42 }), NOT_NOW],
      [{ ok: false, status: 200, data: { url: 'https://paddle.com/x' } }, NOT_NOW],
      [envFail(404, { detail: { code: 'NO_PADDLE_CUSTOMER', message: 'none' } }), NO_CUSTOMER],
      [envFail(404, { code: 'NO_PADDLE_CUSTOMER' }), NO_CUSTOMER],
      [envFail(404, { detail: { code: 'no_paddle_customer' } }), NOT_NOW],
      [envFail(503, { detail: 'Billing is unavailable right now.' }), NOT_NOW],
      [bridgeError('http: connection refused'), NOT_NOW],
    ];
    await showCreditsAgain(o);
    await balanceDone(page);
    for (const [answer, want] of cases) {
      const held = deferred();
      bridge.answer('api_request', relay({ [JOBS_PATH]: env200({ jobs: [] }), [PORTAL_PATH]: () => held.promise }));
      bridge.clear();
      await page.click('#credits-root .cr-billing button');
      const busy = await page.evaluate(() => document.querySelector('#credits-root .cr-billing button').disabled);
      assert.equal(busy, true, 'disabled while it runs');
      await bridge.until((b) => b.invokes('api_request').some((a) => a.path === PORTAL_PATH));
      held.resolve(answer);
      await page.waitForFunction(() => !document.querySelector('#credits-root .cr-billing button').disabled);
      const label = JSON.stringify(answer);
      if (want.startsWith('https://')) {
        const [opened] = await bridge.waitForInvoke('open_external');
        assert.deepEqual(opened, { url: want }, label);
        assert.equal((await view(page)).billingNote, '', label);
      } else {
        assert.equal((await view(page)).billingNote, want, label);
        assert.deepEqual(bridge.invokes('open_external'), [], label);
      }
      await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'billing_portal_opened'));
      assert.deepEqual(bridge.invokes('telemetry_track').find((a) => a.event === 'billing_portal_opened').props, { surface: 'desktop' });
    }
    assert.deepEqual(errors, []);
  });

  await t.test('late answers are dropped: a balance asked for before the screen was left or shown again never paints', async () => {
    const first = deferred();
    await showCreditsAgain(o, { get_credits: () => first.promise });
    await bridge.waitForInvoke('get_credits'); // the screen's
    bridge.answer('get_credits', { payg_hours_remaining: 1 });
    await showCredits(page); // shown again: a newer showing
    await page.waitForSelector('#credits-root .cr-figure');
    first.resolve({ payg_hours_remaining: -5 });
    await answersIn({ page, bridge }, ['get_credits']);
    assert.equal((await view(page)).balance.figure, '60 min');

    const late = deferred();
    bridge.answer('get_credits', () => late.promise);
    await showCredits(page);
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    late.resolve({ payg_hours_remaining: -5 });
    await answersIn({ page, bridge }, ['get_credits']);
    assert.equal(await page.$('#credits-root .cr-figure'), null, 'the left screen keeps its loading lines');
    assert.deepEqual(errors, []);
  });

  await t.test('service texts are set as text: hostile plan names, titles and errors never become markup', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>&amp; "quoted" \'single\'';
    await showCreditsAgain(o, {
      get_credits: { pro_active: true, pro_plan: evil, pro_hours_remaining_in_period: 1 },
      api_request: relay({
        [JOBS_PATH]: env200({ jobs: [{ job_id: evil, filename: evil, audio_duration_seconds: 60 }, { job_id: 'j2', filename: '', title: evil }] }),
      }),
    });
    await balanceDone(page);
    await page.waitForSelector('#credits-root .cr-job');
    let v = await view(page);
    assert.equal(v.balance.detail, `${evil} plan · 60 min left this period · 0 min transcribed in total`);
    assert.deepEqual(v.recent.map((r) => r[0]), [evil, evil]);
    bridge.answer('get_credits', bridgeError(evil));
    bridge.answer('api_request', relay({ [JOBS_PATH]: envFail(500, { detail: evil }) }));
    await showCredits(page);
    await balanceDone(page);
    await page.waitForSelector('#credits-root .cr-recent .tm-error');
    v = await view(page);
    assert.equal(v.balance.error, evil);
    assert.equal(v.recentError, `Could not load recent transcripts. ${evil}`);
    const injected = await page.evaluate(() => ({
      imgs: document.querySelectorAll('#credits-root img').length,
      scripts: document.querySelectorAll('#credits-root script').length,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(injected, { imgs: 0, scripts: 0, pwned: null });
    await page.click('#credits-root .cr-recent .tm-error button');
    await page.waitForSelector('#credits-root .cr-recent .tm-error');
    assert.deepEqual(errors, []);
  });

  await t.test('a sign-out while the screen is shown redraws it signed out; signing in again draws the page', async () => {
    await showCreditsAgain(o);
    await balanceDone(page);
    bridge.answer('auth_status', false);
    await page.evaluate(() => window.TM.refreshCredits());
    await page.waitForSelector('#credits-root .tm-signed-out');
    bridge.answer('auth_status', true);
    await page.evaluate(() => window.TM.refreshCredits());
    await balanceDone(page);
  });
});

test('Buy opens the pricing page and watches the balance every 5 s; credit arriving is painted and told once', async (t) => {
  const { page, bridge, errors } = await openCredits(t, { get_credits: { payg_hours_remaining: 0.5 } }, { clock: true });
  await balanceDone(page);
  bridge.clear();
  await page.click('#credits-root .cr-pack[data-sku="pro-monthly"] button');
  const [opened] = await bridge.waitForInvoke('open_external');
  assert.deepEqual(opened, { url: `${TEST_SITE_ORIGIN}/pricing?sku=pro-monthly&source=desktop-credits` });
  await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'workspace_buy_clicked'));
  assert.deepEqual(bridge.invokes('telemetry_track').find((a) => a.event === 'workspace_buy_clicked').props, { sku: 'pro-monthly', surface: 'desktop' });
  assert.equal((await view(page)).packsNote, 'Checkout is open in your browser. Your balance updates here once the payment clears.');

  await page.clock.runFor(4999);
  assert.equal(bridge.invokes('get_credits').length, 0, 'the first check is 5 s after the click');
  await page.clock.runFor(1);
  await bridge.waitForInvoke('get_credits', { count: 1 });
  // Unchanged: nothing happens.
  bridge.answer('get_credits', { payg_hours_remaining: 33.8333 });
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.querySelector('#credits-root .cr-packs-note').textContent === 'Credits added. Thank you.');
  const v = await view(page);
  assert.equal(v.balance.figure, '2,030 min');
  assert.equal(v.balance.chip, null);
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === 'Credits added'));
  await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'desktop_credits_added'));
  assert.deepEqual(bridge.invokes('telemetry_track').find((a) => a.event === 'desktop_credits_added').props, { sku: 'pro-monthly', minutes: 2000 });
  // The sidebar's balance refreshes too (its own read), and the watch has stopped.
  await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '33h 50m available');
  const reads = bridge.invokes('get_credits').length;
  await page.clock.runFor(30000);
  await page.evaluate(() => Promise.resolve());
  assert.equal(bridge.invokes('get_credits').length, reads);
  assert.deepEqual(errors, []);
});

test('Buy watch: no rise in 3 minutes ends with the Refresh hint; leaving the screen stops it at once', async (t) => {
  const { page, bridge } = await openCredits(t, { get_credits: { payg_hours_remaining: 0.5 } }, { clock: true });
  await balanceDone(page);
  await page.click('#credits-root .cr-topup button');
  const [opened] = await bridge.waitForInvoke('open_external');
  assert.deepEqual(opened, { url: `${TEST_SITE_ORIGIN}/pricing?sku=basic-8&source=desktop-credits` });
  const before = bridge.invokes('get_credits').length;
  for (let i = 1; i <= 35; i++) {
    await page.clock.runFor(5000);
    await bridge.waitForInvoke('get_credits', { count: before + i });
    await page.evaluate(() => Promise.resolve());
  }
  assert.equal((await view(page)).packsNote, 'Checkout is open in your browser. Your balance updates here once the payment clears.');
  await page.clock.runFor(5000);
  await page.waitForFunction(() => document.querySelector('#credits-root .cr-packs-note').textContent === 'No payment yet. If you paid, press Refresh in a minute.');
  const reads = bridge.invokes('get_credits').length;
  await page.clock.runFor(20000);
  assert.equal(bridge.invokes('get_credits').length, reads, 'the watch ended');

  // A new watch, then the screen is left: no read follows.
  await page.click('#credits-root .cr-pack[data-sku="team-monthly"] button');
  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  const left = bridge.invokes('get_credits').length;
  await page.clock.runFor(60000);
  assert.equal(bridge.invokes('get_credits').length, left);
});

