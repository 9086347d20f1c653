// The native shell end to end: the real binary under WebKitWebDriver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  activateAction,
  appBinary,
  invoke,
  screenshot,
  sleep,
  useApp,
  waitUntil,
  webProcessPids,
} from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';
import { APP_VERSION } from './lib/version.mjs';

const { app, standin } = useApp();

test('window main opens at 1100x760 on the embedded page', { timeout: 60000 }, async () => {
  const d = app.driver;
  const url = await d.getCurrentUrl();
  assert.equal(url, 'tallowmere-app://localhost/index.html');
  assert.equal(await d.getTitle(), 'Tallowmere');
  const inner = await d.executeScript('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(inner, [1100, 760]);
  await sleep(1000); // let the page paint its first screen for the artifact
  await screenshot(d, 'shell-main-window');
});

test('file_size_bytes answers the size; an unknown command rejects with its text', { timeout: 60000 }, async () => {
  const file = path.join(app.dataRoot, 'sized.bin');
  fs.writeFileSync(file, Buffer.alloc(4321, 7));
  assert.deepEqual(await invoke(app.driver, 'file_size_bytes', { path: file }), { ok: true, value: 4321 });
  const missing = await invoke(app.driver, 'file_size_bytes', { path: '/nonexistent/x.wav' });
  assert.deepEqual(missing, {
    ok: false,
    error: 'file gone: /nonexistent/x.wav',
    type: 'string',
  });
  assert.deepEqual(await invoke(app.driver, 'get_setting', {}), {
    ok: false,
    error: 'command get_setting not found',
    type: 'string',
  });
});

test('the bridge is frozen; confirm is refused; drag and version answer', { timeout: 60000 }, async () => {
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const b = window.shellBridge;
    const out = { frozen: Object.isFrozen(b), keys: Object.keys(b).sort() };
    try { window.shellBridge = {}; } catch (e) { /* strict mode only */ }
    try { b.invoke = null; } catch (e) { /* strict mode only */ }
    out.stillSame = window.shellBridge === b && typeof b.invoke === 'function';
    out.version = b.version;
    Promise.all([
      b.getVersion(),
      b.startDragging(),
      window.confirm('Delete?').then((v) => 'resolved ' + v, (e) => e),
    ]).then(([v, drag, confirm]) => done(Object.assign(out, { asked: v, drag, confirm })));`);
  assert.deepEqual(r, {
    frozen: true,
    keys: ['fileUrl', 'getVersion', 'invoke', 'listen', 'openDialog', 'saveDialog', 'siteOrigin', 'startDragging', 'supportEmail', 'version'],
    stillSame: true,
    version: APP_VERSION,
    asked: APP_VERSION,
    drag: null,
    confirm: 'dialog confirm is not allowed',
  });
  assert.equal(await app.driver.executeScript('return window.shellBridge.siteOrigin'), standin.url);
  assert.equal(await app.driver.executeScript('return window.shellBridge.supportEmail'), standin.env.TALLOWMERE_SUPPORT_EMAIL);
});

test('an event emitted natively reaches the page listeners until they stop listening', { timeout: 60000 }, async () => {
  const d = app.driver;
  await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__seen = [];
    window.shellBridge.listen('upload-progress', (e) => window.__seen.push(['a', e.event, e.payload]))
      .then((unlisten) => { window.__unlistenA = unlisten; })
      .then(() => window.shellBridge.listen('upload-progress', (e) => window.__seen.push(['b', e.payload.phase])))
      .then(() => done());`);
  await activateAction('automation-emit', `[<('upload-progress', '{"phase":"init","pct":0}')>]`);
  await waitUntil(async () => (await d.executeScript('return window.__seen.length')) === 2, {
    what: 'the event in the page',
  });
  assert.deepEqual(await d.executeScript('return window.__seen'), [
    ['a', 'upload-progress', { phase: 'init', pct: 0 }],
    ['b', 'init'],
  ]);
  // After unlisten only the second listener hears the next event; other names reach nobody.
  await d.executeScript('window.__unlistenA(); window.__seen = [];');
  await activateAction('automation-emit', `[<('queue-update', '[]')>]`);
  await activateAction('automation-emit', `[<('upload-progress', '{"phase":"done"}')>]`);
  await waitUntil(async () => (await d.executeScript('return window.__seen.length')) >= 1, {
    what: 'the second event',
  });
  assert.deepEqual(await d.executeScript('return window.__seen'), [['b', 'done']]);
});

test('a WAV file loaded through fileUrl reaches readyState >= 1', { timeout: 60000 }, async () => {
  const dir = path.join(app.dataRoot, 'media files #1');
  fs.mkdirSync(dir, { recursive: true });
  const wav = writeWav(path.join(dir, 'clip 50% é?.wav'));
  const result = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const url = window.shellBridge.fileUrl(arguments[0]);
     const a = document.createElement('audio');
     a.preload = 'auto';
     const timer = setTimeout(() => done({ url, readyState: a.readyState, timeout: true }), 15000);
     a.addEventListener('loadedmetadata', () => { clearTimeout(timer); done({ url, readyState: a.readyState, duration: a.duration }); });
     a.addEventListener('error', () => { clearTimeout(timer); done({ url, readyState: a.readyState, error: a.error && a.error.code }); });
     a.src = url;
     document.body.appendChild(a);`,
    wav,
  );
  assert.equal(
    result.url,
    'file://' + wav.split('/').map((s) => encodeURIComponent(s)).join('/'),
  );
  assert.match(result.url, /clip%2050%25%20%C3%A9%3F\.wav$/);
  assert.ok(result.readyState >= 1, JSON.stringify(result));
  assert.ok(Math.abs(result.duration - 1) < 0.05, JSON.stringify(result));
});

test('a page framed from the web site origin cannot call a command', { timeout: 60000 }, async () => {
  const d = app.driver;
  const logBefore = app.log.join('').split('[shell] refused bridge message').length;
  const probe = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.addEventListener('message', (e) => { if (e.data && e.data.standinProbe) done(e.data.standinProbe); });
     const f = document.createElement('iframe');
     f.src = arguments[0] + '/tools-online/cutter';
     document.body.appendChild(f);
     setTimeout(() => done({ timeout: true }), 15000);`,
    standin.url,
  );
  assert.equal(probe.timeout, undefined, 'the framed page loaded and reported');
  assert.equal(probe.hasBridge, false);
  assert.equal(probe.parentBridge, 'blocked');
  // WebKit exposes the message channel in frames too, but a message without the
  // per-launch token is refused.
  assert.equal(probe.hasHandler, true);
  assert.deepEqual(JSON.parse(probe.answer), { ok: false, error: 'refused: the bridge is not available here' });
  // The top page posting without the token is refused the same way.
  const direct = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.tallowmereShell
       .postMessage(JSON.stringify({ token: 'guess', op: 'invoke', cmd: 'file_size_bytes', args: { path: '/secret-arg' } }))
       .then((a) => done(String(a)), (e) => done('rejected: ' + e));`,
  );
  assert.deepEqual(JSON.parse(direct), { ok: false, error: 'refused: the bridge is not available here' });
  await waitUntil(
    () => app.log.join('').split('[shell] refused bridge message').length >= logBefore + 2,
    { what: 'the refusal in the log' },
  );
  assert.ok(!app.log.join('').includes('/secret-arg'), 'arguments are never logged');
  await screenshot(d, 'shell-framed-site-page');
});

test('a second start hands its deep link to the running instance and exits', { timeout: 60000 }, async () => {
  const d = app.driver;
  await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__links = [];
    window.shellBridge.listen('deep-link://new-url', (e) => window.__links.push(e.payload)).then(() => done());`);
  const url = 'tallowmere://oauth/callback?state=abc&code=xyz';
  const second = spawnSync(appBinary(), [url], {
    env: { ...process.env, ...app.dirs, ASAN_OPTIONS: 'detect_leaks=0' },
    timeout: 30000,
    encoding: 'utf8',
  });
  assert.equal(second.status, 0, second.stderr);
  await waitUntil(async () => (await d.executeScript('return window.__links.length')) === 1, {
    what: 'the deep link in the first instance',
  });
  assert.deepEqual(await d.executeScript('return window.__links'), [[url]]);
  // The first instance is still the one running, on the same page.
  assert.equal(await d.getCurrentUrl(), 'tallowmere-app://localhost/index.html');
});

// Our module in the web process makes the engine keep freed memory for 30 s instead of 0.3 s,
// so the first frame after a short pause does not fault its buffers back in. Read from the
// running web process: the module is mapped, and the allocator's setting holds 30 s.
test('the web process loads our module and keeps freed memory for 30 s', { timeout: 60000 }, async () => {
  const pids = await waitUntil(() => {
    const found = webProcessPids(app);
    return found.length ? found : null;
  }, { what: 'a web process' });
  const symbol = 'pas_scavenger_max_epoch_delta';
  for (const pid of pids) {
    const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n');
    assert.ok(maps.some((l) => l.endsWith('/lib/tallowmere/web-process/libtallowmere-web-process.so')),
      `web process ${pid} has not loaded our module`);
    const engine = maps.map((l) => l.split(/\s+/)).find((f) => /libjavascriptcoregtk-4\.1\.so/.test(f[5] || '') && /^0+$/.test(f[2]));
    assert.ok(engine, 'the engine library is mapped');
    const nm = spawnSync('nm', ['-D', '--defined-only', engine[5]], { encoding: 'utf8' });
    const line = nm.stdout.split('\n').find((l) => l.endsWith(` ${symbol}`));
    assert.ok(line, `the engine has no ${symbol}`);
    const address = BigInt(`0x${engine[0].split('-')[0]}`) + BigInt(`0x${line.split(' ')[0]}`);
    const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
    const value = Buffer.alloc(8);
    try {
      fs.readSync(fd, value, 0, 8, address);
    } finally {
      fs.closeSync(fd);
    }
    assert.equal(value.readBigUInt64LE(0), 30_000_000_000n);
  }
});
