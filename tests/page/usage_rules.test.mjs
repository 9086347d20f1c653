// The Usage report's rules as tables, in Node (no page): number and date formats, the
// reading-time arithmetic, `nice`, the activity chart's scales, bars, points and path,
// the donut's rows, and the weekday-by-time-of-day grid in a fixed time zone.
process.env.TZ = 'Europe/Berlin';

import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as rules from '../../ui/screens/usage-rules.js';

// The module needs no page: its rules, as plain values (deepEqual compares prototypes).
const plain = (v) => (v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v);
const U = Object.fromEntries(Object.entries(rules).map(([k, v]) => [k, typeof v === 'function'
  ? Object.defineProperty((...a) => plain(v(...a)), 'name', { value: k }) : plain(v)]));

test('formats: integer, hm, fmtMin, fmtTs, day, span of days, speed', () => {
  const table = [
    [U.int, 1234.4, '1,234'], [U.int, 999.5, '1,000'], [U.int, 'x', '0'], [U.int, 1234567, '1,234,567'],
    [U.hm, 0, '0m'], [U.hm, 59.4, '59m'], [U.hm, 60, '1h'], [U.hm, 61, '1h 1m'], [U.hm, 5999, '99h 59m'], [U.hm, 6000, '100h'], [U.hm, 123456, '2,057h'],
    [U.fmtMin, 42, '42 min'], [U.fmtMin, 60, '1 h'], [U.fmtMin, 75, '1 h 15 min'], [U.fmtMin, 6030, '100 h'], [U.fmtMin, 90000, '1,500 h'],
    [U.fmtTs, -5, '0:00'], [U.fmtTs, 65.9, '1:05'], [U.fmtTs, 3725, '1:02:05'],
    [U.day, '2025-03-04', 'Mar 4'], [U.day, '2025-12-31T23:00:00', 'Dec 31'], [U.day, 'nope', ''],
    [U.speedText, 3.333, '3.3×'], [U.speedText, 2.96, '3×'], [U.speedText, 12.4, '12×'], [U.speedText, 9.96, '10×'],
  ];
  for (const [fn, input, want] of table) assert.equal(fn(input), want, `${fn.name}(${input})`);
  assert.equal(U.spanOfDays('2025-03-03', '2025-03-09'), 'Mar 3 – Mar 9');
  assert.equal(U.spanOfDays('2024-12-30', '2025-01-05'), 'Dec 30 – Jan 5 2025');
  assert.equal(U.spanOfDays('2025-03-03', '2025-03-03'), 'Mar 3');
  assert.equal(U.spanOfDays('2025-03-03', undefined), 'Mar 3');
});

test('ages and changes', () => {
  const now = Date.parse('2025-03-01T12:00:00Z');
  const s = now / 1000;
  const ages = [[s - 10, '1 min ago'], [s - 600, '10 min ago'], [s - 3600, '1 hour ago'], [s - 5400, '2 hours ago'],
    [s - 86400, '1 day ago'], [s - 13 * 86400, '13 days ago'], [s - 14 * 86400, '2 weeks ago'], [(s - 30 * 86400) * 1000, '4 weeks ago'], [null, '']];
  for (const [t, want] of ages) assert.equal(U.ago(t, now), want, String(t));
  assert.deepEqual(U.delta(112, 100, '30d'), { up: true, text: '+12% vs. previous 30 days' });
  assert.deepEqual(U.delta(100, 100, 'week'), { up: true, text: '+0% vs. last week' });
  assert.deepEqual(U.delta(50, 200, 'month'), { up: false, text: '-75% vs. last month' });
  assert.equal(U.delta(500, 0, '7d'), null, 'a previous 0 shows no change');
  assert.equal(U.delta(5, 4, 'all'), null, 'all time shows no change');
});

test('time saved: reading at 250 words a minute, workdays of 480 minutes', () => {
  let r = U.timeSaved(600, 45000);
  assert.deepEqual([r.R, r.S, U.speedText(r.speed), r.workdays], [180, 420, '3.3×', 0.875]);
  r = U.timeSaved(6000, 250000);
  assert.deepEqual([r.R, r.S, U.hm(r.S), Math.round(r.workdays * 10) / 10], [1000, 5000, '83h 20m', 10.4]);
  r = U.timeSaved(30, 0);
  assert.deepEqual([r.R, r.S, r.speed], [0, 30, 0]);
  r = U.timeSaved(10, 5000);
  assert.deepEqual([r.R, r.S], [20, 0]);
});

test('nice steps', () => {
  const table = [[0, 1], [-3, 1], [0.3, 0.5], [1, 1], [1.2, 2], [2, 2], [2.4, 2.5], [2.5, 2.5], [3, 5], [5, 5], [5.1, 10], [12, 20], [250, 250], [0.125, 0.2]];
  for (const [x, want] of table) assert.ok(Math.abs(U.nice(x) - want) < 1e-9, `nice(${x}) = ${U.nice(x)}`);
});

const bucket = (i, rec, min, extra = {}) => ({ start: `2025-03-${String(i + 1).padStart(2, '0')}`, end: `2025-03-${String(i + 1).padStart(2, '0')}`, label: 'Mon', recordings: rec, minutes: min, words: min * 125, chats: 0, ...extra });

test('activity chart: scales, grid labels, bars, points, path and bucket labels', () => {
  // A largest bucket of 10 transcriptions: step 2.5, top 12.
  let g = U.activityChart([bucket(0, 10, 120), bucket(1, 4, 30)], 'day', 400);
  assert.equal(g.cMax, 12);
  assert.deepEqual(g.grid.map((l) => l.left), ['0', '3', '6', '9', '12']);
  assert.equal(g.hMax, 2);
  // Nothing at all: top 4; at most 30 minutes: 0.5 hours with one-decimal labels.
  g = U.activityChart([bucket(0, 0, 30), bucket(1, 0, 12)], 'day', 400);
  assert.equal(g.cMax, 4);
  assert.equal(g.hMax, 0.5);
  assert.deepEqual(g.grid.map((l) => l.right), ['0h', '0.1h', '0.3h', '0.4h', '0.5h']);
  assert.deepEqual(g.grid.map((l) => l.y), [220, 168, 116, 64, 12]);

  // Geometry at 676 wide: inner 600 x 208, 4 buckets of 150.
  g = U.activityChart([bucket(0, 2, 60), bucket(1, 4, 0, { chats: 1 }), bucket(2, 1, 90, { future: true }), bucket(3, 0, 0)], 'day', 676);
  assert.equal(g.width, 676);
  assert.deepEqual(g.bars.map((b) => [b.x, b.w, Math.round(b.h * 100) / 100, b.future]), [
    [36 + 27, 96, 104, false], [186 + 27, 96, 1, false], [336 + 27, 96, 156, true], [486 + 27, 96, 1, false]]);
  assert.equal(g.bars[0].detail, 'Mar 1: 2 transcriptions, 1 h of audio, read in 30 min');
  assert.equal(g.bars[1].detail, 'Mar 2: 4 transcriptions, 0 min of audio, read in 0 min, 1 chat question');
  // Future buckets draw no point; the path is a move then cubic curves with one decimal.
  assert.deepEqual(g.points, [[111, 116], [261, 12], [561, 220]]);
  assert.equal(g.path, 'M111.0 116.0 C186.0 116.0 186.0 12.0 261.0 12.0 C411.0 12.0 411.0 220.0 561.0 220.0');
  assert.equal(U.linePath([[1, 2]]), '', 'a single point draws no line');
  assert.equal(U.activityChart([bucket(0, 1, 10)], 'day', 400).path, '');
  assert.deepEqual(g.labels.map((l) => l.text), ['Mon', 'Mon', 'Mon', 'Mon']);

  // Narrow and unknown widths; label steps; month labels and long day labels.
  assert.equal(U.activityChart([], 'day', 100).width, 280);
  assert.equal(U.activityChart([], 'day', 0).width, 320);
  const year = Array.from({ length: 365 }, (_, i) => ({ start: '2025-01-06', end: '2025-01-06', label: 'Jan 6', recordings: i % 5, minutes: 10 }));
  g = U.activityChart(year, 'day', 1076);
  assert.equal(g.bars.length, 365);
  assert.equal(g.labels.length, Math.ceil(365 / Math.ceil(365 / 15)));
  assert.equal(g.labels[0].text, 'Jan 6', 'a day label longer than 3 characters gives way to the day of start');
  // The bars and points as paths; the column under a point of the chart.
  assert.equal(U.barsPath([{ x: 10, y: 20, w: 30, h: 40 }], 2),
    'M12.0 20.0h26.0a2.0 2.0 0 0 1 2.0 2.0v36.0a2.0 2.0 0 0 1 -2.0 2.0h-26.0a2.0 2.0 0 0 1 -2.0 -2.0v-36.0a2.0 2.0 0 0 1 2.0 -2.0z');
  assert.equal(U.barsPath([{ x: 1, y: 5, w: 2, h: 1 }, { x: 4, y: 0, w: 3, h: 2 }], 0), 'M1.0 5.0h2.0v1.0h-2.0zM4.0 0.0h3.0v2.0h-3.0z');
  assert.match(U.barsPath([{ x: 0, y: 0, w: 2, h: 1 }], 2), /^M0\.5 0\.0h1\.0a0\.5 0\.5 /, 'the corners never pass half a side');
  assert.equal(U.barsPath([], 2), '');
  assert.equal(U.dotsPath([[10, 20], [30, 5]], 3), 'M7.0 20.0a3 3 0 1 0 6 0a3 3 0 1 0 -6 0zM27.0 5.0a3 3 0 1 0 6 0a3 3 0 1 0 -6 0z');
  g = U.activityChart([bucket(0, 2, 60), bucket(1, 4, 0), bucket(2, 1, 90), bucket(3, 0, 0)], 'day', 676);
  for (const [x, i] of [[35.9, -1], [36, 0], [185.9, 0], [186, 1], [635.9, 3], [636, -1], [NaN, -1]]) assert.equal(U.barIndexAt(g, x), i, `x ${x}`);
  assert.equal(U.barIndexAt(U.activityChart([], 'day', 400), 100), -1, 'no buckets, no bar');
  assert.equal(U.activityChart([bucket(0, 1, 1, { label: 'Mar' })], 'month', 400).labels[0].text, 'Mar');
  assert.equal(U.activityChart([bucket(0, 1, 1, { label: 'Mar 3' })], 'week', 400).labels[0].text, 'Mar 1');
});

test('donut rows: merging, the six largest, Other last and grey, measures', () => {
  const doc = {
    content_types: [
      ...[9, 8, 7, 6, 5, 4, 3, 2, 1].map((n, i) => ({ label: `T${i}`, count: n, minutes: 10 * (9 - n) })),
      { label: 'Other', count: 2, minutes: 5 },
      { label: 'Zero', count: 0, minutes: 50 },
    ],
    themes: [{ name: 'A', recordings: 1, minutes: 5 }, { name: 'A', recordings: 2, minutes: 5 }, { name: 'Not summarised yet', recordings: 4, minutes: 0 }],
  };
  let d = U.donutRows(doc, 'type', 'count');
  assert.deepEqual(d.rows.map((r) => [r.label, r.value]), [['T0', 9], ['T1', 8], ['T2', 7], ['T3', 6], ['T4', 5], ['T5', 4], ['Other', 8]]);
  assert.equal(d.total, 47);
  assert.deepEqual(d.rows.map((r) => r.colour), ['--accent-2', '--accent', '--meter-mid', '--accent-3', '--muted', '--badge-warn-fg', '--border-strong']);
  assert.equal(Math.round(d.rows[0].share * 1000), 191);
  d = U.donutRows(doc, 'type', 'minutes');
  assert.deepEqual(d.rows.slice(0, 3).map((r) => [r.label, r.value]), [['T8', 80], ['T7', 70], ['T6', 60]]);
  assert.equal(d.rows.find((r) => r.label === 'Zero').value, 50, 'a count of 0 still has minutes');
  d = U.donutRows(doc, 'topic', 'count');
  assert.deepEqual(d.rows.map((r) => [r.label, r.count, r.minutes, r.colour]), [['Not summarised yet', 4, 0, '--border-strong'], ['A', 3, 10, '--accent-2']]);
  d = U.donutRows({ content_types: [{ label: 'Unclassified', count: 3, minutes: 1 }] }, 'type', 'count');
  assert.deepEqual(d.rows.map((r) => [r.label, r.share, r.colour]), [['Unclassified', 1, '--border-strong']]);
  d = U.donutRows({}, 'type', 'count');
  assert.deepEqual([d.rows, d.total], [[], 0]);
});

test('when-grid: local hours, Monday first, after midnight belongs to the night before', () => {
  const at = (iso) => Date.parse(iso) / 1000; // Berlin is UTC+1 in winter
  const g = U.whenGrid([
    { created_at: at('2025-03-04T01:30:00Z'), minutes: 30 }, // Tuesday 02:30 local: Monday night
    { created_at: at('2025-03-03T08:59:00Z'), minutes: 10 }, // Monday 09:59: morning
    { completed_at: at('2025-03-09T16:00:00Z') * 1000, minutes: 5 }, // Sunday 17:00: evening (ms)
    { created_at: at('2025-03-03T03:00:00Z'), minutes: 7 }, // Monday 04:00: Sunday night
    { created_at: at('2025-03-05T04:00:00Z'), minutes: 1 }, // Wednesday 05:00: early
    { minutes: 99 }, // no time: skipped
  ]);
  const on = [];
  g.forEach((row, b) => row.forEach((c, d) => { if (c.count) on.push([U.BANDS[b].name, U.DAYS[d], c.minutes, c.count]); }));
  assert.deepEqual(on, [['Early', 'Wed', 1, 1], ['Morning', 'Mon', 10, 1], ['Evening', 'Sun', 5, 1], ['Night', 'Mon', 30, 1], ['Night', 'Sun', 7, 1]]);

  const h = U.heatChart([{ created_at: at('2025-03-04T01:30:00Z'), minutes: 30 }, { created_at: at('2025-03-04T01:40:00Z'), minutes: 15 },
    { created_at: at('2025-03-03T08:59:00Z'), minutes: 10 }], 776);
  assert.equal(h.cw, 100);
  assert.equal(h.height, 192);
  assert.equal(h.cells.length, 42);
  const night = h.cells.find((c) => c.band === 5 && c.day === 0);
  assert.deepEqual([night.x, night.y, night.w, night.h, night.opacity, night.detail], [74, 142, 96, 24, '1.00', 'Monday night: 45 min across 2 transcriptions']);
  const morning = h.cells.find((c) => c.band === 1 && c.day === 0);
  assert.deepEqual([morning.opacity, morning.detail], ['0.38', 'Monday morning: 10 min across 1 transcription']);
  assert.equal(h.cells.find((c) => c.band === 0 && c.day === 6).detail, 'Sunday early: nothing');
  const empty = U.heatChart([], 400);
  assert.ok(empty.cells.every((c) => !c.on && / nothing$/.test(c.detail)));
});
