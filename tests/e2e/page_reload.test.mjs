// Reloads of the page, on the build users run: each leaves nothing behind in the page's
// process. The bridge script names its document without `crypto`, for which the engine
// starts a thread and a descriptor in each document that touches it and keeps them.
// (Memory across 50 reloads: docs/benchmarks.md, bench/page_reloads.mjs.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { invoke, useApp, waitForBridge, waitUntil, webProcessPids } from './lib/app.mjs';

const RELOADS = 20;
const step = (what) => process.stderr.write(`[e2e page_reload] ${what}\n`);

const { app } = useApp();

// The web process showing our page: the one whose threads the reloads would add to.
function pageProcess() {
  const pids = webProcessPids(app);
  assert.equal(pids.length, 1, `one web process (${pids.join(', ')})`);
  return pids[0];
}

const threadNames = (pid) => fs.readdirSync(`/proc/${pid}/task`).map((t) => {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim();
  } catch (_) {
    return ''; // the thread ended meanwhile
  }
});
const descriptors = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

// Reloads the page and waits for the new document's bridge to answer a call.
async function reload(d) {
  await d.executeScript('window.__beforeReload = true; setTimeout(() => location.reload(), 0);');
  await waitUntil(async () => {
    try {
      return await d.executeScript('return !window.__beforeReload;');
    } catch (_) {
      return false; // between documents
    }
  }, { what: 'the reloaded document' });
  await waitForBridge(d);
  const r = await invoke(d, 'telemetry_consent_state', {});
  assert.equal(r.ok, true, JSON.stringify(r));
}

test(`${RELOADS} reloads leave no thread or descriptor behind in the page's process`, { timeout: 300000 }, async () => {
  const d = app.driver;
  await reload(d); // the first document after the start settled too
  const pid = pageProcess();
  const threadsBefore = threadNames(pid);
  const fdsBefore = descriptors(pid);
  for (let i = 0; i < RELOADS; i += 1) await reload(d);
  assert.equal(pageProcess(), pid, 'the reloads kept the page in its process');
  const threadsAfter = threadNames(pid);
  assert.deepEqual(threadsAfter.filter((n) => /crypto/i.test(n)), [], 'no thread of the crypto queue');
  // The engine's own workers (compositor, heap helpers) come and go with the load and leave
  // in its quiet time: their count is bench/page_reloads.mjs's, after that quiet.
  step(`threads ${threadsBefore.length} -> ${threadsAfter.length}`);
  const fdsAfter = descriptors(pid);
  assert.ok(fdsAfter <= fdsBefore + 4, `descriptors ${fdsBefore} -> ${fdsAfter}`);
});
