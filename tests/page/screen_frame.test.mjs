// The shared frame of the workspace screens (screens/frame.js): its loading,
// empty, error and signed-out states, the screen controller's life cycle (one click handler,
// re-show on a sign-in change, the live check, timers), the service call that never
// rejects, links that leave the application, and its text and time rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, bridgeError, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

// Registers a test screen on the "usage" frame (its own script only shows "Loading…"):
// show() draws window.__mode's state and logs every showing.
async function testScreen(page) {
  await page.evaluate(async () => {
    const F = (await import('/screens/frame.js')).default;
    window.__log = [];
    window.__mode = 'loading';
    window.__ctl = F.screen('usage', {
      show(ctl, gen) {
        window.__log.push(`show ${gen} ${ctl.signedIn ? 'in' : 'out'}`);
        const m = window.__mode;
        if (m === 'loading') ctl.fill(F.loading({ lines: 4, label: 'Loading the report…' }));
        else if (m === 'empty') ctl.fill(F.empty('Nothing here yet.', { action: { label: 'Add content', act: 'add' } }));
        else if (m === 'error') ctl.fill(F.error('The report broke.', { retry: () => window.__log.push('retry') }));
        else if (m === 'signed-out') ctl.fill(F.signedOut('Sign in to see your usage.'));
        else ctl.fill(F.h('button', { type: 'button', data: { act: 'ping' } }, 'Ping'), F.h('button', { type: 'button', data: { act: 'ping' }, disabled: true }, 'Off'));
      },
      actions: {
        ping: () => window.__log.push('ping'),
        add: () => window.__log.push('add'),
      },
      unload: () => window.__log.push('unload'),
    });
  });
}

const show = (page, name) => page.evaluate(async (n) => (await import('/app.js')).showScreen(n), name);
const log = (page) => page.evaluate(() => window.__log.splice(0));

// On the shared page, what a fresh page gives a row: Home as a fresh page shows it
// (homeAsFresh; the test screen unloaded, its timers stopped), signed in, and the test screen
// registered afresh on a usage root that no earlier registration's click handler is wired to
// (the frame wires a root once, and marks it), so its showings count from 1; the calls
// forgotten.
async function frameAgain(o) {
  const { page, bridge } = o;
  await homeAsFresh(o, { answers: { auth_status: true } });
  await page.evaluate(async () => {
    if (!window.TM.isSignedIn()) await window.TM.refreshCredits();
    const root = document.getElementById('usage-root');
    const bare = root.cloneNode(false);
    delete bare.dataset.tmWired;
    root.replaceWith(bare);
  });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await testScreen(page);
  bridge.clear();
}

// Every row but the site origin's on one page, on a still clock (the timers' row moves it;
// the others set no timer of their own), each from frameAgain. The four states' row is last:
// its Sign in opens the sign-in screen over the page.
test('the frame on one page: its states, life cycle and timers, the service call, links and text rules', async (t) => {
  const o = await env.open(t, { clock: true });
  const { page, bridge, errors } = o;
  await t.test('life cycle: one click handler however often loaded, disabled actions ignored, sign-in changes re-show only while active', async () => {
    await frameAgain(o);
    await page.waitForFunction(() => window.TM.isSignedIn());
    await page.evaluate(() => { window.__mode = 'buttons'; });
    await show(page, 'usage');
    await show(page, 'usage');
    await show(page, 'usage');
    assert.deepEqual(await log(page), ['show 1 in', 'show 2 in', 'show 3 in']);
    await page.click('#usage-root [data-act="ping"]:not([disabled])');
    await page.evaluate(() => document.querySelector('#usage-root [data-act="ping"][disabled]').click());
    assert.deepEqual(await log(page), ['ping'], 'one handler; the disabled button does nothing');

    // A sign-out while shown draws the screen again for the new state.
    bridge.answer('auth_status', false);
    await page.evaluate(() => window.TM.refreshCredits());
    await page.waitForFunction(() => window.__log.length > 0);
    assert.deepEqual(await log(page), ['show 4 out']);
    // Left: a later change draws nothing; the next load shows the state of that moment.
    await show(page, 'home');
    bridge.answer('auth_status', true);
    await page.evaluate(() => window.TM.refreshCredits());
    await page.waitForFunction(() => window.TM.isSignedIn());
    assert.deepEqual(await log(page), ['unload']);
    await show(page, 'usage');
    assert.deepEqual(await log(page), ['show 6 in']);
  });

  await t.test('the live check and the timers: a new showing, unload or a detached root end both', async () => {
    await frameAgain(o);
    await show(page, 'usage');
    const r = await page.evaluate(() => {
      const ctl = window.__ctl;
      const out = {};
      const g = ctl.gen;
      out.same = ctl.live(g);
      let ticks = 0;
      ctl.every(1000, () => { ticks += 1; });
      ctl.after(1500, () => { ticks += 100; });
      out.stale = ctl.live(g - 1);
      ctl.show();
      out.afterShow = ctl.live(g);
      out.newGen = ctl.live(ctl.gen);
      window.__ticks = () => ticks;
      return out;
    });
    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => window.__ticks()), 0, 'show stopped the timers');
    await page.evaluate(() => {
      const ctl = window.__ctl;
      let n = 0;
      ctl.every(1000, () => { n += 1; });
      window.__n = () => n;
    });
    await page.clock.runFor(2000);
    assert.equal(await page.evaluate(() => window.__n()), 2);
    await show(page, 'home');
    await page.clock.runFor(5000);
    assert.equal(await page.evaluate(() => window.__n()), 2, 'unload stopped the timers');
    const end = await page.evaluate(() => {
      const ctl = window.__ctl;
      window.TMScreens.usage.load();
      const g = ctl.gen;
      const live = ctl.live(g);
      const root = ctl.root;
      const parent = root.parentNode;
      root.remove();
      const detached = ctl.live(g);
      parent.append(root);
      window.TMScreens.usage.unload();
      return { live, detached, unloaded: ctl.live(g) };
    });
    assert.deepEqual(r, { same: true, stale: false, afterShow: false, newGen: true });
    assert.deepEqual(end, { live: true, detached: false, unloaded: false });
  });

  await t.test('the service call never rejects: envelopes as they come, failures with their text', async () => {
    await frameAgain(o);
    const cases = [
      [{ ok: true, status: 200, data: { a: 1 }, text: null }, { ok: true, status: 200, data: { a: 1 }, text: '', failed: false, error: '' }],
      [{ ok: false, status: 503, data: null, text: 'down' }, { ok: false, status: 503, data: {}, text: 'down', failed: false, error: '' }],
      [{ ok: true, status: 200, data: [1, 2], text: null }, { ok: true, status: 200, data: {}, text: '', failed: false, error: '' }],
      [null, { ok: false, status: 0, data: {}, text: '', failed: true, error: '' }],
      [bridgeError('http: connection refused'), { ok: false, status: 0, data: {}, text: '', failed: true, error: 'http: connection refused' }],
    ];
    for (const [answer, want] of cases) {
      bridge.answer('api_request', answer);
      const got = await page.evaluate(async () => (await import('/screens/frame.js')).default.api('POST', '/v1/things', { x: 1 }, { auth: false }));
      assert.deepEqual(got, want, JSON.stringify(answer));
    }
    const sent = bridge.invokes('api_request').at(-1);
    assert.deepEqual(sent, { method: 'POST', path: '/v1/things', body: { x: 1 }, auth: false });
    bridge.answer('get_thing', bridgeError('nope'));
    assert.deepEqual(await page.evaluate(async () => (await import('/screens/frame.js')).default.call('get_thing')), { ok: false, error: 'nope' });
  });

  await t.test('links that leave the application open only as http or https, through open_external', async () => {
    await frameAgain(o);
    const opened = await page.evaluate(async () => {
      const F = (await import('/screens/frame.js')).default;
      return [
        await F.openSite('/pricing', [['sku', 'a b&c'], ['source', 'desktop-credits'], ['skip', null]]),
        await F.openUrl('https://example.test/x'),
        await F.openUrl('http://example.test/y'),
        await F.openUrl('javascript:alert(1)'),
        await F.openUrl('file:///etc/passwd'),
        await F.openUrl('mailto:a@example.test'),
        await F.openUrl('https://user:pw@example.test/'),
        await F.openUrl('http://sub.paddle.com/', { https: true }),
        await F.openUrl('https://sub.paddle.com/', { https: true, host: 'paddle.com' }),
        await F.openUrl('https://paddle.com.evil.test/', { https: true, host: 'paddle.com' }),
      ];
    });
    assert.deepEqual(opened, [true, true, true, false, false, false, false, false, true, false]);
    await bridge.waitForInvoke('open_external', { count: 4 });
    assert.deepEqual(bridge.invokes('open_external').map((a) => a.url), [
      `${TEST_SITE_ORIGIN}/pricing?sku=a%20b%26c&source=desktop-credits`,
      'https://example.test/x',
      'http://example.test/y',
      'https://sub.paddle.com/',
    ]);
  });

  await t.test('text rules: times, day and time, grouping, cuts, machine tokens, the server sentence, path segments', async () => {
    const r = await page.evaluate(async () => {
      const F = (await import('/screens/frame.js')).default;
      const local = (...a) => new Date(...a).getTime();
      const t = (v) => { const d = F.time(v); return d ? d.getTime() : null; };
      return {
        times: [
          t(1700000000), t(1700000000000), t('1700000000'), t('2025-03-01T09:00:00Z'), t(0), t(-5), t('soon'),
          t(''), t(null), t(NaN), t(Infinity), t({}),
        ],
        dayTimes: [F.dayTime(local(2025, 2, 4, 14, 5) / 1000), F.dayTime(local(2025, 11, 31, 0, 7)), F.dayTime('bad'), F.dayTime(0)],
        groups: [F.group(1000), F.group(1234567.4), F.group(-15), F.group('x'), F.group(NaN)],
        cuts: [F.cut('abcdef', 3), F.cut('😀😀😀', 2), F.cut(null, 3)],
        tokens: ['invalid_token', 'Not a token', 'UPPER', 'a-b', ''].map(F.isMachineToken),
        sentences: [
          [{ status: 400, data: { detail: { message: 'From detail.' } } }],
          [{ status: 400, data: { detail: { error: 'bad_thing', message: '' } } }],
          [{ status: 400, data: { detail: { error: 'A sentence.' } } }],
          [{ status: 400, data: { detail: 'not_found' } }],
          [{ status: 400, data: { detail: '  Spaced.  ' } }],
          [{ status: 500, data: { message: 'machine_message' } }],
          [{ status: 500, data: { error: 'internal' } }],
          [{ status: 500, data: { error: 'Readable error.' } }],
          [{ status: 0, data: {} }],
          [null],
        ].map(([a]) => F.serverSentence(a, 'Fallback.')),
        segs: [F.seg('a/b c?d#e'), F.seg("it's(x)*!"), F.seg('ünï'), F.seg(42)],
        queries: [F.query([['limit', 20], ['offset', 0], ['status', null]]), F.query([])],
      };
    });
    assert.deepEqual(r.times, [1700000000000, 1700000000000, 1700000000000, Date.UTC(2025, 2, 1, 9), null, null, null, null, null, null, null, null]);
    assert.deepEqual(r.dayTimes, ['4 Mar 14:05', '31 Dec 00:07', '', '']);
    assert.deepEqual(r.groups, ['1,000', '1,234,567', '-15', '0', '0']);
    assert.deepEqual(r.cuts, ['abc', '😀😀', '']);
    assert.deepEqual(r.tokens, [true, false, false, false, false]);
    assert.deepEqual(r.sentences, [
      'From detail.', 'Fallback. (HTTP 400)', 'A sentence.', 'Fallback. (HTTP 400)', 'Spaced.', 'machine_message',
      'Fallback. (HTTP 500)', 'Readable error.', 'Fallback.', 'Fallback.',
    ]);
    assert.deepEqual(r.segs, ['a%2Fb%20c%3Fd%23e', 'it%27s%28x%29%2A%21', '%C3%BCn%C3%AF', '42']);
    assert.deepEqual(r.queries, ['?limit=20&offset=0', '']);
  });

  await t.test('elements are built from text: markup in a string stays text', async () => {
    const r = await page.evaluate(async () => {
      const F = (await import('/screens/frame.js')).default;
      const evil = '<img src=x onerror="window.__pwned=1">';
      const el = F.h('div', { class: ['a', null, 'b'], title: evil, data: { x: evil, skip: null }, hidden: false },
        evil, 42, null, false, [F.h('b', { text: evil }), ' tail'], F.error(evil), F.empty(evil), F.signedOut(evil), F.panel({ label: evil, sub: evil }, evil));
      document.body.append(el);
      const out = { cls: el.className, title: el.title, data: el.dataset.x, skip: 'skip' in el.dataset, imgs: el.querySelectorAll('img').length, hidden: el.hidden };
      el.remove();
      return { ...out, pwned: window.__pwned ?? null };
    });
    assert.deepEqual(r, { cls: 'a b', title: '<img src=x onerror="window.__pwned=1">', data: '<img src=x onerror="window.__pwned=1">', skip: false, imgs: 0, hidden: false, pwned: null });
  });

  await t.test('the four states: loading lines with a hidden label, empty, error with Try again, signed out with Sign in', async () => {
    await frameAgain(o);
    await page.waitForFunction(() => window.TM.isSignedIn());
    const states = {};
    for (const mode of ['loading', 'empty', 'error', 'signed-out']) {
      await page.evaluate((m) => { window.__mode = m; }, mode);
      await show(page, 'usage');
      states[mode] = await page.evaluate(() => {
        const root = document.getElementById('usage-root');
        const el = root.firstElementChild;
        return {
          cls: el.className,
          role: el.getAttribute('role'),
          busy: el.getAttribute('aria-busy'),
          text: el.textContent,
          shimmers: [...el.querySelectorAll('.tm-shimmer')].map((s) => s.getAttribute('aria-hidden')),
          buttons: [...el.querySelectorAll('button')].map((b) => `${b.className}:${b.textContent}`),
          hiddenLabel: el.querySelector('.visually-hidden')?.textContent ?? null,
        };
      });
    }
    assert.deepEqual(states.loading, {
      cls: 'tm-loading', role: 'status', busy: 'true', text: 'Loading the report…',
      shimmers: ['true', 'true', 'true', 'true'], buttons: [], hiddenLabel: 'Loading the report…',
    });
    assert.deepEqual(states.empty, { cls: 'tm-empty', role: null, busy: null, text: 'Nothing here yet.Add content', shimmers: [], buttons: ['btn-sm:Add content'], hiddenLabel: null });
    assert.deepEqual(states.error, { cls: 'tm-error', role: 'alert', busy: null, text: 'The report broke.Try again', shimmers: [], buttons: ['btn-sm btn-ghost tm-error-retry:Try again'], hiddenLabel: null });
    assert.deepEqual(states['signed-out'], { cls: 'tm-signed-out', role: null, busy: null, text: 'Sign in to see your usage.Sign in', shimmers: [], buttons: ['btn-sm tm-signin:Sign in'], hiddenLabel: null });

    // Try again and Sign in do their work.
    await page.evaluate(() => { window.__mode = 'error'; });
    await show(page, 'usage');
    await log(page);
    await page.click('#usage-root .tm-error-retry');
    assert.deepEqual(await log(page), ['retry']);
    await page.evaluate(() => { window.__mode = 'signed-out'; });
    await show(page, 'usage');
    await page.click('#usage-root .tm-signin');
    await page.waitForSelector('#auth-gate:not(.hidden)');
    assert.deepEqual(errors, []);
  });

});

test('a site origin that is not http or https opens nothing', async (t) => {
  const { page, bridge } = await env.open(t, { siteOrigin: 'file:///srv/site' });
  assert.equal(await page.evaluate(async () => (await import('/screens/frame.js')).default.openSite('/pricing')), false);
  assert.deepEqual(bridge.invokes('open_external'), []);
});
