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
// --reply-too in the reply of the bridge message (TALLOWMERE_FETCHED_ANSWER_BYTES). For every listing the longest
// stall of the application's main thread while it ran is reported: the automation build's
// stall probe (TALLOWMERE_STALL_PROBE_MS) writes each lateness of its 4 ms timer to standard
// error. The load (/proc/loadavg, 1-minute figure) is read before and after each run.
// The telemetry question is answered before anything is measured (the e2e helper writes the
// consent file), and the window is signed in, so no dialog or gate covers the page.
// Goals (repeated, quiet machine): 10,000 under 100 ms, 40,000 under 300 ms; no main-thread
// stall over 50 ms.
//
//   tests/harness/session.sh node bench/library_page.mjs [runs] [--files 10000,40000]
//     [--repeat 5] [--library DIR] [--fetched-too] [--reply-too]
//
// TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN as for the end-to-end tests.
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import { spawnSync } from 'node:child_process';
import {
  appId, signInIfGated, sleep, startApp, startStandin,
} from '../tests/e2e/lib/app.mjs';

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

// Drops the pages of the files from the page cache (they are clean: written long before).
function dropFromPageCache(dir) {
  const r = spawnSync('python3', ['-c', `
import os, sys
d = sys.argv[1]
for n in os.listdir(d):
    fd = os.open(os.path.join(d, n), os.O_RDONLY)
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

// Runs in the page: one listing through the page's own bridge module.
const LIST = async () => {
  const { invoke } = await import('/core/bridge.js');
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const t0 = performance.now();
  const rows = await invoke('list_local_transcripts');
  const ms = performance.now() - t0;
  return { ms, rows: Array.isArray(rows) ? rows.length : -1, id: rows?.[0]?.id ?? null };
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
      for (const n of fs.readdirSync(source)) fs.linkSync(path.join(source, n), path.join(staged, n));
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
      out.push({ ms: r.ms, stall: stalls.length ? Math.max(...stalls) : 0 });
      // eslint-disable-next-line no-await-in-loop
      await sleep(300);
    }
    return { files, variant, cachedBefore: share, first: out[0], repeated: out.slice(1), load: [loadBefore, load()] };
  } finally {
    await app.stop();
    await standin.stop();
  }
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const combos = SIZES.flatMap((n) => VARIANTS.map((v) => ({ n, v, key: `${n} ${v}` })));
const results = Object.fromEntries(combos.map((c) => [c.key, []]));
for (const n of SIZES) libraryOf(n);
if (args.includes('--build-only')) process.exit(0);
for (let r = 0; r < RUNS; r += 1) {
  const order = r % 2 ? combos.slice().reverse() : combos;
  for (const { n, v, key } of order) {
    // eslint-disable-next-line no-await-in-loop
    const res = await runOnce(n, v);
    results[key].push(res);
    const rep = res.repeated;
    console.log(`run ${r + 1}, ${key}: first ${res.first.ms.toFixed(0)} ms (stall ${res.first.stall.toFixed(0)} ms; ${(res.cachedBefore * 100).toFixed(0)}% cached before), `
      + `repeated ${rep.map((x) => x.ms.toFixed(0)).join(' ')} ms (stalls ${rep.map((x) => x.stall.toFixed(0)).join(' ')} ms), load ${res.load.join(' -> ')}`);
  }
}
console.log(`\nlist_local_transcripts from the page, WebKitGTK (end-to-end build), 200 segments a transcript, ${RUNS} runs of 1 first + ${REPEAT} repeated listings; ms; stall = longest main-thread stall`);
console.log(`  ${'files, answer'.padEnd(20)} ${'first'.padStart(8)} ${'(max)'.padStart(8)} ${'stall'.padStart(6)} ${'repeated'.padStart(9)} ${'(max)'.padStart(8)} ${'stall'.padStart(6)}  load`);
for (const { key } of combos) {
  const rs = results[key];
  const rep = rs.flatMap((x) => x.repeated);
  const firstMs = rs.map((x) => x.first.ms);
  const firstStall = Math.max(...rs.map((x) => x.first.stall));
  const repStall = Math.max(...rep.map((x) => x.stall));
  const loads = rs.flatMap((x) => x.load);
  console.log(`  ${key.padEnd(20)} ${median(firstMs).toFixed(0).padStart(8)} ${Math.max(...firstMs).toFixed(0).padStart(8)} ${firstStall.toFixed(0).padStart(6)} `
    + `${median(rep.map((x) => x.ms)).toFixed(0).padStart(9)} ${Math.max(...rep.map((x) => x.ms)).toFixed(0).padStart(8)} ${repStall.toFixed(0).padStart(6)}  ${Math.min(...loads)}-${Math.max(...loads)}`);
}
const goal = { 10000: 100, 40000: 300 };
for (const n of SIZES) {
  if (!goal[n]) continue;
  const rep = results[`${n} in memory`].flatMap((x) => x.repeated);
  const m = median(rep.map((x) => x.ms));
  const stall = Math.max(...rep.map((x) => x.stall));
  console.log(`  goal ${n}: repeated < ${goal[n]} ms ${m < goal[n] ? 'met' : 'MISSED'} (median ${m.toFixed(0)}), main-thread stall < 50 ms ${stall < 50 ? 'met' : 'MISSED'} (longest ${stall.toFixed(0)})`);
}
