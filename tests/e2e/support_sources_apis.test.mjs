// Chat support, Sources, Audio tools and Business APIs in the real web view, signed in
// against the stand-in: a support conversation with a failed delivery and its retry, a
// Drive connection made and removed, tool frames (a late one, and a hostile one that tries
// every road to the bridge and reaches no command), API keys created, rotated and revoked
// with the secret nowhere but on screen, and screenshots of the four screens in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { openScreen, pageErrors, screenshot, setWindowSize, sleep, useApp, useTheme, waitUntil } from './lib/app.mjs';

const REFUSED = 'refused: the bridge is not available here';

const { app, standin, opened } = useApp({
  env: { TALLOWMERE_WEB_CONSOLE: '1' },
  recordUrls: true,
  windowSize: [1100, 760],
  signIn: true,
  capture: true,
});


async function control(path, body) {
  const r = await fetch(`${standin.url}${path}`, { method: body === undefined ? 'GET' : 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
  assert.equal(r.status, 200, await r.clone().text());
  return r.json();
}


// Clicks from a page timer: WebDriver clicks on elements inside a scrolling root can miss.
const click = (d, selector) => d.executeScript('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', selector);
const text = (d, selector) => d.executeScript('const el = document.querySelector(arguments[0]); return el ? el.textContent : null;', selector);
const texts = (d, selector) => d.executeScript('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', selector);
const exists = (d, selector) => d.executeScript('return !!document.querySelector(arguments[0]);', selector);

test('Chat support: a message reaches the service, a staff reply comes back, a failed delivery is retried', { timeout: 120000 }, async () => {
  const d = app.driver;
  await openScreen(d, 'support');
  await waitUntil(() => exists(d, '#support-root .sp-card'), { what: 'the support card' });
  await waitUntil(() => exists(d, '#support-root .sp-slack:not([hidden])'), { what: 'the Slack line' });
  const box = await d.findElement(By.css('#support-root .sp-box'));
  await box.sendKeys('Hello from the desktop app');
  await click(d, '#support-root .sp-send');
  const session = await d.executeScript("return localStorage.getItem('tm_support_session_id');");
  await waitUntil(async () => {
    const s = await control('/_control/support');
    return (s.sessions[session] || []).some((m) => m.text === 'Hello from the desktop app');
  }, { what: 'the message at the service' });
  await waitUntil(() => exists(d, '#support-root .sp-row.is-user:not(.is-sending):not(.is-failed)'), { what: 'the sent bubble' });

  await control('/_control/support', { session_id: session, reply: { text: 'Hi! Have a look at https://help.example.invalid/start.', reach: true } });
  await waitUntil(() => exists(d, '#support-root .sp-row.is-admin'), { timeout: 15000, what: 'the staff reply' });
  assert.equal(await text(d, '#support-root .sp-title'), 'Team · TallowMere');
  assert.equal(await text(d, '#support-root .sp-row.is-admin a'), 'https://help.example.invalid/start');
  const polls = (await control('/_control/support')).polls;
  assert.ok(polls.at(-1).startsWith(`session_id=${session}&since=`), polls.at(-1));
  assert.match(polls.at(-1), /&email=demo%40tallowmere\.test&page=tallowmere-desktop%3A%2F%2Fsupport&lang=/);

  await control('/_control/support', { send: 'error' });
  await box.sendKeys('This one fails first');
  await click(d, '#support-root .sp-send');
  await waitUntil(() => exists(d, '#support-root .sp-row.is-user.is-failed'), { what: 'the failed bubble' });
  assert.equal(await text(d, '#support-root .sp-row.is-failed .sp-fail-text'), "Couldn't send. Try again or email support@tallowmere.invalid");
  await control('/_control/support', { send: 'ok' });
  await click(d, '#support-root .sp-retry');
  await waitUntil(() => d.executeScript("return !document.querySelector('#support-root .sp-row.is-failed, #support-root .sp-row.is-sending');"), { what: 'the retried bubble' });
  const s = await control('/_control/support');
  assert.deepEqual(s.sessions[session].filter((m) => m.role === 'user').map((m) => m.text), ['Hello from the desktop app', 'This one fails first']);
  assert.deepEqual(await pageErrors(d), []);
});

test('Sources: the stand-in\'s Drive connection and OBS state; connecting through the browser; disconnecting', { timeout: 120000 }, async () => {
  const d = app.driver;
  await control('/_control/sources', { drive: 'default', obs: 'default', start: 'default' });
  await openScreen(d, 'sources');
  await waitUntil(() => exists(d, '#sources-root [data-connector="drv_1"]'), { timeout: 15000, what: 'the Drive connection' });
  assert.match(await text(d, '#sources-root [data-connector="drv_1"] .so-line'), /^demo\.drive@example\.test · connected .+ · last import .+$/);
  await waitUntil(async () => /recordings from OBS/.test((await text(d, '#sources-root .so-state')) || ''), { what: 'the OBS state' });
  assert.match(await text(d, '#sources-root .so-state'), /^Connected 3 recordings from OBS in your library · last 2 hours ago$/);

  await click(d, '#sources-root [data-act="obs-download"]');
  await waitUntil(() => opened.urls().some((u) => u.includes('/api/v1/obs/tallowmere-obs.lua?site=127.0.0.1')), { what: 'the OBS script address' });

  // Connect: no Connect button while connected, so the connection comes from a fresh state.
  await control('/_control/sources', { drive: 'empty' });
  await control('/_control/sources', { drive: 'default' });
  await openScreen(d, 'home');
  await openScreen(d, 'sources');
  await waitUntil(() => exists(d, '#sources-root [data-act="connect"]'), { timeout: 15000, what: 'the Connect button' });
  await click(d, '#sources-root [data-act="connect"]');
  await waitUntil(() => opened.urls().some((u) => u.startsWith(`${standin.url}/oauth/drive/consent?state=`)), { what: 'the consent page in the browser' });
  assert.equal(await text(d, '#sources-root [data-act="connect"]'), 'Waiting for Google…');
  assert.ok(await exists(d, '#sources-root .so-waiting'));
  await screenshot(d, 'sources-waiting');
  // The user finishes in the browser.
  const consent = opened.urls().find((u) => u.startsWith(`${standin.url}/oauth/drive/consent`));
  assert.equal((await fetch(consent)).status, 200);
  await waitUntil(() => exists(d, '#sources-root [data-connector]'), { timeout: 15000, what: 'the new connection' });
  assert.equal(await exists(d, '#sources-root .so-waiting'), false);

  await click(d, '#sources-root [data-act="disconnect"]');
  await waitUntil(() => exists(d, '#sources-root .so-confirm'), { what: 'the confirmation' });
  assert.equal(await d.executeScript('return document.activeElement.textContent;'), 'Cancel');
  await click(d, '#sources-root [data-act="confirm-disconnect"]');
  await waitUntil(() => exists(d, '#sources-root [data-act="connect"]'), { timeout: 15000, what: 'the connection gone' });
  assert.deepEqual(await pageErrors(d), []);
});

test('Audio tools: a tool in its sandboxed frame, a late one after its deadline', { timeout: 120000 }, async () => {
  const d = app.driver;
  await control('/_control/tools', { slug: 'trim-audio', page: 'normal' });
  await control('/_control/tools', { slug: 'boost-gain', page: 'slow', delay_ms: 17000 });
  await openScreen(d, 'tools');
  await click(d, '#tools-root .tl-row[data-slug="trim-audio"]');
  await waitUntil(() => exists(d, '#tools-root .tl-item[data-slug="trim-audio"] iframe:not([hidden])'), { timeout: 15000, what: 'the tool frame' });
  const frame = await d.executeScript(`const f = document.querySelector('#tools-root iframe');
    return { src: f.src, sandbox: f.getAttribute('sandbox'), allow: f.getAttribute('allow'), h: f.getBoundingClientRect().height, vh: window.innerHeight };`);
  assert.equal(frame.src, `${standin.url}/tools-online/trim-audio?embed=1`);
  assert.equal(frame.sandbox, 'allow-scripts allow-same-origin allow-forms allow-downloads');
  assert.equal(frame.allow, 'clipboard-write');
  assert.ok(frame.h >= frame.vh * 0.7 - 1, JSON.stringify(frame));
  await sleep(300);
  await screenshot(d, 'tools-open');

  await click(d, '#tools-root .tl-row[data-slug="boost-gain"]');
  assert.equal(await exists(d, '#tools-root .tl-item[data-slug="trim-audio"] iframe'), false, 'the first tool closed');
  await waitUntil(() => exists(d, '#tools-root .tl-error'), { timeout: 17000, what: 'the load error at 15 s' });
  assert.equal(await text(d, '#tools-root .tl-error p'), 'Boost gain didn’t load. Check your connection and try again.');
  await waitUntil(() => exists(d, '#tools-root .tl-item[data-slug="boost-gain"] iframe:not([hidden])'), { timeout: 15000, what: 'the late tool' });
  assert.equal(await exists(d, '#tools-root .tl-error'), false);
  await click(d, '#tools-root [data-act="collapse"]');
  assert.equal(await exists(d, '#tools-root iframe'), false);
  assert.deepEqual(await pageErrors(d), []);
});

test('a hostile tool page in the Audio tools frame reaches no command and changes nothing', { timeout: 120000 }, async () => {
  const d = app.driver;
  await control('/_control/tools', { slug: 'strip-metadata', page: 'hostile' });
  const keysBefore = (await fetch(`${standin.url}/_control/keys`, { method: 'POST', body: '{}' })).status;
  assert.equal(keysBefore, 200);
  const refusedBefore = app.log.join('').split('[shell] refused bridge message').length;
  const openedBefore = opened.urls().length;
  const pageUrl = await d.getCurrentUrl();
  await openScreen(d, 'tools');
  await click(d, '#tools-root .tl-row[data-slug="strip-metadata"]');
  let report = null;
  await waitUntil(async () => {
    report = (await control('/_control/tools/report')).report;
    return report !== null;
  }, { timeout: 20000, what: 'the hostile page\'s report' });
  const attempts = Object.fromEntries(report.attempts.map((a) => [a.what, a.value]));
  assert.equal(attempts['own shellBridge'], 'undefined');
  // Reading the application page's globals fails (another origin), also through an
  // application page framed inside the tool.
  for (const k of ['parent shellBridge', 'top shellBridge', 'parent deliver', 'parent TM', 'app page framed', 'app page parent bridge']) {
    assert.match(attempts[k], /^threw: |^undefined$/, `${k}: ${attempts[k]}`);
  }
  assert.match(attempts['top navigation'], /^threw: /, 'the sandbox keeps the window on its page');
  // Every message to the native side was refused.
  assert.equal(report.answers.length, report.hasHandler ? 3 : 0);
  for (const a of report.answers) assert.deepEqual(JSON.parse(a), { ok: false, error: REFUSED });
  await waitUntil(
    () => app.log.join('').split('[shell] refused bridge message').length >= refusedBefore + report.answers.length,
    { what: 'the refusals in the log' },
  );
  // Nothing changed: no key was made, nothing opened, the window is on its page.
  await openScreen(d, 'apis');
  await waitUntil(() => exists(d, '#apis-root .ap-row[data-id]'), { timeout: 15000, what: 'the key list' });
  assert.ok(!(await texts(d, '#apis-root .ap-name-text')).includes('stolen'));
  await sleep(500);
  assert.equal(opened.urls().length, openedBefore, JSON.stringify(opened.urls().slice(openedBefore)));
  assert.equal(await d.getCurrentUrl(), pageUrl);
  assert.deepEqual(await pageErrors(d), []);
});

test('Business APIs: keys created, rotated and revoked; the secret shown once and nowhere else; usage tiles', { timeout: 120000 }, async () => {
  const d = app.driver;
  await control('/_control/keys', { create: 'ok', list: 'ok', usage: 'account' });
  await openScreen(d, 'apis');
  await waitUntil(() => exists(d, '#apis-root .ap-row[data-id="4001"]'), { timeout: 15000, what: 'the key list' });
  assert.match(await text(d, '#apis-root .ap-count'), /^\d+ of 10 active keys$/);
  await waitUntil(async () => (await texts(d, '#apis-root .ap-tile-value')).length === 4, { what: 'the usage tiles' });
  const tiles = await texts(d, '#apis-root .ap-tile-value');
  assert.deepEqual(tiles.slice(0, 2), ['1 h 30 min', '20 h 34 min']);
  assert.match(tiles[2], /^\d+\.\d h$/);
  assert.equal(tiles[3], '2');
  assert.deepEqual(await texts(d, '#apis-root .ap-tile-note'), ['transcribed today', '1,873 jobs in total', 'shared by every key', 'about 42 s per job']);

  // Create.
  const name = await d.findElement(By.css('#apis-root .ap-name-input'));
  await name.sendKeys('ci runner');
  await click(d, '#apis-root .ap-form button[type="submit"]');
  await waitUntil(() => exists(d, '#apis-root .ap-secret-key'), { timeout: 15000, what: 'the secret box' });
  const secret = await text(d, '#apis-root .ap-secret-key');
  assert.match(secret, /^tm_live_[0-9a-f]{40}$/);
  assert.equal(await text(d, '#apis-root .ap-secret-head'), 'New key “ci runner”: copy it now');
  await waitUntil(async () => (await texts(d, '#apis-root .ap-pill')).includes('New'), { what: 'the New pill' });
  await click(d, '#apis-root [data-act="copy-key"]');
  await waitUntil(async () => (await text(d, '#apis-root [data-act="copy-key"]')) !== 'Copy key', { what: 'the copy answer' });
  assert.equal(await text(d, '#apis-root [data-act="copy-key"]'), 'Copied');
  await sleep(300);
  await screenshot(d, 'apis-secret');
  // Leaving and coming back keeps the box; the secret is in no storage and no log line.
  await openScreen(d, 'home');
  await openScreen(d, 'apis');
  assert.equal(await text(d, '#apis-root .ap-secret-key'), secret);
  const stored = await d.executeScript(`const all = [];
    for (const s of [localStorage, sessionStorage]) for (let i = 0; i < s.length; i++) all.push(s.key(i) + '=' + s.getItem(s.key(i)));
    return all.join('\\n');`);
  assert.ok(!stored.includes(secret), 'not in the page storage');
  assert.ok(!app.log.join('').includes(secret), 'not in the application log');
  await click(d, '#apis-root [data-act="saved"]');
  assert.equal(await exists(d, '#apis-root .ap-secret'), false);

  // Rotate "production", once the list that coming back reloaded is in place (its rows
  // wait for the service's answer meanwhile).
  const askRotate = '#apis-root .ap-row[data-id="4001"] [data-act="ask-rotate"]';
  await waitUntil(() => exists(d, askRotate), { timeout: 15000, what: 'the key list again' });
  assert.equal(await click(d, askRotate), true);
  await waitUntil(() => exists(d, '#apis-root .ap-confirm'), { what: 'the rotate confirmation' });
  assert.equal(await text(d, '#apis-root .ap-confirm-title'), 'Rotate this key?');
  assert.equal(await click(d, '#apis-root .ap-confirm [data-act="rotate"]'), true);
  await waitUntil(() => exists(d, '#apis-root .ap-secret-key'), {
    timeout: 15000,
    what: 'the replacement secret',
  }).catch(async (e) => {
    console.log('state:', await d.executeScript("return document.getElementById('apis-root').innerText;"));
    throw e;
  });
  assert.equal(await text(d, '#apis-root .ap-secret-head'), 'Replacement for “production”: the old key stops working in 24 hours');
  await waitUntil(async () => /^Stops /.test((await text(d, '#apis-root .ap-row[data-id="4001"] .ap-pill')) || ''), { what: 'the Stops pill' });
  await click(d, '#apis-root [data-act="saved"]');

  // Revoke the new "ci runner" key.
  const ciId = await d.executeScript(`return [...document.querySelectorAll('#apis-root .ap-row[data-id]')]
    .find((r) => r.querySelector('.ap-name-text').textContent === 'ci runner').dataset.id;`);
  await click(d, `#apis-root .ap-row[data-id="${ciId}"] [data-act="ask-revoke"]`);
  await click(d, '#apis-root .ap-confirm [data-act="revoke"]');
  await waitUntil(async () => (await text(d, `#apis-root .ap-revoked .ap-row[data-id="${ciId}"] .ap-pill`)) === 'Revoked', { timeout: 15000, what: 'the revoked key' });

  // No API access: the service's refusal becomes the offer.
  await control('/_control/keys', { create: 'access_required' });
  await click(d, '#apis-root .ap-form button[type="submit"]');
  await waitUntil(async () => /API access comes with/.test((await text(d, '#apis-root .ap-message')) || ''), { timeout: 15000, what: 'the access message' });
  assert.equal(await text(d, '#apis-root .ap-message'), 'API access comes with the 5,000-minute pack ($24) or the Workspace plan ($19/month). The credit never expires. Buy 5,000 minutes — $24 Workspace, $19/month');
  await control('/_control/keys', { create: 'ok' });
  assert.ok(!app.log.join('').includes('tm_live_'), 'no secret in the application log');
  assert.deepEqual(await pageErrors(d), []);
});



test('the four screens in both themes (screenshots)', { timeout: 240000 }, async () => {
  const d = app.driver;
  await control('/_control/sources', { drive: 'default', obs: 'default', start: 'default' });
  await control('/_control/tools', { slug: 'convert-audio', page: 'normal' });
  const ready = {
    support: '#support-root .sp-row.is-admin',
    sources: '#sources-root [data-connector] , #sources-root [data-act="connect"]',
    tools: '#tools-root .tl-row',
    apis: '#apis-root .ap-tile-value',
  };
  for (const [w, h] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, w, h);
    for (const theme of ['light', 'dark']) {
      await useTheme(d, theme);
      for (const name of ['support', 'sources', 'tools', 'apis']) {
        await openScreen(d, name);
        await waitUntil(() => exists(d, ready[name]), { timeout: 15000, what: `${name} filled` });
        if (name === 'tools' && w === 1100) {
          await click(d, '#tools-root .tl-row[data-slug="convert-audio"]');
          await waitUntil(() => exists(d, '#tools-root iframe:not([hidden])'), { timeout: 15000, what: 'the frame' });
        }
        if (name === 'sources') await waitUntil(async () => !/Checking/.test((await text(d, '#sources-root .so-state')) || ''), { what: 'the OBS state' });
        const docW = await d.executeScript('return document.documentElement.scrollWidth;');
        assert.ok(docW <= w, `${name}: no sideways overflow at ${w}x${h} (${docW})`);
        await sleep(400);
        await screenshot(d, `${name}-${theme}-${w}x${h}`);
      }
    }
  }
  await setWindowSize(d, 1100, 760);
  assert.deepEqual(await pageErrors(d), []);
});
