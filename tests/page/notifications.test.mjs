// Notifications: the sidebar badge ("9+") and its label, fetched at sign-in whether or not
// the screen is open; read marks applied at once and taken back when the service refuses
// them; Mark all as read; the body's light mark-up and its link check; call-to-action
// links through the system browser; hostile strings as text; ages on a fake clock; the
// fetch rules (one request in flight, fresh lists not asked again, sign-out held 600 ms).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, bridgeError, deferred, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

const ok = (data) => ({ ok: true, status: 200, data, text: null });
const NOW = Date.parse('2025-03-01T09:00:00Z');
const SITE_HOST = new URL(TEST_SITE_ORIGIN).hostname;

function note(i, extra = {}) {
  return { id: `n${i}`, kind: 'product', title: `Note ${i}`, body: `Body ${i}`, created_at: NOW / 1000 - 120 * i, read_at: null, ...extra };
}

// The notifications service double; `state.read` answers the read marks.
function service(state) {
  return (args) => {
    state.calls.push(`${args.method} ${args.path}`);
    if (args.method === 'GET' && args.path === '/v1/me/notifications') {
      if (typeof state.list === 'function') return state.list();
      return state.list ?? ok({ notifications: state.items, unread: state.items.filter((n) => !n.read_at).length });
    }
    if (args.method === 'POST') return state.read ?? ok({ ok: true });
    return { ok: false, status: 404, data: { detail: 'Not Found' }, text: null };
  };
}

async function start(t, state, opts = {}) {
  const o = await env.open(t, {
    timezoneId: 'Europe/Berlin',
    locale: 'en-GB',
    clock: { time: new Date(NOW) },
    ...opts,
    answers: { get_me: { email: 'a@b.test' }, api_request: service(state), ...(opts.answers || {}) },
  });
  // The script looks for the bridge every 50 ms.
  await o.page.clock.runFor(100);
  // The page's own track and openExternal, which rows replace to read what they are given.
  await o.page.evaluate(() => { window.__pageOwn = { track: window.TM.track, openExternal: window.TM.openExternal }; });
  return o;
}

// On the shared page, what a fresh one shows at a row's start: Home as a fresh page shows it
// (homeAsFresh) with the service double answering from `state`, the page's own track and
// openExternal, and the list fetched afresh at a sign-in: a real sign-out (held 600 ms) drops
// the list, the badge and the 5-minute tick, and the sign-in then fetches (into
// `state.calls`) and starts the tick again, as the start does. The fetch is not waited for: a
// row may hold it. The still clock stands less than a second later than the row's own would
// have on a fresh page.
async function notesAgain(o, state) {
  const { page, bridge } = o;
  const signedIn = (flag) => page.evaluate(async (x) => (await import('/core/auth.js')).setSignedIn(x), flag);
  await homeAsFresh(o, { answers: { api_request: service(state) } });
  await page.evaluate(() => {
    window.TM.track = window.__pageOwn.track;
    window.TM.openExternal = window.__pageOwn.openExternal;
  });
  await signedIn(false);
  await page.clock.runFor(700);
  await signedIn(true);
  bridge.clear();
}

const badge = (page) => page.evaluate(() => {
  const b = document.getElementById('sidebar-notif-badge');
  return { text: b.textContent, hidden: b.classList.contains('hidden'), label: document.querySelector('.sidebar [data-tab="notifications"]').getAttribute('aria-label') };
});
const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#notifications-root .nt-card')].map((c) => ({
  title: c.querySelector('.nt-title').textContent,
  unread: c.classList.contains('is-unread'),
  time: c.querySelector('time')?.textContent ?? null,
  datetime: c.querySelector('time')?.getAttribute('datetime') ?? null,
  body: c.querySelector('.nt-body').innerHTML,
  cta: c.querySelector('.nt-cta')?.getAttribute('href') ?? null,
})));
const show = (page) => page.evaluate(async () => (await import('/app.js')).showScreen('notifications'));

// The rows share one page on a still clock, each from what a fresh page shows (notesAgain).
// The badge's row reads the fetch the page's start made, so it is first; the sign-out row
// is last, though it is put back like the others.
test('one page on a still clock: the badge, the cards, fetching, signing out and in', async (t) => {
  // The badge row's service: the page's start fetches from it.
  const state = { items: Array.from({ length: 12 }, (_, i) => note(i)), calls: [] };
  const o = await start(t, state);
  const { page, errors } = o;

  await t.test('the badge: fetched at sign-in without opening the screen; "9+" and its label; read marks roll back on failure', async () => {
    await page.waitForFunction(() => document.getElementById('sidebar-notif-badge').textContent === '9+');
    assert.deepEqual(await badge(page), { text: '9+', hidden: false, label: 'Notifications 9+ unread (12)' });
    assert.deepEqual(state.calls, ['GET /v1/me/notifications']);

    // A click lowers the count at once; the refused mark is taken back.
    const held = deferred();
    state.read = held.promise.then(() => ({ ok: false, status: 503, data: {}, text: null }));
    await show(page);
    await page.click('#notifications-root .nt-card >> nth=0');
    assert.deepEqual(await badge(page), { text: '9+', hidden: false, label: 'Notifications 9+ unread (11)' });
    assert.equal(await page.textContent('#notifications-root .nt-count'), '11 unread');
    assert.equal((await cards(page))[0].unread, false);
    assert.equal(state.calls.at(-1), 'POST /v1/me/notifications/n0/read');
    held.resolve();
    await page.waitForFunction(() => document.querySelector('.sidebar [data-tab="notifications"]').getAttribute('aria-label') === 'Notifications 9+ unread (12)');
    assert.equal((await cards(page))[0].unread, true);

    // Accepted marks stay; Enter marks the focused card.
    state.read = ok({ ok: true });
    for (let i = 0; i < 3; i += 1) await page.click('#notifications-root .nt-card.is-unread >> nth=0');
    await page.focus('#notifications-root .nt-card.is-unread');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('sidebar-notif-badge').textContent === '8');
    assert.deepEqual(await badge(page), { text: '8', hidden: false, label: 'Notifications 8 unread' });

    // Mark all as read: refused, then accepted.
    state.read = { ok: false, status: 500, data: {}, text: null };
    await page.click('#notifications-root [data-act="read-all"]');
    await page.waitForFunction(() => document.getElementById('sidebar-notif-badge').textContent === '8');
    state.read = ok({ ok: true });
    await page.click('#notifications-root [data-act="read-all"]');
    assert.deepEqual(await badge(page), { text: '', hidden: true, label: 'Notifications' });
    assert.equal(state.calls.at(-1), 'POST /v1/me/notifications/read-all');
    assert.equal(await page.$eval('#notifications-root [data-act="read-all"]', (b) => b.hidden), true);
    assert.equal(await page.textContent('#notifications-root .nt-count'), '');
    assert.deepEqual(errors, []);
  });

  await t.test('cards: ages, unread dots, body mark-up, the link check and call-to-action; hostile strings as text', async () => {
    const s = NOW / 1000;
    const items = [
      note(1, { created_at: s - 30, body: '**Bold** and *not* and **un\nclosed**\nline two' }),
      note(2, { created_at: s - 150, body: `[site](${TEST_SITE_ORIGIN}/a?x=1&y=2) [sub](https://help.${SITE_HOST}/b) [http](http://${SITE_HOST}/c) [other](https://evil.example/d) [js](javascript:alert(1))`, cta_label: 'Open it', cta_url: `${TEST_SITE_ORIGIN}/go` }),
      note(3, { created_at: s - 3600, cta_label: 'Off site', cta_url: 'https://evil.example/' }),
      note(4, { created_at: s - 7200 - 5, cta_label: '', cta_url: `${TEST_SITE_ORIGIN}/x` }),
      note(5, { created_at: s - 86400 - 5, read_at: s - 10 }),
      note(6, { created_at: s - 6 * 86400, read_at: s }),
      note(7, { created_at: (s - 20 * 86400) * 1000, read_at: s }),
      note(8, { created_at: s - 400 * 86400, read_at: s, title: '<img src=x onerror="window.__pwned=1">', body: '<script>window.__pwned=2</script>[<b>x</b>](https://a.b)' }),
    ];
    const state = { items, calls: [] };
    await notesAgain(o, state);
    await show(page);
    await page.waitForSelector('#notifications-root .nt-card');
    const c = await cards(page);
    assert.deepEqual(c.map((x) => x.time), ['just now', '2 min ago', '1 hour ago', '2 hours ago', 'yesterday', '6 days ago', '9 Feb', '26 Jan 2024']);
    assert.equal(c[0].datetime, new Date(NOW - 30000).toISOString());
    assert.deepEqual(c.map((x) => x.unread), [true, true, true, true, false, false, false, false]);
    assert.equal(c[0].body, '<b>Bold</b> and *not* and **un<br>closed**<br>line two');
    assert.equal(c[1].body, [
      `<a href="${TEST_SITE_ORIGIN}/a?x=1&amp;y=2" class="nt-link" title="Opens in your browser">site</a>`,
      `<a href="https://help.${SITE_HOST}/b" class="nt-link" title="Opens in your browser">sub</a>`,
      `[http](http://${SITE_HOST}/c)`, '[other](https://evil.example/d)', '[js](javascript:alert(1))'].join(' '));
    assert.deepEqual(c.map((x) => x.cta), [null, `${TEST_SITE_ORIGIN}/go`, null, null, null, null, null, null]);
    assert.equal(c[7].title, '<img src=x onerror="window.__pwned=1">');
    assert.equal(c[7].body, '&lt;script&gt;window.__pwned=2&lt;/script&gt;[&lt;b&gt;x&lt;/b&gt;](https://a.b)');
    assert.equal(await page.$$eval('#notifications-root img, #notifications-root script', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('#notifications-root .nt-dot', (e) => e.map((d) => d.getAttribute('aria-label')).join()), 'Unread,Unread,Unread,Unread');

    // Links open in the browser, never in the web view; the call-to-action is tracked first
    // and its card marked read.
    await page.evaluate(() => {
      window.__out = [];
      window.__tracked = [];
      window.TM.openExternal = (u) => { window.__out.push(u); return Promise.resolve(true); };
      window.TM.track = (e, p) => window.__tracked.push([e, p]);
    });
    const href = page.url();
    await page.click('#notifications-root .nt-cta');
    await page.click('#notifications-root .nt-link >> nth=1');
    assert.equal(page.url(), href);
    assert.deepEqual(await page.evaluate(() => window.__out), [`${TEST_SITE_ORIGIN}/go`, `https://help.${SITE_HOST}/b`]);
    assert.deepEqual(await page.evaluate(() => window.__tracked.filter(([e]) => e === 'notification_cta_clicked')),
      [['notification_cta_clicked', { id: 'n2', kind: 'product', via: 'desktop' }]]);
    assert.equal((await cards(page))[1].unread, false);
    assert.deepEqual(errors, []);
  });

  await t.test('fetching: loading and failure states; a failed refetch keeps the list; fresh lists are not asked again', async () => {
    const held = deferred();
    const state = { items: [note(1)], calls: [], list: () => held.promise };
    await notesAgain(o, state);
    await show(page);
    assert.equal(await page.getAttribute('#notifications-root .nt-loading', 'aria-label'), 'Loading notifications');
    assert.equal(await page.$$eval('#notifications-root .nt-pulse', (e) => e.length), 3);
    // Opening again while the first fetch is in flight starts no second request.
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    await show(page);
    assert.deepEqual(state.calls, ['GET /v1/me/notifications']);
    held.resolve({ ok: false, status: 503, data: { detail: '  Down for a bit.  ' }, text: null });
    await page.waitForSelector('#notifications-root .nt-error');
    assert.equal(await page.textContent('#notifications-root .nt-error-text'), 'Down for a bit.');
    state.list = bridgeError('http: refused');
    await page.click('#notifications-root .nt-error button');
    await page.waitForFunction(() => document.querySelector('#notifications-root .nt-error-text')?.textContent
      === "We couldn't load your notifications. Check your connection and try again.");
    state.list = null;
    state.items = [];
    await page.click('#notifications-root .nt-error button');
    await page.waitForSelector('#notifications-root .nt-empty');
    assert.equal(await page.textContent('#notifications-root .nt-empty'), "No notifications yet. We'll post updates about your recordings here.");

    // Within a minute of the last fetch: no request, the event at once.
    state.items = [note(1), note(2, { read_at: 1 })];
    await page.evaluate(() => {
      window.__tracked = [];
      window.TM.track = (e, p) => window.__tracked.push([e, p]);
    });
    state.calls.length = 0;
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    await show(page);
    assert.deepEqual(state.calls, []);
    assert.deepEqual(await page.evaluate(() => window.__tracked.filter(([e]) => e === 'notifications_opened')),
      [['notifications_opened', { unread: 0, total: 0, via: 'desktop' }]]);
    // Later: fetch first, then the event with the new numbers.
    await page.clock.runFor(61000);
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    await page.evaluate(() => { window.__tracked = []; });
    await show(page);
    await page.waitForFunction(() => window.__tracked.some(([e]) => e === 'notifications_opened'));
    assert.deepEqual(await page.evaluate(() => window.__tracked.filter(([e]) => e === 'notifications_opened')),
      [['notifications_opened', { unread: 1, total: 2, via: 'desktop' }]]);
    // A failed fetch with a list held changes nothing visible.
    state.list = { ok: false, status: 500, data: {}, text: null };
    await page.clock.runFor(300000);
    await page.waitForFunction(() => true);
    assert.equal((await cards(page)).length, 2);
    assert.equal(await page.$('#notifications-root .nt-error'), null);
    assert.deepEqual(errors, []);
  });

  await t.test('signing out and in within 600 ms keeps the list; a real sign-out clears it and the badge; the 5-minute tick', async () => {
    const state = { items: [note(1), note(2)], calls: [] };
    await notesAgain(o, state);
    await page.waitForFunction(() => document.getElementById('sidebar-notif-badge').textContent === '2');
    const flag = (v) => page.evaluate(async (x) => {
      const auth = await import('/core/auth.js');
      auth.setSignedIn(x);
    }, v);
    await flag(false);
    await page.clock.runFor(300);
    await flag(true);
    await page.clock.runFor(1000);
    assert.deepEqual(await badge(page), { text: '2', hidden: false, label: 'Notifications 2 unread' });
    assert.deepEqual(state.calls, ['GET /v1/me/notifications']);

    await page.clock.runFor(300000);
    await page.waitForFunction(() => true);
    assert.equal(state.calls.length, 2, 'the 5-minute tick fetched');

    await flag(false);
    await page.clock.runFor(700);
    assert.deepEqual(await badge(page), { text: '', hidden: true, label: 'Notifications' });
    await show(page);
    assert.equal(await page.textContent('#notifications-root .tm-signed-out-text'), 'Sign in to see your notifications.');
    state.calls.length = 0;
    await page.clock.runFor(600000);
    assert.deepEqual(state.calls, [], 'no fetch while signed out');
    await flag(true);
    await page.waitForFunction(() => document.getElementById('sidebar-notif-badge').textContent === '2');
    assert.deepEqual(state.calls, ['GET /v1/me/notifications']);
    assert.deepEqual(errors, []);
  });
});
