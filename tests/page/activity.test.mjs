// The Activity screen: the job-list queries (key order, offsets, the In-progress tab's two
// requests and their sums), rows, labels and pills, pages, the quiet re-read on a fake
// clock (only while unfinished jobs are listed; a failed one changes nothing), late
// answers, failures, and opening a finished recording. Fixed time zone and locale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, answersIn, homeAsFresh, bridgeError, deferred } from './lib/harness.mjs';

const env = pageEnv();

const TZ = { timezoneId: 'Europe/Berlin', locale: 'en-GB' };
const ok = (data) => ({ ok: true, status: 200, data, text: null });

function job(id, status, extra = {}) {
  return { job_id: id, filename: `${id}.m4a`, status, created_at: 1741000000, audio_duration_seconds: 125, ...extra };
}
const many = (prefix, n, status) => Array.from({ length: n }, (_, i) => job(`${prefix}${i}`, status));

// A job store that answers /v1/jobs by limit, offset and status, like the service.
function store(jobs, { dropTotal = false } = {}) {
  return (args) => {
    const u = new URL(args.path, 'http://x');
    if (u.pathname !== '/v1/jobs') return { ok: false, status: 404, data: { detail: 'Not Found' }, text: null };
    const status = u.searchParams.get('status');
    const rows = jobs.filter((j) => !status || j.status === status);
    const off = Number(u.searchParams.get('offset'));
    const lim = Number(u.searchParams.get('limit'));
    const data = { jobs: rows.slice(off, off + lim) };
    if (!dropTotal) data.total = rows.length;
    return ok(data);
  };
}

async function openActivity(t, api, opts = {}) {
  const o = await env.open(t, { ...TZ, ...opts, answers: { get_me: { email: 'ada@example.test' }, api_request: api, ...(opts.answers || {}) } });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  o.bridge.clear();
  await o.page.evaluate(async () => (await import('/app.js')).showScreen('activity'));
  return o;
}

// On a page openActivity opened: Home as a fresh page shows it (homeAsFresh) with the service
// answering `api`, then the screen shown again on its first tab and page (the tab and page
// outlive leaving), the calls so far forgotten.
async function showActivityAgain(o, api) {
  const { page, bridge } = o;
  await homeAsFresh(o, { answers: { api_request: api } });
  await page.evaluate(async () => (await import('/app.js')).showScreen('activity'));
  if (await page.evaluate(() => document.querySelector('#activity-root .ac-tab[data-tab="all"]').getAttribute('aria-selected') !== 'true')) {
    await page.click('#activity-root .ac-tab[data-tab="all"]');
  }
  bridge.clear();
}

const listed = (page) => page.waitForSelector('#activity-root .ac-list :is(.ac-pager, .tm-error)');
// The job-list requests (the Notifications script asks for its list on its own).
const paths = (bridge) => bridge.invokes('api_request').map((a) => a.path).filter((p) => p.startsWith('/v1/jobs'));

function view(page) {
  return page.evaluate(() => {
    const root = document.getElementById('activity-root');
    return {
      tabs: [...root.querySelectorAll('.ac-tab')].map((b) => `${b.textContent}${b.getAttribute('aria-selected') === 'true' ? '*' : ''}`),
      rows: [...root.querySelectorAll('.ac-row:not(.ac-skel)')].map((r) => ({
        label: r.querySelector('.ac-label').textContent,
        added: r.querySelector('.ac-added').textContent,
        length: r.querySelector('.ac-length').textContent,
        pill: r.querySelector('.ac-pill').textContent,
        cls: [...r.querySelector('.ac-pill').classList].find((c) => c.startsWith('is-')),
        tip: r.querySelector('.ac-pill').getAttribute('title'),
        disabled: r.querySelector('.ac-title').getAttribute('aria-disabled') === 'true',
        titleTip: r.querySelector('.ac-title').getAttribute('title'),
        progress: r.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow') ?? null,
      })),
      pager: root.querySelector('.ac-pager-text')?.textContent ?? null,
      prevDisabled: root.querySelector('[data-act="prev"]')?.disabled ?? null,
      nextDisabled: root.querySelector('[data-act="next"]')?.disabled ?? null,
      empty: root.querySelector('.tm-empty')?.textContent ?? null,
      error: root.querySelector('.tm-error-text')?.textContent ?? null,
      skeleton: root.querySelectorAll('.ac-skel').length,
    };
  });
}

test('signed out: the prompt only, no service call', async (t) => {
  const { page, bridge, errors } = await env.open(t, { answers: { auth_status: false } });
  bridge.clear();
  await page.evaluate(async () => (await import('/app.js')).showScreen('activity'));
  await page.waitForSelector('#activity-root .tm-signed-out');
  assert.equal(await page.textContent('#activity-root .tm-signed-out-text'), 'Sign in to see your activity.');
  assert.equal(await page.textContent('#activity-root .tm-head-text'), 'Every recording on the account by status.');
  assert.deepEqual(bridge.commands().filter((c) => c === 'api_request'), []);
  assert.deepEqual(errors, []);
});

test('signed in, on one page: each row shows the screen again on its first tab with its answers', async (t) => {
  const jobs = [...many('p', 25, 'processing'), ...many('q', 3, 'queued'), ...many('d', 41, 'done'), ...many('f', 2, 'failed')];
  // A still clock: the quiet re-read every 6 s (unfinished jobs are listed) would otherwise
  // ask again in the middle of a row on a slow machine.
  const o = await openActivity(t, store(jobs), { clock: true });
  const { page, bridge, errors } = o;
  await t.test('queries by tab and page: key order, offsets, the In-progress sums and the pager', async () => {
    await listed(page);
    let v = await view(page);
    assert.deepEqual(v.tabs, ['All*', 'In progress', 'Needs attention', 'Completed']);
    assert.equal(await page.textContent('#activity-root [data-act="add"]'), 'Add content');
    assert.deepEqual(paths(bridge), ['/v1/jobs?limit=20&offset=0']);
    assert.equal(v.rows.length, 20);
    assert.equal(v.pager, '71 results · Page 1 of 4');
    assert.deepEqual([v.prevDisabled, v.nextDisabled], [true, false]);

    // The In-progress tab: both states at the same offset; processing first, then queued.
    bridge.clear();
    await page.click('#activity-root .ac-tab[data-tab="running"]');
    await listed(page);
    assert.deepEqual(paths(bridge).sort(), ['/v1/jobs?limit=20&offset=0&status=processing', '/v1/jobs?limit=20&offset=0&status=queued']);
    v = await view(page);
    assert.equal(v.rows.length, 23);
    assert.deepEqual(v.rows.slice(18).map((r) => r.label), ['p18.m4a', 'p19.m4a', 'q0.m4a', 'q1.m4a', 'q2.m4a']);
    assert.equal(v.pager, '28 results · Page 1 of 2');
    bridge.clear();
    await page.click('#activity-root [data-act="next"]');
    await listed(page);
    assert.deepEqual(paths(bridge).sort(), ['/v1/jobs?limit=20&offset=20&status=processing', '/v1/jobs?limit=20&offset=20&status=queued']);
    v = await view(page);
    assert.deepEqual(v.rows.map((r) => r.label), ['p20.m4a', 'p21.m4a', 'p22.m4a', 'p23.m4a', 'p24.m4a']);
    assert.equal(v.pager, '28 results · Page 2 of 2');
    assert.deepEqual([v.prevDisabled, v.nextDisabled], [false, true]);

    // Other tabs filter by one status; a tab change resets the page; the selected tab does nothing.
    for (const [tab, status, empty] of [['failed', 'failed', null], ['done', 'done', null]]) {
      bridge.clear();
      await page.click(`#activity-root .ac-tab[data-tab="${tab}"]`);
      await listed(page);
      assert.deepEqual(paths(bridge), [`/v1/jobs?limit=20&offset=0&status=${status}`]);
      assert.equal((await view(page)).empty, empty);
    }
    bridge.clear();
    await page.click('#activity-root .ac-tab[data-tab="done"]');
    await answersIn({ page, bridge }, ['api_request']);
    assert.deepEqual(paths(bridge), []);
    await page.click('#activity-root [data-act="next"]');
    await page.click('#activity-root [data-act="next"]');
    await page.waitForFunction(() => document.querySelector('#activity-root .ac-pager-text')?.textContent === '41 results · Page 3 of 3');
    await page.click('#activity-root [data-act="prev"]');
    await page.waitForFunction(() => document.querySelector('#activity-root .ac-pager-text')?.textContent === '41 results · Page 2 of 3');

    // Tab and page survive leaving and coming back.
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    bridge.clear();
    await page.evaluate(async () => (await import('/app.js')).showScreen('activity'));
    await listed(page);
    assert.deepEqual(paths(bridge), ['/v1/jobs?limit=20&offset=20&status=done']);
    assert.deepEqual((await view(page)).tabs, ['All', 'In progress', 'Needs attention', 'Completed*']);
    assert.deepEqual(errors, []);
  });

  await t.test('rows: labels, added time, length, pills, tooltips and progress', async () => {
    const at = Date.UTC(2025, 2, 4, 13, 5) / 1000; // 14:05 in Berlin
    const rows = [
      [{ filename: 'Team sync.m4a', status: 'done', created_at: at, audio_duration_seconds: 3725 },
        { label: 'Team sync.m4a', added: '4 Mar 14:05', length: '1h 2m', pill: 'Ready', cls: 'is-ok', tip: null, disabled: false }],
      [{ filename: '5d41402a-bc4b2a76b9719d91.URL', options: '{"url":"https://www.youtube.example/watch?v=abc123&t=4"}', status: 'done', created_at: at * 1000, audio_duration_seconds: 59.6 },
        { label: 'youtube.example · abc123', added: '4 Mar 14:05', length: '1 min', pill: 'Ready', cls: 'is-ok', tip: null, disabled: false }],
      [{ filename: 'https://cdn.example/a.mp3', source_url: 'https://cdn.example/shows/My%20Show%20%231.mp3', status: 'queued', audio_duration_seconds: 42.4 },
        { label: 'cdn.example · My Show #1.mp3', added: '—', length: '42s', pill: 'Queued', cls: 'is-warn', tip: null, disabled: true }],
      [{ filename: '', options: '{not json', job_id: 'abcdef123', status: 'processing', stage: 'transcribing', progress: 42, audio_duration_seconds: -3 },
        { label: 'File abcdef', length: '—', pill: 'Transcribing 42%', cls: 'is-warn', tip: null, disabled: true, progress: '42' }],
      [{ filename: '', options: { source_url: 'not a url' }, status: 'processing', stage: 'fetching', stage_pct: 30.6, stage_detail: 'Downloading' },
        { label: 'not a url', pill: 'Fetching 31%', tip: 'Downloading', progress: null }],
      [{ status: 'processing', stage: 'fetching' }, { pill: 'Fetching…' }],
      [{ status: 'processing', stage: 'converting', progress: 5 }, { pill: 'Preparing audio', progress: '5' }],
      [{ status: 'processing', stage: 'overview' }, { pill: 'Preparing overview' }],
      [{ status: 'processing', progress: 150 }, { pill: 'Processing 150%', progress: '100' }],
      [{ status: 'processing', stream: { readable_seconds: 300, total_seconds: 1790 }, progress: 3 }, { pill: '5 of 30 min ready' }],
      [{ status: 'failed', error: 'No audio track.' }, { pill: 'Failed', cls: 'is-bad', tip: 'No audio track.' }],
      [{ status: 'missing' }, { pill: 'Not found', cls: 'is-bad' }],
      [{ status: 'uploading' }, { pill: 'Uploading', cls: 'is-warn' }],
      [{ status: 'weird' }, { pill: 'weird', cls: 'is-muted' }],
      [{ status: '' }, { pill: '—', cls: 'is-muted' }],
      [{ status: 'done', low_speech: true, speech_seconds: 1.2 }, { pill: 'Mostly silent', cls: 'is-muted', tip: 'Mostly silent — we transcribed the 1 second of speech we found' }],
      [{ status: 'done', low_speech: true }, { tip: 'Mostly silent — we transcribed the 0 seconds of speech we found' }],
      [{ status: 'done', reprocess_pending: true }, { pill: 'Reprocessing soon', cls: 'is-warn', tip: "We'll reprocess the audible parts of this recording soon to improve the transcript. Check back here." }],
      [{ status: 'done', reprocess_pending: true, reprocess_note: 'Soon.' }, { tip: 'Soon.' }],
    ];
    const jobs = rows.map(([j], i) => ({ job_id: `job${i}`, ...j }));
    await showActivityAgain(o, () => ok({ jobs, total: jobs.length }));
    await listed(page);
    const v = await view(page);
    rows.forEach(([, want], i) => {
      const got = v.rows[i];
      for (const [k, val] of Object.entries(want)) assert.deepEqual(got[k], val, `row ${i} ${k}`);
      assert.equal(got.titleTip, got.disabled ? 'Opens when ready' : null, `row ${i}`);
    });
    // Service texts stay text.
    assert.deepEqual(errors, []);
  });

  await t.test('a finished row opens its transcript; an unfinished one does nothing', async () => {
    // The job's own date goes along, as Unix seconds (from milliseconds too): a copy kept
    // by opening it lists under that date.
    const jobs = [job('ready', 'done', { audio_duration_seconds: 90 }), job('run', 'processing'),
      job('zero', 'done', { audio_duration_seconds: 0, created_at: 1741000000500 }), job('undated', 'done', { created_at: null })];
    await showActivityAgain(o, store(jobs));
    await listed(page);
    await page.evaluate(() => {
      window.__opened = [];
      window.TM.openTranscript = (id, o) => { window.__opened.push([id, o]); return Promise.resolve(); };
    });
    await page.evaluate(() => document.querySelectorAll('#activity-root .ac-title').forEach((b) => b.click()));
    assert.deepEqual(await page.evaluate(() => window.__opened), [
      ['ready', { title: 'ready.m4a', titleHint: 'ready.m4a', durationSeconds: 90, createdAt: 1741000000 }],
      ['zero', { title: 'zero.m4a', titleHint: 'zero.m4a', createdAt: 1741000000 }],
      ['undated', { title: 'undated.m4a', titleHint: 'undated.m4a', durationSeconds: 125 }],
    ]);
    assert.deepEqual(errors, []);
  });

  await t.test('the tab event; empty tabs; a list without total counts the page, never below Page 1 of 1', async () => {
    await showActivityAgain(o, store([job('a', 'done'), job('b', 'done')], { dropTotal: true }));
    await listed(page);
    assert.equal((await view(page)).pager, '2 results · Page 1 of 1');
    await page.evaluate(() => {
      window.__tracked = [];
      window.TM.track = (e, p) => window.__tracked.push([e, p]);
    });
    await page.click('#activity-root .ac-tab[data-tab="failed"]');
    await listed(page);
    const v = await view(page);
    assert.equal(v.empty, 'Nothing in this state.');
    assert.equal(v.pager, '0 results · Page 1 of 1');
    assert.deepEqual(await page.evaluate(() => window.__tracked), [['activity_tab', { tab: 'failed' }]]);
    bridge.answer('api_request', () => ok({ jobs: [] }));
    await page.click('#activity-root .ac-tab[data-tab="all"]');
    await page.waitForFunction(() => document.querySelector('#activity-root .tm-empty')?.textContent === 'Nothing yet.');
    assert.deepEqual(errors, []);
  });

  await t.test('late answers: only the newest load paints; leaving drops the answer in flight', async () => {
    const held = [];
    const jobs = [...many('p', 2, 'processing'), ...many('q', 1, 'queued'), ...many('d', 3, 'done')];
    const answer = store(jobs);
    await showActivityAgain(o, (args) => {
      if (args.path.includes('status=processing')) {
        const d = deferred();
        held.push(d);
        return d.promise.then(() => answer(args));
      }
      return answer(args);
    });
    await listed(page);
    await page.click('#activity-root .ac-tab[data-tab="running"]');
    await bridge.until(() => held.length === 1, { what: 'the held processing request' });
    // The user moves on before the In-progress answer arrives.
    await page.click('#activity-root .ac-tab[data-tab="done"]');
    await listed(page);
    held[0].resolve();
    await answersIn({ page, bridge }, ['api_request']);
    let v = await view(page);
    assert.deepEqual(v.rows.map((r) => r.label), ['d0.m4a', 'd1.m4a', 'd2.m4a']);
    assert.equal(v.pager, '3 results · Page 1 of 1');

    await page.click('#activity-root .ac-tab[data-tab="running"]');
    await bridge.until(() => held.length === 2, { what: 'the second held request' });
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    held[1].resolve();
    await answersIn({ page, bridge }, ['api_request']);
    v = await view(page);
    assert.equal(v.skeleton, 6, 'the dropped answer never painted');
    assert.deepEqual(errors, []);
  });

  await t.test('failures: the service sentence or the fallback with the status; Try again loads again', async () => {
    const cases = [
      [{ ok: false, status: 503, data: { detail: 'Job history is resting.' }, text: null }, 'Job history is resting.'],
      [{ ok: false, status: 500, data: { detail: { message: 'Nested reason' } }, text: null }, 'Nested reason'],
      [{ ok: false, status: 502, data: { message: 'Gateway said no' }, text: null }, 'Gateway said no'],
      [{ ok: false, status: 502, data: null, text: 'x'.repeat(300) }, 'x'.repeat(240)],
      [{ ok: false, status: 418, data: { detail: '' }, text: null }, 'Could not load your recordings (418)'],
      // A relay command that failed: the plain sentence of its kind, or its own text.
      [bridgeError('http: connection refused'), "Can't reach Tallowmere. Check your connection and try again."],
      [bridgeError('relay: refused'), 'relay: refused'],
    ];
    await showActivityAgain(o, () => ok({ jobs: [job('a', 'done')], total: 1 }));
    await listed(page);
    for (const [answer, text] of cases) {
      bridge.answer('api_request', answer);
      await page.click('#activity-root .ac-tab[data-tab="failed"]').catch(() => {});
      await page.click('#activity-root .ac-tab[data-tab="all"]').catch(() => {});
      await page.waitForSelector('#activity-root .tm-error-text');
      assert.equal((await view(page)).error, text);
      assert.equal((await view(page)).rows.length, 0);
      bridge.answer('api_request', () => ok({ jobs: [job('a', 'done')], total: 1 }));
      await page.click('#activity-root .tm-error button');
      await page.waitForSelector('#activity-root .ac-pager');
    }
    assert.deepEqual(errors, []);
  });
});

test('the quiet re-read: every 6 s only while a listed job is unfinished; a failed one changes nothing; leaving stops it', async (t) => {
  const jobs = [job('r1', 'processing', { progress: 10 }), job('d1', 'done')];
  const { page, bridge, errors } = await openActivity(t, store(jobs), { clock: true });
  await listed(page);
  bridge.clear();
  // Still running: a quiet re-read (no skeleton) that paints the new progress.
  jobs[0].progress = 55;
  await page.clock.runFor(6000);
  await bridge.until((b) => paths(b).length === 1, { what: 'the first re-read' });
  await page.waitForFunction(() => document.querySelector('#activity-root [role="progressbar"]')?.getAttribute('aria-valuenow') === '55');
  assert.equal((await view(page)).skeleton, 0);

  // A failed re-read leaves the list as it was.
  bridge.answer('api_request', () => ({ ok: false, status: 503, data: { detail: 'busy' }, text: null }));
  await page.clock.runFor(6000);
  await bridge.until((b) => paths(b).length === 2, { what: 'the failing re-read' });
  await answersIn({ page, bridge }, ['api_request']);
  const v = await view(page);
  assert.equal(v.error, null);
  assert.equal(v.rows.length, 2);

  // Everything finished: the next re-read paints it, the ones after ask nothing.
  jobs[0].status = 'done';
  bridge.answer('api_request', store(jobs));
  await page.clock.runFor(6000);
  await bridge.until((b) => paths(b).length === 3, { what: 'the last re-read' });
  await page.waitForFunction(() => !document.querySelector('#activity-root .ac-row[data-status="processing"]'));
  await page.clock.runFor(30000);
  await answersIn({ page, bridge }, ['api_request']);
  assert.equal(paths(bridge).length, 3);

  // Leaving stops the timer even with unfinished jobs listed.
  jobs[0].status = 'queued';
  await page.click('#activity-root .ac-tab[data-tab="running"]');
  await listed(page);
  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  bridge.clear();
  await page.clock.runFor(30000);
  await answersIn({ page, bridge }, ['api_request']);
  assert.deepEqual(paths(bridge), []);
  assert.deepEqual(errors, []);
});

