// Benchmark: the page bridge's answers, in the application users run (the end-to-end build,
// driven by WebKitWebDriver), beside a reference build of the program in the same run
// (--ref BIN, e.g. an older commit built side by side), the two alternating run by run.
//
// From the page, through `window.shellBridge.invoke`:
// - small calls (`telemetry_consent_state`, answered on the window thread): --calls of them
//   one at a time (the mean round trip), then 4 and 32 in flight (calls per second, the
//   median and 99th percentile of a call's latency);
// - the window thread's CPU per answer, one and 32 in flight (its schedstat run time over
//   the calls, the driver's own call included);
// - the page's longest frame while 32 are in flight (every animation frame recorded then,
//   and only then: the recorder asks for a frame every 16 ms, work of its own in the page
//   and both processes that would be counted against the calls' round trip and CPU);
// - a library of 10,000 transcripts of 200 segments (and one of 5,000 segments) put in
//   place while the program runs
//   (dropped from the page cache first, one rename): its first listing (`list_local_transcripts`, the
//   whole answer, every file read from the disk) and repeated ones, call to settled promise,
//   with the window thread's longest stall meanwhile (the automation build's stall probe,
//   TALLOWMERE_STALL_PROBE_MS);
// - a transcript of 5,000 segments (`get_local_transcript`), call to settled promise.
//
// The cores and the load (/proc/loadavg) are printed; the load's 1-minute figure is read
// before and after each run. Figures are the median of the runs; `ratio` is this build's
// over the reference's. Goals (docs/benchmarks.md): round trip and calls per second within
// 1.05 of the reference, window-thread CPU per answer no more than the reference's, no
// window-thread stall over 50 ms for the first listing, no page frame over 50 ms with 32 in
// flight, the long answers no slower than before.
//
//   tests/harness/session.sh node bench/bridge_calls.mjs [runs] [--ref BIN] [--calls 2000]
//     [--library DIR] [--repeat 5] [--settle MS: the wait after the sign-in, 12000]
//     [--keep-focus] [--no-frames] [--together [--rounds 20] [--block 250]]
//
// --together (with --ref) times the small calls and the transcript of 5,000 segments, with
// both builds running at once, the reference in a headless session of its own
// (tests/harness/session.sh): in each of `runs` launches the two take turns in blocks
// (--block calls one at a time, twice as many at 4 in flight, four times as many at 32, one
// transcript), --rounds turns each, the first block alternating. A
// change of the machine's speed then falls on both alike; what differs from one launch to
// the next (where the engine's threads land, how it compiles the page's script) does not,
// so the figures are given launch by launch, with the median of the launches' ratios. Which
// build runs in the second session alternates too. Each build's own work between its calls
// falls on both too: --together gives the two paths' costs under the same conditions, the
// launches alternated (without it) each build's round trip alone on the cores, as a user
// has it. They can disagree; give both (docs/benchmarks.md, "Two measures of one call at a
// time").
//
// --no-frames: no animation frame recorded at 32 in flight either (the longest frame is then
// not measured). --together gives no frame or stall figure, and runs neither the frame
// recorder nor the stall probe (a timer on the window thread every 4 ms).
//
// The same page in both builds: after the sign-in this build puts the keyboard focus in
// Home's search field, where the reference leaves it on the page's body. The field's caret
// blinks, and each blink is a frame composited in software GL (about 5% of a core here),
// which takes the cores the calls run on (and goes on for a few seconds after the field
// loses the focus). The focus is taken off the field at the sign-in, before the wait, in
// both builds, unless --keep-focus.
//
// TALLOWMERE_BIN / TALLOWMERE_STANDIN_BIN as for the end-to-end tests (this build).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { appBinary, appId, appPid, repoRoot, signInIfGated, sleep, startApp, startStandin } from '../tests/e2e/lib/app.mjs';
import { benchLibrary } from './lib/library.mjs';
import { count, flag, load, machine, opt } from './lib/launch.mjs';

const RUNS = count(3);
const CALLS = Number(opt('--calls', 2000));
const REPEAT = Number(opt('--repeat', 5));
const REF = opt('--ref', null);
const LIBRARY = path.resolve(opt('--library', path.join(os.tmpdir(), 'tallowmere-bench-library')));
const FILES = 10000;
const SEGMENTS = 5000;
const PROBE_MS = 5;
const SETTLE_MS = Number(opt('--settle', 12000));
const KEEP_FOCUS = flag('--keep-focus');
const TOGETHER = flag('--together');
const FRAMES = !flag('--no-frames');
// Whether every animation frame is recorded while `inflight` calls are in flight.
const recordsFrames = (inflight) => FRAMES && !TOGETHER && inflight === 32;
const ROUNDS = Number(opt('--rounds', 20));
const BLOCK = Number(opt('--block', 250));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : NaN;
};
// The window thread's time on a CPU so far, in ms (the program's main thread: its pid).
const windowCpuMs = (pid) => Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
const stallsIn = (text) => [...text.matchAll(/\[automation\] main thread late ([\d.]+) ms/g)].map((m) => Number(m[1]));

// The folder of 10,000 transcripts of 200 segments, shared with bench/library_page.mjs.
const library = () => benchLibrary(LIBRARY, FILES);

function longTranscript() {
  const segments = Array.from({ length: SEGMENTS }, (_, k) => ({
    start: k * 3, end: k * 3 + 2.5, speaker: `Speaker ${k % 4}`, text: `segment ${k} of the long meeting, where the budget is discussed again`,
  }));
  return JSON.stringify({
    id: 'job_long', title: 'Long', created_at: 1700000000, source_path: null, source: 'cloud', model_id: null,
    duration_seconds: SEGMENTS * 3, segments, notes: null, summary: null, chat: null,
  });
}

function dropFromPageCache(dir) {
  const r = spawnSync('python3', ['-c', `
import os, sys
d = sys.argv[1]
for n in os.listdir(d):
    fd = os.open(os.path.join(d, n), os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
`, dir], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('posix_fadvise failed');
}

// Runs in the page: `n` small calls with `inflight` of them in flight, every animation
// frame recorded meanwhile when `withFrames`.
const CALLS_IN_PAGE = async (n, inflight, withFrames) => {
  const frames = [];
  let recording = withFrames;
  const frame = (t) => {
    frames.push(t);
    if (recording) requestAnimationFrame(frame);
  };
  if (withFrames) {
    requestAnimationFrame(frame);
    await new Promise((r) => requestAnimationFrame(() => r()));
  }
  const latencies = [];
  let started = 0;
  const t0 = performance.now();
  const worker = async () => {
    while (started < n) {
      started += 1;
      const s = performance.now();
      await window.shellBridge.invoke('telemetry_consent_state', {});
      latencies.push(performance.now() - s);
    }
  };
  await Promise.all(Array.from({ length: inflight }, worker));
  const ms = performance.now() - t0;
  recording = false;
  let longest = 0;
  for (let i = 1; i < frames.length; i += 1) longest = Math.max(longest, frames[i] - frames[i - 1]);
  latencies.sort((a, b) => a - b);
  return {
    ms, mean: latencies.reduce((a, b) => a + b, 0) / latencies.length,
    p50: latencies[Math.floor(latencies.length / 2)], p99: latencies[Math.floor(latencies.length * 0.99)], frame: withFrames ? longest : NaN,
  };
};

// `n` small calls from the page of `driver` with `inflight` in flight: the page's figures,
// and the window thread's CPU over them (ms, of the program whose process is `pid`).
async function timeCalls(driver, pid, n, inflight) {
  const cpu0 = windowCpuMs(pid);
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (${CALLS_IN_PAGE.toString()})(arguments[0], arguments[1], arguments[2]).then(done, (e) => done({ error: String(e) }));`, n, inflight, recordsFrames(inflight));
  if (r.error) throw new Error(r.error);
  return { ...r, cpuMs: windowCpuMs(pid) - cpu0 };
}

// Runs in the page: one call, from the call to its settled promise.
const ONE_IN_PAGE = async (cmd, callArgs) => {
  const s = performance.now();
  const value = await window.shellBridge.invoke(cmd, callArgs);
  const ms = performance.now() - s;
  return { ms, size: Array.isArray(value) ? value.length : (value?.result?.transcript?.segments?.length ?? -1) };
};

// One call from the page of `driver`, from the call to its settled promise.
async function timeOne(driver, cmd, callArgs) {
  const r = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (${ONE_IN_PAGE.toString()})(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`, cmd, callArgs);
  if (r.error) throw new Error(`${cmd}: ${r.error}`);
  return r;
}

async function runOnce(binary) {
  const standin = await startStandin();
  const source = library();
  let staged;
  const app = await startApp({
    standin,
    binary,
    env: { TALLOWMERE_STALL_PROBE_MS: String(PROBE_MS) },
    prepare: (dirs, root) => {
      staged = path.join(root, 'staged-transcripts');
      fs.mkdirSync(staged);
      for (const n of fs.readdirSync(source)) fs.copyFileSync(path.join(source, n), path.join(staged, n));
      fs.writeFileSync(path.join(staged, 'job_long.json'), longTranscript());
    },
  });
  const loadBefore = load();
  try {
    const d = app.driver;
    await d.manage().setTimeouts({ script: 600000 });
    await signInIfGated(d);
    // For the first 5 to 9 s after the sign-in every round trip is two to three times as
    // long, in the reference as in this build (the start's own work in both processes): the
    // calls are timed once it is over, so that they time the bridge and not the start.
    if (!KEEP_FOCUS) await d.executeScript('document.activeElement?.blur()');
    await sleep(SETTLE_MS);
    const pid = appPid(app);
    const out = { load: [loadBefore] };
    const calls = async (n, inflight) => {
      const r = await timeCalls(d, pid, n, inflight);
      return { ...r, perSecond: (n / r.ms) * 1000, cpu: r.cpuMs / n };
    };
    const one = async (cmd, callArgs) => {
      const mark = app.log.join('').length;
      const r = await timeOne(d, cmd, callArgs);
      await sleep(100); // the probe reports a stall once the loop is free again
      const stalls = stallsIn(app.log.join('').slice(mark));
      return { ...r, stall: stalls.length ? Math.max(...stalls) : 0 };
    };
    await calls(200, 4); // warm-up
    out.one = await calls(CALLS, 1);
    out.four = await calls(CALLS, 4);
    out.many = await calls(CALLS, 32);
    // The library put in place while the program runs, its files out of the page cache.
    const target = path.join(app.dirs.XDG_DATA_HOME, appId, 'transcripts');
    dropFromPageCache(staged);
    if (fs.existsSync(target)) fs.rmdirSync(target); // empty: nothing was saved yet
    fs.renameSync(staged, target);
    await sleep(1000);
    const first = await one('list_local_transcripts', {});
    if (first.size !== FILES + 1) throw new Error(`the listing has ${first.size} rows`);
    const repeated = [];
    for (let i = 0; i < REPEAT; i += 1) repeated.push(await one('list_local_transcripts', {}));
    out.first = first;
    out.listing = median(repeated.map((x) => x.ms));
    out.listingStall = Math.max(...repeated.map((x) => x.stall));
    const transcript = [];
    for (let i = 0; i < REPEAT; i += 1) transcript.push(await one('get_local_transcript', { id: 'job_long' }));
    if (transcript[0].size !== SEGMENTS) throw new Error(`the transcript has ${transcript[0].size} segments`);
    out.transcript = median(transcript.map((x) => x.ms));
    out.load.push(load());
    return out;
  } finally {
    await app.stop();
    await standin.stop();
  }
}

const ms = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');

// The small calls' figures, as both ways of running print them: a label and the figure of
// one run's (or one launch's) results.
const SMALL = {
  one: ['round trip, one at a time (mean, ms)', (x) => x.one.mean],
  four: ['4 in flight, calls per second', (x) => x.four.perSecond],
  many: ['32 in flight, calls per second', (x) => x.many.perSecond],
  cpuOne: ['window thread CPU per answer, 1 (ms)', (x) => x.one.cpu],
  cpuMany: ['window thread CPU per answer, 32 (ms)', (x) => x.many.cpu],
};

const TRANSCRIPT = ['transcript of 5,000 segments (ms)', (x) => x.transcript];

// A second headless session (its own display, buses and keyring), held open until stop():
// the environment its programs need.
async function secondSession() {
  const file = path.join(os.tmpdir(), `bridge-calls-session-${process.pid}`);
  fs.rmSync(file, { force: true });
  const proc = spawn(path.join(repoRoot, 'tests/harness/session.sh'),
    ['sh', '-c', `env > "${file}.part" && mv "${file}.part" "${file}" && exec sleep 100000`], { stdio: 'ignore' });
  for (let i = 0; i < 300 && !fs.existsSync(file); i += 1) await sleep(100);
  if (!fs.existsSync(file)) throw new Error('the second session did not start');
  const all = Object.fromEntries(fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  fs.rmSync(file, { force: true });
  const keep = ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS', 'PULSE_SERVER', 'XDG_RUNTIME_DIR'];
  return {
    env: Object.fromEntries(keep.map((k) => [k, all[k]])),
    stop: () => new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve();
      proc.once('exit', resolve);
      proc.kill('SIGTERM');
    }),
  };
}

// One launch of both builds at once; `inSecond` names the build started in the second session.
async function runTogether(builds, inSecond) {
  const standin = await startStandin();
  const second = await secondSession();
  const apps = {};
  try {
    // The second session's first: a start waits until no instance runs on this session's bus.
    const order = [...builds.filter(([name]) => name === inSecond), ...builds.filter(([name]) => name !== inSecond)];
    for (const [name, binary] of order) {
      apps[name] = await startApp({
        standin, binary, env: name === inSecond ? second.env : {},
        prepare: (dirs) => {
          const folder = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
          fs.mkdirSync(folder, { recursive: true });
          fs.writeFileSync(path.join(folder, 'job_long.json'), longTranscript());
        },
      });
    }
    for (const app of Object.values(apps)) {
      await app.driver.manage().setTimeouts({ script: 600000 });
      await signInIfGated(app.driver);
      if (!KEEP_FOCUS) await app.driver.executeScript('document.activeElement?.blur()');
    }
    await sleep(SETTLE_MS);
    const pids = Object.fromEntries(Object.entries(apps).map(([name, app]) => [name, appPid(app)]));
    const block = (name, n, inflight) => timeCalls(apps[name].driver, pids[name], n, inflight);
    for (const name of Object.keys(apps)) await block(name, 200, 4); // warm-up
    const out = {};
    for (const [key, inflight, n] of [['one', 1, BLOCK], ['four', 4, BLOCK * 2], ['many', 32, BLOCK * 4]]) {
      const sum = Object.fromEntries(Object.keys(apps).map((name) => [name, { ms: 0, cpu: 0 }]));
      for (let r = 0; r < ROUNDS; r += 1) {
        const names = builds.map(([name]) => name);
        for (const name of r % 2 ? names.reverse() : names) {
          const x = await block(name, n, inflight);
          sum[name].ms += x.ms;
          sum[name].cpu += x.cpuMs;
        }
      }
      const calls = n * ROUNDS;
      for (const name of Object.keys(apps)) {
        out[name] ??= {};
        out[name][key] = { mean: sum[name].ms / calls, perSecond: (calls / sum[name].ms) * 1000, cpu: sum[name].cpu / calls };
      }
    }
    // The transcript of 5,000 segments, one call a turn: the median of each build's.
    const long = Object.fromEntries(Object.keys(apps).map((name) => [name, []]));
    for (let r = 0; r < ROUNDS; r += 1) {
      const names = builds.map(([name]) => name);
      for (const name of r % 2 ? names.reverse() : names) {
        const x = await timeOne(apps[name].driver, 'get_local_transcript', { id: 'job_long' });
        if (x.size !== SEGMENTS) throw new Error(`the transcript has ${x.size} segments`);
        long[name].push(x.ms);
      }
    }
    for (const name of Object.keys(apps)) out[name].transcript = median(long[name]);
    return out;
  } finally {
    // This session's first: a stop waits until no instance is left on this session's bus.
    for (const app of Object.values(apps).reverse()) await app.stop();
    await standin.stop();
    await second.stop();
  }
}

async function together() {
  if (!REF) throw new Error('--together needs --ref');
  const builds = [['this build', appBinary()], ['reference', path.resolve(REF)]];
  console.log(`both builds at once, in turns of ${BLOCK} / ${BLOCK * 2} / ${BLOCK * 4} calls (1 / 4 / 32 in flight), ${ROUNDS} turns each; `
    + machine());
  const figures = [SMALL.one, SMALL.four, SMALL.many, SMALL.cpuOne, SMALL.cpuMany, TRANSCRIPT];
  const launches = [];
  for (let r = 0; r < RUNS; r += 1) {
    const inSecond = builds[r % 2][0];
    const res = await runTogether(builds, inSecond);
    launches.push(res);
    const [now, ref] = [res['this build'], res.reference];
    console.log(`launch ${r + 1} (${inSecond} in the second session): `
      + `one ${ms(now.one.mean)} / ${ms(ref.one.mean)} ms, 4: ${now.four.perSecond.toFixed(0)} / ${ref.four.perSecond.toFixed(0)}/s, `
      + `32: ${now.many.perSecond.toFixed(0)} / ${ref.many.perSecond.toFixed(0)}/s, `
      + `cpu ${(now.one.cpu * 1000).toFixed(1)} / ${(ref.one.cpu * 1000).toFixed(1)} us, ${(now.many.cpu * 1000).toFixed(1)} / ${(ref.many.cpu * 1000).toFixed(1)} us (this / reference), `
      + `transcript ${ms(now.transcript)} / ${ms(ref.transcript)} ms, load ${load()}`);
  }
  console.log(`\n${RUNS} launches: this build over the reference, launch by launch, and the median`);
  for (const [label, f] of figures) {
    const ratios = launches.map((x) => f(x['this build']) / f(x.reference));
    console.log(`${label.padEnd(44)} ${ratios.map((x) => x.toFixed(2)).join(' ')}   median ${median(ratios).toFixed(2)}`);
  }
}

// Each build in turn, launch by launch: every figure.
async function launchByLaunch() {
  console.log(`${KEEP_FOCUS ? 'focus as the sign-in left it' : 'focus taken off the page\'s fields'}; ${machine()}`);
  const builds = [['this build', appBinary()], ...(REF ? [['reference', path.resolve(REF)]] : [])];
  const results = Object.fromEntries(builds.map(([name]) => [name, []]));
  for (let r = 0; r < RUNS; r += 1) {
    const order = r % 2 ? [...builds].reverse() : builds;
    for (const [name, binary] of order) {
      const res = await runOnce(binary);
      results[name].push(res);
      console.log(`run ${r + 1}, ${name}: one ${ms(res.one.mean)} ms, 4: ${res.four.perSecond.toFixed(0)}/s, `
        + `32: ${res.many.perSecond.toFixed(0)}/s (${ms(res.many.p50)} / ${ms(res.many.p99)} ms), `
        + `cpu ${ms(res.one.cpu)} / ${ms(res.many.cpu)} ms, frame ${ms(res.many.frame)} ms, `
        + `first listing ${ms(res.first.ms)} ms (stall ${ms(res.first.stall)}), listing ${ms(res.listing)} ms `
        + `(stall ${ms(res.listingStall)}), transcript ${ms(res.transcript)} ms, load ${res.load.join(' -> ')}`);
    }
  }

  const rows = [
    SMALL.one,
    SMALL.four,
    SMALL.many,
    ['32 in flight, median latency (ms)', (x) => x.many.p50],
    ['32 in flight, p99 latency (ms)', (x) => x.many.p99],
    SMALL.cpuOne,
    SMALL.cpuMany,
    ['page longest frame, 32 in flight (ms)', (x) => x.many.frame],
    ['first listing of 10,000 (ms)', (x) => x.first.ms],
    ['window thread stall, first listing (ms)', (x) => x.first.stall],
    ['listing of 10,000, repeated (ms)', (x) => x.listing],
    ['window thread stall, repeated listing (ms)', (x) => x.listingStall],
    TRANSCRIPT,
  ];
  console.log(`\nmedians of ${RUNS} runs (${CALLS} small calls each way)`);
  console.log(`${'figure'.padEnd(44)} ${'this'.padStart(9)} ${REF ? `${'reference'.padStart(9)} ${'ratio'.padStart(6)}` : ''}`);
  for (const [label, f] of rows) {
    const now = median(results['this build'].map(f));
    const ref = REF ? median(results.reference.map(f)) : NaN;
    console.log(`${label.padEnd(44)} ${ms(now).padStart(9)} ${REF ? `${ms(ref).padStart(9)} ${(now / ref).toFixed(2).padStart(6)}` : ''}`);
  }
  const worst = (f) => Math.max(...results['this build'].map(f));
  console.log(`\nthis build, worst run: page frame ${ms(worst((x) => x.many.frame))} ms, first-listing stall ${ms(worst((x) => x.first.stall))} ms`);
}

await (TOGETHER ? together() : launchByLaunch());
