// The whole account in the Library and on Home: every job paged from the service (the
// first page shown at once, the rest filled in), a list the service gave in part said as
// such, the delete question naming where each row's transcript is, a job's copy here
// dated as the job, and Ctrl+K from an open transcript to Home's search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, bridgeError, deferred } from './lib/harness.mjs';
import { cloudAnswer } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };
const DAY = 86400;
const NOW = Math.floor(Date.now() / 1000);

const local = (id, o = {}) => ({
  id, title: o.title ?? id, created_at: o.created_at ?? NOW - 3600, source_path: o.source_path ?? null,
  source: o.source ?? 'file', model_id: null, duration_seconds: o.duration_seconds ?? 0, size_bytes: 100, preview: '',
});

// `n` finished jobs, newest first: "Account job 001.m4a" the newest, a day apart.
const accountJobs = (n) => Array.from({ length: n }, (_, k) => ({
  job_id: `job-${k + 1}`, filename: `Account job ${String(k + 1).padStart(3, '0')}.m4a`,
  created_at: NOW - (k + 1) * DAY, audio_duration_seconds: 60 + k, transcript_text: '', status: 'done',
}));

// The service's GET /jobs as a double of list_jobs: pages of at most `cap` jobs from
// `offset`, with the account's total; `fail(args)` answers a failure instead.
function pagedJobs(jobs, { cap = Infinity, fail = null, hold = null } = {}) {
  return (args) => {
    if (fail && fail(args)) return bridgeError('server 502: bad gateway');
    const offset = args.offset ?? 0;
    const answer = { jobs: jobs.slice(offset, offset + Math.min(args.limit ?? 20, cap)), limit: args.limit, offset, total: jobs.length };
    return hold && offset > 0 ? hold.promise.then(() => answer) : answer;
  };
}

const LOCAL_ONLY = [local('local_a', { title: 'Kitchen notes' }), local('local_b', { title: 'Garden plan', created_at: NOW - 7200 })];

async function openLibrary(page) {
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
}
const count = (page) => page.textContent('.library-count');
const rowIds = (page) => page.$$eval('#library-rows .library-row', (rs) => rs.map((r) => r.dataset.rowId));
const cardIds = (page) => page.$$eval('#home-recent-row .home-card-wrap', (l) => l.map((w) => w.dataset.cardId));

// What the shared page was opened with: a row's own answers go over these.
const BASE = {
  ...SIGNED_IN,
  list_local_transcripts: LOCAL_ONLY,
  list_jobs: { jobs: accountJobs(3), total: 3 },
  open_transcript: null,
  download_cloud_audio: null,
};

// On a shared page: Home's listing of the row before ended on that row's answers (a newer
// refresh stops it asking further pages) and answered, then Home as a fresh page shows it
// (homeAsFresh) with its answers again (`answers` over BASE), an empty search, listed afresh
// with no listing's failure told, the Library not built yet (its list, search, selection and
// count gone until it is shown), the calls so far forgotten. Home's listing is waited for
// unless the row holds it (`listed: false`).
async function accountAgain(o, answers = {}, { listed = true } = {}) {
  const { page } = o;
  await page.evaluate(async () => (await import('/app.js')).refreshHomeRecent());
  await homeAsFresh(o, { answers: { ...BASE, ...answers }, quiet: ['list_local_transcripts', 'list_jobs'] });
  await page.evaluate(async () => {
    document.querySelector('#library-root [data-action="clear-selection"]')?.click();
    for (const id of ['library-search-input', 'home-search']) {
      const input = document.getElementById(id);
      if (input && input.value) {
        input.value = '';
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }
    document.getElementById('library-root').replaceChildren();
    // Home's slots for a listing's failure are made when one is first told.
    for (const slot of document.querySelectorAll('#home-recent-cloud-state, #home-recent-local-state')) slot.remove();
  });
  o.bridge.clear();
  await page.evaluate(async (wait) => {
    const listing = (await import('/app.js')).refreshHomeRecent();
    if (wait) await listing;
  }, listed);
}

// The rows that leave the account as they found it share one signed-in page, each on its
// own answers as a fresh page shows them (accountAgain). The rows that open a transcript
// come last.
test('the account\'s lists on one signed-in page', async (t) => {
  const o = await env.open(t, { answers: BASE });
  const { page, bridge, errors } = o;

  await t.test('every job of the account is listed and found: the Library counts them all, its search and Home\'s find the oldest', async () => {
    const jobs = accountJobs(120);
    const cases = [
      ['pages as asked', {}],
      // A service that gives fewer jobs a page than asked is paged on from where they end.
      ['pages of at most 20', { cap: 20 }],
    ];
    for (const [name, opts] of cases) {
      const errorsBefore = errors.length;
      await accountAgain(o, { list_local_transcripts: LOCAL_ONLY, list_jobs: pagedJobs(jobs, opts) });
      await openLibrary(page);
      await page.waitForFunction(() => document.querySelector('.library-count')?.textContent === '122 transcripts');
      // Home and the Library each list: the same pages, each list from its first.
      const asked = bridge.invokes('list_jobs');
      assert.deepEqual(asked[0], { limit: 50 }, name);
      const pages = [...new Set(asked.filter((a) => a.offset !== undefined).map((a) => `${a.limit}@${a.offset}`))];
      assert.deepEqual(pages, opts.cap ? ['500@20', '500@40', '500@60', '500@80', '500@100'] : ['500@50'], name);
      await page.fill('#library-search-input', 'account job 120');
      await page.waitForFunction(() => document.querySelectorAll('#library-rows .library-row').length === 1);
      assert.deepEqual(await rowIds(page), ['job-120'], name);
      assert.equal(await count(page), '1 transcript', name);
      assert.equal(await page.$('#library-cloud-state .tm-error'), null, name);

      await page.evaluate(() => window.TM.showScreen('home'));
      await page.fill('#home-search', 'Account job 120');
      await page.waitForFunction(() => document.querySelector('#home-recent-row [data-card-id="job-120"]'));
      assert.deepEqual(await cardIds(page), ['job-120'], name);
      assert.deepEqual(errors.slice(errorsBefore), [], name);
    }
  });

  await t.test('the first page shows at once with this computer\'s rows; the rest fills the list in', async () => {
    const jobs = accountJobs(58);
    const hold = deferred();
    await accountAgain(o, { list_local_transcripts: LOCAL_ONLY, list_jobs: pagedJobs(jobs, { hold }) }, { listed: false });
    await openLibrary(page);
    await page.waitForFunction(() => document.querySelector('.library-count')?.textContent === '52 transcripts so far');
    // A search that finds nothing yet says the list is not whole.
    await page.fill('#library-search-input', 'Account job 058');
    assert.equal(await page.textContent('.library-no-matches'), 'No matches yet — your older cloud transcripts are still loading.');
    hold.resolve();
    await page.waitForFunction(() => document.querySelectorAll('#library-rows .library-row').length === 1);
    assert.deepEqual(await rowIds(page), ['job-58']);
    await page.fill('#library-search-input', '');
    assert.equal(await count(page), '60 transcripts');
  });

  await t.test('a list the service gave in part says how much it shows, on the Library and on Home, and Try again lists it whole', async () => {
    const jobs = accountJobs(58);
    let failing = true;
    await accountAgain(o, { list_local_transcripts: LOCAL_ONLY, list_jobs: pagedJobs(jobs, { fail: (a) => failing && a.offset > 0 }) });
    const short = 'Showing the newest 50 of 58 — the rest could not be loaded';
    await page.waitForSelector('#home-recent-cloud-state .tm-error');
    assert.equal(await page.textContent('#home-recent-cloud-state .tm-error-text'), short);
    await openLibrary(page);
    await page.waitForSelector('#library-cloud-state .tm-error');
    assert.equal(await page.textContent('#library-cloud-state .tm-error-text'), short);
    assert.equal(await page.textContent('#library-cloud-state .tm-error-retry'), 'Try again');
    assert.equal(await count(page), '52 transcripts');
    failing = false;
    const before = bridge.invokes('list_jobs').length;
    await page.click('#library-cloud-state .tm-error-retry');
    await page.waitForFunction(() => document.querySelector('.library-count')?.textContent === '60 transcripts');
    assert.equal(await page.$('#library-cloud-state .tm-error'), null);
    assert.ok(bridge.invokes('list_jobs').length > before);
  });

  await t.test('the delete question names where the transcript is: this computer, the cloud library, or both', async () => {
    await accountAgain(o, {
      list_local_transcripts: [
        local('local_only', { title: 'Kitchen notes', created_at: NOW - 100 }),
        local('job-both', { title: 'Board call.m4a', source: 'cloud', created_at: NOW - 50 }),
      ],
      list_jobs: { jobs: [
        { job_id: 'job-both', filename: 'Board call.m4a', created_at: NOW - 3 * DAY, status: 'done' },
        { job_id: 'job-cloud', filename: 'Corrupted upload.mp3', created_at: NOW - 2 * DAY, status: 'done' },
      ], total: 2 },
    });
    const body = (where) => `This removes the transcript from ${where}. Notes, summary, and audio are wiped too.`;
    const cases = [
      ['local_only', 'Kitchen notes', body('this computer')],
      ['job-cloud', 'Corrupted upload.mp3', body('your Tallowmere Cloud library')],
      ['job-both', 'Board call.m4a', body('both this computer and your Tallowmere Cloud library')],
    ];
    await openLibrary(page);
    for (const [id, title, text] of cases) {
      await page.click(`[data-row-id="${id}"] .library-delete`);
      assert.equal(await page.textContent('.app-confirm-title'), `Delete "${title}"?`, id);
      assert.equal(await page.textContent('.app-confirm-body'), text, `Library: ${id}`);
      await page.click('.app-confirm-cancel');
    }
    await page.evaluate(() => window.TM.showScreen('home'));
    for (const [id, , text] of cases) {
      await page.click(`[data-card-id="${id}"] .home-card-more`);
      await page.click(`[data-card-id="${id}"] [data-action="delete"]`);
      assert.equal(await page.textContent('.app-confirm-body'), text, `Home: ${id}`);
      await page.click('.app-confirm-cancel');
    }
    // The selection names every place its rows are.
    const bulk = (where) => `This removes them from ${where}. Notes, summary, and audio are wiped too. Can't be undone.`;
    const selections = [
      [['local_only'], bulk('this computer')],
      [['job-cloud'], bulk('your Tallowmere Cloud library')],
      [['local_only', 'job-cloud'], bulk('this computer and your Tallowmere Cloud library')],
    ];
    await openLibrary(page);
    for (const [ids, text] of selections) {
      for (const id of ids) await page.check(`[data-row-id="${id}"] .library-check input`);
      await page.click('.library-bulk-delete');
      assert.equal(await page.textContent('.app-confirm-body'), text, ids.join(', '));
      await page.click('.app-confirm-cancel');
      await page.click('[data-action="clear-selection"]');
    }
  });

  await t.test('a cloud transcript keeps its own date in every list, opened or not', async (tt) => {
    const jobDate = NOW - 3 * DAY;
    const job = { job_id: 'job-old', filename: 'Customer interview.m4a', created_at: jobDate, status: 'done', audio_duration_seconds: 300 };
    const newer = local('local_new', { title: 'Yesterday memo', created_at: NOW - DAY });
    // Opening it from Home and from the Library asks the native side for a copy here, dated
    // as the hint says (now without one), as open_transcript stores it.
    const copies = [];
    for (const from of ['Home', 'Library']) {
      await accountAgain(o, {
        list_local_transcripts: [newer],
        list_jobs: { jobs: [job], total: 1 },
        open_transcript: (args) => {
          copies.push(local(args.id, { title: args.titleHint, source: 'cloud', created_at: args.createdAtHint ?? NOW }));
          return { ...cloudAnswer(args.id), source_path: null };
        },
        download_cloud_audio: () => new Promise(() => {}),
      });
      if (from === 'Home') {
        await page.click('[data-card-id="job-old"] .home-card--item');
      } else {
        await openLibrary(page);
        await page.click('[data-row-id="job-old"] .library-card');
      }
      await bridge.waitForInvoke('open_transcript');
      assert.equal(copies.at(-1).created_at, jobDate, from);
    }
    const cases = [
      ['not opened', [newer], SIGNED_IN],
      // Opening it kept a copy here, made now.
      ['opened: its copy here made now', [local('job-old', { title: 'Customer interview.m4a', source: 'cloud', created_at: NOW - 60 }), newer], SIGNED_IN],
      // Signed out, the copy is all there is of it: its own date is the job's.
      ['opened on Home, then signed out', [copies[0], newer], { auth_status: false }],
      ['opened in the Library, then signed out', [copies[1], newer], { auth_status: false }],
    ];
    const expectedDate = await page.evaluate(async (d) => (await import('/library/recent.js')).relDate(d), jobDate);
    // The signed-in cases on this page, the signed-out ones on a signed-out page of their own.
    let signedOut = null;
    for (const [name, localRows, auth] of cases) {
      const answers = { ...auth, list_local_transcripts: localRows, list_jobs: { jobs: [job], total: 1 } };
      let at = o;
      if (auth.auth_status) {
        await accountAgain(o, answers);
      } else if (!signedOut) {
        signedOut = await env.open(tt, { answers });
        at = signedOut;
      } else {
        await accountAgain(signedOut, answers);
        at = signedOut;
      }
      const p = at.page;
      await p.waitForSelector('[data-card-id="job-old"]');
      assert.deepEqual(await cardIds(p), ['local_new', 'job-old'], `Home: ${name}`);
      const meta = await p.textContent('[data-card-id="job-old"] .home-card-meta');
      assert.ok(meta.includes(expectedDate) && !meta.includes('Today'), `Home: ${name}: ${meta}`);
      await openLibrary(p);
      assert.deepEqual(await rowIds(p), ['local_new', 'job-old'], `Library: ${name}`);
      const libraryDate = await p.evaluate((d) => new Intl.DateTimeFormat(undefined, {
        year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
      }).format(new Date(d * 1000)), jobDate);
      assert.ok((await p.textContent('[data-row-id="job-old"] .library-card-meta')).startsWith(libraryDate), `Library: ${name}`);
    }
  });

  await t.test('Ctrl+K with a transcript open goes to Home\'s search, where what is typed shows', async () => {
    await accountAgain(o, {
      list_local_transcripts: LOCAL_ONLY,
      list_jobs: { jobs: accountJobs(3), total: 3 },
      open_transcript: (args) => ({ ...cloudAnswer(args.id), source_path: null }),
      download_cloud_audio: () => new Promise(() => {}),
    });
    for (const key of ['Control+k', 'Control+f']) {
      await page.evaluate(() => window.TM.openTranscript('job-2', { title: 'Account job 002.m4a' }));
      await page.waitForSelector('#result-panel:not(.hidden)');
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.activeElement?.id === 'home-search');
      assert.equal(await page.isVisible('#result-panel'), false, key);
      assert.equal(await page.isVisible('#home-recent-row'), true, key);
      await page.keyboard.type('job 003');
      await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card-wrap').length === 1);
      assert.deepEqual(await cardIds(page), ['job-3'], key);
      await page.fill('#home-search', '');
    }
  });
});

// Asked earlier, the further pages' long answers are taken in ahead of this computer's
// listing, and the first rows wait for them.
test('the account\'s further pages are asked once this computer\'s rows are in', async (t) => {
  const jobs = accountJobs(58);
  const localHeld = deferred();
  const { page, bridge } = await env.open(t, {
    clock: true,
    answers: { ...SIGNED_IN, list_local_transcripts: () => localHeld.promise.then(() => LOCAL_ONLY), list_jobs: pagedJobs(jobs) },
  });
  const further = () => bridge.invokes('list_jobs').filter((a) => (a.offset ?? 0) > 0);
  await bridge.waitForInvoke('list_jobs');
  // Frames and the fallback timer pass while the local listing is out.
  await page.clock.runFor(2000);
  assert.deepEqual(further(), []);
  localHeld.resolve();
  for (let k = 0; k < 100 && !further().length; k += 1) await page.clock.runFor(100);
  assert.equal(further()[0]?.offset, 50, 'the second page asked');
});

test('a pair made on the first page of jobs and undone by a later page leaves the local row as it was', async (t) => {
  // The Library shows this computer's rows with the first page of jobs while the further
  // pages come: a recording here pairs with the one job of its name and length on that
  // page and takes its preview. A later page holds a second such job, so the whole list
  // pairs neither: the recording keeps its own (empty) preview.
  const recorded = NOW - 3 * 3600;
  const job = (id, at, filename, duration, text) => ({
    job_id: id, filename, created_at: at, audio_duration_seconds: duration, transcript_text: text, status: 'done',
  });
  const jobs = [job('job-a', recorded + 300, 'Standup.m4a', 60, 'What job A heard.')];
  for (let k = 0; k < 49; k += 1) jobs.push(job(`job-f${k}`, recorded + 250 - k, `Filler ${k}.m4a`, 200 + k, ''));
  jobs.push(job('job-b', recorded + 100, 'Standup.m4a', 60, 'What job B heard.'));
  const { page } = await env.open(t, {
    answers: {
      ...SIGNED_IN,
      list_local_transcripts: [local('rec', { title: 'Standup.m4a', created_at: recorded, duration_seconds: 60 })],
      list_jobs: pagedJobs(jobs),
    },
  });
  const seen = await page.evaluate(async () => {
    const { loadMergedListState } = await import('/library/merge.js');
    const previewOf = (items) => items.find((i) => i.id === 'rec')?.preview;
    let partial;
    const state = await loadMergedListState({ onPartial: (items) => { partial = previewOf(items); } });
    return { partial, whole: previewOf(state.items), count: state.items.length };
  });
  assert.deepEqual(seen, { partial: 'What job A heard.', whole: '', count: 52 });
});
