// Benchmark: the Usage report with a year of daily series (365 buckets, 1,100 recordings)
// in the engine users have, WebKitGTK (the application itself, driven by WebKitWebDriver),
// with chromium as the reference. Reports the time from showing the screen to the first
// paint of the whole report with its three charts, and the time of one chart redraw at a
// new width to its paint, each against a 7-day document in the same page. Goals (WebKitGTK):
// draw < 100 ms, resize redraw < 50 ms.
//
//   tests/harness/session.sh node bench/usage_report.mjs [runs]
//
// The application and the stand-in come from TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN
// (default build/bin), as in the end-to-end tests.
import { alternate, machineLine, measureInChromium, measureInWebKit } from './lib/engines.mjs';

const RUNS = Number(process.argv[2] || 9);
const ROUNDS = Number(process.argv[3] || 2);

// A usage document with `days` daily buckets ending today.
function usageDoc(days) {
  const today = Date.UTC(2025, 11, 31);
  const iso = (t) => new Date(t).toISOString().slice(0, 10);
  const kinds = ['group_meeting', 'interview', 'lecture', 'podcast', 'voice_note', 'customer_call', ''];
  const series = [];
  const recordings = [];
  let n = 0;
  for (let i = days - 1; i >= 0; i -= 1) {
    const t = today - i * 86400000;
    const count = (i * 7) % 5;
    let minutes = 0;
    for (let k = 0; k < count; k += 1) {
      const m = 5 + ((i * 13 + k * 7) % 50);
      minutes += m;
      recordings.push({ job_id: `j${n}`, title: `Recording ${n}`, use_case: kinds[n % kinds.length],
        created_at: t / 1000 + 3600 * ((k * 5 + i) % 24), completed_at: t / 1000 + 90000, minutes: m, chats: n % 4 });
      n += 1;
    }
    series.push({ start: iso(t), end: iso(t), label: days <= 7 ? 'Mon' : iso(t).slice(5), recordings: count, minutes, words: minutes * 140, chats: count % 3, future: false });
  }
  const sum = (k) => series.reduce((a, b) => a + b[k], 0);
  return {
    range: { key: days <= 7 ? '7d' : 'all', start: series[0].start, bucket: 'day' },
    stats: { recordings: sum('recordings'), minutes: sum('minutes'), prev: { recordings: 400, minutes: 9000, words: 1e6 }, all_time: { recordings: 2000 } },
    value: { words: sum('words'), summary_words: 40000 },
    chats: { questions: 120, sessions: 40, recordings: 30, prev: { questions: 100 }, top: recordings.slice(0, 5).map((r) => ({ job_id: r.job_id, title: r.title, sessions: 2, questions: 9 })) },
    signals: { active_days: 300, span_days: days, median_gap_days: 1, avg_recording_min: 30, streak_weeks: 20, unnamed_minutes: 300 },
    focus: { pick_up: [{ kind: 'action', text: 'Follow up', job_id: 'j1', start_s: 60 }], timeline: [{ week_start: series[0].start, headline: 'A week' }] },
    content_types: ['Meetings', 'Interviews', 'Lectures', 'Podcasts', 'Voice notes', 'Customer calls', 'Sermons', 'Unclassified', 'Other']
      .map((label, i) => ({ label, count: 100 - i * 9, minutes: 3000 - i * 200 })),
    themes: [{ name: 'Roadmap', recordings: 50, minutes: 900 }],
    folders: [{ name: 'Clients', count: 40, minutes: 1200 }],
    recordings,
    series,
  };
}

// Runs in the page (both engines): answers medians in ms of
//   draw      showing the screen until the report and its charts are built, styled and laid
//             out (the document answer is immediate; only microtasks run in between)
//   redraw    one chart redraw at a new width, built, styled and laid out
//   drawPaint, redrawPaint  the same until the frame that shows it has been presented (the
//             second animation frame after the change; includes the engine's frame
//             scheduling and paint of the whole window: noisy on a shared machine); the
//             goals are judged on these
const MEASURE = async (doc, runs) => {
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const root = document.getElementById('usage-root');
  const layout = () => { root.getBoundingClientRect(); root.scrollHeight; return performance.now(); };
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));
  window.TM.api = () => Promise.resolve({ ok: true, status: 200, data: JSON.parse(JSON.stringify(doc)), text: null });
  window.TM.isSignedIn = () => true;
  window.TM.track = () => {};
  const out = { draw: [], redraw: [], drawPaint: [], redrawPaint: [] };
  for (let i = 0; i < runs; i += 1) {
    window.__m = `run ${i}`;
    window.TM.showScreen('home');
    await frame();
    const t0 = performance.now();
    window.TM.showScreen('usage');
    for (let k = 0; k < 50 && !root.querySelector('.us-chart-heat svg'); k += 1) await Promise.resolve();
    out.draw.push(layout() - t0);
    out.drawPaint.push((await frame()) - t0);
    // A new width: the screen's own observer redraws the charts 120 ms after a change of
    // width settles; that redraw is let through first, so that only ours is timed.
    root.style.width = i % 2 ? '860px' : '780px';
    layout();
    await new Promise((r) => setTimeout(r, 250));
    await frame();
    const t1 = performance.now();
    window.TMScreens.usage._redraw();
    out.redraw.push(layout() - t1);
    out.redrawPaint.push((await frame()) - t1);
    root.style.width = '';
  }
  return {
    draw: median(out.draw),
    redraw: median(out.redraw),
    drawPaint: median(out.drawPaint),
    redrawPaint: median(out.redrawPaint),
    // the activity chart's bars, one closed sub-path each
    bars: [...root.querySelectorAll('.us-chart-activity path.us-bars')].reduce((n, p) => n + (p.getAttribute('d').match(/z/g) || []).length, 0),
    cells: root.querySelectorAll('.us-cell').length,
  };
};



const fmt = (x) => (typeof x === 'number' ? x.toFixed(1) : String(x)).padStart(8);
const docs = [[usageDoc(7), RUNS], [usageDoc(365), RUNS]];
// The engines alternate round by round; each round is one session of each.
const rounds = await alternate(['WebKitGTK', 'chromium'], ROUNDS, (e) => (e === 'WebKitGTK'
  ? measureInWebKit(MEASURE, docs, { ready: 'return !!(window.TMScreens && window.TMScreens.usage)' })
  : measureInChromium(MEASURE, docs, { ready: 'window.TM && window.TMScreens.usage' })));
console.log(machineLine());
console.log(`usage report, median of ${RUNS} runs (ms) per round, ${ROUNDS} rounds alternating the engines, 1100x760 window (the default); paint = presented frame`);
console.log(`  ${'engine'.padEnd(10)} ${'document'.padEnd(9)} ${'draw'.padStart(8)} ${'redraw'.padStart(8)} ${'draw→paint'.padStart(11)} ${'redraw→paint'.padStart(13)} ${'bars'.padStart(5)}  load`);
for (const [engine, list] of Object.entries(rounds)) {
  for (const { result: [ref, year], load } of list) {
    for (const [name, m] of [['7 days', ref], ['365 days', year]]) {
      if (m.error) console.log(`  ${engine.padEnd(10)} ${name.padEnd(9)} error: ${m.error}`);
      else console.log(`  ${engine.padEnd(10)} ${name.padEnd(9)} ${fmt(m.draw)} ${fmt(m.redraw)} ${fmt(m.drawPaint).padStart(11)} ${fmt(m.redrawPaint).padStart(13)} ${String(m.bars).padStart(5)}  ${load.join('-')}`);
    }
  }
}
for (const { result: [, y] } of rounds.WebKitGTK) {
  if (y.error) continue;
  console.log(`  goals (WebKitGTK, 365 days, to the presented frame): draw < 100 ms ${y.drawPaint < 100 ? 'met' : 'MISSED'} (${y.drawPaint.toFixed(0)} ms), `
    + `redraw < 50 ms ${y.redrawPaint < 50 ? 'met' : 'MISSED'} (${y.redrawPaint.toFixed(0)} ms)`);
}
