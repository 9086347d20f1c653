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
// no frame over 50 ms from the click until settled, rename < 50 ms; the scroll judged on the
// frame a user sees (from one animation frame to the next, 300 frames of a fling): one
// frame at 60 Hz at the median, and no slower than the same scroll of the 50-segment
// transcript in the same session (at most 1.1x at the median), which reads the same on a
// busy machine. --memory: see below.
//
//   tests/harness/session.sh node bench/view_render.mjs [runs] [--rounds=N] [--chromium-only|--webkit-only]
//   tests/harness/session.sh node bench/view_render.mjs --memory[=OPENS] [--rounds=N] [--variants=closed,open] [--samples=S,...]
//
// The application and the stand-in come from TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN
// (default build/bin), as in the end-to-end tests; build them with automation
// (the end-to-end build, build-e2e/).
import { alternate, loadAverage, machineLine, measureInChromium, measureInWebKit } from './lib/engines.mjs';
import { anonymousByMapping, processMemory, callInProcess, RELEASES } from './lib/memory.mjs';
import { webProcessPids } from '../tests/e2e/lib/app.mjs';
import { longAnswer } from '../tests/page/lib/viewer_fixture.mjs';

const args = process.argv.slice(2);
const RUNS = Number(args.find((a) => /^\d+$/.test(a)) || 7);
const engines = args.includes('--chromium-only') ? ['chromium']
  : args.includes('--webkit-only') ? ['WebKitGTK'] : ['WebKitGTK', 'chromium'];

// Runs in the page (both engines): opens the transcripts `ids` in turn from the Library.
const MEASURE = async (ids, runs, scrollFrames) => {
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
  // Scrolling, one step per frame: 80% of the view per frame (a fast fling) for
  // `scrollFrames` frames from the top, turning at either end (the short transcript turns
  // many times, the long one not at all), so both transcripts get the same scroll.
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
  let last = await frame();
  const step = Math.round(body.clientHeight * 0.8);
  let dir = 1;
  for (let k = 0; k < scrollFrames; k += 1) {
    // eslint-disable-next-line no-await-in-loop
    const t = await new Promise((r) => requestAnimationFrame(() => {
      const s = performance.now();
      if (dir > 0 && body.scrollTop + body.clientHeight >= body.scrollHeight - 1) dir = -1;
      else if (dir < 0 && body.scrollTop <= 0) dir = 1;
      body.scrollTop += dir * step;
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
    // The frame a user sees: from the start of one animation frame to the next, the
    // engine's style, layout, paint, composite and presentation of the scroll included.
    gaps.push(t - last);
    last = t;
  }
  const quantile = (xs, q) => xs.slice().sort((x, y) => x - y)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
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
    scrollWorkP90: quantile(work, 0.9),
    scrollGap: median(gaps),
    scrollGapP90: quantile(gaps, 0.9),
    scrollGapMax: Math.max(...gaps),
    scrollAhead: ahead.length ? median(ahead) : 0,
    frames: work.length,
  };
};

// Runs in the page (WebKitGTK, --memory): opens the transcripts `ids` in turn from the
// Library `opens` times, each until all its rows are in the page and laid out ahead, then
// closes the view (or leaves it open when `close` is false) and shows the Library, then the
// Usage report, as a user moving on would.
const MEMORY = async (ids, opens, close) => {
  const app = await import('/app.js');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const painted = async () => {
    await frame();
    return frame();
  };
  const panel = document.getElementById('result-panel');
  const cardOf = (id) => document.querySelector(`#library-rows .library-row[data-row-id="${CSS.escape(id)}"] .library-card`);
  for (let i = 0; i < opens; i += 1) {
    window.__m = `memory open ${i}`;
    const id = ids[i % ids.length];
    app.showScreen('library');
    await app.loadLocalLibrary();
    for (const until = performance.now() + 20000; !cardOf(id) && performance.now() < until;) await frame();
    if (!cardOf(id)) throw new Error(`no Library row for ${id}`);
    await painted();
    cardOf(id).click();
    for (let k = 0; k < 6000 && !(app.transcriptState?.jobId === id && !panel.classList.contains('hidden')); k += 1) await frame();
    await app.bodyComplete();
    for (let k = 0; k < 20; k += 1) await frame();
  }
  window.__m = 'memory: moving on';
  if (close) app.closeResult();
  app.showScreen('library');
  await app.loadLocalLibrary();
  await painted();
  app.showScreen('usage');
  const root = document.getElementById('usage-root');
  for (const until = performance.now() + 10000; root.querySelector('.library-empty') && performance.now() < until;) await frame();
  await painted();
  return { rows: document.querySelectorAll('.seg-row').length, nodes: document.getElementsByTagName('*').length };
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

// --memory[=OPENS]: the web process's memory after OPENS opens of the long transcripts
// (default 30), the Library and the Usage report, sampled until two minutes after the last
// frame (--samples=S,S,... seconds), then what it gives back when asked (lib/memory.mjs),
// view closed before moving on and left open, alternating session by session (--rounds=N).
const memoryArg = args.find((x) => x === '--memory' || x.startsWith('--memory='));
if (memoryArg) {
  const opens = Number(memoryArg.split('=')[1] || 30);
  const samplesArg = args.find((x) => x.startsWith('--samples='));
  const SAMPLES_S = samplesArg ? samplesArg.split('=')[1].split(',').map(Number) : [0, 10, 30, 60, 120];
  const f1 = (x) => (x == null || Number.isNaN(x) ? '-' : x.toFixed(1)).padStart(7);
  const line = (m) => (m ? `${f1(m.rss)} ${f1(m.anon)} ${f1(m.file)} ${f1(m.shmem)}` : '   gone');
  console.log(machineLine());
  console.log(`web process memory (MiB: resident, anonymous, file, shared), ${opens} opens of the 5,000-segment pair, `
    + 'then the Library and the Usage report; seconds after the last frame; then after each release asked of it in turn');
  const variantsArg = args.find((x) => x.startsWith('--variants='));
  const variants = variantsArg ? variantsArg.split('=')[1].split(',') : ['closed', 'open'];
  for (let r = 0; r < ROUNDS; r += 1) {
    for (const variant of r % 2 ? variants.slice().reverse() : variants) {
      const before = loadAverage();
      // eslint-disable-next-line no-await-in-loop
      const rows = await measureInWebKit(MEMORY, [], {
        app: { files },
        session: async (app, run) => {
          // The page's process: the largest of the engine's web processes once it started.
          await new Promise((res) => setTimeout(res, 5000));
          const pids = webProcessPids(app);
          const pid = pids.sort((x, y) => (processMemory(y)?.rss || 0) - (processMemory(x)?.rss || 0))[0];
          const byMapping = (p) => Object.entries(anonymousByMapping(p)).filter(([, v]) => v >= 1)
            .sort((x, y) => y[1] - x[1]).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(', ');
          const out = [['start', processMemory(pid)], ['by mapping', null, byMapping(pid)]];
          const page = await run(pairs[1].map((a) => a.job_id), opens, variant === 'closed');
          if (page.error) throw new Error(page.error);
          const t0 = Date.now();
          for (const s of SAMPLES_S) {
            await new Promise((res) => setTimeout(res, Math.max(0, t0 + s * 1000 - Date.now())));
            out.push([`${s} s`, processMemory(pid)]);
          }
          out.push(['by mapping', null, byMapping(pid)]);
          for (const [name, calls] of Object.entries(RELEASES)) {
            const said = callInProcess(pid, calls);
            out.push([`+${name}`, processMemory(pid), said]);
          }
          return { out, page, pids };
        },
      }).catch((e) => ({ error: e.message }));
      if (rows.error) {
        console.log(`  view ${variant}: error ${rows.error}`);
        continue;
      }
      console.log(`  view ${variant} (load ${before}-${loadAverage()}; ${rows.page.rows} rows and ${rows.page.nodes} elements in the page at the end)`);
      for (const [when, m, said] of rows.out) console.log(`    ${when.padEnd(11)} ${m ? line(m) : ''}${said ? `  (${said})` : ''}`);
    }
  }
  process.exit(0);
}

// The same scroll for both transcripts: this many frames (the long one does not reach its end).
const SCROLL_FRAMES = 300;
const runs = pairs.map((p) => [p.map((a) => a.job_id), RUNS, SCROLL_FRAMES]);
const rounds = await alternate(engines, ROUNDS, (e) => (e === 'WebKitGTK'
  ? measureInWebKit(MEASURE, runs, { app: { files } })
  : measureInChromium(MEASURE, runs, { answers: chromiumAnswers })));

const f = (x) => (typeof x === 'number' ? x.toFixed(1) : '-').padStart(8);
console.log(machineLine());
console.log(`transcript view, 1100x760, ${RUNS} opens alternating two transcripts, each a click on its Library row through open_transcript, `
  + `${ROUNDS} rounds alternating the engines; ms from the click to a presented frame (the second animation frame); `
  + `repeated = median of opens 2..${RUNS} (max); in page = the view's first rows in the page, no frame awaited; `
  + 'frame = the longest frame from the click\'s frame until settled (median; max), at = its start after the click; '
  + `scroll = ${SCROLL_FRAMES} frames of a fling, 80% of the view a frame: the script's work in a frame (median, p90), the layout ahead `
  + 'between frames, and the presented frame (from one animation frame to the next: median, p90, max)');
console.log(`  ${'engine'.padEnd(10)} ${'segments'.padStart(8)} ${'1st paint'.padStart(9)} ${'1st all'.padStart(8)} ${'1st frm'.padStart(8)} `
  + `${'in page'.padStart(8)} ${'paint'.padStart(8)} ${'(max)'.padStart(8)} ${'all rows'.padStart(8)} ${'(max)'.padStart(8)} ${'settled'.padStart(8)} `
  + `${'click frm'.padStart(9)} ${'frame'.padStart(8)} ${'(max)'.padStart(8)} ${'at'.padStart(8)} ${'rename'.padStart(8)} ${'(work)'.padStart(8)} `
  + `${'scr work'.padStart(8)} ${'(p90)'.padStart(8)} ${'ahead'.padStart(8)} ${'scr frm'.padStart(8)} ${'(p90)'.padStart(8)} ${'(max)'.padStart(8)}  load`);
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
        + `${f(r.scrollWork)} ${f(r.scrollWorkP90)} ${f(r.scrollAhead)} ${f(r.scrollGap)} ${f(r.scrollGapP90)} ${f(r.scrollGapMax)}  ${load.join('-')}`);
    }
  }
}
// A frame at 60 Hz.
const FRAME_MS = 1000 / 60;
for (const { result } of rounds.WebKitGTK || []) {
  const [short, w] = result;
  if (!w || w.error) continue;
  const paint = Math.max(w.first.render, w.renderMax);
  const all = Math.max(w.first.complete, w.completeMax);
  console.log(`  goals (WebKitGTK, 5,000 segments): every first paint < 150 ms ${paint < 150 ? 'met' : 'MISSED'} (worst ${paint.toFixed(0)}, median ${w.render.toFixed(0)}), `
    + `all rows < 1 s ${all < 1000 ? 'met' : 'MISSED'} (worst ${all.toFixed(0)}), no frame > 50 ms from the click until settled ${w.longestMax <= 50 ? 'met' : 'MISSED'} `
    + `(worst ${w.longestMax.toFixed(0)}, median ${w.longest.toFixed(0)}), rename < 50 ms ${w.rename < 50 ? 'met' : 'MISSED'} (${w.rename.toFixed(0)})`);
  // The scroll is judged on the frame a user sees, beside the same scroll of the short
  // transcript in the same session: the ratio is what the transcript's length costs.
  const r = short && !short.error ? w.scrollGap / short.scrollGap : NaN;
  const ratio = Number.isNaN(r) ? 'no reference' : `${r.toFixed(2)}x at the median (at most 1.1x ${r <= 1.1 ? 'met' : 'MISSED'}), `
    + `${(w.scrollGapP90 / short.scrollGapP90).toFixed(2)}x at p90 (50 segments: ${short.scrollGap.toFixed(0)}, p90 ${short.scrollGapP90.toFixed(0)} ms)`;
  console.log(`  scroll (WebKitGTK, 5,000 segments): presented frame ${w.scrollGap.toFixed(0)} ms at the median (p90 ${w.scrollGapP90.toFixed(0)}), `
    + `one frame at 60 Hz (${FRAME_MS.toFixed(1)} ms) ${w.scrollGap <= FRAME_MS + 0.5 ? 'met' : 'MISSED'}; against the same scroll of 50 segments ${ratio}; `
    + `the script's own work ${w.scrollWork.toFixed(1)} ms (p90 ${w.scrollWorkP90.toFixed(1)})`);
}
