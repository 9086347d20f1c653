// Benchmark: what reloads of the page leave in the page's process, in the application users
// run (the end-to-end build, driven by WebKitWebDriver): its threads, descriptors and
// resident memory after the first load, right after --reloads (50) reloads and after a quiet
// --quiet seconds (30); each reload waits for the new document's bridge to answer a call.
// With --ref BIN the same for a reference build, alternating run by run. Goal: within a
// few threads and descriptors of the start, and the memory within 30 MiB.
//
//   tests/harness/session.sh node bench/page_reloads.mjs [runs] [--ref BIN] [--reloads 50]
//     [--quiet 30]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBinary, invoke, sleep, startApp, startStandin, waitForBridge, waitUntil, webProcessPids } from '../tests/e2e/lib/app.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const RUNS = Number(args.find((a, i) => /^\d+$/.test(a) && !/^--/.test(args[i - 1] || '')) || 1);
const RELOADS = Number(opt('--reloads', 50));
const QUIET_S = Number(opt('--quiet', 30));
const REF = opt('--ref', null);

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

async function reload(d) {
  await d.executeScript('window.__beforeReload = true; setTimeout(() => location.reload(), 0);');
  await waitUntil(async () => {
    try {
      return await d.executeScript('return !window.__beforeReload;');
    } catch (_) {
      return false;
    }
  }, { what: 'the reloaded document' });
  await waitForBridge(d);
  const r = await invoke(d, 'telemetry_consent_state', {});
  if (!r.ok) throw new Error(JSON.stringify(r));
}

async function runOnce(binary) {
  const standin = await startStandin();
  const app = await startApp({ standin, binary });
  try {
    const d = app.driver;
    await reload(d);
    await sleep(2000);
    const [pid] = webProcessPids(app);
    const start = figures(pid);
    for (let i = 0; i < RELOADS; i += 1) await reload(d);
    const after = figures(pid);
    await sleep(QUIET_S * 1000);
    const quiet = figures(pid);
    if (webProcessPids(app)[0] !== pid) throw new Error('the page changed its process');
    return { start, after, quiet };
  } finally {
    await app.stop();
    await standin.stop();
  }
}

const show = (f) => `${f.threads} threads (${f.crypto} crypto), ${f.fds} fds, ${f.rss.toFixed(0)} MiB`;
console.log(`cores ${os.cpus().length}, load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
const builds = [['this build', appBinary()], ...(REF ? [['reference', path.resolve(REF)]] : [])];
for (let r = 0; r < RUNS; r += 1) {
  for (const [name, binary] of r % 2 ? [...builds].reverse() : builds) {
    const res = await runOnce(binary);
    console.log(`run ${r + 1}, ${name}: start ${show(res.start)}; after ${RELOADS} reloads ${show(res.after)}; `
      + `${QUIET_S} s later ${show(res.quiet)}; load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
  }
}
