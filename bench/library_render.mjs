// Benchmark: the Library screen with 10,000 local and 1,000 cloud transcripts in chromium.
// Reports the time from the answers' arrival (the merge included) to the first painted
// screen of rows, and the time of one search keystroke to its paint. Goals: 150 ms and
// 50 ms.
//
//   node bench/library_render.mjs [runs]
import { startServer } from '../tests/page/lib/server.mjs';
import { launchChromium } from '../tests/page/lib/browser.mjs';
import { installBridge } from '../tests/page/lib/bridge.mjs';

const RUNS = Number(process.argv[2] || 7);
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

const server = await startServer();
const chrome = await launchChromium();
try {
  const context = await chrome.browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  await installBridge(page, { answers: { auth_status: true, list_local_transcripts: local, list_jobs: { jobs } } });
  await page.goto(server.url('/index.html'));
  await page.waitForFunction('window.TM');

  const result = await page.evaluate(async ([l, j, runs, WORDS]) => {
    const app = await import('/app.js');
    const merge = await import('/library/merge.js');
    const shared = await import('/library/shared.js');
    const lib = await import('/library/library.js');
    const painted = () => new Promise((r) => requestAnimationFrame(() => {
      document.getElementById('library-rows').getBoundingClientRect();
      r(performance.now());
    }));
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
  }, [local, jobs, RUNS, WORDS]);
  console.log(`library screen, chromium, 11,000 transcripts, median of ${RUNS} runs, ${result.rows} rows painted`);
  console.log(`  first screen painted: ${result.first.toFixed(1)} ms (goal 150 ms)`);
  console.log(`  search keystroke painted: ${result.search.toFixed(1)} ms (goal 50 ms; its handler ${result.handler.toFixed(1)} ms)`);
} finally {
  await chrome.close();
  await server.close();
}
