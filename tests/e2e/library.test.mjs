// The Library end to end, on the build users run: the stand-in's jobs and the local
// transcripts show as one list (a cached copy of a cloud job once), a cloud row opens with
// its audio downloaded and playing, and a rename and a delete reach the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import {
  appId, DEMO_EMAIL, DEMO_PASSWORD, isShown, openScreen, pageErrors, painted, CAPTURE, screenshot, signInIfGated,
  useApp, useTheme, waitUntil,
} from './lib/app.mjs';

let transcriptsDir;

const LOCAL_ID = 'local_e2e_library';
const CACHED_ID = 'job-recent-3';
const ROWS = 9;

function writeTranscript(dir, id, title, seconds, source) {
  const segments = [
    { start: 0, end: seconds / 2, speaker: 'Ana', text: `The first half of ${title}.` },
    { start: seconds / 2, end: seconds, speaker: 'Ben', text: 'And the second half.' },
  ];
  const doc = { id, title, created_at: 1765000000, source, duration_seconds: seconds, segments };
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(doc));
}

const { app, standin } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  prepare(dirs) {
    transcriptsDir = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
    fs.mkdirSync(transcriptsDir, { recursive: true });
    writeTranscript(transcriptsDir, LOCAL_ID, 'Kitchen planning notes', 90, 'local');
    // A copy of a cloud job kept on this machine: one row with its cloud twin.
    writeTranscript(transcriptsDir, CACHED_ID, 'Voice memo 14.wav', 44, 'cloud');
  },
});

const control = async (method, body) => {
  const res = await fetch(`${standin.url}/_control/library`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  assert.equal(res.status, 200);
  return res.json();
};

const rowIds = (d) => d.executeScript("return [...document.querySelectorAll('#library-rows .library-row')].map((r) => r.dataset.rowId);");

test('the Library lists the cloud and local transcripts once each; open, rename and delete reach the service', { timeout: 240000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await signInIfGated(d);
  await openScreen(d, 'library');

  // The stand-in's eight jobs (three demo jobs, four finished recordings and a failed one)
  // and the local-only transcript; the cached copy of job-recent-3 folds into its cloud row.
  await waitUntil(async () => (await rowIds(d)).length === ROWS, { timeout: 20000, what: `${ROWS} library rows` })
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await rowIds(d))} ${await d.executeScript("return document.getElementById('library-root').innerText.slice(0, 400)")}`); });
  const ids = await rowIds(d);
  assert.equal(new Set(ids).size, ids.length, `rows once each: ${ids}`);
  assert.ok(ids.includes(LOCAL_ID), 'the local transcript');
  for (const id of ['job-demo-1', 'job-demo-2', 'job-demo-3', 'job-recent-1', 'job-recent-2', 'job-recent-3', 'job-recent-4', 'job-recent-x']) assert.ok(ids.includes(id), id);
  assert.equal(ids.filter((id) => id === CACHED_ID).length, 1);
  await useTheme(d, 'light');
  await openScreen(d, 'library');
  await waitUntil(async () => (await rowIds(d)).length === ROWS, { what: 'the rows again' });
  await painted(d);
  await screenshot(d, 'library-light');
  await useTheme(d, 'dark');
  await openScreen(d, 'library');
  await waitUntil(async () => (await rowIds(d)).length === ROWS, { what: 'the rows again' });
  await painted(d);
  await screenshot(d, 'library-dark');

  // Open a cloud row: its transcript shows and its audio is downloaded and plays.
  const row = (id) => d.findElement(By.css(`#library-rows .library-row[data-row-id="${id}"] .library-card`));
  await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", await row('job-recent-1'));
  await (await row('job-recent-1')).click();
  await waitUntil(() => isShown(d, 'result-panel'), { timeout: 20000, what: 'the transcript view' });
  await waitUntil(async () => d.executeScript("const m = document.querySelector('#player-host .media-player'); return !!m && m.readyState >= 1;"), {
    timeout: 30000,
    what: 'the downloaded audio in the player',
  });
  const media = await d.executeScript("const m = document.querySelector('#player-host .media-player'); return { src: m.src, duration: m.duration };");
  assert.match(media.src, /^file:\/\/.*\/audio\//);
  assert.ok(Math.abs(media.duration - 1) < 0.1, `the stand-in's one-second tone: ${media.duration}`);
  // Playback advances where the session has an audio sink; a seek into the file works anywhere.
  const played = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const el = document.querySelector('#player-host .media-player');
     const finish = () => { const t = el.currentTime; el.pause(); done({ t }); };
     el.play().then(() => setTimeout(finish, 800), (e) => done({ t: el.currentTime, error: String(e) }));`,
  );
  if (!(played.t > 0 && !played.error)) {
    console.log(`# playback did not advance here (${JSON.stringify(played)}); checked by seeking`);
    const seeked = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const el = document.querySelector('#player-host .media-player');
       el.addEventListener('seeked', () => done(el.currentTime), { once: true });
       el.currentTime = 0.5;`,
    );
    assert.ok(Math.abs(seeked - 0.5) < 0.05, `seeked to ${seeked}`);
  }
  assert.equal((await control('GET')).audio_downloads, 1);
  await screenshot(d, 'library-opened-cloud-row');

  // Rename a cloud row inline: the service hears the new name.
  await openScreen(d, 'library');
  await waitUntil(async () => (await rowIds(d)).length === ROWS, { what: 'the rows' });
  // Entering the screen asks for a fresh listing, which may arrive while the rename is
  // typed: the list waits for the rename instead of dropping it.
  // Until the rename has begun the rows may still be replaced by that listing: the button
  // is then looked up again.
  let input;
  for (let attempt = 1; !input; attempt += 1) {
    try {
      const renameBtn = await d.findElement(By.css('#library-rows .library-row[data-row-id="job-recent-2"] .library-rename'));
      await d.executeScript("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].click();", renameBtn);
      input = await d.findElement(By.css('#library-rows .library-row[data-row-id="job-recent-2"] .inline-rename-input'));
    } catch (e) {
      if (attempt >= 3 || !['StaleElementReferenceError', 'NoSuchElementError'].includes(e.name)) throw e;
    }
  }
  await waitUntil(async () => d.executeScript('return document.activeElement === arguments[0]', input), { what: 'the rename field focused' });
  await d.executeScript("arguments[0].value = ''", input);
  await input.sendKeys('Onboarding review, final', Key.ENTER);
  await waitUntil(async () => (await control('GET')).renamed['job-recent-2'] === 'Onboarding review, final', {
    timeout: 15000,
    what: 'the rename on the stand-in',
  });
  await waitUntil(async () => (await d.executeScript(
    "return document.querySelector('#library-rows .library-row[data-row-id=\"job-recent-2\"] .library-card-title').textContent")) === 'Onboarding review, final',
  { what: 'the new title in the list' });

  // Delete the cached cloud row: after the confirmation the service deletes the job and the
  // row leaves the list.
  const deleteBtn = await d.findElement(By.css(`#library-rows .library-row[data-row-id="${CACHED_ID}"] .library-delete`));
  await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", deleteBtn);
  await d.executeScript('arguments[0].click()', deleteBtn);
  await waitUntil(async () => (await d.findElements(By.css('.app-confirm-ok'))).length > 0, { what: 'the confirmation' });
  await screenshot(d, 'library-delete-confirm');
  await (await d.findElement(By.css('.app-confirm-ok'))).click();
  await waitUntil(async () => (await control('GET')).deleted.includes(CACHED_ID), { timeout: 15000, what: 'the delete on the stand-in' });
  await waitUntil(async () => !(await rowIds(d)).includes(CACHED_ID), { timeout: 15000, what: 'the row gone' });
  assert.equal(fs.existsSync(path.join(transcriptsDir, `${CACHED_ID}.json`)), false, 'the local copy removed');
  assert.deepEqual(await pageErrors(d), []);
});
