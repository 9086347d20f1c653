// The page bridge across the engine's drop of its shared script context, on the build users
// run. WebKit hands every bridge message over as a value of one script context that it makes
// on demand and drops after about ten seconds without a message; each new one is a new
// script engine. A call whose answer is still to come by then (a dialog the user leaves
// open, a command that runs long) is answered after the next message made a new context.
// Each case below follows that sequence: the call starts, eleven seconds pass, another
// command goes, the dialog is cancelled (or the command ends), twelve seconds pass, more
// commands and an event go. The window stays up and every call has its own answer.
//
// The application's process runs under valgrind's memcheck with the engine's own allocator
// off (system malloc, no gigacage, no JIT), so every access to the engine's heap is
// checked: a context kept past its drop corrupts the heap when it is torn down, which the
// build users run survives for a while but valgrind reports at once. A round fails on any
// invalid access or free in the engine or in our code. Its web processes run as usual.
//
// The waits are the engine's own timer (a context dropped after ten quiet seconds), not a
// bound on how long anything takes. The test command runs every case in one round, the
// calls at once; the soak (TALLOWMERE_BRIDGE_SOAK=1, docs/testing.md) runs one round per
// case, then one of all. TALLOWMERE_VALGRIND=0 runs the application without valgrind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { activateAction, appBinary, appIsRunning, artifactsDir, invoke, sleep, useApp, waitUntil } from './lib/app.mjs';

const VALGRIND = process.env.TALLOWMERE_VALGRIND !== '0';
// The engine drops its shared context after ten seconds without a message.
const PAST_THE_DROP_MS = 11000;
const AFTER_THE_ANSWER_MS = 12000;
// The long command: a transcription of a link whose job the stand-in finishes after 15 s.
const SLOW_COMMAND_MS = 15000;
// Waits for the application, which runs many times slower under valgrind.
const SLOW = VALGRIND ? 12 : 1;

// How each case's call starts in the page; each records its outcome in window.__idle[name]
// (an alert answers nothing the page can see).
const CASES = {
  open: `window.shellBridge.openDialog({ title: 'Open a recording' })`,
  save: `window.shellBridge.saveDialog({ defaultPath: 'transcript.txt' })`,
  folder: `window.shellBridge.invoke('pick_folder')`,
  alert: `(window.alert('Left open on purpose'), null)`,
  slow: `window.shellBridge.invoke('transcribe_url_cloud', { url: 'https://media.example/idle-talk.mp3' })`,
};
const DIALOGS = ['open', 'save', 'folder', 'alert'];

// Under valgrind, the application's process starts through a wrapper that runs it under
// memcheck (written below, once the scratch folder is there); its web processes run as usual.
let wrapper = null;
const { app, standin, scratch } = useApp({
  signIn: true,
  scratch: 'tm-e2e-bridge-idle-',
  binary: VALGRIND ? () => wrapper : undefined,
  // The engine's own allocator off (system malloc, no gigacage) and no JIT, so valgrind sees
  // every access to the engine's heap.
  env: VALGRIND ? { Malloc: '1', GIGACAGE_ENABLED: '0', JSC_useJIT: '0' } : {},
  timeout: 90000 * SLOW,
  bridgeTimeout: 20000 * SLOW,
});

const valgrindLog = VALGRIND ? path.join(scratch, 'memcheck.log') : null;
if (VALGRIND) {
  wrapper = path.join(scratch, 'tallowmere');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec valgrind --tool=memcheck --undef-value-errors=no --leak-check=no \\
    --error-limit=no --num-callers=40 --log-file='${valgrindLog}' '${appBinary()}' "$@"\n`, { mode: 0o755 });
}

// The first line of each report of an invalid access or free that valgrind has made so far,
// but for the dynamic loader's word-wide reads past a string's end (it loads the GL driver so
// at start-up), which read nothing of ours or the engine's.
function valgrindErrors() {
  if (!valgrindLog || !fs.existsSync(valgrindLog)) return [];
  const reports = fs.readFileSync(valgrindLog, 'utf8').split(/\n==\d+== \n/);
  return reports.map((report) => report.split('\n'))
    .map((lines) => [lines.find((l) => /^==\d+== (Invalid (read|write|free)|Mismatched free|Source and destination overlap)/.test(l)), lines])
    .filter(([first, lines]) => first && !lines.some((l) => /\(dl-load\.c:\d+\)/.test(l)))
    .map(([first]) => first);
}

async function control(route, body) {
  const res = await fetch(`${standin.url}${route}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, route);
}

const dialogsCancelled = () => app.log.join('').split('[automation] dialogs cancelled: ').slice(1)
  .reduce((n, rest) => n + parseInt(rest, 10), 0);

// Commands and an event around the calls: each answered with its own answer.
async function traffic(d, what) {
  const settings = await invoke(d, 'get_settings', {});
  assert.equal(settings.ok, true, `${what}: get_settings ${JSON.stringify(settings)}`);
  assert.equal(typeof settings.value.watch, 'object', what);
  assert.deepEqual(await invoke(d, 'file_size_bytes', { path: '/nonexistent/idle.wav' }), {
    ok: false, error: 'file gone: /nonexistent/idle.wav', type: 'string',
  }, what);
  assert.deepEqual(await invoke(d, 'no_such_command', {}),
    { ok: false, error: 'command no_such_command not found', type: 'string' }, what);
  const seq = Date.now();
  await activateAction('automation-emit', `[<('queue-update', '[{"seq":${seq}}]')>]`, { timeout: 5000 * SLOW });
  await waitUntil(() => d.executeScript('return window.__idleEvents.includes(arguments[0]);', seq),
    { what: `${what}: the event in the page`, timeout: 10000 * SLOW });
}

// One round: the cases' calls start at once and follow the sequence together.
async function round(d, names) {
  const errorsBefore = valgrindErrors().length;
  const cancelledBefore = dialogsCancelled();
  await d.executeScript(`window.__idle = {};
    const started = (name, call) => Promise.resolve(call).then((value) => { window.__idle[name] = { value }; },
      (error) => { window.__idle[name] = { error: String(error) }; });
    ${names.map((name) => `started('${name}', ${CASES[name]});`).join(' ')}`);
  const outcome = (name) => d.executeScript('return window.__idle[arguments[0]] || null;', name);

  await sleep(PAST_THE_DROP_MS);
  await traffic(d, `${names} after ${PAST_THE_DROP_MS} ms`);
  const dialogs = names.filter((name) => DIALOGS.includes(name));
  if (dialogs.length) {
    await activateAction('automation-cancel-dialogs', '[]', { timeout: 5000 * SLOW });
    await waitUntil(() => dialogsCancelled() >= cancelledBefore + dialogs.length,
      { what: `the ${dialogs} dialogs cancelled`, timeout: 10000 * SLOW });
    for (const name of dialogs) {
      // A cancelled dialog answers null (the alert's answer never reaches the page).
      if (name === 'alert') continue;
      assert.deepEqual(await waitUntil(() => outcome(name), { what: `the ${name} answer`, timeout: 10000 * SLOW }),
        { value: null }, name);
    }
  }
  if (names.includes('slow')) {
    const slow = await waitUntil(() => outcome('slow'), { what: 'the long command', timeout: SLOW_COMMAND_MS + 10000 * SLOW });
    assert.equal(slow.error, undefined, `the long command: ${slow.error}`);
    assert.equal(typeof slow.value, 'object');
  }
  await sleep(AFTER_THE_ANSWER_MS);
  await traffic(d, `${names} ${AFTER_THE_ANSWER_MS} ms after the answers`);
  assert.ok(await appIsRunning(), `the application is still running after ${names}`);
  const errors = valgrindErrors().slice(errorsBefore);
  assert.deepEqual(errors, [], `${names}: invalid accesses (artifacts/bridge-idle-memcheck.log)`);
}

test('calls answered after the engine dropped the script context of their message: every answer arrives, the window stays up', {
  timeout: 240000 * SLOW,
}, async () => {
  const d = app.driver;
  await control('/_control/media', { done_after_ms: SLOW_COMMAND_MS });
  await d.executeScript(`window.__idleEvents = [];
    window.shellBridge.listen('queue-update', (e) => {
      if (Array.isArray(e.payload) && e.payload.length && 'seq' in e.payload[0]) window.__idleEvents.push(e.payload[0].seq);
    });`);
  const all = Object.keys(CASES);
  const only = process.env.TALLOWMERE_IDLE_CASES;
  const rounds = only ? [only.split(',')]
    : process.env.TALLOWMERE_BRIDGE_SOAK === '1' ? [...all.map((name) => [name]), all] : [all];
  try {
    for (const names of rounds) {
      process.stderr.write(`[bridge idle] round: ${names}\n`);
      await round(d, names);
    }
  } finally {
    if (valgrindLog) {
      fs.mkdirSync(artifactsDir, { recursive: true });
      fs.copyFileSync(valgrindLog, path.join(artifactsDir, 'bridge-idle-memcheck.log'));
    }
  }
});
