// What a screen reader hears of a transcript that opens: the Notes tab's status line
// ("Sign in & sync this transcript…" for a transcript kept only here) is a live region only
// while the Notes tab shows, so it is not read out over the Transcript tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';
import { localAnswer, openInView } from './lib/viewer_fixture.mjs';

const env = pageEnv();

test('the Notes status is told on the Notes tab only', async (t) => {
  const { page } = await env.open(t, { answers: { auth_status: true, get_me: { email: 'ada@example.test' } } });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await openInView(page, localAnswer());
  const status = () => page.$eval('#result-notes-status', (e) => [e.textContent, e.getAttribute('role'), e.getAttribute('aria-live')]);
  const text = 'Sign in & sync this transcript to the cloud to keep notes.';
  assert.deepEqual(await status(), [text, null, null]);
  await page.click('[data-result-tab="notes"]');
  await page.waitForSelector('#result-panel-notes.active');
  assert.deepEqual(await status(), [text, 'status', null]);
  await page.click('[data-result-tab="transcript"]');
  assert.deepEqual(await status(), [text, null, null]);
});
