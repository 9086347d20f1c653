// The Usage report in the page: one fixture document rendered, with its charts drawn as SVG
// (counts, classes and detail texts), the headline figures and cards, picking a mark, the
// switches, info notes and Escape, spans (stored, cached per visit, the time zone sent),
// the signed-out, empty and failed states, late answers, and service texts that try to be
// markup. Fixed time zone and locale, fake clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, deferred, settled } from './lib/harness.mjs';

const env = pageEnv();

const NOW = Date.parse('2025-03-12T10:00:00Z'); // a Wednesday
const S = NOW / 1000;
const ok = (data) => ({ ok: true, status: 200, data, text: null });
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function fixture(key = '7d') {
  const days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
  return {
    range: { key, start: '2025-03-10', bucket: 'day' },
    stats: { recordings: 12, minutes: 600, prev: { recordings: 10, minutes: 0, words: 50000 }, all_time: { recordings: 40 } },
    value: { words: 45000, summary_words: 2500 },
    chats: { questions: 7, sessions: 3, recordings: 2, prev: { questions: 0 }, top: [
      { job_id: 'j1', title: HOSTILE, sessions: 1, questions: 5 }, { job_id: 'j2', title: 'Standup', sessions: 2, questions: 2 }] },
    signals: { active_days: 3, span_days: 7, median_gap_days: 1, avg_recording_min: 50, streak_weeks: 1, unnamed_minutes: 75 },
    focus: { pick_up: [{ kind: 'decision', text: 'Ship it', job_id: 'j1', start_s: 3725 }, { kind: 'odd', text: 'Hmm', job_id: 'zz', start_s: 5 }], timeline: [{ week_start: '2025-03-10', headline: 'Launch week' }] },
    content_types: [{ label: 'Meetings', count: 5, minutes: 300 }, { label: 'Unclassified', count: 5, minutes: 200 }, { label: `${HOSTILE} type`, count: 2, minutes: 100 }],
    themes: [{ name: 'Roadmap', recordings: 6, minutes: 400 }, { name: 'Other', recordings: 3, minutes: 100 }],
    folders: [],
    recordings: [
      { job_id: 'j1', title: HOSTILE, use_case: 'group_meeting', created_at: Date.parse('2025-03-11T01:30:00Z') / 1000, completed_at: S - 600, minutes: 45, chats: 1 },
      { job_id: 'j2', title: '', use_case: 'weird', created_at: Date.parse('2025-03-10T08:00:00Z') / 1000, completed_at: S - 2 * 86400, minutes: 30, chats: 0 },
    ],
    series: days.map((label, i) => ({
      start: `2025-03-${10 + i}`, end: `2025-03-${10 + i}`, label, recordings: i < 3 ? 4 : 0, minutes: i < 3 ? 200 : 0, words: i < 3 ? 15000 : 0, chats: i === 1 ? 1 : 0, future: i >= 3,
    })),
  };
}

async function openUsage(t, api, opts = {}) {
  const o = await env.open(t, {
    timezoneId: 'Europe/Berlin', locale: 'en-GB', clock: { time: new Date(NOW) }, ...opts,
    answers: { get_me: { email: 'a@b.test' }, api_request: api },
  });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  await o.page.evaluate(() => {
    window.__tracked = [];
    window.TM.track = (e, p) => window.__tracked.push([e, p]);
  });
  await o.page.evaluate(async () => (await import('/app.js')).showScreen('usage'));
  return o;
}

// The usage requests only (the Notifications script asks for its own list).
const asked = (bridge) => bridge.invokes('api_request').map((a) => a.path).filter((p) => p.startsWith('/v1/usage-report'));
const drawn = (page) => page.waitForSelector('#usage-root :is(.us-kpis .us-kpi, .us-failed, .us-nothing, .tm-signed-out)');

test('one fixture document: the figures, the cards, and the three charts as SVG', async (t) => {
  const { page, bridge, errors } = await openUsage(t, () => ok(fixture()), { storage: { tallowmere_usage_range: '7d' } });
  await drawn(page);
  assert.deepEqual(asked(bridge), ['/v1/usage-report?range=7d&tz=60']);
  const v = await page.evaluate(() => {
    const root = document.getElementById('usage-root');
    const all = (sel) => [...root.querySelectorAll(sel)];
    const text = (sel) => all(sel).map((e) => e.textContent);
    const marks = (sel) => all(sel).reduce((n, e) => n + (e.getAttribute('d').match(/z/g) || []).length, 0);
    return {
      title: text('.us-title'),
      select: root.querySelector('.us-span-select').value,
      options: text('.us-span-select option'),
      kpis: all('.us-kpi').map((k) => [k.querySelector('.us-kpi-label').textContent, k.querySelector('.us-kpi-figure').textContent, k.querySelector('.us-kpi-foot').textContent]),
      cards: text('.us-card-title'),
      subs: text('.us-card-sub').slice(0, 2),
      // Bars and points are drawn as paths: one closed sub-path per mark.
      bars: marks('.us-chart-activity path.us-bars'),
      future: marks('.us-chart-activity path.us-bars.is-future'),
      dots: marks('.us-chart-activity path.us-dot'),
      stops: all('.us-chart-activity[tabindex], .us-chart-activity [tabindex]').map((e) => [e.className, e.getAttribute('tabindex'), e.getAttribute('aria-describedby')]),
      describedBy: document.getElementById('us-activity-detail')?.textContent,
      line: all('.us-chart-activity path.us-line').length,
      grid: all('.us-chart-activity line.us-grid').length,
      axis: text('.us-chart-activity text.us-axis'),
      cells: all('.us-chart-heat rect.us-cell').length,
      on: all('.us-chart-heat rect.us-cell.is-on').map((c) => c.getAttribute('aria-label')),
      arcs: all('.us-donut circle.us-arc').map((a) => a.dataset.detail),
      tracks: all('.us-donut .us-donut-track').length,
      centre: text('.us-donut text'),
      legend: all('.us-legend-row').map((r) => r.textContent),
      subject: all('.us-seg-subject .us-seg-btn').map((b) => `${b.textContent}:${b.getAttribute('aria-pressed')}`),
      measure: all('.us-seg-measure .us-seg-btn').map((b) => `${b.textContent}:${b.getAttribute('aria-pressed')}`),
      hits: all('.us-hit[data-detail]').every((e) => e.getAttribute('tabindex') === '0' && e.getAttribute('role') === 'button'),
      // The classes the chart rules name: every drawing of bars is a us-bar; every pickable
      // mark a us-hit (the activity chart's one layer, the cells, the arcs, the Time saved bars).
      barMarks: all('.us-chart-activity .us-bar').map((e) => e.getAttribute('class')),
      hitMarks: all('.us-hit').map((e) => e.getAttribute('class').split(' ')[0]).filter((c, i, a) => a.indexOf(c) === i),
      labels: all('svg[aria-label]').map((e) => e.getAttribute('aria-label')),
      recent: all('.us-card:nth-child(2) .us-item').map((e) => e.textContent),
      topics: text('.us-row-3 .us-card:first-child .us-item-title'),
      saved: text('.us-saved-note p'),
      habits: all('.us-habit').map((e) => e.textContent),
      chats: all('.us-row-3:nth-of-type(4) .us-item, .us-row-3 + .us-row-3 .us-item').map((e) => e.textContent),
      pick: all('.us-pick').map((e) => e.textContent),
      weeks: text('.us-weeks li'),
      busy: root.getAttribute('aria-busy'),
      hostile: root.querySelectorAll('img').length,
    };
  });
  assert.deepEqual(v.title, ['Usage']);
  assert.equal(v.select, '7d');
  assert.deepEqual(v.options, ['Last 7 days', 'Last 30 days', 'Last 90 days', 'This week', 'This month', 'All time']);
  assert.deepEqual(v.kpis, [
    ['Total transcriptions', '12', '+20% vs. previous 7 days'],
    ['Audio processed', '10h', 'since Mar 10'],
    ['Words captured', '45,000', '-10% vs. previous 7 days'],
    ['Reading time', '3h', '3.3× faster than listening'],
    ['Estimated time saved', '7h', 'vs. listening to the audio'],
    ['Chat questions', '7', 'in 3 chats on 2 recordings'],
  ]);
  assert.deepEqual(v.cards, ['Your activity', 'By content type', 'Top topics', 'Recent activity', 'Time saved', 'When you transcribe',
    'Chats with your recordings', 'Habits', 'Pick up where you left off', 'Week by week']);
  assert.deepEqual(v.subs, ['Transcriptions and audio hours per day.', 'Breakdown of your transcriptions.']);
  // Activity chart: 7 bars, 4 of them still to come; 3 points joined by a line. The chart is
  // one tab stop, described by its detail line; its bars are no tab stops of their own.
  assert.deepEqual([v.bars, v.future, v.dots, v.line, v.grid], [7, 4, 3, 1, 5]);
  assert.deepEqual(v.stops, [['us-chart us-chart-activity', '0', 'us-activity-detail']]);
  assert.equal(v.describedBy, "Tap a bar for that day's numbers.");
  assert.deepEqual(v.axis.slice(0, 4), ['0', '0h', '1', '1.3h']);
  assert.ok(v.axis.includes('Transcriptions') && v.axis.includes('Audio hours') && v.axis.includes('Mon'));
  // Heat map: 42 cells; Tuesday 02:30 local counts on Monday night.
  assert.equal(v.cells, 42);
  assert.deepEqual(v.on, ['Monday morning: 30 min across 1 transcription', 'Monday night: 45 min across 1 transcription']);
  // Half the transcriptions unclassified: the breakdown opens on Topic.
  assert.deepEqual(v.subject, ['Type:false', 'Topic:true']);
  assert.deepEqual(v.measure, ['Count:true', 'Audio hours:false']);
  assert.deepEqual(v.arcs, ['Roadmap: 6 transcriptions, 6 h 40 min (67%)', 'Other: 3 transcriptions, 1 h 40 min (33%)']);
  assert.equal(v.tracks, 1);
  assert.deepEqual(v.centre, ['9', 'Total']);
  assert.deepEqual(v.legend, ['Roadmap667%', 'Other333%']);
  assert.ok(v.hits);
  assert.deepEqual(v.barMarks, ['us-bars us-bar', 'us-bars us-bar is-future', 'us-bar-mark us-bar', 'us-bar-mark us-bar']);
  assert.deepEqual(v.hitMarks, ['us-bar-hit', 'us-arc', 'us-sbar-col', 'us-cell']);
  assert.deepEqual(v.labels, ['Transcriptions and audio hours over time', 'Breakdown', 'When you transcribe']);
  assert.deepEqual(v.topics, ['Roadmap']);
  assert.deepEqual(v.saved, ["You've saved 7h in the last 7 days.", 'Reading took 3.3× less time than listening would have. The summaries alone read in 10 min.']);
  assert.deepEqual(v.habits, ['3 / 7days with a transcription', 'Dailyyou come back', '50maverage recording', '1 weekin a row',
    '7questions asked', '2recordings asked about', '1h 15mnot summarised yet']);
  assert.deepEqual(v.pick, ['DecisionShip it1:02:05', 'NoteHmm0:05']);
  assert.deepEqual(v.weeks, ['Week of Mar 10Launch week']);
  assert.equal(v.busy, null);
  assert.equal(v.hostile, 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // Service texts went in as text, in the lists and in the SVG.
  assert.ok(await page.evaluate((h) => [...document.querySelectorAll('#usage-root .us-item-title')].some((e) => e.textContent === h), HOSTILE));
  await page.click('#usage-root .us-seg-subject .us-seg-btn >> nth=0');
  assert.ok(await page.evaluate((h) => [...document.querySelectorAll('#usage-root .us-arc title')].some((e) => e.textContent.startsWith(h)), HOSTILE));
  assert.deepEqual(await page.evaluate(() => window.__tracked.filter(([e]) => e === 'usage_report_viewed')), [['usage_report_viewed', { range: '7d' }]]);
  assert.deepEqual(errors, []);
});

test('picking, switches, info notes and Escape', async (t) => {
  const { page, errors } = await openUsage(t, () => ok(fixture()));
  await drawn(page);
  const detail = (n) => page.evaluate((i) => {
    const d = document.querySelectorAll('#usage-root .us-detail')[i];
    return [d.textContent, d.classList.contains('is-set')];
  }, n);
  assert.deepEqual(await detail(0), ["Tap a bar for that day's numbers.", false]);
  // The middle of bar i's column, in the page.
  const bar = (i, dy = 0.5) => page.$eval('#usage-root .us-bar-hit', (e, [n, k, f]) => {
    const r = e.getBoundingClientRect();
    return { x: r.left + ((k + 0.5) * r.width) / n, y: r.top + f * r.height };
  }, [7, i, dy]);
  // The picked and hovered marks: the column they sit in (the bar's 64% in its middle), whether
  // they show, and whether the bar is still to come.
  const mark = (which) => page.$eval(`#usage-root .us-bar-mark[data-mark="${which}"]`, (m) => {
    const hit = m.ownerSVGElement.querySelector('.us-bar-hit');
    const bw = Number(hit.getAttribute('width')) / 7;
    const at = (Number(m.getAttribute('x')) - Number(hit.getAttribute('x'))) / bw;
    const col = Math.abs(at - Math.round(at) - 0.18) < 0.01 && Math.abs(Number(m.getAttribute('width')) / bw - 0.64) < 0.01 ? Math.round(at) : `off: ${at}`;
    return [col, m.getAttribute('visibility') !== 'hidden', m.classList.contains('is-future')];
  });
  const tip = () => page.textContent('#usage-root .us-bar-hit title');
  const picked = () => page.$$eval('#usage-root .us-chart-activity .is-picked', (e) => e.length);
  assert.equal(await picked(), 0);

  // The pointer: the bar under it is marked and its numbers are the tooltip, anywhere in its
  // column; leaving the plot clears both.
  let p = await bar(0, 0.2);
  await page.mouse.move(p.x, p.y);
  assert.equal(await tip(), 'Mar 10: 4 transcriptions, 3 h 20 min of audio, read in 1 h');
  assert.deepEqual(await mark('hover'), [0, true, false]);
  p = await bar(5);
  await page.mouse.move(p.x, p.y);
  assert.equal(await tip(), 'Mar 15: 0 transcriptions, 0 min of audio, read in 0 min');
  assert.deepEqual(await mark('hover'), [5, true, true]);
  await page.mouse.move(5, 5);
  assert.deepEqual([await tip(), (await mark('hover'))[1]], ['', false]);
  assert.deepEqual(await detail(0), ["Tap a bar for that day's numbers.", false]);

  // A click picks the bar of its column.
  p = await bar(1, 0.1);
  await page.mouse.click(p.x, p.y);
  assert.deepEqual(await detail(0), ['Mar 11: 4 transcriptions, 3 h 20 min of audio, read in 1 h, 1 chat question', true]);
  assert.deepEqual(await mark('picked'), [1, true, false]);
  assert.equal(await picked(), 1);

  // The keyboard: one tab stop; the arrows, Home and End move the pick, at the ends it stays.
  await page.focus('#usage-root .us-chart-activity');
  const keys = [['ArrowRight', 'Mar 12'], ['End', 'Mar 16'], ['ArrowRight', 'Mar 16'], ['ArrowLeft', 'Mar 15'], ['Home', 'Mar 10'], ['ArrowLeft', 'Mar 10'], ['Enter', 'Mar 10']];
  for (const [key, day] of keys) {
    await page.keyboard.press(key);
    assert.equal((await detail(0))[0].split(':')[0], day, key);
  }
  await page.keyboard.press('End');
  assert.deepEqual(await detail(0), ['Mar 16: 0 transcriptions, 0 min of audio, read in 0 min', true]);
  assert.deepEqual(await mark('picked'), [6, true, true]);
  assert.equal(await picked(), 1);
  // A redraw (a new width) keeps the pick; Tab leaves the chart at once.
  await page.evaluate(() => window.TMScreens.usage._redraw());
  assert.deepEqual([await picked(), await mark('picked'), (await detail(0))[0].slice(0, 6)], [1, [6, true, true], 'Mar 16']);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => !!document.activeElement.closest('.us-chart-activity')), false);
  await page.focus('#usage-root .us-sbar-col--tm');
  await page.keyboard.press(' ');
  assert.deepEqual(await detail(2), ['Reading the transcripts at 250 words a minute: 3 h', true]);

  // The switches redraw only the donut and its legend.
  await page.click('#usage-root .us-seg-subject .us-seg-btn >> nth=0');
  await page.click('#usage-root .us-seg-measure .us-seg-btn >> nth=1');
  const donut = await page.evaluate(() => ({
    legend: [...document.querySelectorAll('#usage-root .us-legend-row')].map((r) => r.textContent),
    centre: document.querySelector('#usage-root .us-donut-num').textContent,
    pressed: [...document.querySelectorAll('#usage-root .us-seg-btn[aria-pressed="true"]')].map((b) => b.textContent),
    picked: document.querySelectorAll('#usage-root .us-chart-activity .is-picked').length,
  }));
  assert.deepEqual(donut.legend, ['Meetings5h50%', 'Unclassified3h 20m33%', `${HOSTILE} type1h 40m17%`]);
  assert.equal(donut.centre, '10h');
  assert.deepEqual(donut.pressed, ['Audio hours', 'Type']);
  assert.equal(donut.picked, 1);

  // Info notes: one open at a time, a second click closes it, Escape closes it and stays.
  const notes = () => page.$$eval('#usage-root .us-note', (e) => e.map((n) => !n.hidden));
  await page.click('#usage-root .us-info >> nth=0');
  assert.deepEqual(await notes(), [true, false]);
  assert.equal(await page.textContent('#usage-root .us-note:not([hidden])'),
    'Listening time is the length of the audio. Reading time is the transcript at 250 words a minute. The difference is the time you got back; a workday is 8 hours.');
  await page.click('#usage-root .us-info >> nth=1');
  assert.deepEqual(await notes(), [false, true]);
  await page.click('#usage-root .us-info >> nth=1');
  assert.deepEqual(await notes(), [false, false]);
  await page.click('#usage-root .us-info >> nth=0');
  await page.keyboard.press('Escape');
  assert.deepEqual(await notes(), [false, false]);
  assert.equal(await page.$eval('#screen-usage', (e) => e.classList.contains('hidden')), false);
  assert.deepEqual(errors, []);
});

test('spans: stored, cached for the visit, asked again on the next visit; an unknown stored span is 30d', async (t) => {
  const { page, bridge, errors } = await openUsage(t, (a) => ok(fixture(new URL(a.path, 'http://x').searchParams.get('range'))),
    { storage: { tallowmere_usage_range: 'forever' }, timezoneId: 'America/New_York' });
  await drawn(page);
  const choose = async (key) => {
    await page.selectOption('#usage-root .us-span-select', key);
    await page.waitForFunction((k) => document.querySelector('#usage-root .us-span-select')?.value === k && document.querySelector('#usage-root .us-kpi'), key);
  };
  await choose('7d');
  await choose('30d');
  assert.deepEqual(asked(bridge), ['/v1/usage-report?range=30d&tz=-240', '/v1/usage-report?range=7d&tz=-240']);
  assert.equal(await page.evaluate(() => localStorage.getItem('tallowmere_usage_range')), '30d');
  await choose('all');
  // All time: no change texts anywhere.
  const feet = await page.$$eval('#usage-root .us-kpi-foot', (e) => e.map((f) => f.textContent));
  assert.deepEqual(feet.slice(0, 3), ['since Mar 10', 'since Mar 10', 'searchable, with timestamps']);
  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  await page.evaluate(async () => (await import('/app.js')).showScreen('usage'));
  await drawn(page);
  assert.deepEqual(asked(bridge).slice(3), ['/v1/usage-report?range=all&tz=-240']);
  assert.deepEqual(errors, []);
});

test('signed out, 401, nothing transcribed, failures with Try again, and late answers', async (t) => {
  const held = deferred();
  const answers = {
    '7d': () => held.promise,
    '30d': { ok: false, status: 401, data: { detail: 'expired' }, text: null },
    '90d': { ok: false, status: 503, data: { detail: { error: 'Rebuilding.' } }, text: null },
    week: { ok: false, status: 500, data: null, text: 'upstream timeout' },
    month: ok({ ...fixture('month'), stats: { recordings: 0, all_time: { recordings: 3 } } }),
    all: ok({ stats: { recordings: 0 } }),
  };
  const { page, bridge, errors } = await openUsage(t, (a) => {
    const r = answers[new URL(a.path, 'http://x').searchParams.get('range')];
    return typeof r === 'function' ? r() : r;
  }, { storage: { tallowmere_usage_range: '7d' } });
  // The 7-day answer is late; the user picks another span meanwhile.
  await page.waitForSelector('#usage-root .us-ph');
  assert.equal(await page.getAttribute('#usage-root', 'aria-busy'), 'true');
  assert.equal(await page.$$eval('#usage-root .us-ph-kpi', (e) => e.length), 6);
  const choose = (key) => page.selectOption('#usage-root .us-span-select', key);
  await choose('30d');
  await page.waitForSelector('#usage-root .tm-signed-out');
  assert.equal(await page.textContent('#usage-root .tm-signed-out-text'), 'Sign in to see your usage report.');
  held.resolve(ok(fixture()));
  await page.clock.runFor(50);
  assert.ok(await page.$('#usage-root .tm-signed-out'), 'the late 7-day answer was dropped');

  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  await page.evaluate(() => localStorage.setItem('tallowmere_usage_range', '90d'));
  await page.evaluate(async () => (await import('/app.js')).showScreen('usage'));
  // The stored span was read at script load; the screen shows the current one (30d, 401).
  await page.waitForSelector('#usage-root .tm-signed-out');
  await choose('90d');
  await page.waitForSelector('#usage-root .us-failed');
  assert.equal(await page.textContent('#usage-root .us-failed p'),
    'Your usage did not load (Rebuilding.). Your recordings are safe; only this page did not load.');
  answers['90d'] = ok(fixture('90d'));
  const before = asked(bridge).length;
  await page.click('#usage-root .us-failed button');
  await page.waitForSelector('#usage-root .us-kpi');
  assert.equal(asked(bridge).length, before + 1, 'Try again asks again');
  await choose('week');
  await page.waitForFunction(() => document.querySelector('#usage-root .us-failed p')?.textContent.includes('(upstream timeout)'));
  await choose('month');
  await page.waitForSelector('#usage-root .us-nothing');
  assert.equal(await page.textContent('#usage-root .us-nothing p'), 'Nothing transcribed this month. Pick a longer span to see your trend.');
  await choose('all');
  await page.waitForFunction(() => document.querySelector('#usage-root .us-nothing p')?.textContent === 'Nothing transcribed so far. Add a recording and this page fills in.');
  await page.evaluate(() => { window.__shown = []; window.TM.showScreen = (n, o) => window.__shown.push([n, o ?? null]); });
  await page.click('#usage-root .us-nothing button');
  assert.deepEqual(await page.evaluate(() => window.__shown), [['home', null]]);

  // Signed out: the prompt with the header, no request.
  const n = asked(bridge).length;
  await page.evaluate(async () => (await import('/core/auth.js')).setSignedIn(false));
  await page.waitForSelector('#usage-root .tm-signed-out');
  assert.equal(asked(bridge).length, n);
  assert.equal(await page.textContent('#usage-root .us-title'), 'Usage');
  assert.deepEqual(errors, []);
});

test('links out: View all, folders and recordings; charts redraw at the new width', async (t) => {
  const doc = { ...fixture(), folders: [{ name: 'Clients', count: 1, minutes: 30 }, { name: 'Research', count: 4, minutes: 90 }] };
  const { page, errors } = await openUsage(t, () => ok(doc), { viewport: { width: 1300, height: 800 } });
  await drawn(page);
  await page.evaluate(() => {
    window.__shown = [];
    window.__opened = [];
    window.TM.showScreen = (n, o) => window.__shown.push([n, o ?? null]);
    window.TM.openTranscript = (id, o) => window.__opened.push([id, o]);
  });
  assert.deepEqual(await page.$$eval('#usage-root .us-row-3 .us-card:first-child .us-item', (e) => e.map((x) => x.textContent)),
    ['Clients1 transcription30m', 'Research4 transcriptions1h 30m']);
  await page.click('#usage-root [data-act="folders"].us-viewall');
  await page.click('#usage-root .us-item[data-act="folders"] >> nth=1');
  await page.click('#usage-root .us-viewall[data-act="library"]');
  await page.click('#usage-root .us-item[data-act="open"] >> nth=1');
  assert.deepEqual(await page.evaluate(() => window.__shown), [['folders', null], ['folders', null], ['library', { historyFilter: 'transcriptions' }]]);
  assert.deepEqual(await page.evaluate(() => window.__opened), [['j2', { title: 'Recording', titleHint: 'Recording' }]]);

  // Moves the page's clock on 150 ms at a time, with a moment of real time between the
  // steps for the size observer's frame, until `done()` holds (100 steps at most): on a
  // busy machine that frame can come after any one step.
  const stepUntil = async (done) => {
    for (let i = 0; i < 100 && !(await done()); i += 1) {
      await page.clock.runFor(150);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  const width = () => page.$eval('#usage-root .us-chart-activity svg', (s) => s.viewBox.baseVal.width);
  const wide = await width();
  await page.setViewportSize({ width: 800, height: 800 });
  // The size observer reports at the next frame; the redraw follows 120 ms later.
  await stepUntil(async () => (await width()) !== wide);
  await settled(page);
  assert.ok((await width()) < wide);
  const narrow = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  assert.ok(narrow, 'no sideways overflow');

  // A report drawn again draws its charts at the widths they had; a window resized in the
  // meantime has them drawn again at their boxes' widths before the next paint. When that
  // drawing brings in the page's scrollbar, the boxes narrow once more and the screen's own
  // observer draws them again after its 120 ms pause.
  const fitting = () => page.evaluate(() => ['activity', 'heat'].map((k) => {
    const box = document.querySelector(`#usage-root .us-chart-${k}`);
    return box.querySelector('svg').viewBox.baseVal.width === Math.max(280, box.clientWidth);
  }));
  const fits = async () => {
    await new Promise((r) => setTimeout(r, 50));
    await page.clock.runFor(150);
    await new Promise((r) => setTimeout(r, 50));
    await stepUntil(async () => (await fitting()).every(Boolean));
    return fitting();
  };
  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.evaluate(async () => (await import('/app.js')).showScreen('usage'));
  await drawn(page);
  assert.deepEqual(await fits(), [true, true]);
  assert.ok((await width()) > wide - 400 && (await width()) !== wide);
  assert.deepEqual(errors, []);
});
