// Benchmark: the transcript view with a 4-hour, 5,000-segment transcript in the engine users
// have, WebKitGTK (the application itself, driven by WebKitWebDriver), with chromium as the
// reference, and a 50-segment transcript in the same page beside it.
//
// Two transcripts of the same size are opened in turn, `runs` times (the first open of the
// session and the repeated opens are reported apart). For each open: the time from
// renderResult() until the view is styled and laid out ("build", no frame awaited), to the
// first paint of the view, and to the paint once every row is in the page (rows far from
// the view are in the page but laid out only as they come near it); then one speaker
// rename, its own work (the change, style and layout) and the time to its paint. At the end
// the body is scrolled from top to bottom, one step per frame (80% of its height, a fast
// fling): the work of each frame (the scroll, and the style and layout of the rows it brings
// into view, which the body's scroll handler does), the layout done between frames for
// the rows further ahead, and the time between frames.
// Goals (WebKitGTK, 5,000 segments): first paint < 150 ms and all rows < 1 s at every open,
// rename < 50 ms, scroll frames < 16 ms at the median.
//
//   tests/harness/session.sh node bench/view_render.mjs [runs] [--chromium-only|--webkit-only]
//
// The application and the stand-in come from TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN
// (default build/bin), as in the end-to-end tests; build them with automation
// (the end-to-end build, build-e2e/).
import { measureInChromium, measureInWebKit } from './lib/engines.mjs';
import { longAnswer } from '../tests/page/lib/viewer_fixture.mjs';

const args = process.argv.slice(2);
const RUNS = Number(args.find((a) => /^\d+$/.test(a)) || 7);
const engines = args.includes('--chromium-only') ? ['chromium']
  : args.includes('--webkit-only') ? ['WebKitGTK'] : ['WebKitGTK', 'chromium'];

// Runs in the page (both engines).
const MEASURE = async (answers, runs) => {
  const app = await import('/app.js');
  const body = document.getElementById('result-body');
  // The time at which the next frame has its style and layout done (the paint follows at
  // once); later tasks of the page are not counted.
  const painted = () => new Promise((r) => requestAnimationFrame(() => {
    body.getBoundingClientRect();
    r(performance.now());
  }));
  const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  // Style and layout done now, without waiting for a frame.
  const laidOut = () => {
    body.getBoundingClientRect();
    void body.scrollHeight;
    return performance.now();
  };
  const out = { first: null, build: [], render: [], complete: [], rename: [], renameWork: [] };
  for (let i = 0; i < runs; i += 1) {
    window.__m = `open ${i}`;
    const a = answers[i % answers.length];
    app.closeResult();
    await painted();
    app.setCurrentJob(a);
    app.initTranscriptState(a, null);
    app.showScreen('home');
    let t0 = performance.now();
    app.renderResult();
    const build = laidOut() - t0;
    const render = (await painted()) - t0;
    await app.bodyComplete();
    const complete = (await painted()) - t0;
    await painted();
    window.__m = `rename ${i}`;
    t0 = performance.now();
    app.commitSpeakerRename('SPEAKER_01', `Guest ${i}`);
    const renameWork = laidOut() - t0;
    const rename = (await painted()) - t0;
    app.cancelAutoSave();
    if (i === 0) out.first = { build, render, complete, rename };
    else {
      out.renameWork.push(renameWork);
      out.build.push(build);
      out.render.push(render);
      out.complete.push(complete);
      out.rename.push(rename);
    }
  }
  // Scrolling from top to bottom, one step per frame.
  window.__m = 'scroll';
  await app.bodyComplete();
  body.scrollTop = 0;
  await painted();
  await painted();
  const work = [];
  const gaps = [];
  // Far blocks near the view are laid out by the body's scroll handler, which runs in the
  // frame after the scroll was set: its time is counted with the frame that scrolled. The
  // blocks further ahead are laid out between frames ("ahead", per frame).
  const spent = () => (app.nearbySpentMs ? app.nearbySpentMs() : { inFrames: 0, between: 0 });
  const ahead = [];
  let spentBefore = spent();
  let last = await painted();
  // A fast fling: 80% of the view per frame, top to bottom.
  const step = Math.round(body.clientHeight * 0.8);
  for (let k = 0; k < 1000 && body.scrollTop + body.clientHeight < body.scrollHeight - 1; k += 1) {
    // eslint-disable-next-line no-await-in-loop
    const t = await new Promise((r) => requestAnimationFrame(() => {
      const s = performance.now();
      body.scrollTop += step;
      body.querySelector('.seg-row')?.getBoundingClientRect();
      body.lastElementChild?.getBoundingClientRect();
      work.push(performance.now() - s);
      r(s);
    }));
    const s2 = spent();
    if (work.length > 1) {
      work[work.length - 2] += s2.inFrames - spentBefore.inFrames;
      ahead.push(s2.between - spentBefore.between);
    }
    spentBefore = s2;
    gaps.push(t - last);
    last = t;
  }
  const rows = body.querySelectorAll('.seg-row').length;
  app.closeResult();
  return {
    segments: answers[0].result.transcript.segments.length,
    rows,
    first: out.first,
    build: median(out.build),
    render: median(out.render),
    renderMax: Math.max(...out.render),
    complete: median(out.complete),
    completeMax: Math.max(...out.complete),
    rename: median(out.rename),
    renameWork: median(out.renameWork),
    scrollWork: median(work),
    scrollWorkP90: work.slice().sort((x, y) => x - y)[Math.floor(work.length * 0.9)],
    scrollGap: median(gaps),
    scrollAhead: ahead.length ? median(ahead) : 0,
    frames: work.length,
  };
};

const pairs = [
  [longAnswer(50, 4 / 100, 'ref_a'), longAnswer(50, 4 / 100, 'ref_b')],
  [longAnswer(5000, 4, 'long_a'), { ...longAnswer(5000, 4, 'long_b'), filename: 'Second workshop.wav' }],
];



const results = {};
const runs = pairs.map((p) => [p, RUNS]);
for (const e of engines) results[e] = e === 'WebKitGTK' ? await measureInWebKit(MEASURE, runs) : await measureInChromium(MEASURE, runs);

const f = (x) => (typeof x === 'number' ? x.toFixed(1) : '-').padStart(8);
console.log(`transcript view, 1100x760, ${RUNS} opens alternating two transcripts; ms; repeated = median of opens 2..${RUNS} (max)`);
console.log(`  ${'engine'.padEnd(10)} ${'segments'.padStart(8)} ${'1st paint'.padStart(9)} ${'1st all'.padStart(8)} `
  + `${'build'.padStart(8)} ${'paint'.padStart(8)} ${'(max)'.padStart(8)} ${'all rows'.padStart(8)} ${'(max)'.padStart(8)} ${'rename'.padStart(8)} ${'(work)'.padStart(8)} `
  + `${'scroll'.padStart(8)} ${'(p90)'.padStart(8)} ${'ahead'.padStart(8)} ${'frame gap'.padStart(9)}`);
for (const [engine, res] of Object.entries(results)) {
  for (const r of res) {
    if (r.error) {
      console.log(`  ${engine.padEnd(10)} error: ${r.error}`);
      continue;
    }
    console.log(`  ${engine.padEnd(10)} ${String(r.segments).padStart(8)} ${f(r.first.render).padStart(9)} ${f(r.first.complete)} `
      + `${f(r.build)} ${f(r.render)} ${f(r.renderMax)} ${f(r.complete)} ${f(r.completeMax)} ${f(r.rename)} ${f(r.renameWork)} `
      + `${f(r.scrollWork)} ${f(r.scrollWorkP90)} ${f(r.scrollAhead)} ${f(r.scrollGap).padStart(9)}`);
  }
}
const w = results.WebKitGTK?.[1];
if (w && !w.error) {
  const paint = Math.max(w.first.render, w.renderMax);
  const all = Math.max(w.first.complete, w.completeMax);
  console.log(`  goals (WebKitGTK, 5,000 segments): every first paint < 150 ms ${paint < 150 ? 'met' : 'MISSED'} (worst ${paint.toFixed(0)}), `
    + `all rows < 1 s ${all < 1000 ? 'met' : 'MISSED'} (worst ${all.toFixed(0)}), rename < 50 ms ${w.rename < 50 ? 'met' : 'MISSED'}, `
    + `scroll frame work < 16 ms ${w.scrollWork < 16 ? 'met' : 'MISSED'}`);
}
