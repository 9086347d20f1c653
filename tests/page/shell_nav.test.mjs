// The router and its back history, tray actions, keyboard shortcuts and the start-up order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError } from './lib/harness.mjs';

const env = pageEnv();

const WORKSPACE = ['sources', 'activity', 'usage', 'trash', 'notifications', 'support', 'tools', 'credits', 'apis'];

// Registers logging fakes for every workspace screen and answers a reader of the log.
async function fakeScreens(page) {
  await page.evaluate((names) => {
    window.__screenLog = [];
    for (const n of names) {
      window.TMScreens[n] = {
        load() { window.__screenLog.push(`load ${n}`); },
        unload() { window.__screenLog.push(`unload ${n}`); },
      };
    }
  }, WORKSPACE);
  return () => page.evaluate(() => window.__screenLog.splice(0));
}

function shell(page) {
  return page.evaluate(async () => {
    const m = await import('/app.js');
    const visible = [...document.querySelectorAll('.main-pane > .screen')].filter((s) => !s.classList.contains('hidden')).map((s) => s.id);
    const active = [...document.querySelectorAll('.sidebar .tab.active')].map((el) => (el.querySelector('.lbl') || el.querySelector('b')).textContent);
    return { current: m.getCurrentScreen(), history: m.getScreenHistory(), visible, active };
  });
}

// As the page starts: the screens' own scripts (a row may have put fakes in their place),
// Home shown with no history (Back to the oldest screen, then once more to Home) and an
// empty search. The calls so far are forgotten before Home is shown, so its screen_viewed
// is recorded as at a start.
async function atHome(page, bridge) {
  await page.evaluate(async () => {
    Object.assign(window.TMScreens, window.__realScreens);
    const m = await import('/app.js');
    while (m.getScreenHistory().length) m.goBack();
  });
  bridge.clear();
  await call(page, 'goBack');
  await page.fill('#home-search', '');
}

const call = (page, fn, ...args) => page.evaluate(async ([f, a]) => {
  const m = await import('/app.js');
  return m[f](...a);
}, [fn, args]);

test('one page: each row starts at Home with no history, as the page starts', async (t) => {
  const { page, bridge, errors } = await env.open(t);
  // The screens' own scripts, kept to be put back after a row that fakes them.
  await page.evaluate(() => { window.__realScreens = { ...window.TMScreens }; });
  await t.test('a failing or missing screen script is skipped: the Loading root stays, a warning is logged', async () => {
    const warnings = [];
    page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
    await page.evaluate(() => {
      window.TMScreens.usage = { load: () => Promise.reject(new Error('no data')), unload() { throw new Error('x'); } };
      window.TMScreens.trash = { load() { throw new Error('sync fail'); }, unload() {} };
      delete window.TMScreens.credits;
    });
    await call(page, 'showScreen', 'usage');
    await call(page, 'showScreen', 'trash');
    await call(page, 'showScreen', 'credits');
    assert.equal(await page.textContent('#credits-root'), 'Loading…');
    assert.deepEqual((await shell(page)).visible, ['screen-credits']);
    await page.waitForFunction(() => true);
    const warned = (name) => warnings.some((w) => w.startsWith(`[screen] ${name}`));
    await page.waitForFunction(() => true);
    for (let i = 0; i < 500 && !(warned('usage') && warned('trash')); i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(warnings.some((w) => w.startsWith('[screen] usage')), warnings.join('\n'));
    assert.ok(warnings.some((w) => w.startsWith('[screen] trash')), warnings.join('\n'));
    assert.deepEqual(errors, []);
  });

  await t.test('showing the current screen again adds no history but loads it again; leaving unloads', async () => {
    await atHome(page, bridge);
    const log = await fakeScreens(page);
    await call(page, 'showScreen', 'activity');
    await call(page, 'showScreen', 'activity');
    assert.deepEqual((await shell(page)).history, ['home']);
    assert.deepEqual(await log(), ['load activity', 'load activity']);
    await call(page, 'showScreen', 'usage');
    assert.deepEqual(await log(), ['unload activity', 'load usage']);
    await call(page, 'showScreen', 'library');
    assert.deepEqual(await log(), ['unload usage']);
  });

  await t.test('thirteen navigations keep the last twelve; Back walks them newest first, then Home', async () => {
    await atHome(page, bridge);
    const order = ['record', 'library', 'folders', 'settings', ...WORKSPACE]; // 13 screens
    assert.equal(order.length, 13);
    for (const name of order) await call(page, 'showScreen', name);
    let s = await shell(page);
    assert.equal(s.current, 'apis');
    // home and the first screen fell off the front: 12 kept.
    assert.deepEqual(s.history, order.slice(0, 12));
    assert.deepEqual(s.visible, ['screen-apis']);

    const walked = [];
    for (let i = 0; i < 13; i++) {
      await page.click('#screen-' + (await shell(page)).current + ' [data-back]');
      walked.push((await shell(page)).current);
    }
    assert.deepEqual(walked, [...order.slice(0, 12).reverse(), 'home']);
    s = await shell(page);
    assert.deepEqual(s.history, []);
    assert.deepEqual(s.visible, ['screen-upload']);
    assert.deepEqual(errors, []);
  });

  await t.test('an entry click clears the history: Back goes one step, then Home', async () => {
    await atHome(page, bridge);
    for (const name of ['record', 'folders', 'usage']) await call(page, 'showScreen', name);
    await page.click('.sb-link[data-tab="sources"]');
    let s = await shell(page);
    assert.equal(s.current, 'sources');
    assert.deepEqual(s.history, ['usage']);
    assert.deepEqual(s.active, ['Sources']);
    await page.click('#screen-sources [data-back]');
    assert.equal((await shell(page)).current, 'usage');
    await page.click('#screen-usage [data-back]');
    s = await shell(page);
    assert.equal(s.current, 'home');
    assert.deepEqual(s.active, ['New transcript']);
  });

  await t.test('the Home entry is marked only when reached with its history filter', async () => {
    await atHome(page, bridge);
    await page.click('.sb-link[data-tab="library"]');
    assert.deepEqual((await shell(page)).active, ['Home']);
    await page.click('.sb-link[data-tab="folders"]');
    assert.deepEqual((await shell(page)).active, ['Folders']);
    await page.click('#screen-folders [data-back]');
    const s = await shell(page);
    assert.equal(s.current, 'library');
    assert.deepEqual(s.active, []);
    // Every navigation is recorded as screen_viewed.
    const viewed = () => bridge.invokes('telemetry_track').filter((a) => a.event === 'screen_viewed').map((a) => a.props.screen);
    await bridge.until(() => viewed().length >= 4, { what: 'four screen_viewed' });
    assert.deepEqual(viewed(), ['home', 'library', 'folders', 'library']);
  });

  await t.test('Ctrl+K and Cmd+K show Home and focus the search; with Shift nothing happens', async () => {
    await atHome(page, bridge);
    for (const combo of ['Control+k', 'Meta+k', 'Control+f']) {
      await call(page, 'showScreen', 'usage');
      await page.locator('body').click({ position: { x: 700, y: 400 } });
      await page.keyboard.press(combo);
      assert.equal((await shell(page)).current, 'home', combo);
      await page.waitForFunction(() => document.activeElement?.id === 'home-search');
    }
    await call(page, 'showScreen', 'usage');
    await page.keyboard.press('Control+Shift+K');
    assert.equal((await shell(page)).current, 'usage');
    assert.equal(await page.textContent('.kbd-hint'), 'Ctrl+K');
  });

  await t.test('Space toggles the transcript player, but not in fields or on focused controls', async () => {
    await atHome(page, bridge);
    const media = await fakeMedia(page);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    await page.keyboard.press('Space');
    assert.deepEqual(await media(), ['play', 'pause']);

    await page.focus('#home-search');
    await page.keyboard.press('Space');
    assert.equal(await page.inputValue('#home-search'), ' ');
    assert.deepEqual(await media(), []);

    // On the Library screen, with the transcript open on Home, Space still toggles it;
    // leaving Home paused it already (nothing was playing).
    await call(page, 'showScreen', 'library');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    assert.deepEqual(await media(), ['play']);

    await page.evaluate(() => { window.__clicks = 0; document.getElementById('plain-btn').onclick = () => { window.__clicks += 1; }; });
    await page.focus('#plain-btn');
    await page.keyboard.press('Space');
    assert.deepEqual(await media(), []);
    assert.equal(await page.evaluate(() => window.__clicks), 1);
    // A refused play() is ignored: no error reached the page.
    assert.deepEqual(errors, []);
  });

  await t.test('leaving Home pauses a playing transcript player', async () => {
    await atHome(page, bridge);
    const media = await fakeMedia(page);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    await call(page, 'showScreen', 'activity');
    assert.deepEqual(await media(), ['play', 'pause']);
  });

  await t.test('tray actions: upload, record_start, transcripts; record_stop and unknown do nothing here', async () => {
    // The Record screen's own stop fails here, so it stays where it is (its hand-off would
    // show Home).
    await atHome(page, bridge);
    bridge.answer('stop_recording', bridgeError('not recording'));
    await page.evaluate(() => {
      window.__browse = 0;
      document.getElementById('browse-btn').addEventListener('click', () => { window.__browse += 1; });
    });
    await call(page, 'showScreen', 'usage');
    await bridge.emit('tray-action', { action: 'upload' });
    assert.equal((await shell(page)).current, 'home');
    await page.waitForFunction(() => window.__browse === 1);

    await bridge.emit('tray-action', { action: 'record_start' });
    assert.deepEqual((await shell(page)).visible, ['screen-record']);

    await bridge.emit('tray-action', { action: 'transcripts' });
    let s = await shell(page);
    assert.equal(s.current, 'library');
    assert.deepEqual(s.active, ['Home']);

    await bridge.emit('tray-action', { action: 'record_stop' });
    await bridge.emit('tray-action', { action: 'open_sesame' });
    await bridge.emit('tray-action', {});
    s = await shell(page);
    assert.equal(s.current, 'library');
    assert.equal(await page.evaluate(() => window.__browse), 1);
  });

  // The last two rows restart the page: a reload ends this document (the next row starts on
  // the page it loaded), and a restart the window was asked for leaves Ctrl+R spent.
  await t.test('Ctrl+R restarts the page from scratch, on the screen it showed', async () => {
    await atHome(page, bridge);
    // The active-use pings among the calls since atHome forgot them: the reload sends one more.
    const pings = () => bridge.invokes('telemetry_track').filter((a) => a.event === 'app_active').length;
    const before = pings();
    await call(page, 'showScreen', 'usage');
    await page.evaluate(() => { window.__before = true; });
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Control+r')]);
    await page.waitForFunction(() => window.TM);
    assert.equal(await page.evaluate(() => window.__before), undefined);
    // The new page starts on Home, then shows the screen the old one showed (Back: Home).
    await page.waitForFunction(async () => (await import('/app.js')).getCurrentScreen() === 'usage');
    const s = await shell(page);
    assert.equal(s.current, 'usage');
    assert.deepEqual(s.history, ['home']);
    await bridge.until(() => pings() >= before + 1, { what: 'the second app_active' });
    assert.equal(pings(), before + 1);
  });

  // In the window, Ctrl+R asks the window to load the page in a new process and leaves the
  // reload to it; the row above is the reload for a page without a window.
  await t.test('Ctrl+R in the window asks restart_page and does not reload the page itself', async () => {
    await atHome(page, bridge);
    bridge.answer('restart_page', { restarting: true });
    await page.evaluate(() => { window.__before = true; });
    await page.keyboard.press('Control+r');
    await bridge.waitForInvoke('restart_page');
    // A later call is answered after restart_page's, so by its answer the page has acted on
    // that one (a reload would end this evaluation with its document).
    await page.evaluate(async () => {
      await window.shellBridge.invoke('auth_status');
      await new Promise((r) => setTimeout(r, 0));
    });
    assert.equal(await page.evaluate(() => window.__before), true);
    assert.equal(bridge.invokes('restart_page').length, 1);
  });
});

// The start on a still clock: its steps and first calls, then the active-use ping, whose
// five minutes count from the start's own ping.
test('the start and the active-use ping on one page with a still clock', async (t) => {
  const START = '2025-03-01T09:00:00Z';
  const { page, bridge } = await env.open(t, { clock: { time: START }, answers: { getVersion: '2.5.0' } });
  await t.test('start-up runs its steps in order; the update check waits 4 s', async () => {
    const log = () => page.evaluate(async () => (await import('/app.js')).startupLog.slice());
    const steps = ['setStatus', 'wireSettingsNav', 'refreshCloudAccount', 'maybeShowConsent', 'refreshTelemetryUI',
      'updateCheckTimer', 'showHome', 'refreshHomeRecent', 'refreshUrlRowAuth', 'tellPageReloaded'];
    assert.deepEqual(await log(), steps);
    await page.clock.runFor(3999);
    assert.deepEqual(await log(), steps);
    await page.clock.runFor(1);
    assert.deepEqual(await log(), [...steps, 'checkForUpdates']);

    // Bridge order: listeners first, then the first active ping, the version, the first screen.
    await bridge.until((b) => b.calls.length >= 21, { what: 'the start-up calls' });
    const seq = bridge.calls.map((c) => (c.kind === 'invoke' && c.name === 'telemetry_track' ? `track:${c.args.event}` : `${c.kind}:${c.name}`));
    // (the sign-in service's outage listens to the renewal's event; the account refresh of
    // start-up step 3 asks auth_status, and the consent steps read the consent, before Home is
    // shown; the Record screen listens to the tray, a failed start, auth changes and drops too,
    // and asks whether a recording outlived the page; the update code listens to its two
    // events)
    assert.deepEqual(seq.slice(0, 21), [
      'listen:tray-action', 'listen:auth-changed', 'listen:sign-in-service', 'listen:auth-changed',
      'listen:auth-changed', 'listen:auth-error', 'listen:upload-progress', 'listen:file-drop',
      'listen:tray-action', 'listen:recording-start-failed', 'listen:auth-changed', 'listen:file-drop',
      'listen:update-ready', 'listen:update-download-progress',
      'track:app_active', 'getVersion:getVersion', 'invoke:get_recording_state', 'invoke:auth_status',
      'invoke:telemetry_consent_state', 'invoke:telemetry_consent_state', 'track:screen_viewed',
    ]);
    assert.equal(await page.textContent('#sidebar-version-num'), 'v2.5.0');
    assert.equal(await page.textContent('#app-version'), '2.5.0');
    assert.deepEqual((await shell(page)).visible, ['screen-upload']);
  });

  await t.test('the active-use ping is sent at most every five minutes', async () => {
    // The clock as the start left it: the pause of 299 s below counts from the start's ping.
    const since = (await page.evaluate(() => Date.now())) - Date.parse(START);
    const pings = () => bridge.invokes('telemetry_track').filter((a) => a.event === 'app_active').length;
    assert.equal(pings(), 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(299_000 - since);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.evaluate(() => window.TM.track('marker'));
    await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'marker'), { what: 'marker' });
    assert.equal(pings(), 1);
    await page.clock.runFor(1_000);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await bridge.waitForInvoke('telemetry_track', { count: 2 });
    assert.equal(pings(), 2);
  });
});

test('the version labels show the bridge\'s own version when getVersion fails', async (t) => {
  // A version unlike the fixture's, so a label that is not the bridge's cannot pass.
  const { page } = await env.open(t, { version: '3.0.7', answers: { getVersion: bridgeError('refused') } });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await page.textContent('#sidebar-version-num'), 'v3.0.7');
  assert.equal(await page.textContent('#app-version'), '3.0.7');
});

// A stand-in media element in the transcript view that logs play and pause.
async function fakeMedia(page) {
  await page.evaluate(() => {
    // An earlier row's stand-ins go first.
    for (const e of document.querySelectorAll('#player-host .media-player, #plain-btn')) e.remove();
    window.__media = [];
    const a = document.createElement('audio');
    a.className = 'media-player';
    let paused = true;
    Object.defineProperty(a, 'paused', { get: () => paused });
    a.play = () => { paused = false; window.__media.push('play'); return Promise.reject(new Error('not allowed')); };
    a.pause = () => { paused = true; window.__media.push('pause'); };
    document.getElementById('player-host').append(a);
    const b = document.createElement('button');
    b.id = 'plain-btn';
    b.textContent = 'plain';
    document.getElementById('screen-library').append(b);
  });
  return () => page.evaluate(() => window.__media.splice(0));
}
