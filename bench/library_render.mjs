// Benchmark: the Library screen with 10,000 local and 1,000 cloud transcripts, in the
// engine users have, WebKitGTK (the application itself, driven by WebKitWebDriver), with
// chromium as the reference. Reports the time from the answers' arrival (the merge
// included) to the first painted screen of rows, and the time of one search keystroke to
// its paint. Goals (WebKitGTK): 150 ms and 50 ms.
//
//   tests/harness/session.sh node bench/library_render.mjs [runs]
//
// The application and the stand-in come from TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN
// (default build/bin), as in the end-to-end tests.
import { alternate, machineLine, measureInChromium, measureInWebKit } from './lib/engines.mjs';

const RUNS = Number(process.argv[2] || 7);
const ROUNDS = Number(process.argv[3] || 2);
const WORDS = ['budget', 'review', 'standup', 'interview', 'roadmap', 'launch', 'hiring', 'design', 'sync', 'retro'];

const local = Array.from({ length: 10_000 }, (_, i) => ({
  id: `local_${i}`, title: `Meeting ${i} ${WORDS[i % 10]}`, created_at: 1_700_000_000 - i * 60,
  source_path: null, source: 'file', model_id: null, duration_seconds: 60 + (i % 3600),
  size_bytes: 2048 + i, preview: `We talked about the ${WORDS[(i * 7) % 10]} and the ${WORDS[(i * 3) % 10]} for a while, then moved on.`,
}));
const jobs = Array.from({ length: 1_000 }, (_, i) => ({
  job_id: `job_${i}`, filename: `Upload ${i} ${WORDS[(i + 5) % 10]}.m4a`, created_at: 1_700_000_000 - i * 90 - 30,
  audio_duration_seconds: 7 + i * 3.7, transcript_text: `Cloud text ${i} about the ${WORDS[i % 10]}.`, status: 'done',
}));

const MEASURE = async (l, j, runs, WORDS) => {
    const app = await import('/app.js');
    const merge = await import('/library/merge.js');
    const shared = await import('/library/shared.js');
    const lib = await import('/library/library.js');
    // Painted: the frame that shows the change has been presented (the second animation
    // frame after it).
    const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));
    const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
    app.showScreen('library');
    await app.loadLocalLibrary();
    await painted();
    const first = [];
    const search = [];
    const handler = [];
    const input = document.getElementById('library-search-input');
    for (let i = 0; i < runs; i += 1) {
      input.value = '';
      input.dispatchEvent(new Event('input'));
      await painted();
      const t0 = performance.now();
      const localRows = l.map((r) => ({ ...r, cloud: false }));
      const rows = [...localRows, ...j.map(merge.cloudRow)];
      shared.setLibraryCache(merge.dedupeLocalAndCloud(rows, new Set(localRows)));
      lib.renderLibrary();
      first.push((await painted()) - t0);
      // Then, once the page is idle again, type one character.
      await new Promise((r) => setTimeout(r, 1000));
      await painted();
      const t1 = performance.now();
      input.value = WORDS[i % 10].slice(0, 4);
      input.dispatchEvent(new Event('input'));
      handler.push(performance.now() - t1);
      search.push((await painted()) - t1);
    }
    return { first: median(first), search: median(search), handler: median(handler), rows: document.querySelectorAll('#library-rows .library-row').length };
  };



const rounds = await alternate(['WebKitGTK', 'chromium'], ROUNDS, async (e) => (e === 'WebKitGTK'
  ? (await measureInWebKit(MEASURE, [[local, jobs, RUNS, WORDS]]))[0]
  : (await measureInChromium(MEASURE, [[local, jobs, RUNS, WORDS]],
    { answers: { auth_status: true, list_local_transcripts: [], list_jobs: { jobs: [] } } }))[0]));
console.log(machineLine());
console.log(`library screen, 10,000 local + 1,000 cloud transcripts, median of ${RUNS} runs per round, ${ROUNDS} rounds alternating the engines, 1100x760; painted = presented frame`);
for (const [engine, list] of Object.entries(rounds)) {
  for (const { result: r, load } of list) {
    if (r.error) { console.log(`  ${engine}: error ${r.error}`); continue; }
    console.log(`  ${engine.padEnd(10)} first screen painted ${r.first.toFixed(1)} ms, search keystroke painted ${r.search.toFixed(1)} ms (handler ${r.handler.toFixed(1)} ms), ${r.rows} rows in the page, load ${load.join('-')}`);
  }
}
const med = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ok = (e) => rounds[e].map((x) => x.result).filter((r) => !r.error);
const [w, c] = [ok('WebKitGTK'), ok('chromium')];
if (w.length && c.length) {
  const wf = med(w.map((r) => r.first));
  const ws = med(w.map((r) => r.search));
  console.log(`  WebKitGTK/chromium: first screen ${(wf / med(c.map((r) => r.first))).toFixed(1)}x, search ${(ws / med(c.map((r) => r.search))).toFixed(1)}x`);
  console.log(`  goals (WebKitGTK): first screen < 150 ms ${wf < 150 ? 'met' : 'MISSED'}, search < 50 ms ${ws < 50 ? 'met' : 'MISSED'}`);
}
