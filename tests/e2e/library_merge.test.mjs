// Two recordings of the same length through the stand-in: the first opened again from Home
// (which keeps a local copy of it), then the second transcribed. Both stay listed, each
// under its own title, on Home and in the Library, and each opens its own job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  activateAction, appId, CAPTURE, DEMO_EMAIL, DEMO_PASSWORD, invoke, isShown, openScreen, pageErrors, painted, screenshot,
  useApp, waitUntil,
} from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';

const SECONDS = 20;

const { app } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  signIn: true,
  capture: true,
  async beforeStart({ standin }) {
    const res = await fetch(`${standin.url}/_control/media`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ done_after_ms: 200 }),
    });
    assert.equal(res.status, 200);
  },
});

const js = (body, ...args) => app.driver.executeScript(body, ...args);
const viewTitle = () => js("return document.getElementById('result-panel').classList.contains('hidden') ? null : document.getElementById('result-filename').textContent;");
const homeCards = () => js(`return [...document.querySelectorAll('#home-recent-row .home-card--item')]
  .map((c) => ({ id: c.dataset.open, title: c.dataset.title }));`);
const libraryRows = () => js(`return [...document.querySelectorAll('#library-rows .library-row')]
  .map((r) => ({ id: r.dataset.rowId, title: r.querySelector('.library-card-title').textContent }));`);

// Drops a file on the window and waits for its transcript to open; answers its job id.
async function transcribe(name, hz) {
  const wav = writeWav(path.join(app.dataRoot, name), { seconds: SECONDS, hz });
  const payload = JSON.stringify({ paths: [wav] }).replace(/'/g, "\\'");
  await activateAction('automation-emit', `[<('file-drop', '${payload}')>]`);
  await waitUntil(async () => (await viewTitle()) === name, { what: `${name} in the transcript view`, timeout: 30000 });
  return openJobId();
}

// The job id of the transcript the view shows.
const openJobId = () => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
  import('/app.js').then((m) => done(m.getHomeState().currentJob.job_id), (e) => done('error: ' + e));`);

async function back() {
  await js("document.getElementById('result-back').click();");
  await waitUntil(async () => (await viewTitle()) === null, { what: 'the view to close' });
}

test('a job\'s local copy never hides a newer job of the same length', { timeout: 180000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);

  const alpha = await transcribe('Alpha meeting.wav', 440);
  await back();
  // Opened again from Home: its transcript is kept on this computer under the job's id.
  await waitUntil(async () => (await homeCards())[0]?.id === alpha, { what: 'Alpha first on Home', timeout: 20000 });
  await js('document.querySelector(`#home-recent-row .home-card--item[data-open="${arguments[0]}"]`).click();', alpha);
  await waitUntil(async () => (await viewTitle()) === 'Alpha meeting.wav', { what: 'Alpha opened from Home' });
  const copy = path.join(app.dirs.XDG_DATA_HOME, appId, 'transcripts', `${alpha}.json`);
  await waitUntil(() => fs.existsSync(copy), { what: 'the local copy of Alpha' });
  await back();

  const bravo = await transcribe('Bravo meeting.wav', 660);
  assert.notEqual(bravo, alpha);
  // The service lists both, newest first, as long as each other.
  const listed = await invoke(d, 'list_jobs', { limit: 50 });
  assert.equal(listed.ok, true, JSON.stringify(listed));
  const jobs = (Array.isArray(listed.value) ? listed.value : listed.value.jobs).filter((j) => [alpha, bravo].includes(j.job_id));
  assert.deepEqual(jobs.map((j) => [j.job_id, Math.round(j.audio_duration_seconds)]), [[bravo, SECONDS], [alpha, SECONDS]]);
  await back();

  // Each once, under its own title (the order follows the times, which may fall in one second).
  const want = [{ id: alpha, title: 'Alpha meeting.wav' }, { id: bravo, title: 'Bravo meeting.wav' }];
  const pair = (list) => list.filter((r) => r.id === alpha || r.id === bravo).map((r) => ({ id: r.id, title: r.title }))
    .sort((a, b) => (a.id === alpha ? -1 : b.id === alpha ? 1 : 0));
  await waitUntil(async () => JSON.stringify(pair(await homeCards())) === JSON.stringify(want), { what: 'both on Home', timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await homeCards())}`); });
  assert.equal((await homeCards()).filter((c) => c.id === alpha || c.id === bravo).length, 2, 'once each');
  await painted(d);
  await screenshot(d, 'library-merge-home');

  await openScreen(d, 'library');
  await waitUntil(async () => JSON.stringify(pair(await libraryRows())) === JSON.stringify(want), { what: 'both in the Library', timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await libraryRows())}`); });
  assert.equal((await libraryRows()).filter((r) => r.id === alpha || r.id === bravo).length, 2, 'once each');
  await painted(d);
  await screenshot(d, 'library-merge-library');

  // Each row opens its own job.
  for (const { id, title } of want) {
    await js('document.querySelector(`#library-rows .library-row[data-row-id="${arguments[0]}"] .library-card`).click();', id);
    await waitUntil(async () => (await viewTitle()) === title, { what: `${title} opened from the Library` });
    assert.equal(await openJobId(), id);
    await back();
    if (!(await isShown(d, 'screen-library'))) await openScreen(d, 'library');
  }
  assert.deepEqual(await pageErrors(d), []);
});
