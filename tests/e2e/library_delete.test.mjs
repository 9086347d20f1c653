// A delete reaches only the row's own job, on the build users run: two transcripts kept
// only on this computer (brought from elsewhere) share a phone recorder's name and length
// with one job of the stand-in's account. Which of them the job came from is a guess, so
// the Library lists all three; deleting either local row leaves the job on the service,
// and only the job's own row deletes it there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  appId, CAPTURE, DEMO_EMAIL, DEMO_PASSWORD, openScreen, pageErrors, painted, screenshot, useApp, waitUntil,
} from './lib/app.mjs';

// The stand-in's job-demo-1: "Team meeting.m4a", 1834.5 s, made at this time.
const JOB = 'job-demo-1';
const JOB_MADE = 1700000000;
const NAME = 'Team meeting.m4a';
const SECONDS = 1834.5;
// Monday's recording ended a minute before the job was made; Tuesday's a day later.
const MONDAY = 'local_monday';
const TUESDAY = 'local_tuesday';

let transcriptsDir;

function writeTranscript(dir, id, createdAt) {
  const doc = {
    id, title: NAME, created_at: createdAt, source: 'local', duration_seconds: SECONDS,
    segments: [{ start: 0, end: SECONDS, speaker: 'Ana', text: `What was said at ${id}.` }],
  };
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(doc));
}

const { app, standin } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  signIn: true,
  capture: true,
  prepare(dirs) {
    transcriptsDir = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
    fs.mkdirSync(transcriptsDir, { recursive: true });
    writeTranscript(transcriptsDir, MONDAY, JOB_MADE - Math.round(SECONDS) - 60);
    writeTranscript(transcriptsDir, TUESDAY, JOB_MADE + 86400);
  },
});

const deletedOnService = async () => {
  const res = await fetch(`${standin.url}/_control/library`);
  assert.equal(res.status, 200);
  return (await res.json()).deleted;
};

const js = (body, ...args) => app.driver.executeScript(body, ...args);
// The rows as "id=title", in the list's order.
const rows = () => js(`return [...document.querySelectorAll('#library-rows .library-row')]
  .map((r) => r.dataset.rowId + '=' + r.querySelector('.library-card-title').textContent);`);
const idOf = (row) => row.slice(0, row.indexOf('='));
const ours = async () => (await rows()).filter((r) => [MONDAY, TUESDAY, JOB].includes(idOf(r)));
const same = async (want) => JSON.stringify(await ours()) === JSON.stringify(want.map((id) => `${id}=${NAME}`));

// Deletes a row from its own button, answering the question's text.
async function deleteRow(id) {
  const d = app.driver;
  const button = await d.findElement(By.css(`#library-rows .library-row[data-row-id="${id}"] .library-delete`));
  await js("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].click();", button);
  await waitUntil(async () => (await d.findElements(By.css('.app-confirm-ok'))).length > 0, { what: 'the question' });
  const body = await js("return document.querySelector('.app-confirm-body').textContent;");
  await (await d.findElement(By.css('.app-confirm-ok'))).click();
  await waitUntil(async () => !(await rows()).some((r) => idOf(r) === id), { timeout: 20000, what: `${id} gone from the list` });
  return body;
}

test('deleting a local row that merely shares a job\'s name and length leaves the job; the job\'s own row deletes it', { timeout: 180000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await openScreen(d, 'library');
  await waitUntil(() => same([TUESDAY, JOB, MONDAY]), { timeout: 20000, what: 'the three rows' })
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await ours())}`); });
  await js(`document.querySelector('#library-rows .library-row[data-row-id="${TUESDAY}"]').scrollIntoView({ block: 'start' });`);
  await painted(d);
  await screenshot(d, 'library-delete-same-name');

  // Tuesday's row goes from this computer alone. Monday's is then the only recording the job
  // can have come from (made a minute after it ended): the two show as one row.
  const local = 'This removes the transcript from this computer. Notes, summary, and audio are wiped too.';
  assert.equal(await deleteRow(TUESDAY), local);
  assert.equal(fs.existsSync(path.join(transcriptsDir, `${TUESDAY}.json`)), false, 'its file');
  assert.deepEqual(await deletedOnService(), [], 'the job after deleting Tuesday\'s row');
  await waitUntil(() => same([MONDAY]), { what: 'Monday\'s row, the job folded in' })
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await ours())}`); });

  // Shown as one, but not known to be one: Monday's delete leaves the job, listed again.
  assert.equal(await deleteRow(MONDAY), local);
  assert.deepEqual(await deletedOnService(), [], 'the job after deleting Monday\'s row');
  await waitUntil(() => same([JOB]), { what: 'the job listed again' })
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await ours())}`); });

  // Its local copies gone, the job is only on the service, and the question says so.
  const body = await deleteRow(JOB);
  assert.equal(body, 'This removes the transcript from your Tallowmere Cloud library. Notes, summary, and audio are wiped too.');
  await waitUntil(async () => (await deletedOnService()).includes(JOB), { timeout: 15000, what: 'the job deleted on the service' });
  assert.deepEqual(await deletedOnService(), [JOB]);
  assert.deepEqual(await pageErrors(d), []);
});
