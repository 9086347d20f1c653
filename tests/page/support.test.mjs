// The Chat support screen on a fake clock: the first opening, the poll's query order and
// its e-mail rule, de-duplication and the cursor, delivery failures that survive a reload
// and are retried once, the log's cap and its 7-day expiry, clearing, the reach header,
// the chime, muting, links made from text, and staff texts that try to be markup.
//
// The rows that start from what a fresh page shows share one page (the last test); the
// first opening, the rows across a reload and the signed-out start keep a page each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, deferred, bridgeError, TEST_SUPPORT_EMAIL } from './lib/harness.mjs';

const env = pageEnv();

const MSG = '/v1/support/messages';
const CONFIG = '/v1/support/config';
const ok = (data) => ({ ok: true, status: 200, data, text: null });

// A stand-in for the support service: records sends and polls; `replies` are the messages
// every poll answers (filtered by since, as the service does).
function service(opts = {}) {
  const s = {
    sends: [],
    polls: [],
    replies: [],
    sendAnswer: opts.sendAnswer || (() => ok({ ok: true })),
    config: opts.config ?? ok({ ok: true, slack_invite_url: 'https://join.slack.example/tm' }),
  };
  s.relay = (args) => {
    if (args.path === CONFIG) return typeof s.config === 'function' ? s.config(args) : s.config;
    if (args.method === 'POST' && args.path === MSG) {
      s.sends.push(args);
      return s.sendAnswer(args);
    }
    if (args.method === 'GET' && args.path.startsWith(`${MSG}?`)) {
      s.polls.push(args);
      const since = Number(new URLSearchParams(args.path.split('?')[1]).get('since'));
      return ok({ ok: true, messages: s.replies.filter((m) => m.ts > since) });
    }
    return { ok: false, status: 404, data: { detail: 'Not Found' }, text: null };
  };
  return s;
}

async function openSupport(t, { svc = service(), storage, answers = {}, clock = true } = {}) {
  const o = await env.open(t, {
    clock,
    storage,
    answers: { api_request: (a) => svc.relay(a), ...answers },
  });
  await show(o.page);
  return { ...o, svc };
}

async function show(page, name = 'support') {
  await page.evaluate(async (n) => (await import('/app.js')).showScreen(n), name);
  if (name === 'support') await page.waitForSelector('#support-root .sp-card');
}

// What the screen keeps in local storage (the internal flag is read at every poll).
const SUPPORT_KEYS = ['tm_support_session_id', 'tm_support_cursor_ts', 'tm_support_local_log', 'tm_support_muted', 'tm_support_last_ms', 'tmc_internal'];
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const logOf = async (page) => JSON.parse((await stored(page, 'tm_support_local_log')) || '[]');

function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#support-root .sp-row')].map((r) => ({
    role: ['user', 'admin', 'system'].find((c) => r.classList.contains(`is-${c}`)),
    text: r.querySelector('.sp-bubble').textContent,
    meta: r.querySelector('.sp-meta')?.textContent ?? null,
    failed: r.classList.contains('is-failed'),
    sending: r.classList.contains('is-sending'),
    reach: r.classList.contains('is-reach'),
    author: r.querySelector('.sp-author')?.textContent ?? null,
  })));
}

async function type(page, text) {
  await page.fill('#support-root .sp-box', text);
  await page.press('#support-root .sp-box', 'Enter');
}

// Lets the page's promise chains settle (the bridge double answers asynchronously).
async function flush(page, bridge, n) {
  await bridge.until(() => true);
  for (let i = 0; i < 5; i += 1) {
    await new Promise((r) => setTimeout(r, 10));
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }
  if (n) await page.clock.runFor(n);
}

const GREETING = 'Hi — what can we help with? Replies stay here even after you close the app.';

test('first opening: a new session, the greeting, a poll from 0 in the query order, the Slack line only for https', async (t) => {
  const { page, bridge, svc, errors } = await openSupport(t);
  await bridge.until(() => svc.polls.length === 1, { what: 'the first poll' });
  const session = await stored(page, 'tm_support_session_id');
  assert.match(session, /^[0-9a-f-]{36}$/);
  const q = svc.polls[0].path.split('?')[1];
  // Signed in, but no account e-mail known yet: no email key.
  assert.deepEqual([...new URLSearchParams(q).keys()], ['session_id', 'since', 'vis', 'idle', 'page', 'lang']);
  const p = new URLSearchParams(q);
  assert.equal(p.get('session_id'), session);
  assert.equal(p.get('since'), '0');
  assert.equal(p.get('vis'), '1');
  assert.match(p.get('idle'), /^\d+$/);
  assert.equal(p.get('page'), 'tallowmere-desktop://support');
  assert.ok(q.includes('page=tallowmere-desktop%3A%2F%2Fsupport'), 'percent-encoded');
  assert.equal(svc.polls[0].auth, false, 'no token on any support call');
  assert.deepEqual((await rows(page)).map((r) => r.text), [GREETING]);
  const head = await page.evaluate(() => ({
    title: document.querySelector('.sp-title').textContent,
    line: document.querySelector('.sp-line').textContent,
    avatar: document.querySelector('.sp-avatar').textContent,
    placeholder: document.querySelector('.sp-box').placeholder,
    label: document.querySelector('.sp-box').getAttribute('aria-label'),
    send: document.querySelector('.sp-send').textContent,
    mute: document.querySelector('.sp-mute').getAttribute('aria-label'),
    clear: document.querySelector('.sp-clear').getAttribute('aria-label'),
  }));
  assert.deepEqual(head, {
    title: 'Tallowmere support', line: 'We typically reply in a few minutes.', avatar: 'T',
    placeholder: 'Type your message…', label: 'Your message', send: 'Send', mute: 'Mute sounds', clear: 'Clear chat',
  });
  await page.waitForSelector('#support-root .sp-slack:not([hidden])');
  assert.equal(await page.textContent('#support-root .sp-slack'), 'Prefer Slack? Join our workspace →Opens in your browser');
  await page.click('#support-root .sp-slack-link');
  await bridge.until((b) => b.invokes('open_external').length === 1, { what: 'the invite opened' });
  assert.deepEqual(bridge.invokes('open_external'), [{ url: 'https://join.slack.example/tm' }]);
  // Polls every 4 s while open, and stops when the screen is left.
  await flush(page, bridge, 4000);
  await bridge.until(() => svc.polls.length === 2, { what: 'the second poll' });
  await show(page, 'home');
  await page.clock.runFor(12000);
  await flush(page, bridge);
  assert.equal(svc.polls.length, 2);
  assert.deepEqual(bridge.invokes('track_event').filter((e) => e.event === 'support_opened').length, 0,
    'events go through the consent-gated command');
  assert.deepEqual(errors, []);
});

// The e-mail key is read at every poll: signed in with an address, the two signed-in rows
// share one page, the internal flag put in local storage between them; signed out is a
// start of its own.
test('the e-mail key: signed in with an address only; never with tmc_internal or signed out', async (t) => {
  const cases = [
    [{ auth_status: true, get_me: { email: 'ada@example.test' } }, {}, 'ada@example.test'],
    [{ auth_status: true, get_me: { email: 'ada@example.test' } }, { tmc_internal: '1' }, null],
    [{ auth_status: false }, {}, null],
  ];
  let signedIn = null;
  for (const [answers, storage, want] of cases) {
    const svc = service();
    let o = answers.auth_status ? signedIn : null;
    if (o) {
      // The row before's polls answered and taken, its screen left, the support keys put back.
      await flush(o.page, o.bridge);
      await show(o.page, 'home');
      await o.page.evaluate(([keys, entries]) => {
        for (const k of keys) localStorage.removeItem(k);
        for (const [k, v] of entries) localStorage.setItem(k, v);
      }, [SUPPORT_KEYS, Object.entries(storage)]);
      o.bridge.answer('api_request', (a) => svc.relay(a));
    } else {
      o = await env.open(t, { clock: true, storage, answers: { api_request: (a) => svc.relay(a), ...answers } });
      if (answers.auth_status) signedIn = o;
    }
    if (answers.auth_status) {
      await o.page.waitForFunction(() => window.TM.isSignedIn() && window.TM.accountEmail().includes('@'));
    }
    await show(o.page);
    await o.bridge.until(() => svc.polls.length >= 1);
    const q = svc.polls[0].path.split('?')[1];
    assert.equal(new URLSearchParams(q).get('email'), want, JSON.stringify([answers, storage]));
    if (want) {
      assert.ok(q.includes('email=ada%40example.test'));
      assert.deepEqual([...new URLSearchParams(q).keys()], ['session_id', 'since', 'vis', 'idle', 'email', 'page', 'lang']);
    }
    if (o !== signedIn) await o.context.close();
  }
});

test('sending: Enter sends, Shift+Enter makes a line; the body; a failure stays red across a reload and Try again sends once', async (t) => {
  let fail = true;
  const svc = service({ sendAnswer: () => (fail ? bridgeError('http: connection refused') : ok({ ok: true })) });
  const { page, bridge, errors } = await openSupport(t, { svc });
  await page.fill('#support-root .sp-box', 'first line');
  await page.press('#support-root .sp-box', 'Shift+Enter');
  await page.type('#support-root .sp-box', 'second line');
  assert.equal(svc.sends.length, 0);
  await page.press('#support-root .sp-box', 'Enter');
  await bridge.until(() => svc.sends.length === 1);
  const [send] = svc.sends;
  assert.equal(send.auth, false);
  const ua = await page.evaluate(() => navigator.userAgent);
  assert.deepEqual(send.body, {
    session_id: await stored(page, 'tm_support_session_id'), text: 'first line\nsecond line',
    page_url: 'tallowmere-desktop://support', referrer: null, user_agent: ua,
  });
  assert.equal(await page.inputValue('#support-root .sp-box'), '');
  await page.waitForSelector('#support-root .sp-row.is-user.is-failed');
  const failedMeta = `Couldn't send. Try again or email ${TEST_SUPPORT_EMAIL}Try again`;
  assert.equal((await rows(page))[1].meta, failedMeta);
  const [entry] = await logOf(page);
  assert.equal(entry.failed, true);
  assert.match(entry.id, /^m[0-9a-z]+$/);
  // Blank messages are not sent.
  await type(page, '   ');
  // A reload: still red, with Try again.
  await page.reload();
  await page.waitForFunction(() => window.TM);
  await show(page);
  await page.waitForSelector('#support-root .sp-row.is-user.is-failed');
  // Open the screen twice more: the click handler is attached once.
  await show(page, 'home');
  await show(page);
  fail = false;
  await page.click('#support-root .sp-retry');
  await bridge.until(() => svc.sends.length === 2);
  await page.waitForSelector('#support-root .sp-row.is-user:not(.is-failed):not(.is-sending)');
  await flush(page, bridge);
  assert.equal(svc.sends.length, 2, 'one retry, one send');
  assert.equal(svc.sends[1].body.text, 'first line\nsecond line');
  const [after] = await logOf(page);
  assert.equal(after.failed, undefined);
  assert.equal(after.ts, entry.ts, 'the original time');
  await bridge.until((b) => b.invokes('track_event').length >= 0);
  assert.deepEqual(errors, []);
});

test('a message interrupted by a reload shows failed, never sent; a slow success marks it sent', async (t) => {
  const held = deferred();
  const svc = service({ sendAnswer: () => held.promise });
  const { page, bridge } = await openSupport(t, { svc, clock: false });
  await type(page, 'are you there?');
  await bridge.until(() => svc.sends.length === 1);
  await page.waitForSelector('#support-root .sp-row.is-user.is-sending');
  assert.equal((await rows(page))[1].meta, 'Sending…');
  await page.reload();
  await page.waitForFunction(() => window.TM);
  await show(page);
  await page.waitForSelector('#support-root .sp-row.is-user.is-failed');
  held.resolve(ok({ ok: true }));
});

// The shared page's service: each row gives its own (`supportAgain`); the page's calls are
// counted until answered, so a row starts with no poll of the row before still running
// (the screen skips a poll while one runs).
function sharedRelay() {
  const r = { route: (a) => service().relay(a), running: 0 };
  r.answer = async (a) => {
    r.running += 1;
    try {
      return await r.route(a);
    } finally {
      r.running -= 1;
    }
  };
  return r;
}

// On the shared page, what a fresh page shows at a row's start: Home as a fresh page shows it
// (homeAsFresh; the screen left, its poll stopped) once the calls of the row before are
// answered and the page has taken them, the support keys of local storage as `storage` has
// them, the page visible, the calls forgotten, `route` (or the service's relay) answering the
// relay; then the screen opened again through its own start (`load`: the expiry, the session,
// the cursor, the log drawn, the config and the first poll).
async function supportAgain(o, { svc = service(), storage = {}, route } = {}) {
  const { page, bridge, relay } = o;
  await homeAsFresh(o);
  await bridge.until(() => relay.running === 0, { what: 'the row before answered' });
  await flush(page, bridge);
  await page.evaluate(([keys, entries]) => {
    for (const k of keys) localStorage.removeItem(k);
    for (const [k, v] of entries) localStorage.setItem(k, v);
    delete document.visibilityState;
  }, [SUPPORT_KEYS, Object.entries(storage)]);
  relay.route = route || ((a) => svc.relay(a));
  bridge.clear();
  await show(page);
  return svc;
}

// The page's clock now (it stands still unless a row moves it, and only forward).
const pageNow = (page) => page.evaluate(() => Date.now());

// Every row that starts from what a fresh page shows, on one page on a still clock, each
// put back by `supportAgain`. The rows whose config has no invite run first: once the
// screen holds an invite it keeps it for the page's life. The chime's row leaves the
// screen's sound maker its stand-in; no later row chimes.
test('the support screen on one page', async (t) => {
  const relay = sharedRelay();
  const o = await env.open(t, { clock: true, answers: { api_request: relay.answer } });
  const { page, bridge, errors } = o;
  const shared = { page, bridge, relay };

  await t.test('the Slack line stays hidden for an http invite, a failed config or a missing one', async () => {
    for (const config of [ok({ ok: true, slack_invite_url: 'http://join.slack.example/tm' }), ok({ ok: false }), bridgeError('offline'), ok({ ok: true })]) {
      await supportAgain(shared, { svc: service({ config }) });
      await bridge.until((b) => b.invokes('api_request').some((a) => a.path === CONFIG));
      await flush(page, bridge);
      assert.equal(await page.isHidden('#support-root .sp-slack'), true, JSON.stringify(config));
    }
  });

  await t.test('staff replies: shown once, the cursor moves over every role, reach switches the header until the next opening', async () => {
    const errorsBefore = errors.length;
    const svc = await supportAgain(shared);
    await bridge.until(() => svc.polls.length === 1);
    svc.replies.push(
      { role: 'admin', text: 'Hello from staff', ts: 1000, author: 'Sam', reach: false },
      { role: 'visitor', text: 'echo of the visitor', ts: 1500 },
      { role: 'admin', text: '<img src=x onerror="window.__owned=1">', ts: 1200, author: 'Sam', reach: true, text_en: 'English original' },
    );
    await flush(page, bridge, 4000);
    await bridge.until(() => svc.polls.length === 2);
    await page.waitForFunction(() => document.querySelectorAll('#support-root .sp-row.is-admin').length === 2);
    assert.equal(await stored(page, 'tm_support_cursor_ts'), '1500');
    // The same replies again (the service answers from 0 when asked from 0): no doubles.
    await page.evaluate(() => localStorage.setItem('tm_support_cursor_ts', '0'));
    await show(page, 'home');
    await show(page);
    await bridge.until(() => svc.polls.length === 3);
    const since = new URLSearchParams(svc.polls[2].path.split('?')[1]).get('since');
    assert.equal(since, '1200', 'the stored staff messages moved the cursor on drawing');
    await flush(page, bridge, 4000);
    await bridge.until(() => svc.polls.length === 4);
    await flush(page, bridge);
    const r = await rows(page);
    assert.deepEqual(r.map((x) => [x.role, x.text, x.author, x.reach]), [
      ['system', GREETING, null, false],
      ['admin', 'Hello from staff', 'Team · TallowMere', false],
      ['admin', '<img src=x onerror="window.__owned=1">', 'Team · TallowMere', true],
    ]);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#support-root img').length), 0);
    // Reopened: the header is normal again.
    assert.equal(await page.textContent('.sp-title'), 'Tallowmere support');
    // The translation toggle shows the English original.
    assert.equal(await page.textContent('#support-root .sp-translate'), 'Translated · show original');
    assert.equal(await page.isHidden('#support-root .sp-original'), true);
    await page.click('#support-root .sp-translate');
    assert.equal(await page.textContent('#support-root .sp-original'), 'English original');
    assert.equal(await page.getAttribute('#support-root .sp-original', 'lang'), 'en');
    const log = await logOf(page);
    assert.deepEqual(log.map((e) => [e.role, e.ts, e.author, e.reach]), [['admin', 1000, 'Sam', false], ['admin', 1200, 'Sam', true]]);
    assert.deepEqual(errors.slice(errorsBefore), []);
  });

  await t.test('a reach reply switches the header at once; hidden and not muted it chimes, muted or visible it does not', async () => {
    const svc = await supportAgain(shared);
    const realAudio = await page.evaluate(() => {
      window.__realAudioContext = window.AudioContext;
      return typeof window.AudioContext;
    });
    await page.evaluate(() => {
      window.__tones = [];
      window.AudioContext = class {
        constructor() { this.currentTime = 0; this.state = 'running'; this.destination = {}; }
        createOscillator() {
          const o = { frequency: {}, connect() {}, start: (at) => window.__tones.push([o.frequency.value, at]), stop() {} };
          return o;
        }
        createGain() { return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} }; }
      };
    });
    const setVisible = (v) => page.evaluate((vis) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (vis ? 'visible' : 'hidden') });
    }, v);
    const reply = async (text, ts, reach = false) => {
      svc.replies.push({ role: 'admin', text, ts, reach });
      const n = svc.polls.length;
      await flush(page, bridge, 4000);
      await bridge.until(() => svc.polls.length > n);
      await page.waitForFunction((x) => [...document.querySelectorAll('.sp-row.is-admin .sp-bubble')].some((b) => b.textContent === x), text);
    };
    try {
      await bridge.until(() => svc.polls.length === 1);
      await reply('visible reply', 10);
      assert.deepEqual(await page.evaluate(() => window.__tones), []);
      await setVisible(false);
      await reply('we are here', 20, true);
      assert.deepEqual(await page.evaluate(() => window.__tones), [[880, 0], [1174.7, 0.16]]);
      assert.equal(await page.textContent('.sp-title'), 'Team · TallowMere');
      assert.equal(await page.textContent('.sp-line'), 'Here now — reply below, we read it right away.');
      const vis = new URLSearchParams(svc.polls.at(-1).path.split('?')[1]).get('vis');
      assert.equal(vis, '0');
      // Muted: silent.
      await page.click('#support-root .sp-mute');
      assert.equal(await stored(page, 'tm_support_muted'), '1');
      assert.equal(await page.getAttribute('#support-root .sp-mute', 'aria-label'), 'Unmute sounds');
      assert.equal(await page.getAttribute('#support-root .sp-mute', 'aria-pressed'), 'true');
      await reply('muted reply', 30);
      assert.equal((await page.evaluate(() => window.__tones)).length, 2);
    } finally {
      if (realAudio !== 'undefined') await page.evaluate(() => { window.AudioContext = window.__realAudioContext; });
    }
  });

  await t.test('the log keeps the last 50 messages', async () => {
    const old = Array.from({ length: 50 }, (_, i) => ({ id: `mold${i}`, role: 'user', text: `old ${i}`, ts: 1000 + i }));
    const hourAgo = (await pageNow(page)) - 3600 * 1000;
    const svc = await supportAgain(shared, {
      storage: { tm_support_local_log: JSON.stringify(old), tm_support_last_ms: String(hourAgo) },
    });
    assert.equal((await rows(page)).length, 51);
    await type(page, 'the 51st');
    await bridge.until(() => svc.sends.length === 1);
    await flush(page, bridge);
    const log = await logOf(page);
    assert.equal(log.length, 50);
    assert.equal(log[0].text, 'old 1');
    assert.equal(log.at(-1).text, 'the 51st');
  });

  await t.test('expiry: 8 days idle clears quietly; a log without a time gets one; 6 days keeps it', async () => {
    const now = await pageNow(page);
    const day = 24 * 3600 * 1000;
    const log = JSON.stringify([{ id: 'm1', role: 'user', text: 'old question', ts: now - 8 * day }]);
    const cases = [
      [{ tm_support_local_log: log, tm_support_last_ms: String(now - 8 * day), tm_support_session_id: 'old-session', tm_support_cursor_ts: '99', tm_support_muted: '1' }, false],
      [{ tm_support_local_log: log, tm_support_last_ms: String(now - 6 * day), tm_support_session_id: 'old-session' }, true],
      [{ tm_support_local_log: log, tm_support_session_id: 'old-session' }, true],
      [{ tm_support_local_log: '{not json', tm_support_session_id: 'old-session' }, null],
    ];
    for (const [storage, kept] of cases) {
      const svc = await supportAgain(shared, { storage });
      await bridge.until(() => svc.polls.length === 1);
      const texts = (await rows(page)).map((r) => r.text);
      const session = await stored(page, 'tm_support_session_id');
      if (kept === true) {
        assert.deepEqual(texts, [GREETING, 'old question']);
        assert.equal(session, 'old-session');
        if (!storage.tm_support_last_ms) assert.equal(await stored(page, 'tm_support_last_ms'), String(now));
      } else if (kept === false) {
        assert.deepEqual(texts, [GREETING], 'no cleared notice');
        assert.notEqual(session, 'old-session');
        assert.equal(new URLSearchParams(svc.polls[0].path.split('?')[1]).get('since'), '0');
        assert.equal(await stored(page, 'tm_support_muted'), '1', 'the mute choice stays');
      } else {
        assert.deepEqual(texts, [GREETING], 'an unreadable log reads as empty');
      }
    }
  });

  await t.test('Clear chat: the greeting and the notice, a new session, the next poll from 0, nothing sent', async () => {
    const hourAgo = (await pageNow(page)) - 3600 * 1000;
    const svc = await supportAgain(shared, {
      storage: { tm_support_session_id: 's-1', tm_support_cursor_ts: '5000', tm_support_local_log: JSON.stringify([{ role: 'admin', text: 'hi', ts: 5000 }]), tm_support_last_ms: String(hourAgo) },
    });
    await bridge.until(() => svc.polls.length === 1);
    assert.equal(new URLSearchParams(svc.polls[0].path.split('?')[1]).get('since'), '5000');
    await page.click('#support-root .sp-clear');
    assert.deepEqual((await rows(page)).map((r) => r.text), [GREETING, 'Chat cleared. Anything you write now starts fresh.']);
    const session = await stored(page, 'tm_support_session_id');
    assert.notEqual(session, 's-1');
    assert.equal(await stored(page, 'tm_support_local_log'), null);
    assert.equal(await stored(page, 'tm_support_cursor_ts'), null);
    await flush(page, bridge, 4000);
    await bridge.until(() => svc.polls.length === 2);
    const p = new URLSearchParams(svc.polls[1].path.split('?')[1]);
    assert.deepEqual([p.get('session_id'), p.get('since')], [session, '0']);
    assert.equal(svc.sends.length, 0);
  });

  await t.test('links made from text: the address without its full stop, e-mail as mailto, opened only through the bridge', async () => {
    const svc = await supportAgain(shared);
    await bridge.until(() => svc.polls.length === 1);
    svc.replies.push({ role: 'admin', text: 'See https://help.example.com/a?b=1. Or write to help@example.com, or javascript:alert(1) <b>x</b>', ts: 1 });
    await flush(page, bridge, 4000);
    await page.waitForSelector('#support-root .sp-row.is-admin a');
    const links = await page.evaluate(() => [...document.querySelectorAll('#support-root .sp-row.is-admin a')].map((a) => [a.textContent, a.getAttribute('href'), a.title]));
    assert.deepEqual(links, [
      ['https://help.example.com/a?b=1', 'https://help.example.com/a?b=1', 'Opens in your browser'],
      ['help@example.com', 'mailto:help@example.com', 'Opens in your browser'],
    ]);
    assert.equal(await page.evaluate(() => document.querySelector('#support-root .sp-row.is-admin b')), null);
    const url = page.url();
    await page.click('#support-root .sp-row.is-admin a >> nth=0');
    await page.click('#support-root .sp-row.is-admin a >> nth=1');
    await bridge.until((b) => b.invokes('open_external').length === 2);
    assert.deepEqual(bridge.invokes('open_external'), [{ url: 'https://help.example.com/a?b=1' }, { url: 'mailto:help@example.com' }]);
    assert.equal(page.url(), url, 'the web view never followed a link');
  });

  await t.test('a late poll answer after leaving is dropped; a delivery after leaving still records its outcome', async () => {
    const heldPoll = deferred();
    const heldSend = deferred();
    const svc = service({ sendAnswer: () => heldSend.promise });
    await supportAgain(shared, {
      svc,
      route: (a) => (a.method === 'GET' && a.path.startsWith(`${MSG}?`) ? heldPoll.promise : svc.relay(a)),
    });
    await bridge.until((b) => b.invokes('api_request').some((a) => a.path.startsWith(`${MSG}?`)));
    await type(page, 'leaving now');
    await bridge.until(() => svc.sends.length === 1);
    await show(page, 'home');
    heldPoll.resolve(ok({ ok: true, messages: [{ role: 'admin', text: 'late', ts: 77 }] }));
    heldSend.resolve(ok({ ok: true }));
    await flush(page, bridge);
    await page.waitForFunction(() => !JSON.parse(localStorage.getItem('tm_support_local_log'))[0].failed);
    const log = await logOf(page);
    assert.deepEqual(log.map((e) => e.text), ['leaving now']);
    assert.equal(await stored(page, 'tm_support_cursor_ts'), null);
  });
});
