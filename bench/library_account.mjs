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
// longest frame from the call until then (every animation frame recorded). The first listing
// of a session is left out (the library's index is written then); --repeat listings each.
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
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { invoke, signInIfGated, sleep, startApp, startStandin } from '../tests/e2e/lib/app.mjs';
import { measureInChromium } from './lib/engines.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const SESSIONS = Number(args.find((a, i) => /^\d+$/.test(a) && !/^--/.test(args[i - 1] || '')) || 4);
const JOBS = Number(opt('--jobs', 5000));
const REFERENCE = Number(opt('--reference', 50));
const REPEAT = Number(opt('--repeat', 5));
const LOCAL = Number(opt('--local', 0));
const GAP_MS = Number(opt('--gap', 300));

const load = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Runs in the page: one listing of the Library, its frames recorded.
const LIST = async (want) => {
  const lib = await import('/library/library.js');
  const shared = await import('/library/shared.js');
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const count = () => document.querySelector('#library-actions .library-count')?.textContent ?? '';
  await frame();
  shared.dropLibraryCache();
  const frames = [];
  const t0 = performance.now();
  const done = lib.loadLocalLibrary();
  let first = 0;
  let whole = 0;
  for (let k = 0; k < 6000 && !whole; k += 1) {
    const t = await frame();
    frames.push(t);
    if (!first && document.querySelector('#library-rows .library-row')) first = await frame();
    // The header keeps the last listing's count until the first rows of this one.
    if (first && count() === `${want} transcripts`) whole = await frame();
  }
  await done;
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
  const runs = Array.from({ length: REPEAT + 1 }, () => [want]);
  const out = await measureInChromium(LIST, runs, { answers: chromiumAnswers(jobs) });
  for (const r of out) if (r.error || r.count !== `${want} transcripts`) throw new Error(`listing: ${r.error || r.count}`);
  return { jobs, out: out.slice(1), load: [loadBefore, load()] };
}

async function session(jobs) {
  if (args.includes('--chromium')) return chromiumSession(jobs);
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
    await d.executeScript("window.TM.showScreen('library');");
    await sleep(1500);
    const out = [];
    for (let i = 0; i <= REPEAT; i += 1) {
      // eslint-disable-next-line no-await-in-loop
      const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${LIST.toString()})(arguments[0]).then(done, (e) => done({ error: String(e) }));`, want);
      if (r.error || r.count !== `${want} transcripts`) throw new Error(`listing ${i}: ${r.error || r.count}`);
      if (i > 0) out.push(r);
      // eslint-disable-next-line no-await-in-loop
      await sleep(GAP_MS);
    }
    return { jobs, out, load: [loadBefore, load()] };
  } finally {
    await app.stop();
    await standin.stop();
  }
}

const cores = typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
console.log(`cores ${cores} (of ${os.cpus().length}), load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
console.log(`${JOBS} jobs against ${REFERENCE}, ${LOCAL} local transcripts, ${SESSIONS} sessions of ${REPEAT} listings ${GAP_MS} ms apart, ${args.includes('--chromium') ? 'chromium with the bridge double' : 'WebKitGTK, the application and the stand-in'}`);
const results = { [JOBS]: [], [REFERENCE]: [] };
for (let s = 0; s < SESSIONS; s += 1) {
  for (const jobs of s % 2 ? [REFERENCE, JOBS] : [JOBS, REFERENCE]) {
    // eslint-disable-next-line no-await-in-loop
    const r = await session(jobs);
    results[jobs].push(...r.out);
    const f = (k) => r.out.map((x) => Math.round(x[k])).join(' ');
    console.log(`session ${s + 1}, ${jobs} jobs: first rows ${f('first')} ms; whole ${f('whole')} ms; longest frame ${f('frame')} ms; load ${r.load.join(' to ')}`);
  }
}
const sum = (jobs) => {
  const l = results[jobs];
  return { first: median(l.map((x) => x.first)), whole: median(l.map((x) => x.whole)), frame: Math.max(...l.map((x) => x.frame)), frameMedian: median(l.map((x) => x.frame)) };
};
const a = sum(JOBS);
const b = sum(REFERENCE);
console.log(`${JOBS} jobs: first rows ${a.first.toFixed(0)} ms (median), whole list ${a.whole.toFixed(0)} ms, longest frame ${a.frame.toFixed(0)} ms (median of the listings' longest ${a.frameMedian.toFixed(0)})`);
console.log(`${REFERENCE} jobs: first rows ${b.first.toFixed(0)} ms, whole list ${b.whole.toFixed(0)} ms, longest frame ${b.frame.toFixed(0)} ms (median ${b.frameMedian.toFixed(0)})`);
console.log(`first rows: ${(a.first / b.first).toFixed(2)}x the reference's; load now ${load()}`);
