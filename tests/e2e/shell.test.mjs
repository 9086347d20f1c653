// The native shell end to end: the real binary under WebKitWebDriver.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startStandin, startApp, invoke, screenshot } from './lib/app.mjs';

let standin;
let app;

before(async () => {
  standin = await startStandin();
  app = await startApp({ standin });
});

after(async () => {
  if (app) await app.stop();
  if (standin) await standin.stop();
});

test('window main opens at 1100x760 on the embedded page', async () => {
  const d = app.driver;
  const url = await d.getCurrentUrl();
  assert.equal(url, 'tallowmere-app://localhost/index.html');
  assert.equal(await d.getTitle(), 'Tallowmere');
  const inner = await d.executeScript('return [window.innerWidth, window.innerHeight];');
  assert.deepEqual(inner, [1100, 760]);
  await screenshot(d, 'shell-main-window');
});

test('file_size_bytes answers the size; an unknown command rejects with its text', async () => {
  const file = path.join(app.dataRoot, 'sized.bin');
  fs.writeFileSync(file, Buffer.alloc(4321, 7));
  assert.deepEqual(await invoke(app.driver, 'file_size_bytes', { path: file }), { ok: true, value: 4321 });
  const missing = await invoke(app.driver, 'file_size_bytes', { path: '/nonexistent/x.wav' });
  assert.deepEqual(missing, {
    ok: false,
    error: 'stat /nonexistent/x.wav: No such file or directory (os error 2)',
    type: 'string',
  });
  assert.deepEqual(await invoke(app.driver, 'get_setting', {}), {
    ok: false,
    error: 'command get_setting not found',
    type: 'string',
  });
});
