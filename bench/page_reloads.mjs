// Benchmark: what reloads of the page leave in the page's process, in the application users
// run (the end-to-end build, driven by WebKitWebDriver): its threads, descriptors and
// resident memory after the first load, right after --reloads (50) reloads and after a quiet
// --quiet seconds (30); each reload waits for the new document's bridge to answer a call.
// With --ref BIN the same for a reference build, alternating run by run. Goal: within a
// few threads and descriptors of the start, and the memory within 30 MiB.
//
// The reloads are the document's own (`location.reload()`, in its process), or with
// --ctrl-r the user's: Ctrl+R, pressed on the window through the X server, which the window
// answers by loading the page in a new web process; the figures are then those of the page's process at the end (the last one
// started) against the first one's at the start. Each reload's time is printed too, from
// the reload asked to the new document's bridge answering (with --ctrl-r less the time
// WebKitWebDriver takes to join the new process, measured apart).
//
//   tests/harness/session.sh node bench/page_reloads.mjs [runs] [--ref BIN] [--reloads 50]
//     [--quiet 30] [--ctrl-r]
import fs from 'node:fs';
import path from 'node:path';
import {
  appBinary, invoke, pressCtrlR, sleep, startApp, startStandin, waitForBridge, waitUntil, webProcessPids,
} from '../tests/e2e/lib/app.mjs';
import { count, flag, load, machine, opt } from './lib/launch.mjs';

const RUNS = count(1);
const RELOADS = Number(opt('--reloads', 50));
const QUIET_S = Number(opt('--quiet', 30));
const REF = opt('--ref', null);
const CTRL_R = flag('--ctrl-r');

function figures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
  const threads = fs.readdirSync(`/proc/${pid}/task`);
  const crypto = threads.filter((t) => {
    try {
      return /crypto/i.test(fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8'));
    } catch (_) {
      return false;
    }
  }).length;
  return { threads: threads.length, fds: fs.readdirSync(`/proc/${pid}/fd`).length, rss, crypto };
}

// The user's Ctrl+R: answers the milliseconds until the new process's page answers, less
// WebKitWebDriver's joining it.
async function restartByKeys(app) {
  const before = webProcessPids(app);
  const t0 = performance.now();
  // The user's keys, through the X server: no WebDriver command is in flight while the page's
  // process ends under it (one that is gets no answer).
  await pressCtrlR();
  await waitUntil(() => webProcessPids(app).some((p) => !before.includes(p)), { what: 'a new web process', timeout: 30000, interval: 5 });
  const j0 = performance.now();
  await app.reconnect();
  const joining = performance.now() - j0;
  await waitForBridge(app.driver);
  const r = await invoke(app.driver, 'telemetry_consent_state', {});
  if (!r.ok) throw new Error(JSON.stringify(r));
  return performance.now() - t0 - joining;
}

async function reload(d) {
  await d.executeScript('window.__beforeReload = true; setTimeout(() => location.reload(), 0);');
  await waitUntil(async () => {
    try {
      return await d.executeScript('return !window.__beforeReload;');
    } catch (_) {
      return false;
    }
  }, { what: 'the reloaded document', interval: 5 });
  await waitForBridge(d);
  const r = await invoke(d, 'telemetry_consent_state', {});
  if (!r.ok) throw new Error(JSON.stringify(r));
}

async function runOnce(binary) {
  const standin = await startStandin();
  const app = await startApp({ standin, binary });
  try {
    await reload(app.driver);
    await sleep(2000);
    const [first] = webProcessPids(app);
    const start = figures(first);
    const times = [];
    for (let i = 0; i < RELOADS; i += 1) {
      if (CTRL_R) {
        times.push(await restartByKeys(app));
      } else {
        const t0 = performance.now();
        await reload(app.driver);
        times.push(performance.now() - t0);
      }
    }
    const pids = webProcessPids(app);
    if (pids.length !== 1) throw new Error(`${pids.length} page processes after the reloads`);
    const [pid] = pids;
    if (CTRL_R === (pid === first)) throw new Error('the page did not end where it should (same process, or a new one with --ctrl-r)');
    const after = figures(pid);
    await sleep(QUIET_S * 1000);
    const quiet = figures(pid);
    if (webProcessPids(app)[0] !== pid) throw new Error('the page changed its process');
    times.sort((a, b) => a - b);
    return { start, after, quiet, median: times[Math.floor(times.length / 2)], worst: times[times.length - 1] };
  } finally {
    await app.stop();
    await standin.stop();
  }
}

const show = (f) => `${f.threads} threads (${f.crypto} crypto), ${f.fds} fds, ${f.rss.toFixed(0)} MiB`;
console.log(machine());
const builds = [['this build', appBinary()], ...(REF ? [['reference', path.resolve(REF)]] : [])];
for (let r = 0; r < RUNS; r += 1) {
  for (const [name, binary] of r % 2 ? [...builds].reverse() : builds) {
    const res = await runOnce(binary);
    console.log(`run ${r + 1}, ${name}: start ${show(res.start)}; after ${RELOADS} ${CTRL_R ? 'Ctrl+R' : 'reloads'} ${show(res.after)}; `
      + `${QUIET_S} s later ${show(res.quiet)}; a reload ${res.median.toFixed(0)} ms median, ${res.worst.toFixed(0)} worst; `
      + `load ${load()}`);
  }
}
