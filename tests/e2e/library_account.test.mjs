// An account of 120 finished jobs (seeded at the stand-in) and one transcript kept only on
// this computer: the Library counts every one, and its search and Home's find the oldest
// job by its title, though it is far past the newest 50.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CAPTURE, DEMO_EMAIL, DEMO_PASSWORD, invoke, openScreen, pageErrors, painted, screenshot, useApp, waitUntil,
} from './lib/app.mjs';

const SEEDED = 120;
const OLDEST = `Seeded job ${String(SEEDED).padStart(5, '0')}.m4a`;
const LOCAL = {
  id: 'local_kitchen', title: 'Kitchen renovation notes', created_at: Math.floor(Date.now() / 1000) - 600,
  source_path: null, source: 'file', model_id: null, duration_seconds: 42,
  segments: [{ start: 0, end: 4, speaker: 'Speaker', text: 'Tiles first, then the cupboards.' }],
  notes: null, summary: null, chat: null,
};

const { app } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  signIn: true,
  capture: true,
  files: { [`transcripts/${LOCAL.id}.json`]: JSON.stringify(LOCAL, null, 2) },
  async beforeStart({ standin }) {
    const res = await fetch(`${standin.url}/_control/activity`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ seed: SEEDED }),
    });
    assert.equal(res.status, 200);
  },
});

const js = (body, ...args) => app.driver.executeScript(body, ...args);
const libraryCount = () => js("return document.querySelector('#library-actions .library-count')?.textContent ?? null;");
const libraryTitles = () => js(`return [...document.querySelectorAll('#library-rows .library-row .library-card-title')]
  .map((t) => t.textContent);`);
const homeTitles = () => js(`return [...document.querySelectorAll('#home-recent-row .home-card--item')]
  .map((c) => c.dataset.title);`);

// Types into a search field as the user does: the value, then its input event.
const search = (id, text) => js(`const f = document.getElementById(arguments[0]); f.focus(); f.value = arguments[1];
  f.dispatchEvent(new Event('input', { bubbles: true }));`, id, text);

test('the Library lists the whole account and finds its oldest job; so does Home\'s search', { timeout: 120000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  const listed = await invoke(d, 'list_jobs', { limit: 1 });
  assert.equal(listed.ok, true, JSON.stringify(listed));
  // The seeded jobs and the demo account's own.
  const total = listed.value.total;
  assert.ok(total >= SEEDED, `total ${total}`);

  await openScreen(d, 'library');
  // Every job of the account and the one transcript kept only here.
  await waitUntil(async () => (await libraryCount()) === `${total + 1} transcripts`,
    { what: `${total + 1} transcripts in the Library`, timeout: 30000 });
  assert.equal(await js("return document.querySelector('#library-cloud-state .tm-error');"), null);
  await search('library-search-input', 'seeded job 00120');
  await waitUntil(async () => JSON.stringify(await libraryTitles()) === JSON.stringify([OLDEST]),
    { what: 'the oldest job found in the Library', timeout: 15000 });
  assert.equal(await libraryCount(), '1 transcript');
  await painted(d);
  await screenshot(d, 'library-account-search');
  await search('library-search-input', 'kitchen');
  await waitUntil(async () => JSON.stringify(await libraryTitles()) === JSON.stringify([LOCAL.title]),
    { what: 'the local transcript found in the Library' });

  await openScreen(d, 'home');
  await search('home-search', 'Seeded job 00120');
  await waitUntil(async () => JSON.stringify(await homeTitles()) === JSON.stringify([OLDEST]),
    { what: 'the oldest job found on Home', timeout: 15000 });
  await painted(d);
  await screenshot(d, 'library-account-home-search');
  assert.deepEqual(await pageErrors(d), []);
});
