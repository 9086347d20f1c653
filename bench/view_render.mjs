// Benchmark: the transcript view with a 4-hour, 5,000-segment transcript in the engine users
// have, WebKitGTK (the application itself, driven by WebKitWebDriver), with chromium as the
// reference, and a 50-segment transcript in the same page beside it.
//
// Each transcript is opened as a user opens it: a click on its row in the Library, which
// asks the native side with `open_transcript` (in WebKitGTK the application reads the
// stored file and hands the answer to the page; in chromium the page tests' bridge double
// answers) and then shows the view. Two transcripts of the same size are opened in turn,
// `runs` times (the first open of the session and the repeated opens are reported apart).
// Times run from the click to a presented frame: the second animation frame after a change
// (the first runs before the frame that shows it is drawn). For each open: the time from
// the click until the view's first rows are in the page (the command answered and the task
// that took its answer ended; no frame awaited), to the first paint of the view, to the paint once every row is in the page
// (rows far from the view are in the page but laid out only as they come near it), and
// until it settled (no far block laid out ahead for three frames); the longest frame from
// the click's frame (the frame in which the click arrived, which also holds the command's
// call) until settled, and where it started. Then one speaker rename, its own work (the
// change, style and layout) and the time to its paint. At the end the body is scrolled
// from top to bottom, one step per frame (80% of its height, a fast fling): the work of
// each frame (the scroll, and the style and layout of the rows it brings into view, which
// the body's scroll handler does), the layout done between frames for the rows further
// ahead, and the time between frames.
// The engines alternate session by session (--rounds=N, default 2), and each line carries
// the load average (1 minute) before and after its session. The consent question is
// answered before anything is measured (lib/engines.mjs).
// Goals (WebKitGTK, 5,000 segments): first paint < 150 ms and all rows < 1 s at every open,
// no frame over 50 ms from the click until settled, rename < 50 ms, scroll frames < 16 ms at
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

// Runs in the page (both engines): opens the transcripts `ids` in turn from the Library.
const MEASURE = async (ids, runs) => {
  const app = await import('/app.js');
  const body = document.getElementById('result-body');
  const panel = document.getElementById('result-panel');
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
  const cardOf = (id) => document.querySelector(`#library-rows .library-row[data-row-id="${CSS.escape(id)}"] .library-card`);
  const out = {
    first: null, answered: [], render: [], complete: [], settled: [], clickFrame: [], longest: [], longestAt: [], rename: [], renameWork: [],
  };
  for (let i = 0; i < runs; i += 1) {
    window.__m = `open ${i}`;
    const id = ids[i % ids.length];
    app.closeResult();
    // The Library lists the stored transcripts (list_local_transcripts), as on entry.
    app.showScreen('library');
    await app.loadLocalLibrary();
    // A listing started meanwhile (the one after the sign-in, say) paints in its place.
    for (const until = performance.now() + 20000; !cardOf(id) && performance.now() < until;) await frame();
    if (!cardOf(id)) throw new Error(`no Library row for ${id}`);
    await painted();
    const stop = recordFrames();
    // When the view's body was filled: the end of the task that ran the open's answer.
    let filled = NaN;
    const watch = new MutationObserver(() => {
      if (Number.isNaN(filled) && app.transcriptState?.jobId === id) filled = performance.now();
    });
    watch.observe(body, { childList: true });
    await frame();
    // The click arrives between two frames, as a pointer's does: in a task after a frame.
    const t0 = await new Promise((r) => setTimeout(() => {
      const t = performance.now();
      cardOf(id).click();
      r(t);
    }, 0));
    // The view shows the transcript once the answer came: the first animation frame that
    // sees it runs before that frame is drawn, the next once it has been presented.
    let seen = false;
    for (let k = 0; k < 6000 && !seen; k += 1) {
      await frame();
      seen = app.transcriptState?.jobId === id && !panel.classList.contains('hidden');
    }
    if (!seen) throw new Error(`the view did not show ${id}`);
    watch.disconnect();
    const answered = filled - t0;
    const render = (await frame()) - t0;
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
    const all = stop();
    // The frames from the one the click arrived in (the last frame started before it)
    // until the view settled; the longest of them, and its start from the click.
    const times = all.slice(Math.max(0, all.findLastIndex((t) => t <= t0)));
    const gaps = times.slice(1).map((t, k) => t - times[k]);
    const longest = gaps.length ? Math.max(...gaps) : NaN;
    const longestAt = gaps.length ? times[gaps.indexOf(longest)] - t0 : NaN;
    const clickFrame = gaps.length ? gaps[0] : NaN;
    window.__m = `rename ${i}`;
    const t1 = performance.now();
    app.commitSpeakerRename('SPEAKER_01', `Guest ${i}`);
    const renameWork = laidOut() - t1;
    const rename = (await painted()) - t1;
    app.cancelAutoSave();
    if (i === 0) out.first = { answered, render, complete, settled, clickFrame, longest, longestAt, rename };
    else {
      out.answered.push(answered);
      out.renameWork.push(renameWork);
      out.render.push(render);
      out.complete.push(complete);
      out.settled.push(settled);
      out.clickFrame.push(clickFrame);
      out.longest.push(longest);
      out.longestAt.push(longestAt);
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
  const segments = app.transcriptState ? app.transcriptState.segments.length : 0;
  app.closeResult();
  return {
    segments,
    rows,
    first: out.first,
    answered: median(out.answered),
    render: median(out.render),
    renderMax: Math.max(...out.render),
    complete: median(out.complete),
    completeMax: Math.max(...out.complete),
    settled: median(out.settled),
    clickFrame: median(out.clickFrame),
    longest: median(out.longest),
    longestMax: Math.max(out.first.longest, ...out.longest),
    longestAt: median(out.longestAt),
    rename: median(out.rename),
    renameWork: median(out.renameWork),
    scrollWork: median(work),
    scrollWorkP90: work.slice().sort((x, y) => x - y)[Math.floor(work.length * 0.9)],
    scrollGap: median(gaps),
    scrollAhead: ahead.length ? median(ahead) : 0,
    frames: work.length,
  };
};

// The transcripts, stored in the library (local ids: no cloud audio is fetched on open).
const pairs = [
  [longAnswer(50, 4 / 100, 'local_ref_a'), longAnswer(50, 4 / 100, 'local_ref_b')],
  [longAnswer(5000, 4, 'local_long_a'), { ...longAnswer(5000, 4, 'local_long_b'), filename: 'Second workshop.wav' }],
];
const answers = pairs.flat();
const durationOf = (a) => a.result.transcript.segments.at(-1).end;
const createdAt = (k) => 1765700000 - k * 3600;
// As the application stores them (its data folder's transcripts/), for WebKitGTK ...
const files = Object.fromEntries(answers.map((a, k) => [`transcripts/${a.job_id}.json`, JSON.stringify({
  id: a.job_id, title: a.filename, created_at: createdAt(k), source_path: null, source: 'local', model_id: null,
  duration_seconds: durationOf(a), segments: a.result.transcript.segments, notes: null, summary: null, chat: null,
}, null, 2)]));
// ... and as the bridge double answers them in chromium.
const chromiumAnswers = {
  list_local_transcripts: answers.map((a, k) => ({
    id: a.job_id, title: a.filename, created_at: createdAt(k), source_path: null, source: 'local', model_id: null,
    duration_seconds: durationOf(a), size_bytes: files[`transcripts/${a.job_id}.json`].length,
    preview: a.result.transcript.segments[0].text,
  })),
  open_transcript: ({ id }) => {
    const a = answers.find((x) => x.job_id === id);
    if (!a) throw new Error('not found');
    return a;
  },
};

const ROUNDS = Number((args.find((x) => x.startsWith('--rounds=')) || '--rounds=2').split('=')[1]);
const runs = pairs.map((p) => [p.map((a) => a.job_id), RUNS]);
const rounds = await alternate(engines, ROUNDS, (e) => (e === 'WebKitGTK'
  ? measureInWebKit(MEASURE, runs, { app: { files } })
  : measureInChromium(MEASURE, runs, { answers: chromiumAnswers })));

const f = (x) => (typeof x === 'number' ? x.toFixed(1) : '-').padStart(8);
console.log(`transcript view, 1100x760, ${RUNS} opens alternating two transcripts, each a click on its Library row through open_transcript, `
  + `${ROUNDS} rounds alternating the engines; ms from the click to a presented frame (the second animation frame); `
  + `repeated = median of opens 2..${RUNS} (max); in page = the view's first rows in the page, no frame awaited; `
  + 'frame = the longest frame from the click\'s frame until settled (median; max), at = its start after the click');
console.log(`  ${'engine'.padEnd(10)} ${'segments'.padStart(8)} ${'1st paint'.padStart(9)} ${'1st all'.padStart(8)} ${'1st frm'.padStart(8)} `
  + `${'in page'.padStart(8)} ${'paint'.padStart(8)} ${'(max)'.padStart(8)} ${'all rows'.padStart(8)} ${'(max)'.padStart(8)} ${'settled'.padStart(8)} `
  + `${'click frm'.padStart(9)} ${'frame'.padStart(8)} ${'(max)'.padStart(8)} ${'at'.padStart(8)} ${'rename'.padStart(8)} ${'(work)'.padStart(8)} `
  + `${'scroll'.padStart(8)} ${'(p90)'.padStart(8)} ${'ahead'.padStart(8)} ${'frame gap'.padStart(9)}  load`);
for (const [engine, list] of Object.entries(rounds)) {
  for (const { result: res, load } of list) {
    for (const r of res) {
      if (r.error) {
        console.log(`  ${engine.padEnd(10)} error: ${r.error}`);
        continue;
      }
      console.log(`  ${engine.padEnd(10)} ${String(r.segments).padStart(8)} ${f(r.first.render).padStart(9)} ${f(r.first.complete)} ${f(r.first.longest)} `
        + `${f(r.answered)} ${f(r.render)} ${f(r.renderMax)} ${f(r.complete)} ${f(r.completeMax)} ${f(r.settled)} `
        + `${f(r.clickFrame).padStart(9)} ${f(r.longest)} ${f(r.longestMax)} ${f(r.longestAt)} ${f(r.rename)} ${f(r.renameWork)} `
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
    + `all rows < 1 s ${all < 1000 ? 'met' : 'MISSED'} (worst ${all.toFixed(0)}), no frame > 50 ms from the click until settled ${w.longestMax <= 50 ? 'met' : 'MISSED'} `
    + `(worst ${w.longestMax.toFixed(0)}), rename < 50 ms ${w.rename < 50 ? 'met' : 'MISSED'}, scroll frame work < 16 ms ${w.scrollWork < 16 ? 'met' : 'MISSED'}`);
}
