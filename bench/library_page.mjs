// Benchmark: the local library's listing as the page gets it, in the application users run
// (the end-to-end build, driven by WebKitWebDriver). Times `list_local_transcripts` from the
// page: from the call of the page's `invoke` until its promise resolves with the rows, which
// takes in the command, the hand-over of the answer to the web process and its parse.
//
// Libraries of 10,000 and 40,000 transcripts of 200 segments (built once, under
// $TMPDIR/tallowmere-bench-library, and linked into each run's fresh data folder). Each run starts
// the application with an empty library, waits until it is idle, drops the files' pages from
// the page cache (posix_fadvise DONTNEED), puts the folder in place with one rename, and then
// lists: the first listing of the session (every file read from the disk), then repeated
// listings (nothing changed). The sizes, and the ways of handing the answer over, alternate
// run by run: in memory to the web process (as the application does), and with --fetched-too
// fetched from the application's scheme alone (TALLOWMERE_ANSWER_IN_MEMORY=0), with
// --reply-too in the reply of the bridge message (TALLOWMERE_FETCHED_ANSWER_BYTES).
//
// Two threads can hold what the user sees, and each listing reports both: the application's
// window thread (the automation build's stall probe, TALLOWMERE_STALL_PROBE_MS, writes each
// lateness of its 4 ms timer to standard error; the longest while the listing ran), and the
// page's own thread in the web process, where the answer is parsed: the longest frame from
// the one the call was made in to the first after the answer (every animation frame
// recorded), and the longest lateness of a 4 ms timer of the page meanwhile.
//
// A start with the library already in place is run too (alternating with the rest): the
// files are in the transcripts folder before the application starts, dropped from the page
// cache, and the listing is the one Home makes at start-up. The application starts signed
// in (a first launch signs in and ends; the second keeps the sign-in). Reported: from the
// page's start (its navigation) to its load event and to the first frame presented with
// Home's row of the library's transcripts, the longest stall of the window thread from the
// start until then, and the page's longest frame from the first moment a script of the
// benchmark could run in it until Home's row was presented (the driver waits while the
// window thread is held, so what came before that moment is not in it). Beside it, the same
// start with an empty library.
//
// The load (/proc/loadavg, 1-minute figure) is read before and after each run.
// The telemetry question is answered before anything is measured (the e2e helper writes the
// consent file), and the window is signed in, so no dialog or gate covers the page.
// Goals (repeated, quiet machine): 10,000 under 100 ms, 40,000 under 300 ms; no stall of
// the window thread or frame of the page over 50 ms. The first listing of 10,000 and a start
// with 10,000 in place: no stall of the window thread over 100 ms.
//
//   tests/harness/session.sh node bench/library_page.mjs [runs] [--files 10000,40000]
//     [--repeat 5] [--library DIR] [--fetched-too] [--reply-too] [--no-start]
//
// TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN as for the end-to-end tests.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { spawnSync } from 'node:child_process';
import { appId, signInIfGated, sleep, startApp, startStandin } from '../tests/e2e/lib/app.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const RUNS = Number(args.find((a, i) => /^\d+$/.test(a) && !/^--/.test(args[i - 1] || '')) || 3);
const SIZES = opt('--files', '10000,40000').split(',').map(Number);
const REPEAT = Number(opt('--repeat', 5));
const LIBRARY = path.resolve(opt('--library', path.join(os.tmpdir(), 'tallowmere-bench-library')));
const PROBE_MS = 5;
// With --fetched-too, the answer also fetched from the scheme without the copy in the web
// process's memory (as before that), alternating.
const VARIANTS = ['in memory',
  ...(args.includes('--fetched-too') ? ['fetched'] : []), ...(args.includes('--reply-too') ? ['in the reply'] : [])];

const load = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

// The folder of `files` transcripts of 200 segments, built once, as the store writes them
// (the same words as bench_library_list's).
function libraryOf(files) {
  const dir = path.join(LIBRARY, String(files));
  const count = () => (fs.existsSync(dir) ? fs.readdirSync(dir).filter((n) => n.endsWith('.json')).length : 0);
  if (count() === files) return dir;
  console.log(`building ${files} transcripts in ${dir} ...`);
  fs.mkdirSync(dir, { recursive: true });
  const words = ['the', 'meeting', 'starts', 'at', 'nine', 'and', 'we', 'will', 'discuss', 'budget', 'plans', 'for',
    'next', 'quarter', 'café', 'okay'];
  let seed = 7;
  const rand = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  for (let f = 0; f < files; f += 1) {
    const segments = [];
    for (let k = 0; k < 200; k += 1) {
      const n = 8 + ((rand() >> 16) % 16);
      const text = Array.from({ length: n }, () => words[(rand() >> 16) % 16]).join(' ');
      segments.push({ start: k * 4.2, end: k * 4.2 + 3.9, speaker: `Speaker ${k % 3}`, text });
    }
    const doc = {
      id: `job_${f}`, title: `Recording ${f}`, created_at: 1700000000 + ((rand() >> 8) % 1000000), source_path: null,
      source: 'cloud', model_id: null, duration_seconds: 200 * 4.2, segments, notes: null, summary: null, chat: null,
    };
    fs.writeFileSync(path.join(dir, `job_${f}.json`), JSON.stringify(doc, null, 2));
  }
  spawnSync('sync');
  if (count() !== files) throw new Error(`could not build the library of ${files} in ${dir}`);
  return dir;
}

// Copies of the made transcripts, not hard links to them: the listing asks about a file
// with a second link at every listing (it may be written through that link unheard), which
// is not a library as users have it.
function copyAll(from, to) {
  for (const n of fs.readdirSync(from)) fs.copyFileSync(path.join(from, n), path.join(to, n));
}

// Drops the pages of the files from the page cache (a fresh copy's dirty pages are written
// back first).
function dropFromPageCache(dir) {
  const r = spawnSync('python3', ['-c', `
import os, sys
d = sys.argv[1]
for n in os.listdir(d):
    fd = os.open(os.path.join(d, n), os.O_RDONLY)
    os.fsync(fd)  # a fresh copy's pages are dirty: written back first, or they stay
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
`, dir], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('posix_fadvise failed');
}

// The share of the folder's pages in the page cache (the check that the drop worked), from
// a sample of 200 files (fincore, util-linux).
function cachedShare(dir) {
  const names = fs.readdirSync(dir).sort();
  const sample = names.filter((_, i) => i % Math.max(1, Math.floor(names.length / 200)) === 0).map((n) => path.join(dir, n));
  const r = spawnSync('fincore', ['--bytes', '--noheadings', '--raw', '--output', 'RES,SIZE', ...sample], { encoding: 'utf8' });
  if (r.status !== 0) return NaN;
  let res = 0;
  let size = 0;
  for (const line of r.stdout.trim().split('\n')) {
    const [a, b] = line.split(/\s+/).map(Number);
    res += a;
    size += b;
  }
  return size ? res / size : NaN;
}

// Runs in the page: one listing through the page's own bridge module, with the page's
// frames and a 4 ms timer of its own recorded around it.
const LIST = async () => {
  const { invoke } = await import('/core/bridge.js');
  const frames = [];
  let on = true;
  const tick = () => {
    frames.push(performance.now());
    if (on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  let timerLate = 0;
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    timerLate = Math.max(timerLate, now - last - 4);
    last = now;
  }, 4);
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  timerLate = 0;
  const t0 = performance.now();
  const rows = await invoke('list_local_transcripts');
  const ms = performance.now() - t0;
  // The first frame and timer after the answer end what the call held.
  const t1 = performance.now();
  await new Promise((r) => setTimeout(r, 8));
  while (!(frames.at(-1) > t1)) await new Promise((r) => requestAnimationFrame(() => r()));
  on = false;
  clearInterval(timer);
  const held = frames.slice(Math.max(0, frames.findLastIndex((t) => t <= t0)));
  const gaps = held.slice(1).map((t, k) => t - held[k]);
  return {
    ms, rows: Array.isArray(rows) ? rows.length : -1, id: rows?.[0]?.id ?? null, frame: Math.max(0, ...gaps), timerLate,
  };
};

// Runs in the page at its start: waits until Home's row shows the library's transcripts (or,
// with `files` 0, nothing more than the start); answers the times from the page's navigation
// start: the load event, the first look of this script, and the frame presented with the row,
// with the longest frame from the first look until then.
const START = async (files) => {
  const seen = performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const shown = () => files === 0 || document.querySelectorAll('#home-recent-row .home-card-wrap').length >= Math.min(24, files);
  const before = shown();
  const frames = [];
  let t = await frame();
  frames.push(t);
  for (let k = 0; k < 12000 && !shown(); k += 1) {
    t = await frame();
    frames.push(t);
  }
  const presented = await frame();
  frames.push(presented);
  const gaps = frames.slice(1).map((x, k) => x - frames[k]);
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    loaded: nav ? nav.loadEventEnd : NaN, seen, shownAtFirstLook: before, shown: shown(), presented, frame: Math.max(0, frames[0] - seen, ...gaps),
  };
};

const stallsIn = (text) => [...text.matchAll(/\[automation\] main thread late ([\d.]+) ms/g)].map((m) => Number(m[1]));

async function runOnce(files, variant) {
  const source = libraryOf(files);
  const standin = await startStandin();
  let staged;
  const app = await startApp({
    standin,
    env: {
      TALLOWMERE_STALL_PROBE_MS: String(PROBE_MS),
      ...(variant === 'in the reply' ? { TALLOWMERE_FETCHED_ANSWER_BYTES: String(2 ** 40) } : {}),
      ...(variant === 'fetched' ? { TALLOWMERE_ANSWER_IN_MEMORY: '0' } : {}),
    },
    prepare: (dirs, root) => {
      staged = path.join(root, 'staged-transcripts');
      fs.mkdirSync(staged);
      copyAll(source, staged);
    },
  });
  const loadBefore = load();
  try {
    const d = app.driver;
    await d.manage().setTimeouts({ script: 600000 });
    await signInIfGated(d);
    // The consent question was answered before the start: its dialog must not be up.
    if (await d.executeScript("const m = document.getElementById('consent-modal'); return !!m && !m.classList.contains('hidden');")) {
      throw new Error('the consent dialog is open');
    }
    const target = path.join(app.dirs.XDG_DATA_HOME, appId, 'transcripts');
    dropFromPageCache(staged);
    const share = cachedShare(staged);
    await sleep(1500); // the start-up's own work done
    if (fs.existsSync(target)) fs.rmdirSync(target); // empty: nothing was saved yet
    fs.renameSync(staged, target);
    const out = [];
    for (let i = 0; i <= REPEAT; i += 1) {
      const mark = app.log.join('').length;
      // eslint-disable-next-line no-await-in-loop
      const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${LIST.toString()})().then(done, (e) => done({ error: String(e) }));`);
      // eslint-disable-next-line no-await-in-loop
      await sleep(100); // the probe reports a stall once the loop is free again
      const stalls = stallsIn(app.log.join('').slice(mark));
      if (r.error || r.rows !== files) throw new Error(`listing ${i}: ${r.error || `${r.rows} rows of ${files}`}`);
      out.push({ ms: r.ms, stall: stalls.length ? Math.max(...stalls) : 0, frame: r.frame, timerLate: r.timerLate });
      // eslint-disable-next-line no-await-in-loop
      await sleep(300);
    }
    return { files, variant, cachedBefore: share, first: out[0], repeated: out.slice(1), load: [loadBefore, load()] };
  } finally {
    await app.stop();
    await standin.stop();
  }
}

// A start with `files` transcripts already in the transcripts folder (0: an empty library),
// signed in.
async function startOnce(files) {
  const source = files ? libraryOf(files) : null;
  const standin = await startStandin();
  try {
    const first = await startApp({ standin });
    try {
      await signInIfGated(first.driver);
    } finally {
      await first.stop();
    }
    const loadBefore = load();
    let share = NaN;
    const app = await startApp({
      standin,
      keepSignIn: true,
      env: { TALLOWMERE_STALL_PROBE_MS: String(PROBE_MS) },
      prepare: (dirs) => {
        const target = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
        fs.mkdirSync(target, { recursive: true });
        if (!source) return;
        copyAll(source, target);
        dropFromPageCache(target);
        share = cachedShare(target);
      },
    });
    try {
      const d = app.driver;
      await d.manage().setTimeouts({ script: 600000 });
      const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${START.toString()})(arguments[0]).then(done, (e) => done({ error: String(e) }));`, files);
      await sleep(100); // the probe reports a stall once the loop is free again
      if (r.error || !r.shown) throw new Error(`start with ${files}: ${r.error || "Home's row did not show the library"}`);
      if (!(await d.executeScript('return window.TM && window.TM.isSignedIn()'))) throw new Error('not signed in at the start');
      if (await d.executeScript("const m = document.getElementById('consent-modal'); return !!m && !m.classList.contains('hidden');")) {
        throw new Error('the consent dialog is open');
      }
      const stalls = stallsIn(app.log.join(''));
      return {
        files, cachedBefore: share, loaded: r.loaded, presented: r.presented, atFirstLook: r.shownAtFirstLook, seen: r.seen,
        frame: r.frame, stall: stalls.length ? Math.max(...stalls) : 0, load: [loadBefore, load()],
      };
    } finally {
      await app.stop();
    }
  } finally {
    await standin.stop();
  }
}

// The middle value; of an even count, the mean of the two middle ones (of two runs, their
// mean, not the larger).
const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const START_TOO = !args.includes('--no-start');
const combos = [
  ...SIZES.flatMap((n) => VARIANTS.map((v) => ({ n, v, key: `${n} ${v}` }))),
  ...(START_TOO ? [0, ...SIZES].map((n) => ({ n, v: 'at start', key: `${n} at start` })) : []),
];
const results = Object.fromEntries(combos.map((c) => [c.key, []]));
for (const n of SIZES) libraryOf(n);
if (args.includes('--build-only')) process.exit(0);
const ms = (x) => x.toFixed(0);
for (let r = 0; r < RUNS; r += 1) {
  const order = r % 2 ? combos.slice().reverse() : combos;
  for (const { n, v, key } of order) {
    if (v === 'at start') {
      // eslint-disable-next-line no-await-in-loop
      const res = await startOnce(n);
      results[key].push(res);
      console.log(`run ${r + 1}, ${key}: load event ${ms(res.loaded)} ms, Home's row presented ${res.atFirstLook ? 'by ' : ''}${ms(res.presented)} ms `
        + `(first look ${ms(res.seen)} ms), window-thread stall ${ms(res.stall)} ms, page frame after the first look ${ms(res.frame)} ms; `
        + `${Number.isNaN(res.cachedBefore) ? '' : `${(res.cachedBefore * 100).toFixed(0)}% cached before, `}load ${res.load.join(' -> ')}`);
      continue;
    }
    // eslint-disable-next-line no-await-in-loop
    const res = await runOnce(n, v);
    results[key].push(res);
    const rep = res.repeated;
    console.log(`run ${r + 1}, ${key}: first ${ms(res.first.ms)} ms (stall ${ms(res.first.stall)} ms, page frame ${ms(res.first.frame)} ms, `
      + `page timer late ${ms(res.first.timerLate)} ms; ${(res.cachedBefore * 100).toFixed(0)}% cached before), `
      + `repeated ${rep.map((x) => ms(x.ms)).join(' ')} ms (stalls ${rep.map((x) => ms(x.stall)).join(' ')} ms, `
      + `page frames ${rep.map((x) => ms(x.frame)).join(' ')} ms, page timer late ${rep.map((x) => ms(x.timerLate)).join(' ')} ms), load ${res.load.join(' -> ')}`);
  }
}
const loadsOf = (rs) => {
  const loads = rs.flatMap((x) => x.load);
  return `${Math.min(...loads)}-${Math.max(...loads)}`;
};
console.log(`\nlist_local_transcripts from the page, WebKitGTK (end-to-end build), 200 segments a transcript, ${RUNS} runs of 1 first + ${REPEAT} repeated listings; ms; `
  + 'stall = longest stall of the window thread, page = longest frame of the page, while the listing ran');
console.log(`  ${'files, answer'.padEnd(20)} ${'first'.padStart(8)} ${'(max)'.padStart(8)} ${'stall'.padStart(6)} ${'page'.padStart(6)} `
  + `${'repeated'.padStart(9)} ${'(max)'.padStart(8)} ${'stall'.padStart(6)} ${'page'.padStart(6)} ${'(med)'.padStart(6)}  load`);
for (const { key, v } of combos) {
  if (v === 'at start') continue;
  const rs = results[key];
  const rep = rs.flatMap((x) => x.repeated);
  const firstMs = rs.map((x) => x.first.ms);
  const firstStall = Math.max(...rs.map((x) => x.first.stall));
  const firstFrame = Math.max(...rs.map((x) => x.first.frame));
  console.log(`  ${key.padEnd(20)} ${ms(median(firstMs)).padStart(8)} ${ms(Math.max(...firstMs)).padStart(8)} ${ms(firstStall).padStart(6)} ${ms(firstFrame).padStart(6)} `
    + `${ms(median(rep.map((x) => x.ms))).padStart(9)} ${ms(Math.max(...rep.map((x) => x.ms))).padStart(8)} ${ms(Math.max(...rep.map((x) => x.stall))).padStart(6)} `
    + `${ms(Math.max(...rep.map((x) => x.frame))).padStart(6)} ${ms(median(rep.map((x) => x.frame))).padStart(6)}  ${loadsOf(rs)}`);
}
if (START_TOO) {
  console.log(`\na start with the library in place, signed in, files dropped from the page cache; ms from the page's navigation start (medians of ${RUNS}; max); `
    + "Home's row = the frame presented with the library's newest transcripts; stall = longest stall of the window thread from the start until then; "
    + 'page = longest frame of the page from the first look of the benchmark until then');
  console.log(`  ${'files'.padEnd(8)} ${'load event'.padStart(10)} ${"Home's row".padStart(10)} ${'(max)'.padStart(8)} ${'stall'.padStart(6)} ${'(max)'.padStart(6)} `
    + `${'page'.padStart(6)} ${'(max)'.padStart(6)} ${'1st look'.padStart(8)}  load`);
  for (const n of [0, ...SIZES]) {
    const rs = results[`${n} at start`];
    const col = (f) => [median(rs.map(f)), Math.max(...rs.map(f))];
    const [row, rowMax] = col((x) => x.presented);
    const [stall, stallMax] = col((x) => x.stall);
    const [frame, frameMax] = col((x) => x.frame);
    const byFirstLook = n && rs.some((x) => x.atFirstLook) ? " (Home's row already shown at the first look in some runs: at most that)" : '';
    console.log(`  ${String(n).padEnd(8)} ${ms(median(rs.map((x) => x.loaded))).padStart(10)} ${(n ? ms(row) : '-').padStart(10)} ${(n ? ms(rowMax) : '-').padStart(8)} `
      + `${ms(stall).padStart(6)} ${ms(stallMax).padStart(6)} ${ms(frame).padStart(6)} ${ms(frameMax).padStart(6)} ${ms(median(rs.map((x) => x.seen))).padStart(8)}  ${loadsOf(rs)}${byFirstLook}`);
  }
}
const goal = { 10000: 100, 40000: 300 };
for (const n of SIZES) {
  if (!goal[n]) continue;
  const rep = results[`${n} in memory`].flatMap((x) => x.repeated);
  const m = median(rep.map((x) => x.ms));
  const stall = Math.max(...rep.map((x) => x.stall));
  const frame = Math.max(...rep.map((x) => x.frame));
  console.log(`  goal ${n}: repeated < ${goal[n]} ms ${m < goal[n] ? 'met' : 'MISSED'} (median ${m.toFixed(0)}), window-thread stall < 50 ms ${stall < 50 ? 'met' : 'MISSED'} `
    + `(longest ${stall.toFixed(0)}), page frame < 50 ms ${frame < 50 ? 'met' : 'MISSED'} (longest ${frame.toFixed(0)})`);
}
if (SIZES.includes(10000)) {
  const firstStall = Math.max(...results['10000 in memory'].map((x) => x.first.stall));
  console.log(`  goal 10000, first listing: window-thread stall < 100 ms ${firstStall < 100 ? 'met' : 'MISSED'} (longest ${firstStall.toFixed(0)})`);
  if (START_TOO) {
    const startStall = Math.max(...results['10000 at start'].map((x) => x.stall));
    console.log(`  goal 10000, start with the library in place: window-thread stall < 100 ms ${startStall < 100 ? 'met' : 'MISSED'} (longest ${startStall.toFixed(0)})`);
  }
}
