// The merged library: the merge rules (id, title and duration keys; which pairs are sure
// enough to fold, and that none gives a delete another row's job), cloud titles, the Library screen (sort, search, selection, deletes,
// rename, clear all) and the Home recent row (layouts, relative dates, placeholder,
// overlapping refreshes), with service-supplied texts always rendered as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, deferred, homeAsFresh, answersIn } from './lib/harness.mjs';

const env = pageEnv();
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };

const local = (id, o = {}) => ({
  id, title: o.title ?? id, created_at: o.created_at ?? 1000, source_path: o.source_path ?? null,
  source: o.source ?? 'file', model_id: null, duration_seconds: o.duration_seconds ?? 0,
  size_bytes: o.size_bytes ?? 100, preview: o.preview ?? '',
});
const job = (id, o = {}) => ({
  job_id: id, filename: o.filename ?? `${id}.mp3`, created_at: o.created_at ?? 2000,
  audio_duration_seconds: o.duration ?? 0, transcript_text: o.text ?? '', status: 'done', ...o.extra,
});

async function merge(page, localRows, cloudJobs) {
  return page.evaluate(async ([l, c]) => {
    const m = await import('/library/merge.js');
    const rows = [...l.map((r) => ({ ...r })), ...c.map(m.cloudRow)];
    return m.dedupeLocalAndCloud(rows, new Set(rows.slice(0, l.length)))
      .map((r) => ({ id: r.id, title: r.title, twin: r.cloudTwinId ?? null }));
  }, [localRows, cloudJobs]);
}

// Days, for the cases below: Monday and Tuesday of one week.
const MONDAY = 1767571200;
const TUESDAY = MONDAY + 86400;

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// The commands a listing asks.
const LISTINGS = ['list_local_transcripts', 'list_jobs'];

function libraryAnswers(extra = {}) {
  return {
    ...SIGNED_IN,
    list_local_transcripts: [
      local('local_b', { title: 'Beta notes', created_at: 3000, duration_seconds: 90, size_bytes: 500, preview: 'budget review' }),
      local('local_a', { title: 'Álpha', created_at: 1000, duration_seconds: 30, size_bytes: 2000 }),
      local('job-x', { title: 'Cloud transcript', source: 'cloud', created_at: 4000 }),
    ],
    list_jobs: { jobs: [
      job('job-x', { filename: 'Kickoff.m4a', created_at: 1500, duration: 600 }),
      job('job-y', { filename: HOSTILE, created_at: 2000, duration: 45, text: HOSTILE }),
    ] },
    ...extra,
  };
}

async function openLibrary(page) {
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
}

// On a page opened with libraryAnswers(): once no listing of an earlier row is under way, Home
// as a fresh page shows it (homeAsFresh) with libraryAnswers()'s answers again (`extra` over
// them), the calls so far forgotten, and the Library as a fresh page has it: no search, no
// selection, the stored sort gone and its body scrolled to the top. The row shows the screen
// it tests itself.
async function libraryAgain(o, extra = {}) {
  await homeAsFresh(o, { answers: libraryAnswers(extra), quiet: LISTINGS });
  await o.page.evaluate(() => {
    const search = document.getElementById('library-search-input');
    if (search && search.value) {
      search.value = '';
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }
    document.querySelector('#library-root [data-action="clear-selection"]')?.click();
    localStorage.removeItem('tallowmere.librarySort');
    document.getElementById('library-root').scrollTop = 0;
  });
  o.bridge.clear();
}

const rowIds = (page) => page.$$eval('#library-rows .library-row:not(.lib-hide)', (rs) => rs.map((r) => r.dataset.rowId));

// Scrolls the screen body to its end until the list holds `want` rows (or stops growing).
const scrollToEnd = (page, want) => page.evaluate(async (n) => {
  const body = document.getElementById('library-root');
  const count = () => document.querySelectorAll('#library-rows .library-row').length;
  for (let i = 0; i < 400 && count() < n; i += 1) {
    body.scrollTop = body.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  }
  return count();
}, want);

// The native side's sliced listing, as a double: the first call with `count` lists (a new
// listing number each time) and answers the first rows; the next calls ask the rows of a
// listing kept. `forget` says which one listing is no longer kept when asked from `from`.
function slicedListing(rows, { forget = null } = {}) {
  let listings = 0;
  let forgotten = false;
  return (args) => {
    if (!args || args.count === undefined) return rows;
    let listing = args.listing;
    if (listing === undefined) listing = ++listings;
    else if (forget && !forgotten && forget(listing, args.from)) {
      forgotten = true;
      return bridgeError(`list: listing ${listing} is no longer kept`);
    }
    const from = args.from ?? 0;
    return { from, listing, rows: rows.slice(from, from + args.count), total: rows.length };
  };
}

// One page for every row that can put back what a fresh page shows, in the time zone and
// locale the cloud titles' dates are read in (the Library's rows read no date): the merge and
// title rules (modules read, nothing shown), the sliced listing and Home's recent row (each
// listed afresh), the Library's list, a long library, its questions, selection, deletes,
// renames, a card's opening, Home's card menu and the Folders screen. Each row starts from
// libraryAgain: no listing of an earlier row under way, the answers of libraryAnswers with
// its own over them, Home shown and the Library as a fresh page has it; each row shows the
// screen it tests, so none depends on the rows before it.
test('the merge rules, the listing, Home\'s recent row, the Library and Folders on one page', async (t) => {
  const o = await env.open(t, { timezoneId: 'UTC', locale: 'en-US', answers: libraryAnswers() });
  const { page, bridge, errors } = o;
  await t.test('merge: one row per transcript; a pair by title or length only where it cannot be a guess, and no row a twin to delete', async () => {
    const cases = [
      // [name, local rows, cloud jobs, expected merged rows]
      ['same id (a cached cloud copy)', [local('job1', { source: 'cloud', title: 'Cloud transcript' })],
        [job('job1', { filename: 'Standup.m4a' })], [{ id: 'job1', title: 'Standup.m4a', twin: null }]],
      ['title in another case, 119.2 s and 120.8 s, the job made as the recording ended',
        [local('local_a', { title: 'Standup.M4A', duration_seconds: 119.2, created_at: 1000 })],
        [job('job2', { filename: 'standup.m4a', duration: 120.8, created_at: 1130 })], [{ id: 'local_a', title: 'standup.m4a', twin: null }]],
      // A phone recorder's name on two recordings of one length, and one job made a minute
      // after Monday's: which row is its own is a guess (the newest row of the name took it).
      ['two "New Recording.m4a" of 30 s, Tuesday\'s and Monday\'s, and one such job: three rows',
        [local('local_tue', { title: 'New Recording.m4a', duration_seconds: 30, created_at: TUESDAY }),
          local('local_mon', { title: 'New Recording.m4a', duration_seconds: 30, created_at: MONDAY })],
        [job('job-nr', { filename: 'New Recording.m4a', duration: 30, created_at: MONDAY + 60 })],
        [{ id: 'local_tue', title: 'New Recording.m4a', twin: null }, { id: 'job-nr', title: 'New Recording.m4a', twin: null },
          { id: 'local_mon', title: 'New Recording.m4a', twin: null }]],
      // The job was made on Monday on another computer: it is not Tuesday's recording.
      ['"New Recording 3.m4a" of Tuesday and a job of that name made on Monday: two rows',
        [local('local_nr3', { title: 'New Recording 3.m4a', duration_seconds: 61, created_at: TUESDAY })],
        [job('job-nr3', { filename: 'New Recording 3.m4a', duration: 62, created_at: MONDAY })],
        [{ id: 'local_nr3', title: 'New Recording 3.m4a', twin: null }, { id: 'job-nr3', title: 'New Recording 3.m4a', twin: null }]],
      // Ten minutes is longer than a 40-s recording and the start of its upload.
      ['a lone 40-s recording and a 41-s "Board call (phone).m4a" made ten minutes later: two rows',
        [local('local_r40', { title: 'tallowmere-mic-20260105-101010.wav', duration_seconds: 40, created_at: MONDAY })],
        [job('job-board', { filename: 'Board call (phone).m4a', duration: 41, created_at: MONDAY + 600 })],
        [{ id: 'job-board', title: 'Board call (phone).m4a', twin: null },
          { id: 'local_r40', title: 'tallowmere-mic-20260105-101010.wav', twin: null }]],
      ['a lone 40-s recording and a 41-s job made as it ended: one row under the job\'s name',
        [local('local_r40', { title: 'tallowmere-mic-20260105-101010.wav', duration_seconds: 40, created_at: MONDAY })],
        [job('job-board', { filename: 'Board call (phone).m4a', duration: 41, created_at: MONDAY + 70 })],
        [{ id: 'local_r40', title: 'Board call (phone).m4a', twin: null }]],
      ['title but 120.4 s and 121.2 s: two rows', [local('local_a', { title: 'Standup', duration_seconds: 120.4 })],
        [job('job2', { filename: 'Standup', duration: 121.2 })],
        [{ id: 'job2', title: 'Standup', twin: null }, { id: 'local_a', title: 'Standup', twin: null }]],
      ['duration alone merges a recorder\'s file name', [local('local_a', { title: 'Call with Bo', duration_seconds: 300, created_at: 1000 })],
        [job('job3', { filename: 'tallowmere-mic-20260101-101010.wav', duration: 300.4, created_at: 1330 })], [{ id: 'local_a', title: 'Call with Bo', twin: null }]],
      ['two names of the user\'s that merely last as long: two rows', [local('local_a', { title: 'Call with Bo', duration_seconds: 300 })],
        [job('job3', { filename: 'Podcast.mp3', duration: 300.4 })],
        [{ id: 'job3', title: 'Podcast.mp3', twin: null }, { id: 'local_a', title: 'Call with Bo', twin: null }]],
      // A job's own local copy (opened from Home) stands for that job only: a newer job of the
      // same length is listed, under its own title.
      ['a local copy paired by id takes no second job of its length',
        [local('job-alpha', { source: 'cloud', title: 'Alpha meeting.wav', duration_seconds: 20, created_at: 1500 })],
        [job('job-bravo', { filename: 'Bravo meeting.wav', duration: 20, created_at: 3000 }),
          job('job-alpha', { filename: 'Alpha meeting.wav', duration: 20, created_at: 2000 })],
        [{ id: 'job-bravo', title: 'Bravo meeting.wav', twin: null }, { id: 'job-alpha', title: 'Alpha meeting.wav', twin: null }]],
      // Two jobs as long as one recording, both made just after it: which one is its own is a
      // guess, so none is taken.
      ['one recorder file, two jobs of its length: three rows, each under its own title',
        [local('local_r', { title: 'tallowmere-mic-20260101-101010.wav', duration_seconds: 60 })],
        [job('job6', { filename: 'Interview.mp3', duration: 60, created_at: 1040 }), job('job7', { filename: 'Other.mp3', duration: 60, created_at: 1030 })],
        [{ id: 'job6', title: 'Interview.mp3', twin: null }, { id: 'job7', title: 'Other.mp3', twin: null },
          { id: 'local_r', title: 'tallowmere-mic-20260101-101010.wav', twin: null }]],
      // Three dictations of about ten seconds, newest first: the newest never uploaded, the two
      // others each with its job. Three recordings and two jobs of one length: no pair is sure.
      ['three dictations of about 10 s and two jobs: every row under its own title',
        [local('r3', { title: 'tallowmere-dictation-20260101-0920.wav', duration_seconds: 10.0, created_at: 2200 }),
          local('r2', { title: 'tallowmere-dictation-20260101-0910.wav', duration_seconds: 10.1, created_at: 1600 }),
          local('r1', { title: 'tallowmere-dictation-20260101-0900.wav', duration_seconds: 10.2, created_at: 1000 })],
        [job('job-d', { filename: 'Dentist call', duration: 9.9, created_at: 1630 }),
          job('job-s', { filename: 'Shopping list', duration: 10.3, created_at: 1020 })],
        [{ id: 'r3', title: 'tallowmere-dictation-20260101-0920.wav', twin: null }, { id: 'job-d', title: 'Dentist call', twin: null },
          { id: 'r2', title: 'tallowmere-dictation-20260101-0910.wav', twin: null }, { id: 'job-s', title: 'Shopping list', twin: null },
          { id: 'r1', title: 'tallowmere-dictation-20260101-0900.wav', twin: null }]],
      // A job from another computer whose name begins "Untitled" is somebody's title.
      ['"Untitled Goose Game review.mp3" made just after "Acme merger minutes" of its length: two rows',
        [local('local_acme', { title: 'Acme merger minutes', duration_seconds: 20, created_at: 1000 })],
        [job('job-goose', { filename: 'Untitled Goose Game review.mp3', duration: 20, created_at: 1010 })],
        [{ id: 'job-goose', title: 'Untitled Goose Game review.mp3', twin: null }, { id: 'local_acme', title: 'Acme merger minutes', twin: null }]],
      ['"Untitled 3" and a "Quarterly review" of its length made before it: two rows',
        [local('local_u3', { title: 'Untitled 3', duration_seconds: 20, created_at: 5000 })],
        [job('job-q', { filename: 'Quarterly review', duration: 20, created_at: 4000 })],
        [{ id: 'local_u3', title: 'Untitled 3', twin: null }, { id: 'job-q', title: 'Quarterly review', twin: null }]],
      ['"Untitled 3" and a "Quarterly review" of its length made a day later: two rows',
        [local('local_u3', { title: 'Untitled 3', duration_seconds: 20, created_at: 5000 })],
        [job('job-q', { filename: 'Quarterly review', duration: 20, created_at: 5000 + 86400 })],
        [{ id: 'job-q', title: 'Quarterly review', twin: null }, { id: 'local_u3', title: 'Untitled 3', twin: null }]],
      ['both local rows and both jobs of 20 s in one list: four rows',
        [local('local_u3', { title: 'Untitled 3', duration_seconds: 20, created_at: 5000 }),
          local('local_acme', { title: 'Acme merger minutes', duration_seconds: 20, created_at: 1000 })],
        [job('job-q', { filename: 'Quarterly review', duration: 20, created_at: 5010 }),
          job('job-goose', { filename: 'Untitled Goose Game review.mp3', duration: 20, created_at: 1010 })],
        [{ id: 'job-q', title: 'Quarterly review', twin: null }, { id: 'local_u3', title: 'Untitled 3', twin: null },
          { id: 'job-goose', title: 'Untitled Goose Game review.mp3', twin: null }, { id: 'local_acme', title: 'Acme merger minutes', twin: null }]],
      // 10.9 s and 11.1 s fall on either side of a key's edge: the job of 11 s could be either.
      ['two recordings on either side of a key\'s edge and one job between them: three rows',
        [local('local_a', { title: 'Untitled', duration_seconds: 11.1, created_at: 1000 }),
          local('local_b', { title: 'Untitled 2', duration_seconds: 10.9, created_at: 1000 })],
        [job('job-e', { filename: 'Edge.mp3', duration: 11, created_at: 1020 })],
        [{ id: 'job-e', title: 'Edge.mp3', twin: null }, { id: 'local_a', title: 'Untitled', twin: null },
          { id: 'local_b', title: 'Untitled 2', twin: null }]],
      ['two local rows of one title key and two such jobs: four rows',
        [local('local_a', { title: 'Standup', duration_seconds: 120, created_at: 900 }), local('local_b', { title: 'Standup', duration_seconds: 120, created_at: 800 })],
        [job('job8', { filename: 'standup', duration: 120, created_at: 1000 }), job('job9', { filename: 'STANDUP', duration: 120, created_at: 950 })],
        [{ id: 'job8', title: 'standup', twin: null }, { id: 'job9', title: 'STANDUP', twin: null },
          { id: 'local_a', title: 'Standup', twin: null }, { id: 'local_b', title: 'Standup', twin: null }]],
      // 120.9 s and 121.1 s fall on either side of a key's edge: the job of that name could be either's.
      ['one title on either side of a key\'s edge and one job of it: three rows',
        [local('local_a', { title: 'Standup', duration_seconds: 121.1, created_at: 1000 }), local('local_b', { title: 'Standup', duration_seconds: 120.9, created_at: 1000 })],
        [job('job8', { filename: 'Standup', duration: 121.1, created_at: 1200 })],
        [{ id: 'job8', title: 'Standup', twin: null }, { id: 'local_a', title: 'Standup', twin: null }, { id: 'local_b', title: 'Standup', twin: null }]],
      ['durations under 5 s never merge by duration', [local('local_a', { title: 'a', duration_seconds: 3 })],
        [job('job4', { filename: 'b.mp3', duration: 3 })],
        [{ id: 'job4', title: 'b.mp3', twin: null }, { id: 'local_a', title: 'a', twin: null }]],
      ['a recorder file name takes the job\'s own name', [local('local_r', { title: 'tallowmere-mic-20260101-101010.wav', duration_seconds: 60, created_at: 1000 })],
        [job('job5', { filename: 'Interview.mp3', duration: 60, created_at: 1100 })], [{ id: 'local_r', title: 'Interview.mp3', twin: null }]],
    ];
    const got = {};
    const want = {};
    for (const [name, l, c, rows] of cases) {
      got[name] = await merge(page, l, c);
      want[name] = rows;
    }
    assert.deepEqual(got, want);
    // A title match followed by a "Cloud · date" title never replaces a title of the user's.
    const kept = await page.evaluate(async () => {
      const m = await import('/library/merge.js');
      const rows = [{ id: 'local_k', title: 'Kept', created_at: 5, duration_seconds: 0 },
        { id: 'j9', title: 'Cloud · 1/1/2026', cloud: true, created_at: 7, duration_seconds: 0 },
        { id: 'j9b', title: 'kept', cloud: true, created_at: 6, duration_seconds: 0 }];
      return m.dedupeLocalAndCloud(rows).map((r) => [r.id, r.title, r.cloudTwinId ?? null]);
    });
    assert.deepEqual(kept, [['j9', 'Cloud · 1/1/2026', null], ['local_k', 'kept', null]]);
  });

  await t.test('auto-generated titles: the recorder\'s names, "Untitled" with at most a number, "Cloud · date"', async () => {
    const cases = {
      '': true,
      'tallowmere-mic-20260101-101010.wav': true,
      'Untitled': true,
      'Untitled 3': true,
      'untitled (2).wav': true,
      'Cloud · 1/1/2026': true,
      'Untitled Goose Game review.mp3': false,
      'Untitled project notes': false,
      'Acme merger minutes': false,
    };
    const got = await page.evaluate(async (titles) => {
      const m = await import('/library/merge.js');
      return Object.fromEntries(titles.map((x) => [x, m.looksAutoGeneratedTitle(x)]));
    }, Object.keys(cases));
    assert.deepEqual(got, cases);
  });

  await t.test('cloud titles: placeholders fall back to text, link, then date', async () => {
    const titles = await page.evaluate(async () => {
      const m = await import('/library/merge.js');
      const long = 'word '.repeat(20).trim();
      return [
        m.cloudTitle({ filename: 'original.mp4', transcript_text: 'Short text' }),
        m.cloudTitle({ filename: '123e4567-e89b-12d3-a456-426614174000.url', transcript_text: long }),
        m.cloudTitle({ filename: 'abcdefghijkl.mp3', options: { source_url: 'https://www.youtube.com/watch?v=XyZ' } }),
        m.cloudTitle({ filename: 'team-sync.mp3' }),
        m.cloudTitle({ filename: 'uploads/2026/Board call.m4a' }),
        m.cloudTitle({ created_at: '2026-01-02T10:00:00Z' }),
        m.cloudTitle({}),
      ];
    });
    assert.equal(titles[0], 'Short text…');
    assert.ok(Array.from(titles[1]).length <= 65 && titles[1].endsWith('…'), titles[1]);
    assert.equal(titles[2], 'youtube.com · XyZ');
    assert.equal(titles[3], 'team-sync.mp3');
    assert.equal(titles[4], 'Board call.m4a');
    assert.match(titles[5], /^Cloud · /);
    assert.equal(titles[6], 'Cloud transcript');
  });

  await t.test('a long listing arrives in slices: every row once, in order, merged with the cloud rows as a whole', async () => {
    const N = 9001;
    // Newest first; the cloud job is the local copy of the very last (oldest) row.
    const rows = Array.from({ length: N }, (_, k) => local(`local_${k}`, { title: `T${k}`, created_at: 100000 - k }));
    const cases = [
      ['sliced', slicedListing(rows)],
      ['a listing replaced while its slices were taken', slicedListing(rows, { forget: (_, from) => from > 4000 })],
      ['the whole list at once', rows],
    ];
    // Each case's listing is asked once its answer is in place, and only the calls made
    // since are its own.
    await libraryAgain(o, { list_local_transcripts: [], list_jobs: [job(`local_${N - 1}`, { filename: 'Oldest.m4a', created_at: 1 })] });
    // Home lists again, and the listings before it are over: Home shows the cloud job alone.
    await page.evaluate(async () => (await import('/app.js')).refreshHomeRecent());
    await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 1);
    for (const [name, answer] of cases) {
      bridge.answer('list_local_transcripts', answer);
      const before = bridge.invokes('list_local_transcripts').length;
      const got = await page.evaluate(async () => {
        const m = await import('/library/merge.js');
        const { items } = await m.loadMergedListState();
        return items.map((i) => `${i.id}|${i.title}|${i.cloud}`);
      });
      const want = rows.map((r, k) => `${r.id}|${k === N - 1 ? 'Oldest.m4a' : r.title}|false`);
      assert.deepEqual(got, want, name);
      const calls = bridge.invokes('list_local_transcripts').slice(before);
      assert.ok(calls.every((a) => a.count > 0 && a.count < N), `${name}: asked in slices`);
      if (!Array.isArray(answer)) assert.ok(calls.some((a) => a.listing !== undefined), `${name}: further slices asked of their listing`);
    }
  });

  // Home's rows list through the refresh the start calls (refreshHomeRecent), on Home, which
  // libraryAgain shows.
  await t.test('Home row: only the newest of overlapping refreshes paints', async () => {
    const answers = [];
    // No cloud list, as a page given no answer for it has.
    await libraryAgain(o, { list_jobs: null, list_local_transcripts: () => { const d = deferred(); answers.push(d); return d.promise; } });
    // Any listing the reset's own steps asked is answered first.
    for (const d of answers) d.resolve([]);
    const n = answers.length;
    await page.evaluate(async () => {
      const app = await import('/app.js');
      app.refreshHomeRecent();
      app.refreshHomeRecent();
    });
    await bridge.until(() => answers.length === n + 2, { what: 'both refreshes\' listings' });
    answers[n + 1].resolve([local('local_new', { title: 'Newer' })]);
    await page.waitForSelector('[data-card-id="local_new"]');
    answers[n].resolve([local('local_old', { title: 'Older' })]);
    await answersIn(o, LISTINGS);
    assert.deepEqual(await page.$$eval('#home-recent-row .home-card-wrap', (l) => l.map((w) => w.dataset.cardId)), ['local_new']);
  });

  await t.test('Home row: a long library shows its newest slice at once, then the whole list merged once every row is in', async () => {
    // The cloud job is the newest, and its local copy (kept under the job's id) comes in a
    // later slice: the first look shows the job on its own, the whole list folds it in.
    const rows = Array.from({ length: 5000 }, (_, k) => local(`local_${k}`, { title: `T${k}`, created_at: 100000 - k }));
    // The copy was made when the job was opened (its audio fetched since): its own date is
    // old, the transcript's is the job's.
    rows[4500] = local('job-s', {
      title: 'Standup', source: 'cloud', duration_seconds: 120, created_at: 100000 - 4500, source_path: '/home/u/Standup.m4a',
    });
    const gate = deferred();
    const sliced = slicedListing(rows);
    await libraryAgain(o, {
      list_jobs: [job('job-s', { filename: 'Standup', duration: 120, created_at: 200000 })],
      list_local_transcripts: (args) => (args && args.listing !== undefined ? gate.promise.then(() => sliced(args)) : sliced(args)),
    });
    // Not awaited: the refresh ends only once the gate opens. The earlier row's cards go.
    await page.evaluate(async () => { (await import('/app.js')).refreshHomeRecent(); });
    const cards = () => page.$$eval('#home-recent-row .home-card-wrap', (l) => l.map((w) => w.dataset.cardId));
    await page.waitForSelector('[data-card-id="job-s"]');
    assert.deepEqual(await cards(), ['job-s', ...rows.slice(0, 23).map((r) => r.id)]);
    gate.resolve();
    // The whole list: one card for the job and its copy here (whose file names the format),
    // still dated as the job.
    await page.waitForFunction(() => document.querySelector('[data-card-id="job-s"] .home-card-meta')?.textContent.includes('M4A'));
    assert.deepEqual(await cards(), ['job-s', ...rows.slice(0, 23).map((r) => r.id)]);
  });

  await t.test('the Library lists every transcript once, sorts, searches and renders service text as text', async () => {
    await libraryAgain(o);
    await openLibrary(page);
    // The copy of job-x made when it was opened is dated as the job.
    assert.deepEqual(await rowIds(page), ['local_b', 'job-y', 'job-x', 'local_a']);
    assert.equal(await page.textContent('#library-title'), 'Library');
    assert.equal(await page.textContent('.library-count'), '4 transcripts');
    const hostile = await page.$eval('[data-row-id="job-y"] .library-card-title', (e) => ({ text: e.textContent, imgs: e.querySelectorAll('img').length }));
    assert.deepEqual(hostile, { text: HOSTILE, imgs: 0 });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$eval('[data-row-id="job-y"]', (e) => e.dataset.cloud), '1');

    const sorted = {};
    for (const mode of ['oldest', 'duration', 'size', 'title']) {
      await page.selectOption('.library-sort-select', mode);
      sorted[mode] = await rowIds(page);
    }
    assert.deepEqual(sorted, {
      oldest: ['local_a', 'job-x', 'job-y', 'local_b'],
      // The cached copy of job-x keeps its own (missing) duration.
      duration: ['local_b', 'job-y', 'local_a', 'job-x'],
      // Cloud rows have no size and come last.
      size: ['local_a', 'local_b', 'job-x', 'job-y'],
      // Locale order, accents and case ignored ("<" before letters).
      title: ['job-y', 'local_a', 'local_b', 'job-x'],
    });
    assert.equal(await page.evaluate(() => localStorage.getItem('tallowmere.librarySort')), 'title');

    // The count is of what the search shows.
    await page.fill('#library-search-input', 'BUDGET');
    assert.deepEqual(await rowIds(page), ['local_b']);
    assert.equal(await page.textContent('.library-count'), '1 transcript');
    await page.fill('#library-search-input', 'nothing like this');
    assert.deepEqual(await rowIds(page), []);
    assert.equal(await page.textContent('.library-no-matches'), 'No matches.');
    assert.equal(await page.textContent('.library-count'), '0 transcripts');
    await page.fill('#library-search-input', '');
    assert.equal(await page.$('.library-no-matches'), null);
    assert.equal((await rowIds(page)).length, 4);
    assert.equal(await page.textContent('.library-count'), '4 transcripts');
    // A search kept across a sort counts what it shows too.
    await page.fill('#library-search-input', 'budget');
    await page.selectOption('.library-sort-select', 'recent');
    assert.equal(await page.textContent('.library-count'), '1 transcript');
    assert.deepEqual(errors, []);
  });

  await t.test('clear all counts and names only the local copies', async () => {
    await libraryAgain(o, { delete_all_local_transcripts: 3 });
    await openLibrary(page);
    await page.click('[data-action="clear-all"]');
    assert.equal(await page.textContent('.app-confirm-title'), 'Delete all 3 transcripts on this computer?');
    assert.match(await page.textContent('.app-confirm-body'), /Tallowmere Cloud library stay there\.$/);
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('delete_all_local_transcripts');
    assert.deepEqual(bridge.invokes('delete_transcript_cascade'), []);
  });

  await t.test('one row: delete asks, cascades and reloads; a failure keeps the list and says so', async () => {
    let fail = true;
    await libraryAgain(o, { delete_transcript_cascade: () => (fail ? bridgeError('local delete failed: io') : {}) });
    await openLibrary(page);
    await page.click('[data-row-id="local_b"] .library-delete');
    assert.equal(await page.textContent('.app-confirm-title'), 'Delete "Beta notes"?');
    assert.equal(await page.textContent('.app-confirm-body'), 'This removes the transcript from this computer. Notes, summary, and audio are wiped too.');
    await page.click('.app-confirm-ok');
    await page.waitForSelector('.toast-item');
    assert.equal(await page.textContent('.toast-item'), "Couldn't delete: local delete failed: io");
    assert.equal(await page.textContent('#status-text'), 'Delete failed: local delete failed: io');
    fail = false;
    const listsBefore = bridge.invokes('list_local_transcripts').length;
    await page.click('[data-row-id="local_b"] .library-delete');
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('list_local_transcripts', { count: listsBefore + 1 });
    assert.deepEqual(bridge.invokes('delete_transcript_cascade').at(-1), { id: 'local_b' });
    // A job's own row, or its copy here: the question says the cloud copy goes too.
    await page.click('[data-row-id="job-x"] .library-delete');
    assert.equal(await page.textContent('.app-confirm-body'),
      'This removes the transcript from both this computer and your Tallowmere Cloud library. Notes, summary, and audio are wiped too.');
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('delete_transcript_cascade', { count: 3 });
    assert.deepEqual(bridge.invokes('delete_transcript_cascade').at(-1), { id: 'job-x' });
  });

  await t.test('deletes that cannot be undone open on the keep button: Enter, or a held Enter, keeps; signing out still opens on its own answer', async () => {
    await libraryAgain(o, { delete_all_local_transcripts: 3, delete_transcript_cascade: {} });
    const openers = [
      // [what, how it is opened, the title of its question]
      ['one Library row', async () => {
        await openLibrary(page);
        await page.click('[data-row-id="local_b"] .library-delete');
      }, 'Delete "Beta notes"?'],
      ['the selection', async () => {
        await openLibrary(page);
        await page.check('[data-row-id="local_b"] .library-check input');
        await page.click('.library-bulk-delete');
      }, 'Delete 1 transcript?'],
      ['Clear all', async () => {
        await openLibrary(page);
        await page.click('[data-action="clear-all"]');
      }, 'Delete all 3 transcripts on this computer?'],
      ['a Home card', async () => {
        await page.evaluate(() => window.TM.showScreen('home'));
        await page.click('[data-card-id="local_b"] .home-card-more');
        await page.click('[data-card-id="local_b"] [data-action="delete"]');
      }, 'Delete "Beta notes"?'],
    ];
    const focused = () => page.evaluate(() => document.activeElement?.className || null);
    for (const [what, open, title] of openers) {
      await open();
      await page.waitForSelector('.app-confirm-card');
      assert.equal(await page.textContent('.app-confirm-title'), title, what);
      assert.match(await focused(), /app-confirm-cancel/, what);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.app-confirm-card', { state: 'detached' });
      // A held Enter: its repeats may ask again (the focus is back on what asked), and each
      // time the question opens on the keep button.
      await open();
      await page.waitForSelector('.app-confirm-card');
      for (let i = 0; i < 6; i++) await page.keyboard.down('Enter');
      await page.keyboard.up('Enter');
      if (await page.$('.app-confirm-card')) await page.keyboard.press('Escape');
      await page.waitForSelector('.app-confirm-card', { state: 'detached' });
    }
    assert.deepEqual(bridge.invokes('delete_transcript_cascade'), []);
    assert.deepEqual(bridge.invokes('delete_all_local_transcripts'), []);
    // A question that can be taken back opens on its answer, as every other one does.
    await page.click('#sidebar-signout');
    await page.waitForSelector('.app-confirm-card');
    assert.equal(await page.textContent('.app-confirm-title'), 'Sign out of Tallowmere?');
    assert.match(await focused(), /app-confirm-ok/);
    await page.keyboard.press('Escape');
  });

  await t.test('inline rename trims, saves once, and Escape or an unchanged name saves nothing', async () => {
    const gate = deferred();
    await libraryAgain(o, { rename_transcript: (args) => (args.filename === 'Bad' ? bridgeError('not found') : gate.promise.then(() => args)) });
    await openLibrary(page);
    const title = '[data-row-id="local_b"] .library-card-title';
    await page.click('[data-row-id="local_b"] .library-rename');
    await page.fill('.inline-rename-input', '  Budget 2027  ');
    await page.press('.inline-rename-input', 'Enter');
    assert.equal(await page.textContent(title), 'Budget 2027');
    gate.resolve();
    await bridge.waitForInvoke('rename_transcript');
    assert.deepEqual(bridge.invokes('rename_transcript'), [{ id: 'local_b', filename: 'Budget 2027' }]);

    await page.click('[data-row-id="local_b"] .library-rename');
    await page.fill('.inline-rename-input', 'Something else');
    await page.press('.inline-rename-input', 'Escape');
    await page.click('[data-row-id="local_b"] .library-rename');
    await page.fill('.inline-rename-input', '   ');
    await page.press('.inline-rename-input', 'Enter');
    assert.equal(await page.textContent(title), 'Budget 2027');

    await page.click('[data-row-id="local_b"] .library-rename');
    await page.fill('.inline-rename-input', 'Bad');
    await page.press('.inline-rename-input', 'Enter');
    await page.waitForSelector('.toast-item');
    assert.equal(await page.textContent('.toast-item'), "Couldn't rename: not found");
    assert.equal(await page.textContent(title), 'Budget 2027');
    assert.equal(bridge.invokes('rename_transcript').length, 2);
  });

  await t.test('a card opens with its title, duration and date hints', async () => {
    await libraryAgain(o, { open_transcript: bridgeError('not found') });
    await openLibrary(page);
    await page.click('[data-row-id="local_a"] .library-card');
    await bridge.waitForInvoke('open_transcript');
    assert.deepEqual(bridge.invokes('open_transcript'), [{ id: 'local_a', titleHint: 'Álpha', durationHint: 30, createdAtHint: 1000 }]);
  });

  await t.test('a long library builds a screen of rows, then the rest as the body scrolls; a search keeps every match in order', async () => {
    const N = 500;
    const rows = Array.from({ length: N }, (_, i) => local(`local_${i}`, {
      title: i % 5 === 0 ? `Budget ${i}` : `Note ${i}`, created_at: 100000 - i, duration_seconds: 60,
    }));
    const errorsBefore = errors.length;
    await libraryAgain(o, { list_local_transcripts: rows, list_jobs: { jobs: [] } });
    await openLibrary(page);
    await page.waitForFunction((n) => document.querySelector('.library-count')?.textContent === `${n} transcripts`, N);
    const first = (await rowIds(page)).length;
    assert.ok(first > 0 && first < 100, `a screen of rows at first, not all: ${first}`);
    assert.equal(await page.textContent('.library-count'), `${N} transcripts`);
    assert.equal(await scrollToEnd(page, N), N);
    assert.deepEqual(await rowIds(page), rows.map((r) => r.id));

    await page.fill('#library-search-input', 'budget');
    const matches = rows.filter((_, i) => i % 5 === 0).map((r) => r.id);
    assert.equal(await page.textContent('.library-count'), `${matches.length} transcripts`, 'every match counted, built or not');
    const shown = await rowIds(page);
    assert.deepEqual(shown, matches.slice(0, shown.length));
    assert.equal(await scrollToEnd(page, matches.length), matches.length);
    assert.deepEqual(await rowIds(page), matches);
    assert.equal(await page.$('.library-no-matches'), null);

    // Select all covers the rows not built yet; rows built later come checked.
    await page.fill('#library-search-input', '');
    await page.check('.library-select-all');
    assert.equal(await page.textContent('.library-count'), `${N} selected · ${N} transcripts`);
    await scrollToEnd(page, N);
    assert.equal(await page.$$eval('#library-rows .library-row', (rs) => rs.filter((r) => r.classList.contains('is-selected') && r.querySelector('.library-check input').checked).length), N);
    assert.deepEqual(errors.slice(errorsBefore), []);
  });

  await t.test('selection survives a search; bulk delete reaches only each row\'s own id and reports the failures', async () => {
    await libraryAgain(o, {
      list_local_transcripts: [local('local_t', { title: 'Kickoff.m4a', duration_seconds: 600, created_at: 10 }),
        local('local_u', { title: 'Untitled 2', created_at: 5, duration_seconds: 45 })],
      list_jobs: [job('job-k', { filename: 'kickoff.M4A', duration: 600.6, created_at: 670 }), job('job-z', { filename: 'Other', duration: 45.2, created_at: 30 })],
      delete_transcript_cascade: (args) => (args.id === 'local_u' ? bridgeError('cloud delete failed for job-q: server 500: boom') : { id: args.id }),
    });
    await openLibrary(page);
    await page.waitForSelector('[data-row-id="local_t"]');
    await page.fill('#library-search-input', 'other');
    assert.equal(await page.textContent('.library-count'), '1 transcript');
    // Select all takes every listed transcript, those the search hides included.
    await page.check('.library-select-all');
    assert.equal(await page.textContent('.library-count'), '2 selected · 1 transcript');
    assert.equal(await page.textContent('.library-bulk-delete'), 'Delete 2');
    await page.click('.library-bulk-delete');
    assert.equal(await page.textContent('.app-confirm-body'), "This removes them from this computer. Notes, summary, and audio are wiped too. Can't be undone.");
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('delete_transcript_cascade', { count: 2 });
    const sent = bridge.invokes('delete_transcript_cascade').sort((a, b) => a.id.localeCompare(b.id));
    // local_t matched job-k by title, local_u job-z by duration: shown once each, but
    // neither delete reaches the job, which is listed again after the reload.
    assert.deepEqual(sent, [{ id: 'local_t' }, { id: 'local_u' }]);
    await page.waitForSelector('.toast-item');
    assert.match(await page.textContent('.toast-item'), /^Deleted 1, failed 1\. First error: local_u…: cloud delete failed/);
    assert.equal(await page.$('.library-bulk-delete'), null);
  });

  await t.test('a fresh listing that arrives during an inline rename waits for it, then paints with the new title', async () => {
    const gate = deferred();
    const base = libraryAnswers().list_local_transcripts;
    let fresh = false;
    await libraryAgain(o, {
      list_local_transcripts: () => (fresh ? [...base, local('local_c', { title: 'Gamma', created_at: 5000 })] : base),
      rename_transcript: (args) => gate.promise.then(() => args),
    });
    await openLibrary(page);
    await page.click('[data-row-id="local_b"] .library-rename');
    await page.fill('.inline-rename-input', 'Budget 2027');
    fresh = true;
    await page.evaluate(async () => { const m = await import('/app.js'); await m.loadLocalLibrary(); });
    // The typed name is still there, and the new row waits with the rest of the new list.
    assert.equal(await page.inputValue('.inline-rename-input'), 'Budget 2027');
    assert.ok(!(await rowIds(page)).includes('local_c'));
    await page.press('.inline-rename-input', 'Enter');
    gate.resolve();
    await bridge.waitForInvoke('rename_transcript');
    await page.waitForSelector('[data-row-id="local_c"]');
    assert.equal(await page.textContent('[data-row-id="local_b"] .library-card-title'), 'Budget 2027');
  });

  await t.test('Home row delete reaches only the row\'s own id; rename from the menu reaches the native side', async () => {
    await libraryAgain(o, {
      list_local_transcripts: [local('local_t', { title: 'Kickoff', duration_seconds: 600 })],
      list_jobs: [job('job-k', { filename: 'kickoff', duration: 600 })],
      delete_transcript_cascade: {}, rename_transcript: (a) => a,
    });
    await page.evaluate(() => window.TM.showScreen('home'));
    // Home paints this row's list (the cards of an earlier row's list go).
    await page.waitForFunction(() => [...document.querySelectorAll('#home-recent-row .home-card-wrap')]
      .map((w) => w.dataset.cardId).join() === 'job-k,local_t');
    // Menus stay closed until their button opens them.
    assert.equal(await page.isVisible('[data-card-id="local_t"] .home-card-menu'), false);
    await page.click('[data-card-id="local_t"] .home-card-more');
    assert.equal(await page.isVisible('[data-card-id="local_t"] .home-card-menu'), true);
    await page.click('[data-card-id="local_t"] [data-action="rename"]');
    await page.fill('[data-card-id="local_t"] .inline-rename-input', 'Kickoff v2');
    await page.press('[data-card-id="local_t"] .inline-rename-input', 'Enter');
    await bridge.waitForInvoke('rename_transcript');
    assert.deepEqual(bridge.invokes('rename_transcript'), [{ id: 'local_t', filename: 'Kickoff v2' }]);
    await page.waitForSelector('[data-card-id="local_t"] .home-card-more');
    await page.click('[data-card-id="local_t"] .home-card-more');
    await page.click('[data-card-id="local_t"] [data-action="delete"]');
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('delete_transcript_cascade');
    assert.deepEqual(bridge.invokes('delete_transcript_cascade'), [{ id: 'local_t' }]);
  });

  await t.test('Folders: signed out, the folder list, one folder, and a failure', async () => {
    await libraryAgain(o, {
      list_folders: { folders: [{ id: 'f1', name: HOSTILE, item_count: 1 }, { folder_id: 'f2', items: [1, 2] }] },
      get_folder: (a) => (a.folderId === 'f2' ? bridgeError('server 500: x') : { folder: { name: 'Team', items: [{ type: 'transcript', job_id: 'j1', title: 'Sync' }, { type: 'note', job_id: 'j2' }] } }),
      open_transcript: bridgeError('not found'),
    });
    await page.evaluate(() => window.TM.showScreen('folders'));
    await page.evaluate(async () => (await import('/app.js')).loadFoldersScreen());
    await page.waitForSelector('.fd-folder');
    const folders = await page.$$eval('.fd-folder', (l) => l.map((r) => r.textContent));
    assert.deepEqual(folders, [`${HOSTILE}1 recording`, 'Folder2 recordings']);
    await page.click('.fd-folder >> nth=0');
    await page.waitForSelector('.fd-back');
    assert.equal(await page.textContent('#folders-title'), HOSTILE);
    assert.deepEqual(await page.$$eval('#folders-list [data-job-id]', (l) => l.map((r) => r.textContent)), ['Sync']);
    await page.click('#folders-list [data-job-id]');
    await bridge.waitForInvoke('open_transcript');
    assert.deepEqual(bridge.invokes('open_transcript')[0], { id: 'j1', titleHint: 'Sync', durationHint: null, createdAtHint: null });
    await page.click('.fd-back');
    await page.waitForSelector('.fd-folder');
    await page.click('.fd-folder >> nth=1');
    await page.waitForFunction(() => document.getElementById('folders-list').textContent.startsWith('Couldn’t load folders — '));
  });
});

// Answers that do not fit the slice protocol: each fails the listing at once, without asking
// again (asking again asks the same thing), and never shows a part of the library as all
// of it: the Library and Home say the transcripts on this computer did not load.
test('a listing whose answers do not fit together fails, and the Library and Home say so', async (t) => {
  const BROKEN = "Couldn't load the transcripts on this computer: the list came back incomplete or out of order.";
  const rows = Array.from({ length: 3000 }, (_, k) => local(`local_${k}`, { title: `T${k}`, created_at: 100000 - k }));
  // A double that spoils the further slices (asked with a listing number) by `spoil`.
  const further = (spoil) => {
    const sliced = slicedListing(rows);
    return (args) => (args && args.listing !== undefined ? spoil(sliced(args)) : sliced(args));
  };
  const cases = [
    ['no answer at all', null],
    ['a text', 'rows'],
    ['an object without rows', { from: 0, listing: 1, total: 3 }],
    ['a slice without its listing number', { from: 0, rows: [local('local_x')], total: 1 }],
    ['a first slice from another row', (a) => ({ ...slicedListing(rows)(a), from: 1 })],
    ['a further slice from another row', further((s) => ({ ...s, from: s.from + 1 }))],
    ['a further slice of another listing', further((s) => ({ ...s, listing: s.listing + 7 }))],
    ['a further slice of another length of listing', further((s) => ({ ...s, total: s.total + 1 }))],
    ['an empty slice before the last row', further((s) => ({ ...s, rows: [] }))],
    ['a short slice before the last one', further((s) => (s.from === 400 ? { ...s, rows: s.rows.slice(0, 10) } : s))],
    ['a short last slice', further((s) => (s.from === 2900 ? { ...s, rows: s.rows.slice(0, 50) } : s))],
    ['a row that is not an object in a further slice', further((s) => ({ ...s, rows: [...s.rows.slice(0, -1), 'local_x'] }))],
    ['a row that is not an object in the first slice', (a) => {
      const s = slicedListing(rows)(a);
      return a && a.listing === undefined ? { ...s, rows: [null, ...s.rows.slice(1)] } : s;
    }],
    ['a row that is not an object in the whole list', [local('local_a'), 7, local('local_b')]],
  ];
  // The shared page's time zone and locale (no date is read here): its kept context, not a new one.
  const { page, bridge } = await env.open(t, { timezoneId: 'UTC', locale: 'en-US', answers: { list_local_transcripts: null } });
  for (const [name, answer] of cases) {
    bridge.answer('list_local_transcripts', answer);
    bridge.clear();
    const failed = await page.evaluate(async () => {
      const m = await import('/library/listing.js');
      return m.listLocalRows().then((r) => `listed ${r.length} rows`, (e) => e.message);
    });
    assert.equal(failed, 'the list came back incomplete or out of order', name);
    assert.equal(bridge.invokes('list_local_transcripts').filter((a) => a.listing === undefined).length, 1, `${name}: asked once`);
  }

  // Home listed at the start, with no answer at all: it says so, and its retry, once the
  // listing comes right, shows the rows and the failure goes.
  await page.waitForSelector('#home-recent-local-state .tm-error');
  assert.equal(await page.textContent('#home-recent-local-state .tm-error-text'), BROKEN);
  assert.equal(await page.textContent('#home-recent-local-state .tm-error-retry'), 'Try again');
  assert.equal(await page.textContent('#home-recent-row'), '', 'never "No transcripts yet"');
  bridge.answer('list_local_transcripts', slicedListing(rows));
  await page.click('#home-recent-local-state .tm-error-retry');
  await page.waitForSelector('[data-card-id="local_0"]');
  assert.equal(await page.$('#home-recent-local-state .tm-error'), null);

  // The Library says so in place of its rows.
  bridge.answer('list_local_transcripts', further((s) => ({ ...s, rows: [] })));
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForFunction(() => /^Couldn't/.test(document.querySelector('#library-rows .library-empty')?.textContent ?? ''));
  assert.equal(await page.textContent('#library-rows .library-empty'), BROKEN);
  assert.equal(await page.$('#library-rows .library-row'), null);
});


test('Home row: list and card layouts, relative dates, formats, placeholder and search', async (t) => {
  const now = new Date('2026-03-10T15:00:00');
  const at = (iso) => Math.floor(new Date(iso).getTime() / 1000);
  const many = Array.from({ length: 30 }, (_, i) => local(`local_${i}`, { title: `Item ${i}`, created_at: at('2025-01-01T10:00:00') - i }));
  const { page } = await env.open(t, {
    clock: { time: now }, timezoneId: 'UTC', locale: 'en-US', storage: { 'tallowmere.recentLayout': 'grid' },
    answers: {
      list_local_transcripts: [
        local('local_today', { title: 'talk.mp3', created_at: at('2026-03-10T10:24:00'), duration_seconds: 2538, preview: '0123456789' }),
        local('local_yday', { title: 'Memo', source: 'mic', created_at: at('2026-03-09T09:05:00') }),
        local('local_old', { title: HOSTILE, created_at: at('2026-02-03T12:00:00'), source_path: '/x/a.M4A?x=1' }),
        ...many,
      ],
    },
  });
  await page.waitForSelector('#home-recent-row .home-card-wrap');
  assert.equal(await page.$eval('#home-recent-row', (e) => e.className.includes('is-list')), true);
  const cards = await page.$$eval('#home-recent-row .home-card-wrap', (ws) => ws.map((w) => ({
    id: w.dataset.cardId,
    title: w.querySelector('.home-card-title').textContent,
    meta: w.querySelector('.home-card-meta').textContent,
    preview: w.querySelector('.home-card-preview')?.textContent ?? null,
  })));
  assert.equal(cards.length, 24);
  assert.deepEqual(cards.slice(0, 3), [
    { id: 'local_today', title: 'talk.mp3', meta: '42:18 · Today, 10:24 AM · MP3', preview: '“0123456789…”' },
    { id: 'local_yday', title: 'Memo', meta: 'Yesterday, 9:05 AM · Recording', preview: null },
    { id: 'local_old', title: HOSTILE, meta: 'Feb 3, 2026 · M4A', preview: null },
  ]);
  assert.equal(await page.$$eval('#home-recent-row img', (l) => l.length), 0);

  await page.click('.view-toggle-btn[data-view="cards"]');
  assert.equal(await page.$eval('#home-recent-row', (e) => e.className.includes('is-cards')), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('tallowmere.recentLayout')), 'cards');

  await page.evaluate(async () => (await import('/app.js')).setInflightTranscription('new.wav'));
  await page.fill('#home-search', 'zzz');
  const row = await page.$$eval('#home-recent-row > *', (l) => l.map((e) => e.className));
  assert.deepEqual(row, ['home-card is-active']);
  await page.evaluate(async () => (await import('/app.js')).setInflightTranscription(null));
  assert.equal(await page.textContent('#home-recent-row'), 'No transcripts match that search.');
});
