// The account's pages of jobs come to an end: a service whose list never ends, or whose
// pages add nothing new, leaves a list said to be short; a listing whose screen is no longer
// shown asks no further page (Home's, then the Library's), and the Library shown again by
// Back lists anew; a re-listing keeps the last whole count until the new list is whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, deferred } from './lib/harness.mjs';

const env = pageEnv();
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };
const NOW = Math.floor(Date.now() / 1000);

const LOCAL = [
  { id: 'local_a', title: 'Kitchen notes', created_at: NOW - 60, source: 'file', duration_seconds: 0, size_bytes: 100, preview: '' },
  { id: 'local_b', title: 'Garden plan', created_at: NOW - 120, source: 'file', duration_seconds: 0, size_bytes: 100, preview: '' },
];

const job = (k) => ({
  job_id: `job-${k}`, filename: `Account job ${String(k).padStart(5, '0')}.m4a`, created_at: NOW - 3600 - k,
  audio_duration_seconds: 60, transcript_text: '', status: 'done',
});
const jobs = (from, n) => Array.from({ length: n }, (_, k) => job(from + k));

// list_jobs of an account of `n` jobs, newest first, paged as asked.
const account = (n) => (args) => {
  const offset = args.offset ?? 0;
  return { jobs: jobs(offset + 1, Math.max(0, Math.min(args.limit ?? 20, n - offset))), offset, total: n };
};

// The same, with every further page (from an offset) held until the test releases it:
// `held` lists the deferreds in the order the pages were asked.
function heldAccount(n) {
  const held = [];
  const answer = account(n);
  const listJobs = (args) => {
    if (!args.offset) return answer(args);
    const d = deferred();
    held.push(d);
    return d.promise.then(() => answer(args));
  };
  return { held, listJobs };
}

const shortText = (page, where) => page.textContent(`${where} .tm-error-text`);
const count = (page) => page.textContent('.library-count');
const furtherAsks = (bridge) => bridge.invokes('list_jobs').filter((a) => a.offset !== undefined);

test('a service whose job list does not end as its total says is paged to an end, and the list is said to be short', async (t) => {
  // [name, list_jobs, the short sentence]
  const cases = [
    // Every page new jobs, the total always a page ahead of the offset.
    ['each page new jobs, the total always ahead', () => {
      let made = 0;
      return (args) => {
        const n = args.limit ?? 20;
        const page = jobs(made + 1, n);
        made += n;
        return { jobs: page, total: (args.offset ?? 0) + n + 500 };
      };
    }, 'Showing the newest 600 of 1550 — the rest could not be loaded'],
    // A service that does not page: every page the newest jobs again.
    ['each page the same jobs', () => (args) => ({ jobs: jobs(1, args.limit ?? 20), total: 5000 }),
      'Showing the newest 500 of 5000 — the rest could not be loaded'],
    ['further pages empty', () => (args) => ({ jobs: args.offset ? [] : jobs(1, args.limit ?? 20), total: 5000 }),
      'Showing the newest 50 of 5000 — the rest could not be loaded'],
  ];
  for (const [name, listJobs, sentence] of cases) {
    await t.test(name, async (tt) => {
      const { page, bridge, errors } = await env.open(tt, {
        answers: { ...SIGNED_IN, list_local_transcripts: LOCAL, list_jobs: listJobs() },
      });
      // Home's listing comes to an end, then the Library's.
      await page.waitForSelector('#home-recent-cloud-state .tm-error', { timeout: 20_000 });
      assert.equal(await shortText(page, '#home-recent-cloud-state'), sentence);
      await page.evaluate(() => window.TM.showScreen('library'));
      await page.waitForSelector('#library-cloud-state .tm-error', { timeout: 20_000 });
      assert.equal(await shortText(page, '#library-cloud-state'), sentence);
      const shown = Number(sentence.match(/newest (\d+)/)[1]);
      assert.equal(await count(page), `${shown + 2} transcripts`);
      // Two listings (Home's and the Library's), each of its first page, at most two more,
      // and its first page again (jobs made meanwhile).
      assert.ok(bridge.invokes('list_jobs').length <= 8, `${bridge.invokes('list_jobs').length} pages asked`);
      assert.deepEqual(errors, []);
    });
  }
});

// How many rows the Library's list holds (its rows are built as it scrolls).
const listed = (page) => page.evaluate(async () => (await import('/library/shared.js')).libraryCache()?.length ?? 0);

// Resolves the held pages in the order asked until the Library's list holds `want` rows.
async function releaseUntil(page, held, want) {
  for (;;) {
    if (held.length) held.shift().resolve();
    if (await listed(page) === want) return;
    await new Promise((r) => { setTimeout(r, 10); });
  }
}

test('a listing whose screen is left asks no further page; the Library shown again by Back lists anew', async (t) => {
  const N = 1800;
  const whole = `${N + 2} transcripts`;
  const { held, listJobs } = heldAccount(N);
  const { page, bridge } = await env.open(t, { answers: { ...SIGNED_IN, list_local_transcripts: LOCAL, list_jobs: listJobs } });
  // Home's listing waits for its second page when the Library is shown: it asks no more.
  await bridge.until(() => held.length === 1, { what: "Home's second page" });
  await page.evaluate(() => window.TM.showScreen('library'));
  await bridge.until(() => held.length === 2, { what: "the Library's second page" });
  await page.waitForFunction(() => document.querySelector('.library-count')?.textContent === '52 transcripts so far');
  await releaseUntil(page, held, N + 2);
  assert.deepEqual(furtherAsks(bridge).map((a) => a.offset), [50, 50, 550, 1050, 1550], 'Home asked no third page');

  // Listed again, then left while its second page is out: it asks no third, and Back lists
  // it anew; its whole count stays meanwhile.
  bridge.clear();
  await page.evaluate(async () => { window.__listing = (await import('/app.js')).loadLocalLibrary(); });
  await bridge.until(() => held.length === 1, { what: 'the second page' });
  await page.evaluate(() => window.TM.showScreen('settings'));
  held.shift().resolve();
  await page.evaluate(() => window.__listing);
  assert.deepEqual(bridge.invokes('list_jobs'), [{ limit: 50 }, { limit: 500, offset: 50 }], 'no page asked once the screen was left');
  bridge.clear();
  await page.evaluate(async () => (await import('/app.js')).goBack());
  await bridge.until(() => held.length === 1, { what: 'the new listing\'s second page' });
  assert.deepEqual(bridge.invokes('list_jobs'), [{ limit: 50 }, { limit: 500, offset: 50 }], 'listed anew from its first page');
  assert.equal(await listed(page), 52);
  assert.equal(await count(page), whole);
  await releaseUntil(page, held, N + 2);
  assert.equal(await count(page), whole);
  assert.equal(furtherAsks(bridge).length, 4);
  assert.equal(await page.$('#library-cloud-state .tm-error'), null);
});

test('the Library listed again keeps its whole count until the new list is whole; a search counts what it finds so far', async (t) => {
  const N = 600;
  const whole = `${N + 2} transcripts`;
  const { held, listJobs } = heldAccount(N);
  const { page, bridge } = await env.open(t, { answers: { ...SIGNED_IN, list_local_transcripts: LOCAL, list_jobs: listJobs } });
  await page.evaluate(() => window.TM.showScreen('library'));
  // The first listing says the jobs so far.
  await page.waitForFunction(() => document.querySelector('.library-count')?.textContent === '52 transcripts so far');
  await releaseUntil(page, held, N + 2);
  // Listed again (as Try again or a sign-in lists it): the first page is shown with this
  // computer's rows while the rest comes, and the count stays the whole list's.
  bridge.clear();
  await page.evaluate(async () => { (await import('/app.js')).loadLocalLibrary(); });
  await bridge.until(() => held.length === 1, { what: 'the second page' });
  await page.waitForFunction(() => document.querySelectorAll('#library-rows .library-row').length > 0);
  assert.equal(await listed(page), 52, 'the first page shown');
  assert.equal(await count(page), whole);
  await page.fill('#library-search-input', 'Kitchen');
  await page.waitForFunction(() => document.querySelector('.library-count')?.textContent === '1 transcript so far');
  await page.fill('#library-search-input', '');
  assert.equal(await count(page), whole);
  await releaseUntil(page, held, N + 2);
  assert.equal(await count(page), whole);
});
