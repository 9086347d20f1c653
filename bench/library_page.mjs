// Benchmark: the local library's listing as the page gets it, in the application users run
// (the end-to-end build, driven by WebKitWebDriver). Times the page's own listing: from the
// call until its rows are handed over and merged (`listLocalRows` of ui/library/listing.js,
// which takes the rows in slices of one listing, then `dedupeLocalAndCloud` of merge.js), beside the
// reference in the same run, the whole answer at once as the page took it before (one
// `list_local_transcripts` answering every row, each row copied, then merged).
//
// Libraries of 10,000 and 40,000 transcripts of 200 segments (built once, under
// $TMPDIR/tallowmere-bench-library, and copied into each run's fresh data folder). Each run starts
// the application with an empty library, waits until it is idle, drops the files' pages from
// the page cache (posix_fadvise DONTNEED), puts the folder in place with one rename, and then
// lists: the first listing of the session (every file read from the disk), then repeated
// listings (nothing changed). The sizes and the ways of listing alternate run by run; with
// --fetched-too the slices are also fetched from the application's scheme alone
// (TALLOWMERE_ANSWER_IN_MEMORY=0), with --reply-too sent whole in the call's envelope, as a
// short answer goes (TALLOWMERE_FETCHED_ANSWER_BYTES; "in the reply" names it since answers
// went in the reply of the bridge message); --no-whole leaves the reference out.
//
// Two threads can hold what the user sees, and each listing reports both: the application's
// window thread (the automation build's stall probe, TALLOWMERE_STALL_PROBE_MS, writes each
// lateness of its 4 ms timer to standard error; the longest while the listing ran), and the
// page's own thread in the web process, where the answers are parsed: the longest frame from
// the one the call was made in to the first after the rows were merged (every animation frame
// recorded), and the longest lateness of a 4 ms timer of the page meanwhile.
//
// A start with the library already in place is run too (alternating with the rest): a first
// launch signs in with the library in its data folder, lists it (Home does at every start)
// and so keeps its index; the folder is then moved whole (a rename keeps every file's
// version) into the data folder of a second launch, dropped from the page cache, and the
// listing measured is the one Home makes at that start (--no-index-too: also with the index
// removed first). Reported: from the page's start (its navigation) to its load event and to
// the first frame presented with Home's row first painted from its listing (the library's
// newest transcripts with the account's first page of jobs), the longest stall
// of the window thread from the start until then, and the page's longest frame from the first
// moment a script of the benchmark could run in it until Home's row was presented (the
// driver waits while the window thread is held, so what came before that moment is not in
// it). Beside it, the same start with an empty library, timed to the same point: the frame
// presented with Home's row first painted from its listing (the account's jobs alone, the
// stand-in's three canned ones; Home's empty state for an account with none): the
// reference of Home's row.
//
// --burst: 10,000 transcripts put in place in an idle session, then 50 listings asked at
// once from the page, each the whole answer ('whole') or as the page lists ('slices'),
// alternating session by session: the application's resident memory before, when all were
// answered and after a quiet minute (--burst-files, --burst-count, --burst-quiet seconds).
//
// The cores and the load (/proc/loadavg) are printed first; the load's 1-minute figure is
// read before and after each run. The telemetry question is answered before anything is
// measured (the e2e helper writes the consent file), and the window is signed in, so no
// dialog or gate covers the page. Goals: no page frame over 50 ms while 10,000 rows arrive
// and none over 100 ms for 40,000, first and repeated listings and at a start; no stall of
// the window thread over 100 ms for a listing; the first listing's rows no later than the
// whole answer's; repeated listings of 10,000 under 100 ms and of 40,000 under 300 ms; Home's
// row at a start with 40,000 in place within 1.5 times Home's row at an empty library's start
// (each first painted from its listing); after the burst
// and a quiet minute, within 30 MiB of the memory before it.
//
//   tests/harness/session.sh node bench/library_page.mjs [runs] [--files 10000,40000]
//     [--repeat 5] [--library DIR] [--no-whole] [--fetched-too] [--reply-too] [--no-start]
//     [--no-index-too] [--burst]
//
// TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN as for the end-to-end tests.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { spawnSync } from 'node:child_process';
import { appId, appPid, signInIfGated, sleep, startApp, startStandin, waitUntil } from '../tests/e2e/lib/app.mjs';
import { benchLibrary } from './lib/library.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const RUNS = Number(args.find((a, i) => /^\d+$/.test(a) && !/^--/.test(args[i - 1] || '')) || 3);
const SIZES = opt('--files', '10000,40000').split(',').map(Number);
const REPEAT = Number(opt('--repeat', 5));
// How long after Home's first row the frames of a start are still recorded (the rest of the
// listing arrives then).
const START_AFTER_MS = Number(opt('--after', 3000));
const LIBRARY = path.resolve(opt('--library', path.join(os.tmpdir(), 'tallowmere-bench-library')));
const PROBE_MS = 5;
// With --fetched-too, the answer also fetched from the scheme without the copy in the web
// process's memory (as before that), alternating.
// The ways of listing, alternating: in slices (as the page does) and, as the reference in
// the same run, the whole answer at once (as the page did before).
const VARIANTS = ['slices', ...(args.includes('--no-whole') ? [] : ['whole']),
  ...(args.includes('--fetched-too') ? ['fetched'] : []), ...(args.includes('--reply-too') ? ['in the reply'] : [])];

const load = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

const libraryOf = (files) => benchLibrary(LIBRARY, files);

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
// `mode` 'slices': as the page lists now (`loadMergedListState`: the rows handed over in
// slices, then merged with the cloud list); 'whole': as it listed before, one call
// answering every row, each copied into a local row, then the cloud list, then merged.
const LIST = async (mode) => {
  const { invoke } = await import('/core/bridge.js');
  const merge = await import('/library/merge.js');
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
  let rows;
  if (mode === 'whole') {
    const local = await invoke('list_local_transcripts');
    const localRows = local.filter((r) => r && typeof r === 'object').map((r) => ({ ...r, cloud: false }));
    const jobs = merge.jobListOf(await invoke('list_jobs', { limit: 50 })).map(merge.cloudRow).filter((r) => r.id);
    rows = merge.dedupeLocalAndCloud([...localRows, ...jobs], new Set(localRows)).filter((r) => !r.cloud);
  } else {
    rows = (await merge.loadMergedListState()).items.filter((r) => !r.cloud);
  }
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

// Runs in the page at its start: waits until Home's row is first painted from its listing
// (the row is empty until then): this computer's newest transcripts merged with the
// account's first page of jobs, or where there are none, Home's empty state. The same point
// of the start on both sides: with `files` 0 the row shows the account's jobs alone (the
// stand-in's canned ones), with a library in place the first slice's rows with them.
// Answers the times from the page's navigation start: the load event, the first look of
// this script, and the frame presented with the row, with the longest frame from the first
// look until then, and the cards the row showed then.
const START = async (files, afterMs) => {
  const seen = performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const row = () => document.getElementById('home-recent-row');
  const cards = () => row()?.querySelectorAll('.home-card-wrap').length ?? 0;
  const shown = () => cards() > 0 || !!row()?.querySelector('.home-row-empty');
  const before = shown();
  const frames = [];
  let t = await frame();
  frames.push(t);
  for (let k = 0; k < 12000 && !shown(); k += 1) {
    t = await frame();
    frames.push(t);
  }
  const painted = cards();
  const presented = await frame();
  frames.push(presented);
  const gaps = frames.slice(1).map((x, k) => x - frames[k]);
  // The rest of the listing arrives after Home's first row: every frame of the next
  // `afterMs` is recorded too.
  const later = [presented];
  while (later.at(-1) - presented < afterMs) later.push(await frame());
  const laterGaps = later.slice(1).map((x, k) => x - later[k]);
  const nav = performance.getEntriesByType('navigation')[0];
  return {
    loaded: nav ? nav.loadEventEnd : NaN, seen, shownAtFirstLook: before, shown: shown(), cards: painted, presented, frame: Math.max(0, frames[0] - seen, ...gaps),
    after: Math.max(0, ...laterGaps),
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
        (${LIST.toString()})(arguments[0]).then(done, (e) => done({ error: String(e) }));`, variant === 'whole' ? 'whole' : 'slices');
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
// The library of the first launch, which lists it (Home does at every start) and so keeps
// its index, is moved whole into the second launch's data folder (a rename keeps every
// file's version); with `index` false the index is removed before the second launch.
async function startOnce(files, { index = true } = {}) {
  const source = files ? libraryOf(files) : null;
  const standin = await startStandin();
  const kept = path.join(os.tmpdir(), `tallowmere-bench-start-${process.pid}`);
  fs.rmSync(kept, { recursive: true, force: true });
  try {
    const first = await startApp({
      standin,
      prepare: (dirs) => {
        if (!source) return;
        const target = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
        fs.mkdirSync(target, { recursive: true });
        copyAll(source, target);
      },
    });
    try {
      await signInIfGated(first.driver);
      if (source) {
        const from = path.join(first.dirs.XDG_DATA_HOME, appId, 'transcripts');
        const indexFile = path.join(from, '.listing-index');
        await waitUntil(() => fs.existsSync(indexFile), { timeout: 600000, interval: 200, what: 'the listing index' });
        await sleep(500); // its write done: the rename is its last step
        fs.renameSync(from, kept);
      }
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
        if (!source) {
          fs.mkdirSync(target, { recursive: true });
          return;
        }
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.renameSync(kept, target);
        if (!index) fs.rmSync(path.join(target, '.listing-index'));
        dropFromPageCache(target);
        share = cachedShare(target);
      },
    });
    try {
      const d = app.driver;
      await d.manage().setTimeouts({ script: 600000 });
      const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${START.toString()})(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`, files, START_AFTER_MS);
      await sleep(100); // the probe reports a stall once the loop is free again
      if (r.error || !r.shown) throw new Error(`start with ${files}: ${r.error || "Home's row was not painted"}`);
      // A library in place is painted with its newest transcripts (the first slice's rows).
      if (files && r.cards < Math.min(24, files)) throw new Error(`start with ${files}: Home's row was first painted with ${r.cards} cards`);
      if (!(await d.executeScript('return window.TM && window.TM.isSignedIn()'))) throw new Error('not signed in at the start');
      if (await d.executeScript("const m = document.getElementById('consent-modal'); return !!m && !m.classList.contains('hidden');")) {
        throw new Error('the consent dialog is open');
      }
      const stalls = stallsIn(app.log.join(''));
      return {
        files, index, cachedBefore: share, loaded: r.loaded, presented: r.presented, atFirstLook: r.shownAtFirstLook, seen: r.seen,
        cards: r.cards, frame: r.frame, after: r.after, stall: stalls.length ? Math.max(...stalls) : 0, load: [loadBefore, load()],
      };
    } finally {
      await app.stop();
    }
  } finally {
    await standin.stop();
    fs.rmSync(kept, { recursive: true, force: true });
  }
}

// A burst of listings asked at once from the page (`--burst`): 10,000 transcripts dropped
// from the page cache are put in place in an idle session and listed by 50 calls at once
// (so the first listing of the files too): the application's resident memory before, when
// every listing was answered, and after a quiet minute. 'whole': each the one call
// answering every row; 'slices': each as the page lists.
const BURST_FILES = Number(opt('--burst-files', 10000));
const BURST_COUNT = Number(opt('--burst-count', 50));
const BURST_QUIET_S = Number(opt('--burst-quiet', 60));
const BURST_VARIANTS = ['whole', 'slices'];

// The application's own process.
function appPidOf(app) {
  const pid = appPid(app);
  if (pid === null) throw new Error('the application process was not found');
  return pid;
}

const residentMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const BURST_PAGE = async (mode, count) => {
  const { invoke } = await import('/core/bridge.js');
  const listing = await import('/library/listing.js');
  const t0 = performance.now();
  const all = await Promise.all(Array.from({ length: count }, () => (mode === 'whole' ? invoke('list_local_transcripts') : listing.listLocalRows())));
  return { ms: performance.now() - t0, rows: all.map((r) => r.length) };
};

async function burstOnce(variant) {
  const source = libraryOf(BURST_FILES);
  const standin = await startStandin();
  let staged;
  const app = await startApp({
    standin,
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
    const target = path.join(app.dirs.XDG_DATA_HOME, appId, 'transcripts');
    dropFromPageCache(staged);
    await sleep(5000); // the start-up's own work done
    const pid = appPidOf(app);
    const before = residentMiB(pid);
    if (fs.existsSync(target)) fs.rmdirSync(target); // empty: nothing was saved yet
    fs.renameSync(staged, target);
    const r = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (${BURST_PAGE.toString()})(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`, variant, BURST_COUNT);
    if (r.error || r.rows.some((n) => n !== BURST_FILES)) throw new Error(`burst: ${r.error || r.rows.join(' ')}`);
    const after = residentMiB(pid);
    await sleep(BURST_QUIET_S * 1000);
    const quiet = residentMiB(pid);
    return { before, after, quiet, ms: r.ms, load: [loadBefore, load()] };
  } finally {
    await app.stop();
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
const BURST = args.includes('--burst');
const startKey = (n, index) => `${n} at start${index ? '' : ', no index'}`;
const combos = [
  ...(BURST ? [] : SIZES.flatMap((n) => VARIANTS.map((v) => ({ n, v, key: `${n} ${v}` })))),
  ...(START_TOO && !BURST ? [0, ...SIZES].map((n) => ({ n, v: 'at start', index: true, key: startKey(n, true) })) : []),
  ...(START_TOO && !BURST && args.includes('--no-index-too')
    ? SIZES.map((n) => ({ n, v: 'at start', index: false, key: startKey(n, false) })) : []),
  ...(BURST ? BURST_VARIANTS.map((v) => ({ n: BURST_FILES, v, key: `burst ${v}` })) : []),
];
const results = Object.fromEntries(combos.map((c) => [c.key, []]));
for (const n of BURST ? [BURST_FILES] : SIZES) libraryOf(n);
if (args.includes('--build-only')) process.exit(0);
const ms = (x) => x.toFixed(0);
const cores = (() => {
  const r = spawnSync('taskset', ['-cp', String(process.pid)], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim().replace(/^.*: /, '') : 'unknown';
})();
console.log(`cores ${cores} (of ${os.cpus().length}); load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
for (let r = 0; r < RUNS; r += 1) {
  const order = r % 2 ? combos.slice().reverse() : combos;
  for (const { n, v, key, index } of order) {
    if (v === 'at start') {
      // eslint-disable-next-line no-await-in-loop
      const res = await startOnce(n, { index });
      results[key].push(res);
      console.log(`run ${r + 1}, ${key}: load event ${ms(res.loaded)} ms, Home's row presented ${res.atFirstLook ? 'by ' : ''}${ms(res.presented)} ms with ${res.cards} cards `
        + `(first look ${ms(res.seen)} ms), window-thread stall ${ms(res.stall)} ms, page frame after the first look ${ms(res.frame)} ms, `
        + `in the ${START_AFTER_MS} ms after the row ${ms(res.after)} ms; `
        + `${Number.isNaN(res.cachedBefore) ? '' : `${(res.cachedBefore * 100).toFixed(0)}% cached before, `}load ${res.load.join(' -> ')}`);
      continue;
    }
    if (key.startsWith('burst')) {
      // eslint-disable-next-line no-await-in-loop
      const res = await burstOnce(v);
      results[key].push(res);
      console.log(`run ${r + 1}, ${key}: ${BURST_COUNT} listings of ${BURST_FILES} at once: resident ${res.before.toFixed(1)} MiB before, `
        + `${res.after.toFixed(1)} MiB when they were answered, ${res.quiet.toFixed(1)} MiB after ${BURST_QUIET_S} s (${(res.quiet - res.before).toFixed(1)} MiB over); `
        + `${res.ms.toFixed(0)} ms for all; load ${res.load.join(' -> ')}`);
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
const verdict = (ok) => (ok ? 'met' : 'MISSED');
if (BURST) {
  console.log(`\n${BURST_COUNT} listings of ${BURST_FILES} transcripts asked at once from the page; the application's resident memory (MiB), median of ${RUNS}`);
  for (const v of BURST_VARIANTS) {
    const rs = results[`burst ${v}`];
    const over = rs.map((x) => x.quiet - x.before);
    console.log(`  ${v.padEnd(8)} before ${median(rs.map((x) => x.before)).toFixed(1)}, answered ${median(rs.map((x) => x.after)).toFixed(1)}, `
      + `after ${BURST_QUIET_S} s ${median(rs.map((x) => x.quiet)).toFixed(1)}: over the start ${median(over).toFixed(1)} (worst ${Math.max(...over).toFixed(1)}); `
      + `goal within 30 MiB ${verdict(Math.max(...over) <= 30)}; load ${loadsOf(rs)}`);
  }
  process.exit(0);
}
console.log(`\nlist_local_transcripts from the page, WebKitGTK (end-to-end build), 200 segments a transcript, ${RUNS} runs of 1 first + ${REPEAT} repeated listings; ms; `
  + 'the rows handed over and merged; stall = longest stall of the window thread, page = longest frame of the page, while the listing ran');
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
  console.log(`\na start with the library in place (and its index, kept by the launch before, unless said), signed in, files dropped from the page cache; `
    + `ms from the page's navigation start (medians of ${RUNS}; max); `
    + "Home's row = the frame presented with the row first painted from its listing (the library's newest transcripts with the account's jobs; "
    + 'with 0, the jobs alone); stall = longest stall of the window thread from the start until then; '
    + `page = longest frame of the page from the first look of the benchmark until then; after = longest frame in the ${START_AFTER_MS} ms after it`);
  console.log(`  ${'files'.padEnd(20)} ${'load event'.padStart(10)} ${"Home's row".padStart(10)} ${'(max)'.padStart(8)} ${'stall'.padStart(6)} ${'(max)'.padStart(6)} `
    + `${'page'.padStart(6)} ${'(max)'.padStart(6)} ${'after'.padStart(6)} ${'(max)'.padStart(6)} ${'1st look'.padStart(8)}  load`);
  for (const { key, v } of combos) {
    if (v !== 'at start') continue;
    const rs = results[key];
    const n = rs[0].files;
    const col = (f) => [median(rs.map(f)), Math.max(...rs.map(f))];
    const [row, rowMax] = col((x) => x.presented);
    const [stall, stallMax] = col((x) => x.stall);
    const [frame, frameMax] = col((x) => x.frame);
    const [after, afterMax] = col((x) => x.after);
    const byFirstLook = rs.some((x) => x.atFirstLook) ? " (Home's row already shown at the first look in some runs: at most that)" : '';
    console.log(`  ${key.padEnd(20)} ${ms(median(rs.map((x) => x.loaded))).padStart(10)} ${ms(row).padStart(10)} ${ms(rowMax).padStart(8)} `
      + `${ms(stall).padStart(6)} ${ms(stallMax).padStart(6)} ${ms(frame).padStart(6)} ${ms(frameMax).padStart(6)} ${ms(after).padStart(6)} ${ms(afterMax).padStart(6)} `
      + `${ms(median(rs.map((x) => x.seen))).padStart(8)}  ${loadsOf(rs)}${byFirstLook}`);
  }
}
// The goals: no page frame over 50 ms while 10,000 rows arrive, over 100 ms for 40,000
// (first and repeated listings, and a start); no stall of the window thread over 100 ms
// for a listing; the first listing's rows no later than the whole answer's in the same
// run; Home's first row at a start with 40,000 within 1.5 times Home's first row at an
// empty library's start (each first painted from its listing).
const frameGoal = { 10000: 50, 40000: 100 };
const repeatGoal = { 10000: 100, 40000: 300 };
console.log('');
for (const n of SIZES) {
  const rs = results[`${n} slices`];
  if (!rs) continue;
  const rep = rs.flatMap((x) => x.repeated);
  const all = [...rs.map((x) => x.first), ...rep];
  const frame = Math.max(...all.map((x) => x.frame));
  const stall = Math.max(...all.map((x) => x.stall));
  const m = median(rep.map((x) => x.ms));
  if (frameGoal[n]) console.log(`  goal ${n}: page frame < ${frameGoal[n]} ms ${verdict(frame < frameGoal[n])} (longest ${ms(frame)})`);
  console.log(`  goal ${n}: window-thread stall < 100 ms ${verdict(stall < 100)} (longest ${ms(stall)})`);
  if (repeatGoal[n]) console.log(`  goal ${n}: repeated < ${repeatGoal[n]} ms ${verdict(m < repeatGoal[n])} (median ${ms(m)})`);
  const whole = results[`${n} whole`];
  if (whole) {
    const a = median(rs.map((x) => x.first.ms));
    const b = median(whole.map((x) => x.first.ms));
    console.log(`  goal ${n}: first listing's rows no later than the whole answer's ${verdict(a <= b)} (${ms(a)} against ${ms(b)} ms, ${(a / b).toFixed(2)}x)`);
  }
  const start = results[startKey(n, true)];
  const empty = results[startKey(0, true)];
  if (start && empty && frameGoal[n]) {
    const f = Math.max(...start.map((x) => x.after));
    const f0 = Math.max(...empty.map((x) => x.after));
    const up = Math.max(...start.map((x) => x.frame));
    const up0 = Math.max(...empty.map((x) => x.frame));
    const st = Math.max(...start.map((x) => x.stall));
    console.log(`  goal ${n} at start: page frame < ${frameGoal[n]} ms while the rest of the listing arrives ${verdict(f < frameGoal[n])} (longest ${ms(f)}; empty library ${ms(f0)}); `
      + `until Home's row: longest ${ms(up)} (empty library ${ms(up0)}); window-thread stall < 100 ms ${verdict(st < 100)} (longest ${ms(st)})`);
  }
}
if (START_TOO && results[startKey(0, true)] && results[startKey(40000, true)]) {
  const empty = median(results[startKey(0, true)].map((x) => x.presented));
  const full = median(results[startKey(40000, true)].map((x) => x.presented));
  console.log(`  goal 40000 at start: Home's row within 1.5x Home's row at an empty library's start ${verdict(full <= 1.5 * empty)} (${ms(full)} against ${ms(empty)} ms, ${(full / empty).toFixed(2)}x)`);
}
