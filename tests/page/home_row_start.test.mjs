// Home's row at a start: nothing until its listing answers (the markup never says "No
// transcripts yet" of a library not yet listed), then the listing's own rows or its empty
// state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, deferred } from './lib/harness.mjs';

const env = pageEnv();

const row = (page) => page.evaluate(() => ({
  empty: document.querySelector('#home-recent-row .home-row-empty')?.textContent ?? null,
  cards: [...document.querySelectorAll('#home-recent-row .home-card--item')].map((c) => c.dataset.title),
}));

test('Home\'s row says nothing until its listing answers, then shows the rows or the empty state', async (t) => {
  const local = { id: 'local_a', title: 'Standup notes', created_at: 3000, source_path: null, source: 'file', model_id: null, duration_seconds: 42, size_bytes: 100, preview: '' };
  for (const [what, rows, want] of [
    ['an empty library', [], { empty: 'No transcripts yet — drop a file or pick one above.', cards: [] }],
    ['a library', [local], { empty: null, cards: ['Standup notes'] }],
  ]) {
    const listing = deferred();
    const { page, bridge } = await env.open(t, { answers: { list_jobs: { jobs: [] }, list_local_transcripts: () => listing.promise } });
    await bridge.waitForInvoke('list_local_transcripts');
    assert.deepEqual(await row(page), { empty: null, cards: [] }, `${what}: while the listing runs`);
    listing.resolve(rows);
    await page.waitForFunction(() => document.getElementById('home-recent-row').childElementCount > 0);
    assert.deepEqual(await row(page), want, what);
  }
});
