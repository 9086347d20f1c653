// Benchmark: the transcript view with a 4-hour, 5,000-segment transcript in the engine users
// have, WebKitGTK (the application itself, driven by WebKitWebDriver), with chromium as the
// reference, and a 50-segment transcript in the same page beside it.
//
// Two transcripts of the same size are opened in turn, `runs` times (the first open of the
// session and the repeated opens are reported apart). Times run to a presented frame: the
// second animation frame after a change (the first runs before the frame that shows it is
// drawn). For each open: the time from renderResult() until the view is styled and laid
// out ("build", no frame awaited), to the first paint of the view, to the paint once every
// row is in the page (rows far from the view are in the page but laid out only as they come
// near it), and until it settled (no far block laid out ahead for three frames); the frame
// of the open itself and the longest frame after it until settled (the frames in which the
// far rows enter). Then one speaker rename, its own work (the change, style and layout) and
// the time to its paint. At the end the body is scrolled from top to bottom, one step per
// frame (80% of its height, a fast fling): the work of each frame (the scroll, and the style
// and layout of the rows it brings into view, which the body's scroll handler does), the
// layout done between frames for the rows further ahead, and the time between frames.
// The engines alternate session by session (--rounds=N, default 2), and each line carries
// the load average (1 minute) before and after its session. The consent question is
// answered before anything is measured (lib/engines.mjs).
// Goals (WebKitGTK, 5,000 segments): first paint < 150 ms and all rows < 1 s at every open,
// no frame over 50 ms from the open until settled, rename < 50 ms, scroll frames < 16 ms at
// the median.
//
//   tests/harness/session.sh node bench/view_render.mjs [runs] [--rounds=N] [--chromium-only|--webkit-only]
//
// The application and the stand-in come from TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN
// (default build/bin), as in the end-to-end tests; build them with automation
// (the end-to-end build, build-e2e/).
import { alternate, measureInChromium, measureInWebKit } from './lib/engines.mjs';
import { longAnswer } from '../tests/page/lib/viewer_fixture.mjs';

const args = process.argv.slice(2);
const RUNS = Number(args.find((a) => /^\d+$/.test(a)) || 7);
const engines = args.includes('--chromium-only') ? ['chromium']
  : args.includes('--webkit-only') ? ['WebKitGTK'] : ['WebKitGTK', 'chromium'];

// Runs in the page (both engines).
const MEASURE = async (answers, runs) => {
  const app = await import('/app.js');
  const body = document.getElementById('result-body');
  // "Painted": the change is on the screen. The first animation frame after a change runs
  // before that frame is drawn; the second runs once it has been presented.
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const painted = async () => {
    await frame();
    return frame();
  };
  const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  // Style and layout done now, without waiting for a frame.
  const laidOut = () => {
    body.getBoundingClientRect();
    void body.scrollHeight;
    return performance.now();
  };
  // Records the start of every animation frame until stopped; the gaps are the frames' lengths.
  const recordFrames = () => {
    const times = [];
    let on = true;
    const tick = () => {
      times.push(performance.now());
      if (on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return () => {
      on = false;
      return times;
    };
  };
  const spentBetween = () => (app.nearbySpentMs ? app.nearbySpentMs().between : 0);
  const out = { first: null, build: [], render: [], complete: [], settled: [], openFrame: [], longest: [], rename: [], renameWork: [] };
  for (let i = 0; i < runs; i += 1) {
    window.__m = `open ${i}`;
    const a = answers[i % answers.length];
    app.closeResult();
    await painted();
    app.setCurrentJob(a);
    app.initTranscriptState(a, null);
    app.showScreen('home');
    await frame();
    const stop = recordFrames();
    let t0 = performance.now();
    app.renderResult();
    const build = laidOut() - t0;
    const render = (await painted()) - t0;
    await app.bodyComplete();
    const complete = (await painted()) - t0;
    // Settled: every row in the page and no far block laid out ahead for three frames.
    let settled = complete;
    for (let k = 0, still = 0, before = spentBetween(); k < 600 && still < 3; k += 1) {
      const t = await frame();
      const now = spentBetween();
      if (now === before) still += 1;
      else {
        still = 0;
        settled = t - t0;
      }
      before = now;
    }
    await painted();
    const times = stop().filter((t) => t >= t0);
    // The frame of the open itself (from the change to the next frame's start), and the
    // longest frame after it until the view settled.
    const gaps = times.slice(1).map((t, k) => t - times[k]);
    const openFrame = times.length ? times[0] - t0 : NaN;
    const longest = gaps.length ? Math.max(...gaps) : NaN;
    window.__m = `rename ${i}`;
    t0 = performance.now();
    app.commitSpeakerRename('SPEAKER_01', `Guest ${i}`);
    const renameWork = laidOut() - t0;
    const rename = (await painted()) - t0;
    app.cancelAutoSave();
    if (i === 0) out.first = { build, render, complete, settled, openFrame, longest, rename };
    else {
      out.renameWork.push(renameWork);
      out.build.push(build);
      out.render.push(render);
      out.complete.push(complete);
      out.settled.push(settled);
      out.openFrame.push(openFrame);
      out.longest.push(longest);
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
  const painted1 = frame;
  // Far blocks near the view are laid out by the body's scroll handler, which runs in the
  // frame after the scroll was set: its time is counted with the frame that scrolled. The
  // blocks further ahead are laid out between frames ("ahead", per frame).
  const spent = () => (app.nearbySpentMs ? app.nearbySpentMs() : { inFrames: 0, between: 0 });
  const ahead = [];
  let spentBefore = spent();
  let last = await painted1();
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
    settled: median(out.settled),
    openFrame: median(out.openFrame),
    longest: median(out.longest),
    longestMax: Math.max(out.first.longest, ...out.longest),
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



const ROUNDS = Number((args.find((x) => x.startsWith('--rounds=')) || '--rounds=2').split('=')[1]);
const runs = pairs.map((p) => [p, RUNS]);
const rounds = await alternate(engines, ROUNDS, (e) => (e === 'WebKitGTK' ? measureInWebKit(MEASURE, runs) : measureInChromium(MEASURE, runs)));

const f = (x) => (typeof x === 'number' ? x.toFixed(1) : '-').padStart(8);
console.log(`transcript view, 1100x760, ${RUNS} opens alternating two transcripts, ${ROUNDS} rounds alternating the engines; ms to a presented frame `
  + `(the second animation frame); repeated = median of opens 2..${RUNS} (max); frame = the longest frame from the open until settled (median; max)`);
console.log(`  ${'engine'.padEnd(10)} ${'segments'.padStart(8)} ${'1st paint'.padStart(9)} ${'1st all'.padStart(8)} `
  + `${'build'.padStart(8)} ${'paint'.padStart(8)} ${'(max)'.padStart(8)} ${'all rows'.padStart(8)} ${'(max)'.padStart(8)} ${'settled'.padStart(8)} `
  + `${'open frm'.padStart(8)} ${'frame'.padStart(8)} ${'(max)'.padStart(8)} ${'rename'.padStart(8)} ${'(work)'.padStart(8)} `
  + `${'scroll'.padStart(8)} ${'(p90)'.padStart(8)} ${'ahead'.padStart(8)} ${'frame gap'.padStart(9)}  load`);
for (const [engine, list] of Object.entries(rounds)) {
  for (const { result: res, load } of list) {
    for (const r of res) {
      if (r.error) {
        console.log(`  ${engine.padEnd(10)} error: ${r.error}`);
        continue;
      }
      console.log(`  ${engine.padEnd(10)} ${String(r.segments).padStart(8)} ${f(r.first.render).padStart(9)} ${f(r.first.complete)} `
        + `${f(r.build)} ${f(r.render)} ${f(r.renderMax)} ${f(r.complete)} ${f(r.completeMax)} ${f(r.settled)} `
        + `${f(r.openFrame)} ${f(r.longest)} ${f(r.longestMax)} ${f(r.rename)} ${f(r.renameWork)} `
        + `${f(r.scrollWork)} ${f(r.scrollWorkP90)} ${f(r.scrollAhead)} ${f(r.scrollGap).padStart(9)}  ${load.join('-')}`);
    }
  }
}
for (const { result } of rounds.WebKitGTK || []) {
  const w = result[1];
  if (!w || w.error) continue;
  const paint = Math.max(w.first.render, w.renderMax);
  const all = Math.max(w.first.complete, w.completeMax);
  console.log(`  goals (WebKitGTK, 5,000 segments): every first paint < 150 ms ${paint < 150 ? 'met' : 'MISSED'} (worst ${paint.toFixed(0)}), `
    + `all rows < 1 s ${all < 1000 ? 'met' : 'MISSED'} (worst ${all.toFixed(0)}), no frame > 50 ms from the open until settled ${w.longestMax <= 50 ? 'met' : 'MISSED'} `
    + `(worst ${w.longestMax.toFixed(0)}), rename < 50 ms ${w.rename < 50 ? 'met' : 'MISSED'}, scroll frame work < 16 ms ${w.scrollWork < 16 ? 'met' : 'MISSED'}`);
}
