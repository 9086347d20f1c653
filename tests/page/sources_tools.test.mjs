// Sources and Audio tools. Sources: the connector list's shapes, the server sentences,
// the OBS panel, connecting through the browser on a fake clock (leaving and coming back,
// the 2-minute limit, Stop waiting, the authorize URL check) and disconnecting. Audio
// tools: one open tool at a time in its sandboxed frame, the 15-second deadline and a late
// load, Escape while loaded and not after, and the telemetry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, bridgeError, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

const NOW = Date.parse('2025-03-01T09:00:00Z');
const ok = (data) => ({ ok: true, status: 200, data, text: null });
const fail = (status, data, text = null) => ({ ok: false, status, data, text });
const DRIVE = '/v1/connectors/drive';
const OBS = '/v1/transcribe/obs/me';
const C1 = { id: 'c1', email: 'ada@drive.test', nickname: 'my-drive', created_at: '2025-01-10T10:00:00Z', last_used_at: NOW / 1000 - 86400 };

function relay(routes) {
  return (args) => {
    const r = routes[`${args.method} ${args.path}`];
    if (r === undefined) return fail(404, { detail: 'Not Found' });
    return typeof r === 'function' ? r(args) : r;
  };
}

async function show(page, name) {
  await page.evaluate(async (n) => (await import('/app.js')).showScreen(n), name);
}

const SIGNED_IN = { get_me: { email: 'ada@example.test' } };

// The Sources page: signed in, on a still clock at NOW.
async function openSources(t) {
  const o = await env.open(t, {
    clock: { time: new Date(NOW) },
    answers: { ...SIGNED_IN, api_request: relay({}) },
  });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  return o;
}

// Starts a connection through the page's own action, from a button of our own in the
// Sources page (one with a connection shows no Connect button).
async function connectByAction(page) {
  await page.evaluate(() => {
    document.getElementById('extra-connect')?.remove();
    const b = document.createElement('button');
    b.dataset.act = 'connect';
    b.id = 'extra-connect';
    document.querySelector('#sources-root .so-page').append(b);
    b.click();
  });
}

// On the Sources page, what a fresh one shows once Sources opened: no wait for Google (each
// row ends the one it started; one a failed row left showing is stopped), Home as a fresh
// page shows it (homeAsFresh; leaving Sources ends its polls), the service answering
// `routes` over a connected Drive and no OBS, no page errors before these steps, the calls
// forgotten, then Sources shown.
async function sourcesAgain(o, routes = {}) {
  const { page, errors } = o;
  errors.length = 0;
  await page.evaluate(() => document.querySelector('#sources-root [data-act="stop-waiting"]')?.click());
  const table = { [`GET ${DRIVE}`]: ok({ connectors: [C1] }), [`GET ${OBS}`]: ok({ connected: false }), ...routes };
  await homeAsFresh(o, { answers: { api_request: relay(table), ...SIGNED_IN } });
  await show(page, 'sources');
}

const driveDone = (page) => page.waitForSelector('#sources-root .so-drive :is([data-connector], [data-act="connect"], .so-error)');
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast-item')].map((e) => e.textContent));
async function settle(page, bridge) {
  await bridge.until(() => true);
  for (let i = 0; i < 4; i += 1) {
    await new Promise((r) => setTimeout(r, 15));
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }
}

// The Sources rows share one page on a still clock, each from what a fresh page shows once
// Sources opened (sourcesAgain). The page's clock is not put back: the rows after the first
// find it moved on by the waits before them, and read no time but from their own start.
// The row that signs out is last.
test('one page on a still clock: the Sources screen, connecting and disconnecting', async (t) => {
  const o = await openSources(t);
  const { page, bridge, errors } = o;
  await t.test('Sources: the page, the connector shapes (connectors, rows, a bare list), dates, and the OBS states', async () => {
    const day = (v) => new Date(v).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
    const cases = [
      [ok({ connectors: [C1] }), `ada@drive.test · connected ${day('2025-01-10T10:00:00Z')} · last import ${day(NOW - 86400000)}`],
      [ok({ rows: [{ id: 7, nickname: 'team drive', created_at: NOW / 1000 - 400 * 86400 }] }), `team drive · connected ${new Date(NOW - 400 * 86400000).toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' })}`],
      [ok([{ id: 'x' }]), 'Connected account'],
    ];
    await sourcesAgain(o);
    await driveDone(page);
    assert.equal(await page.textContent('#sources-root .so-heading'), 'Sources');
    assert.equal(await page.textContent('#sources-root .so-head-line'), 'Accounts and folders you import from. Folders inside the library stay in Library.');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#sources-root .so-title')].map((e) => e.textContent)), ['Google Drive', 'Local folders', 'OBS Studio']);
    for (const [answer, line] of cases) {
      bridge.answer('api_request', relay({ [`GET ${DRIVE}`]: answer, [`GET ${OBS}`]: ok({ connected: false }) }));
      await show(page, 'home');
      await show(page, 'sources');
      await page.waitForSelector('#sources-root [data-connector]');
      assert.equal(await page.textContent('#sources-root [data-connector] .so-line'), line);
    }
    const obsCases = [
      [ok({ connected: true, recordings: 1, last_recording_at: NOW / 1000 - 3 * 3600 }), 'Connected 1 recording from OBS in your library · last 3 hours ago'],
      [ok({ connected: true, last_recording_at: NOW / 1000 - 86400 }), 'Connected 0 recordings from OBS in your library · last 1 day ago'],
      [ok({ connected: false }), 'Not connected Install the script once; it shows as connected after your first OBS transcript is opened while signed in.'],
      [fail(503, { detail: { message: 'OBS state is down.' } }), 'OBS state is down.Try again'],
    ];
    for (const [answer, want] of obsCases) {
      bridge.answer('api_request', relay({ [`GET ${DRIVE}`]: ok({ connectors: [] }), [`GET ${OBS}`]: answer }));
      await show(page, 'sources');
      await page.waitForFunction(() => !/Checking/.test(document.querySelector('#sources-root .so-state').textContent));
      assert.equal(await page.textContent('#sources-root .so-state'), want);
    }
    // Download for OBS: the script address with the site's host, in the browser.
    await page.click('#sources-root [data-act="obs-download"]');
    await bridge.until((b) => b.invokes('open_external').length === 1);
    assert.deepEqual(bridge.invokes('open_external'), [{ url: `${TEST_SITE_ORIGIN}/api/v1/obs/tallowmere-obs.lua?site=site.tallowmere.test` }]);
    // Add from this computer: Home.
    await page.click('#sources-root [data-act="local"]');
    assert.equal(await page.evaluate(async () => (await import('/app.js')).getCurrentScreen()), 'home');
    assert.deepEqual(errors, []);
  });

  await t.test('connecting: the consent page in the browser, polling every 3 s, only a new id counts, leaving and coming back', async () => {
    let list = [C1];
    await sourcesAgain(o, {
      [`GET ${DRIVE}`]: () => ok({ connectors: list }),
      [`POST ${DRIVE}/start`]: ok({ authorize_url: 'https://accounts.google.test/o/oauth2/auth?state=1' }),
      [`GET ${OBS}`]: ok({ connected: false }),
    });
    await driveDone(page);
    // Connected already: no Connect button; an empty list shows it.
    list = [];
    await show(page, 'home');
    await show(page, 'sources');
    await page.waitForSelector('#sources-root [data-act="connect"]');
    assert.equal(await page.textContent('#sources-root [data-act="connect"]'), 'Connect Google Drive');
    assert.equal(await page.textContent('#sources-root .so-drive .so-line'), 'Not connected');
    await page.click('#sources-root [data-act="connect"]');
    await bridge.until((b) => b.invokes('open_external').length === 1);
    assert.deepEqual(bridge.invokes('api_request').find((a) => a.method === 'POST'), { method: 'POST', path: `${DRIVE}/start`, body: { nickname: 'my-drive' }, auth: true });
    assert.deepEqual(bridge.invokes('open_external'), [{ url: 'https://accounts.google.test/o/oauth2/auth?state=1' }]);
    assert.equal(await page.textContent('#sources-root [data-act="connect"]'), 'Waiting for Google…');
    assert.equal(await page.isDisabled('#sources-root [data-act="connect"]'), true);
    assert.equal(await page.textContent('#sources-root .so-waiting'), 'Finish in your browser. This screen updates by itself when Google is done.Stop waiting');
    const polls = () => bridge.invokes('api_request').filter((a) => a.method === 'GET' && a.path === DRIVE).length;
    const before = polls();
    await page.clock.runFor(3000);
    await bridge.until(() => polls() === before + 1, { what: 'the first poll' });
    // Leave: no polls; come back: polling resumes.
    await settle(page, bridge);
    await show(page, 'home');
    await page.clock.runFor(9000);
    await settle(page, bridge);
    assert.equal(polls(), before + 1);
    await show(page, 'sources');
    await bridge.until(() => polls() === before + 2, { what: 'the list on coming back' });
    await settle(page, bridge);
    list = [C1];
    await page.clock.runFor(3000);
    await page.waitForSelector('#sources-root [data-connector="c1"]');
    assert.ok((await toasts(page)).includes('Google Drive connected.'));
    assert.equal(await page.$('#sources-root .so-waiting'), null);
    assert.deepEqual(errors, []);
  });

  await t.test('connecting: a connector that existed before never counts; the wait ends after 2 minutes; Stop waiting', async () => {
    await sourcesAgain(o, {
      [`GET ${DRIVE}`]: ok({ connectors: [C1] }),
      [`POST ${DRIVE}/start`]: ok({ authorize_url: 'https://accounts.google.test/x' }),
    });
    await driveDone(page);
    // With a connection there is no Connect button; start through the page's own action.
    await connectByAction(page);
    await bridge.until((b) => b.invokes('open_external').length === 1);
    await page.waitForSelector('#sources-root .so-waiting');
    for (let i = 0; i < 45; i += 1) {
      await page.clock.runFor(3000);
      await settle(page, bridge);
      if ((await toasts(page)).includes('Google did not finish connecting. Try again.')) break;
    }
    assert.ok((await toasts(page)).includes('Google did not finish connecting. Try again.'));
    assert.equal(await page.$('#sources-root .so-waiting'), null);
    // Stop waiting.
    await connectByAction(page);
    await page.waitForSelector('#sources-root .so-waiting');
    await settle(page, bridge);
    await page.click('#sources-root [data-act="stop-waiting"]');
    assert.equal(await page.$('#sources-root .so-waiting'), null);
    const n = bridge.invokes('api_request').length;
    await page.clock.runFor(9000);
    await settle(page, bridge);
    assert.equal(bridge.invokes('api_request').length, n, 'no more polls');
  });

  await t.test('connecting: failures and authorize URLs that are not https (http only on the service\'s own origin)', async () => {
    const cases = [
      [fail(502, { detail: 'Google could not be reached.' }), 'Google could not be reached.', null],
      [ok({}), 'Google did not return a sign-in page. Try again.', null],
      [ok({ authorize_url: 'javascript:alert(1)' }), 'Google did not return a sign-in page. Try again.', null],
      [ok({ authorize_url: 'http://evil.example/consent' }), 'Google did not return a sign-in page. Try again.', null],
      [ok({ authorize_url: `${TEST_SITE_ORIGIN.replace('https:', 'http:')}/oauth` }), 'Google did not return a sign-in page. Try again.', null],
      [ok({ authorize_url: `${TEST_SITE_ORIGIN}/oauth/drive?state=2` }), null, `${TEST_SITE_ORIGIN}/oauth/drive?state=2`],
    ];
    await sourcesAgain(o, { [`GET ${DRIVE}`]: ok({ connectors: [] }) });
    await driveDone(page);
    for (const [answer, toast, url] of cases) {
      bridge.answer('api_request', relay({ [`GET ${DRIVE}`]: ok({ connectors: [] }), [`GET ${OBS}`]: ok({}), [`POST ${DRIVE}/start`]: answer }));
      await page.evaluate(() => document.getElementById('toast-stack').replaceChildren());
      const opened = bridge.invokes('open_external').length;
      await page.click('#sources-root [data-act="connect"]');
      await settle(page, bridge);
      if (toast) {
        await page.waitForFunction((x) => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === x), toast);
        assert.equal(bridge.invokes('open_external').length, opened, JSON.stringify(answer));
        assert.equal(await page.isDisabled('#sources-root [data-act="connect"]'), false);
      } else {
        await bridge.until((b) => b.invokes('open_external').length === opened + 1);
        assert.equal(bridge.invokes('open_external').at(-1).url, url);
        await page.click('#sources-root [data-act="stop-waiting"]');
      }
    }
  });

  await t.test('disconnecting: the confirmation, Escape, busy, success and failure', async () => {
    let del = fail(500, { detail: 'Could not disconnect.' });
    let list = [C1];
    await sourcesAgain(o, {
      [`GET ${DRIVE}`]: () => ok({ connectors: list }),
      [`DELETE ${DRIVE}/c1`]: () => del,
    });
    await page.waitForSelector('#sources-root [data-connector="c1"]');
    await page.click('#sources-root [data-act="disconnect"]');
    assert.equal(await page.textContent('#sources-root .so-confirm-text'), 'Disconnect Google Drive?Future imports from this account stop. Transcripts already imported stay in your library.');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    assert.equal(await page.$('#sources-root [data-act="disconnect"]'), null, 'no Disconnect while its confirmation shows');
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#sources-root .so-confirm'), null);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'disconnect');
    await page.click('#sources-root [data-act="disconnect"]');
    await page.click('#sources-root [data-act="confirm-disconnect"]');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === 'Could not disconnect.'));
    assert.equal(await page.textContent('#sources-root [data-act="disconnect"]'), 'Disconnect');
    del = ok({ ok: true });
    list = [];
    await page.click('#sources-root [data-act="disconnect"]');
    await page.click('#sources-root [data-act="confirm-disconnect"]');
    await page.waitForSelector('#sources-root [data-act="connect"]');
    assert.ok((await toasts(page)).includes('Disconnected.'));
    assert.ok(bridge.invokes('api_request').some((a) => a.method === 'DELETE' && a.path === `${DRIVE}/c1`));
  });

  await t.test('Sources: server sentences, Try again, signed out', async () => {
    const cases = [
      [fail(500, { detail: 'Drive is down.' }), 'Drive is down.'],
      [fail(500, { detail: { message: 'm', code: 'c' } }), 'm'],
      [fail(500, { detail: { code: 'DRIVE_OFF' } }), 'DRIVE_OFF'],
      [fail(502, { detail: {} }), 'HTTP 502'],
      [fail(500, { error: 'broken' }), 'broken'],
      [fail(500, null, 'x'.repeat(300)), 'x'.repeat(240)],
      [fail(401, null, ''), 'Sign in to see your sources.'],
      [fail(418, {}), 'Something went wrong (HTTP 418).'],
      [bridgeError('http: connection refused'), "Can't reach Tallowmere. Check your connection and try again."],
      [bridgeError('relay: refused'), 'relay: refused'],
      [bridgeError(''), 'The request failed.'],
    ];
    await sourcesAgain(o);
    await driveDone(page);
    for (const [answer, want] of cases) {
      bridge.answer('api_request', relay({ [`GET ${DRIVE}`]: answer, [`GET ${OBS}`]: ok({}) }));
      await show(page, 'sources');
      await page.waitForSelector('#sources-root .so-drive .so-error');
      assert.equal(await page.textContent('#sources-root .so-drive .so-error-text'), want, JSON.stringify(answer));
    }
    bridge.answer('api_request', relay({ [`GET ${DRIVE}`]: ok({ connectors: [C1] }), [`GET ${OBS}`]: ok({}) }));
    await page.click('#sources-root .so-drive .so-error button');
    await page.waitForSelector('#sources-root [data-connector="c1"]');
    await page.evaluate(async () => (await import('/core/auth.js')).setSignedIn(false));
    await page.waitForSelector('#sources-root .tm-signed-out');
    assert.equal(await page.textContent('#sources-root .tm-signed-out-text'), 'Sign in to see your sources.');
  });
});

// ---- Audio tools ------------------------------------------------------------------------

// Frames get a small page from a route of the test's own; a slug put in `held` waits
// until the test releases it.
async function openTools(t) {
  const held = new Map();
  const frames = [];
  const o = await env.open(t, {
    clock: { time: new Date(NOW) },
    fresh: true, // the route below is the context's
    beforeLoad: async (page) => {
      await page.context().route(`${TEST_SITE_ORIGIN}/tools-online/**`, (route) => {
        const url = new URL(route.request().url());
        frames.push(url.pathname + url.search);
        const fulfil = () => route.fulfill({ status: 200, contentType: 'text/html', body: `<!doctype html><title>t</title><p>${url.pathname}</p>` }).catch(() => {});
        if (url.pathname.endsWith('/trim-audio') && held.has('trim-audio')) held.set('trim-audio', fulfil);
        else fulfil();
      });
    },
  });
  return { ...o, held, frames };
}

// On the Audio tools page, what a fresh one shows once the screen opened: Home as a fresh page
// shows it (homeAsFresh; leaving closes the open tool), no frame asked for or held, no page
// errors before these steps, the calls forgotten, then Audio tools shown.
async function toolsAgain(o) {
  o.errors.length = 0;
  await homeAsFresh(o);
  o.held.clear();
  o.frames.length = 0;
  await show(o.page, 'tools');
}

const toolState = (page) => page.evaluate(() => [...document.querySelectorAll('#tools-root .tl-item')]
  .filter((i) => i.querySelector('.tl-row').getAttribute('aria-expanded') === 'true' || i.querySelector('iframe'))
  .map((i) => ({
    slug: i.dataset.slug,
    expanded: i.querySelector('.tl-row').getAttribute('aria-expanded'),
    frame: i.querySelector('iframe') ? { hidden: i.querySelector('iframe').hidden, sandbox: i.querySelector('iframe').getAttribute('sandbox'), allow: i.querySelector('iframe').getAttribute('allow'), title: i.title || i.querySelector('iframe').title } : null,
    loading: i.querySelector('.tl-loading')?.textContent ?? null,
    error: i.querySelector('.tl-error p')?.textContent ?? null,
  })));

// The two rows share one page, each from what a fresh page shows once the screen opened
// (toolsAgain).
test('one page on a still clock: Audio tools', async (t) => {
  const o = await openTools(t);
  const { page, bridge, errors, held, frames } = o;
  await t.test('Audio tools: the groups and rows; one tool open at a time; the sandboxed frame; close by row, Collapse and Escape', async () => {
    await toolsAgain(o);
    const groups = await page.evaluate(() => [...document.querySelectorAll('#tools-root .tl-group')].map((g) => [g.querySelector('.tl-group-name').textContent, g.querySelectorAll('.tl-row').length]));
    assert.deepEqual(groups, [['Prepare a recording', 9], ['Clean up the sound', 3], ['Subtitles', 2]]);
    assert.equal(await page.textContent('#tools-root .tl-intro'), 'Prepare a recording before you transcribe it, or fix its captions after. Files stay on your device.');
    assert.equal(await page.textContent('#tools-root .tl-row[data-slug="subtitles-srt-vtt"]'), 'Subtitles SRT ↔ VTTTimestamped transcript to an .srt or .vtt file');
    await page.click('#tools-root .tl-row[data-slug="compress-audio"]');
    await page.waitForSelector('#tools-root iframe:not([hidden])');
    let s = await toolState(page);
    assert.deepEqual(s, [{ slug: 'compress-audio', expanded: 'true', frame: { hidden: false, sandbox: 'allow-scripts allow-same-origin allow-forms allow-downloads', allow: 'clipboard-write', title: 'Compress audio' }, loading: null, error: null }]);
    assert.deepEqual(frames, ['/tools-online/compress-audio?embed=1']);
    // A second tool closes the first and drops its frame.
    await page.click('#tools-root .tl-row[data-slug="boost-gain"]');
    await page.waitForSelector('#tools-root .tl-item[data-slug="boost-gain"] iframe:not([hidden])');
    s = await toolState(page);
    assert.deepEqual(s.map((x) => [x.slug, x.expanded]), [['boost-gain', 'true']]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#tools-root iframe').length), 1);
    // Its row again: closed.
    await page.click('#tools-root .tl-row[data-slug="boost-gain"]');
    assert.deepEqual(await toolState(page), []);
    // Collapse returns the focus to the row. The frame shows once it has loaded and moves
    // Collapse down: the click waits for it, so it is not aimed where the button was (on two
    // busy cores the load came between the aim and the click, and the frame took the click).
    await page.click('#tools-root .tl-row[data-slug="trim-audio"]');
    await page.waitForSelector('#tools-root .tl-item[data-slug="trim-audio"] iframe:not([hidden])');
    await page.click('#tools-root [data-act="collapse"]');
    assert.deepEqual(await toolState(page), []);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.slug), 'trim-audio');
    // Escape anywhere collapses and is not passed on; without an open tool it is left alone.
    await page.click('#tools-root .tl-row[data-slug="trim-audio"]');
    await page.evaluate(() => {
      window.__esc = 0;
      window.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__esc += 1; });
    });
    await page.keyboard.press('Escape');
    assert.deepEqual(await toolState(page), []);
    assert.equal(await page.evaluate(() => window.__esc), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__esc), 1);
    // Leaving closes the open tool, and Escape is no longer taken.
    await page.click('#tools-root .tl-row[data-slug="trim-audio"]');
    await show(page, 'home');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#tools-root iframe').length), 0);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.__esc), 2);
    assert.deepEqual(errors, []);
  });

  await t.test('Audio tools: the 15 s deadline shows the error and Try again; a late load still shows the tool', async () => {
    await toolsAgain(o);
    held.set('trim-audio', null);
    await page.click('#tools-root .tl-row[data-slug="trim-audio"]');
    await page.waitForFunction(() => document.querySelector('#tools-root .tl-loading'));
    assert.equal((await toolState(page))[0].loading, 'Loading Trim audio…');
    await page.clock.runFor(14999);
    assert.equal((await toolState(page))[0].error, null);
    await page.clock.runFor(1);
    await page.waitForSelector('#tools-root .tl-error');
    assert.equal((await toolState(page))[0].error, 'Trim audio didn’t load. Check your connection and try again.');
    // The page answers late: the tool replaces the error.
    await bridge.until(() => typeof held.get('trim-audio') === 'function', { what: 'the held frame' });
    await held.get('trim-audio')();
    await page.waitForSelector('#tools-root iframe:not([hidden])');
    const s = (await toolState(page))[0];
    assert.equal(s.error, null);
    assert.equal(s.loading, null);
  });
});
