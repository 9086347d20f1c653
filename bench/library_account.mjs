// Benchmark: the Library of a large account, in the application users run (the end-to-end
// build, driven by WebKitWebDriver) against the stand-in. An account of 5,000 finished jobs
// (seeded at the stand-in: POST /_control/activity {seed}) beside, as the reference in the
// same run, one of 50 jobs (the newest page the Library asked before it paged: one
// `list_jobs` of 50), alternating session by session; with --local N, N transcripts kept on
// this computer too (small ones, written into the data folder before the start).
//
// Each listing is the Library's own (`loadLocalLibrary` with its cache dropped, the screen
// shown): from the call to the first frame presented with its first row, and to the frame
// with the whole list (the count of every transcript, no longer "so far"); the page's
// longest frame from the call until then (every animation frame recorded). Each session
// times first the screen's first opening (shown as the sidebar shows it, with nothing listed
// for it yet: what a user meets, the library's index written then), apart, then --repeat
// listings.
//
// With --chromium, the same listings run in chromium on the same ui/ files with the page
// tests' bridge double answering the jobs (paged as the stand-in pages them) and the local
// rows: the page's own share of the figures, without the application and the stand-in.
//
// The cores and the load (/proc/loadavg, 1 minute) are printed first, and the load before
// and after each session. Goals: the first rows of 5,000 jobs no later than those of 50 (a
// ratio of the medians, in one run); no page frame over 50 ms while the list arrives.
//
// --gap MS: the quiet time between two listings of a session (300 ms; a few seconds lets
// what a listing leaves behind settle before the next one).
//
//   tests/harness/session.sh node bench/library_account.mjs [sessions] [--jobs 5000]
//     [--reference 50] [--repeat 5] [--local 0] [--gap 300] [--chromium]
//
// TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN as for the end-to-end tests.
import { invoke, signInIfGated, sleep, startApp, startStandin } from '../tests/e2e/lib/app.mjs';
import { measureInChromium } from './lib/engines.mjs';
import { count, flag, load, machine, opt } from './lib/launch.mjs';

const SESSIONS = count(4);
const JOBS = Number(opt('--jobs', 5000));
const REFERENCE = Number(opt('--reference', 50));
const REPEAT = Number(opt('--repeat', 5));
const LOCAL = Number(opt('--local', 0));
const GAP_MS = Number(opt('--gap', 300));
const CHROMIUM = flag('--chromium');

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the page: one listing of the Library, its frames recorded. With `opening`, the
// screen's first opening in the session (shown as the sidebar shows it, nothing listed for it
// yet: what a user meets first); else the Library's own listing, its cache dropped.
const LIST = async (want, opening = false) => {
  const lib = await import('/library/library.js');
  const shared = await import('/library/shared.js');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const count = () => document.querySelector('#library-actions .library-count')?.textContent ?? '';
  await frame();
  if (!opening) shared.dropLibraryCache();
  const frames = [];
  const t0 = performance.now();
  const done = opening ? (window.TM.showScreen('library'), null) : lib.loadLocalLibrary();
  let first = 0;
  let whole = 0;
  for (let k = 0; k < 6000 && !whole; k += 1) {
    const t = await frame();
    frames.push(t);
    if (!first && document.querySelector('#library-rows .library-row')) first = await frame();
    // The header keeps the last listing's count until the first rows of this one.
    if (first && count() === `${want} transcripts`) whole = await frame();
  }
  if (done) await done;
  const all = [t0, ...frames, whole].filter((t) => t);
  const gaps = all.slice(1).map((t, k) => t - all[k]);
  return { first: first - t0, whole: whole - t0, frame: Math.max(0, ...gaps), count: count() };
};

// Small transcripts kept on this computer, written before the start.
function localFiles(n) {
  const files = {};
  const now = Math.floor(Date.now() / 1000);
  for (let k = 0; k < n; k += 1) {
    const id = `local_bench_${k}`;
    files[`transcripts/${id}.json`] = JSON.stringify({
      id, title: `Local note ${k}`, created_at: now - 1800 - k * 600, source_path: null, source: 'file',
      model_id: null, duration_seconds: 30 + (k % 500),
      segments: [{ start: 0, end: 4, speaker: 'Speaker', text: `What was said in note ${k}.` }],
      notes: null, summary: null, chat: null,
    }, null, 2);
  }
  return files;
}

// The stand-in's jobs as the bridge double answers list_jobs: pages from `offset`, with the
// account's total.
function chromiumAnswers(jobs) {
  const now = Math.floor(Date.now() / 1000);
  const all = Array.from({ length: jobs }, (_, k) => ({
    job_id: `job-seed-${k + 1}`, id: `job-seed-${k + 1}`, filename: `Seeded job ${String(k + 1).padStart(5, '0')}.m4a`,
    status: 'done', created_at: now - 2 * 86400 - k * 3600, model: 'standin-1', audio_duration_seconds: 60 + ((k * 37) % 3000),
    transcript_text: `Seeded transcript number ${k + 1}, kept for a large account's list.`, options: {},
  }));
  const local = Array.from({ length: LOCAL }, (_, k) => ({
    id: `local_bench_${k}`, title: `Local note ${k}`, created_at: now - 1800 - k * 600, source_path: null, source: 'file',
    model_id: null, duration_seconds: 30 + (k % 500), size_bytes: 400, preview: `What was said in note ${k}.`,
  }));
  return {
    auth_status: true,
    list_local_transcripts: local,
    list_jobs: (a) => {
      const offset = a.offset ?? 0;
      return { jobs: all.slice(offset, offset + (a.limit ?? 20)), limit: a.limit, offset, total: all.length };
    },
  };
}

async function chromiumSession(jobs) {
  const loadBefore = load();
  const want = jobs + LOCAL;
  const runs = [[want, true], ...Array.from({ length: REPEAT }, () => [want])];
  const out = await measureInChromium(LIST, runs, { answers: chromiumAnswers(jobs) });
  for (const r of out) if (r.error || r.count !== `${want} transcripts`) throw new Error(`listing: ${r.error || r.count}`);
  return { jobs, opening: out[0], out: out.slice(1), load: [loadBefore, load()] };
}

async function session(jobs) {
  if (CHROMIUM) return chromiumSession(jobs);
  const standin = await startStandin();
  const app = await startApp({ standin, files: localFiles(LOCAL) });
  const loadBefore = load();
  try {
    const d = app.driver;
    await d.manage().setTimeouts({ script: 600000 });
    await signInIfGated(d);
    const base = await invoke(d, 'list_jobs', { limit: 1 });
    if (!base.ok) throw new Error(`list_jobs: ${base.error}`);
    const seed = jobs - base.value.total;
    if (seed > 0) {
      const res = await fetch(`${standin.url}/_control/activity`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ seed }),
      });
      if (res.status !== 200) throw new Error(`seed: ${res.status}`);
    }
    const want = jobs + LOCAL;
    const list = (opening) => d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (${LIST.toString()})(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`, want, opening);
    const opening = await list(true);
    if (opening.error || opening.count !== `${want} transcripts`) throw new Error(`opening: ${opening.error || opening.count}`);
    await sleep(GAP_MS);
    const out = [];
    for (let i = 0; i < REPEAT; i += 1) {
      // eslint-disable-next-line no-await-in-loop
      const r = await list(false);
      if (r.error || r.count !== `${want} transcripts`) throw new Error(`listing ${i}: ${r.error || r.count}`);
      out.push(r);
      // eslint-disable-next-line no-await-in-loop
      await sleep(GAP_MS);
    }
    return { jobs, opening, out, load: [loadBefore, load()] };
  } finally {
    await app.stop();
    await standin.stop();
  }
}

console.log(machine());
console.log(`${JOBS} jobs against ${REFERENCE}, ${LOCAL} local transcripts, ${SESSIONS} sessions of the first opening and ${REPEAT} listings ${GAP_MS} ms apart, ${CHROMIUM ? 'chromium with the bridge double' : 'WebKitGTK, the application and the stand-in'}`);
const results = { [JOBS]: [], [REFERENCE]: [] };
const openings = { [JOBS]: [], [REFERENCE]: [] };
for (let s = 0; s < SESSIONS; s += 1) {
  for (const jobs of s % 2 ? [REFERENCE, JOBS] : [JOBS, REFERENCE]) {
    // eslint-disable-next-line no-await-in-loop
    const r = await session(jobs);
    results[jobs].push(...r.out);
    openings[jobs].push(r.opening);
    const f = (k) => r.out.map((x) => Math.round(x[k])).join(' ');
    const o = (k) => Math.round(r.opening[k]);
    console.log(`session ${s + 1}, ${jobs} jobs: first opening: first rows ${o('first')} ms, whole ${o('whole')} ms, longest frame ${o('frame')} ms; `
      + `listings: first rows ${f('first')} ms; whole ${f('whole')} ms; longest frame ${f('frame')} ms; load ${r.load.join(' to ')}`);
  }
}
const sum = (jobs, l = results[jobs]) => {
  return { first: median(l.map((x) => x.first)), whole: median(l.map((x) => x.whole)), frame: Math.max(...l.map((x) => x.frame)), frameMedian: median(l.map((x) => x.frame)) };
};
const a = sum(JOBS);
const b = sum(REFERENCE);
console.log(`${JOBS} jobs: first rows ${a.first.toFixed(0)} ms (median), whole list ${a.whole.toFixed(0)} ms, longest frame ${a.frame.toFixed(0)} ms (median of the listings' longest ${a.frameMedian.toFixed(0)})`);
console.log(`${REFERENCE} jobs: first rows ${b.first.toFixed(0)} ms, whole list ${b.whole.toFixed(0)} ms, longest frame ${b.frame.toFixed(0)} ms (median ${b.frameMedian.toFixed(0)})`);
console.log(`first rows: ${(a.first / b.first).toFixed(2)}x the reference's; load now ${load()}`);
const oa = sum(JOBS, openings[JOBS]);
const ob = sum(REFERENCE, openings[REFERENCE]);
console.log(`first opening, ${JOBS} jobs: first rows ${oa.first.toFixed(0)} ms (median), whole list ${oa.whole.toFixed(0)} ms, longest frame ${oa.frame.toFixed(0)} ms`);
console.log(`first opening, ${REFERENCE} jobs: first rows ${ob.first.toFixed(0)} ms, whole list ${ob.whole.toFixed(0)} ms, longest frame ${ob.frame.toFixed(0)} ms; `
  + `first rows ${(oa.first / ob.first).toFixed(2)}x the reference's`);
