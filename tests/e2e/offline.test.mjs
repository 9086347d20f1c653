// The service going away mid-session, end to end on the build users run: once the stand-in
// stops, Home and the Library still list the transcripts kept on this computer, and say
// where the list is that the cloud part did not load (with "Try again"), in plain words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEMO_EMAIL, DEMO_PASSWORD, CAPTURE, isShown, openScreen, pageErrors, painted, screenshot, signInIfGated,
  useApp, waitUntil,
} from './lib/app.mjs';

const LOCAL_ID = 'local_e2e_offline';
const LIST_FAILED = "Couldn't load your cloud transcripts. Can't reach Tallowmere. Check your connection and try again.";

const { app, standin } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  files: {
    [`transcripts/${LOCAL_ID}.json`]: JSON.stringify({
      id: LOCAL_ID, title: 'Offline field notes', created_at: 1765000000, source: 'local', duration_seconds: 30,
      segments: [{ start: 0, end: 30, speaker: 'Ana', text: 'Notes kept on this computer.' }],
    }),
  },
});

const rowIds = (d) => d.executeScript("return [...document.querySelectorAll('#library-rows .library-row')].map((r) => r.dataset.rowId);");
const failureText = (d, slot) => d.executeScript(
  `const box = document.querySelector('#${slot} .tm-error');
   return box ? box.querySelector('.tm-error-text').textContent + ' | ' + box.querySelector('.tm-error-retry').textContent : null;`);

test('the stand-in stops mid-session: the local transcripts stay and the failed cloud list says so', { timeout: 180000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await signInIfGated(d);
  await openScreen(d, 'library');
  await waitUntil(async () => (await rowIds(d)).length > 1, { timeout: 20000, what: 'the local and cloud rows' });
  assert.ok((await rowIds(d)).includes(LOCAL_ID));

  await standin.stop();

  // Home: the local card, and the failure above the row.
  await openScreen(d, 'home');
  await waitUntil(() => failureText(d, 'home-recent-cloud-state'), { timeout: 30000, what: "Home's failed cloud list" });
  assert.equal(await failureText(d, 'home-recent-cloud-state'), `${LIST_FAILED} | Try again`);
  const cards = await d.executeScript("return [...document.querySelectorAll('#home-recent-row .home-card--item')].map((c) => c.dataset.open);");
  assert.deepEqual(cards, [LOCAL_ID]);
  await painted(d);
  await screenshot(d, 'offline-home');

  // The Library: the local row only, the failure where the list is, never "No transcripts yet".
  await openScreen(d, 'library');
  await waitUntil(() => failureText(d, 'library-cloud-state'), { timeout: 30000, what: "the Library's failed cloud list" });
  await waitUntil(async () => JSON.stringify(await rowIds(d)) === JSON.stringify([LOCAL_ID]), { what: 'the local row alone' });
  assert.equal(await failureText(d, 'library-cloud-state'), `${LIST_FAILED} | Try again`);
  const shown = await d.executeScript("return document.getElementById('main-pane').innerText;");
  assert.ok(!shown.includes('No transcripts yet'), shown.slice(0, 400));
  assert.ok(!/127\.0\.0\.1|https?:\/\//.test(shown), 'no address reaches the screen');
  assert.equal(await isShown(d, 'auth-gate'), false, 'an unreachable service signs nobody out');
  await painted(d);
  await screenshot(d, 'offline-library');

  // Try again while the service is still away: the same failure, the local row kept.
  await d.executeScript("document.querySelector('#library-cloud-state .tm-error-retry').click();");
  await waitUntil(async () => (await failureText(d, 'library-cloud-state')) && (await rowIds(d)).includes(LOCAL_ID),
    { timeout: 30000, what: 'the failure again after Try again' });
  assert.deepEqual(await pageErrors(d), []);
});
