// A file whose name is not valid UTF-8 (bytes ff fe, as another system may write it):
// picked in the chooser, dropped on the window and copied into the watched folder, it is
// uploaded and transcribed. The page gets a handle that keeps the name's bytes (the file's
// URI); the user reads, and the service receives, the lossy name ("\uFFFD\uFFFD.wav"), never
// "upload.bin".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  activateAction, DEMO_EMAIL, DEMO_PASSWORD, invoke, pageErrors, painted, screenshot, useApp, waitUntil,
} from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';

const LOSSY = '\uFFFD\uFFFD.wav';

// Each file in a folder of its own under the scratch folder: "<folder>/\xff\xfe.wav".
function oddFile(root, folder, hz) {
  const dir = path.join(root, folder);
  fs.mkdirSync(dir, { recursive: true });
  const plain = path.join(dir, 'staged.wav');
  writeWav(plain, { seconds: 2, hz });
  const odd = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from([0xff, 0xfe]), Buffer.from('.wav')]);
  fs.renameSync(plain, odd);
  return { dir, odd, uri: `file://${encodeURI(dir)}/%FF%FE.wav` };
}

const { app, standin, scratch } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  scratch: 'tm-e2e-names-',
  signIn: true,
  capture: true,
  // The chooser answers with the file below (its URI: the environment holds text only).
  env: ({ scratch: root }) => ({
    TALLOWMERE_AUTOMATION_OPEN_PATH: `file://${encodeURI(path.join(root, 'Picked'))}/%FF%FE.wav`,
  }),
  async beforeStart({ standin: s }) {
    const res = await fetch(`${s.url}/_control/media`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ done_after_ms: 200 }),
    });
    assert.equal(res.status, 200);
  },
});

const js = (body, ...args) => app.driver.executeScript(body, ...args);
const viewTitle = () => js("return document.getElementById('result-panel').classList.contains('hidden') ? null : document.getElementById('result-filename').textContent;");
const statusText = () => js("return document.getElementById('status-text')?.textContent ?? '';");

// The names of the account's jobs as the service keeps them, newest first.
async function jobNames() {
  const answer = await invoke(app.driver, 'list_jobs', { limit: 10 });
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value.jobs.map((j) => j.filename);
}

async function back() {
  await js("document.getElementById('result-back').click();");
  await waitUntil(async () => (await viewTitle()) === null, { what: 'the view to close' });
}

test('picked and dropped, a name that is not UTF-8 uploads and reads as its lossy form', { timeout: 120000 }, async () => {
  const picked = oddFile(scratch, 'Picked', 440);
  await js("document.getElementById('browse-btn').click();");
  await waitUntil(async () => (await viewTitle()) === LOSSY, {
    what: 'the picked file in the transcript view', timeout: 40000,
  }).catch(async (e) => { throw new Error(`${e.message}; status: ${await statusText()}`); });
  assert.deepEqual((await jobNames())[0], LOSSY);
  assert.ok(fs.existsSync(picked.odd));
  await painted(app.driver);
  await screenshot(app.driver, 'file-names-picked');
  await back();

  // A drop hands over what the shell makes of the dropped URI (file_drop_payload): the handle.
  const dropped = oddFile(scratch, 'Dropped', 660);
  const payload = JSON.stringify({ paths: [dropped.uri] }).replace(/'/g, "\\'");
  await activateAction('automation-emit', `[<('file-drop', '${payload}')>]`);
  await waitUntil(async () => (await viewTitle()) === LOSSY, {
    what: 'the dropped file in the transcript view', timeout: 40000,
  }).catch(async (e) => { throw new Error(`${e.message}; status: ${await statusText()}`); });
  const names = await jobNames();
  assert.deepEqual(names.slice(0, 2), [LOSSY, LOSSY]);
  assert.ok(!names.includes('upload.bin'));
  assert.deepEqual(await pageErrors(app.driver), []);
});

test('copied into the watched folder, it is sent under its lossy name', { timeout: 120000 }, async () => {
  const d = app.driver;
  const folder = path.join(scratch, 'Watched');
  fs.mkdirSync(folder);
  const answer = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const kept = window.__e2eWatch = [];
     window.shellBridge.listen('watch-progress', (e) => kept.push(e.payload)).then(() => done(true), (e) => done(String(e)));`,
  );
  assert.equal(answer, true);
  const current = await invoke(d, 'get_settings', {});
  assert.equal(current.ok, true);
  const saved = await invoke(d, 'set_settings', {
    settings: { ...current.value, watch: { folder, enabled: true, delete_after: false, library_folder_id: null } },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));

  const staged = path.join(scratch, 'watch-staged.wav');
  writeWav(staged, { seconds: 2, hz: 550 });
  fs.copyFileSync(staged, Buffer.concat([Buffer.from(`${folder}/`), Buffer.from([0xff, 0xfe]), Buffer.from('.wav')]));
  await waitUntil(async () => (await js('return window.__e2eWatch;')).some((e) => e.phase === 'done'), {
    what: 'the watched file done', timeout: 60000, interval: 250,
  });
  const done = (await js('return window.__e2eWatch;')).find((e) => e.phase === 'done');
  assert.equal(done.filename, LOSSY);
  assert.equal((await jobNames())[0], LOSSY);
});
