// The two engines a page benchmark runs in: the application's own web view (WebKitGTK,
// the real program with the stand-in, driven by WebKitWebDriver; TALLOWMERE_BIN /
// TALLOWMERE_STANDIN_BIN as for the end-to-end tests) and chromium, the reference, on the
// same ui/ files with the page tests' bridge double. `measure` is an async function of
// plain arguments that runs in the page; each call of `runs` measures one argument list.
//
// Measured as a user meets the screens: the telemetry consent question is answered before
// anything is measured (the application starts with the answer stored; chromium's bridge
// double answers it), and a benchmark fails rather than measure under its dialog: the
// dialog's blurred scrim over the window makes every frame repaint the blur (88 ms a frame
// against 30 ms without it in WebKitGTK). A page figure is timed to a presented frame: the
// second animation frame after the change (the first runs before the change is drawn).
import fs from 'node:fs';
import os from 'node:os';
import { signInIfGated, startApp, startStandin } from '../../tests/e2e/lib/app.mjs';
import { startServer } from '../../tests/page/lib/server.mjs';
import { launchChromium } from '../../tests/page/lib/browser.mjs';
import { installBridge } from '../../tests/page/lib/bridge.mjs';

// Answers one result per entry of `runs` (arrays of arguments), or {error} for a run that failed.
// `app`: options of the application's start (startApp's: `files` seeded into its data folder).
// `session(app, run)`, when given, drives the session instead (run(...args) measures once)
// and its value is the answer: for figures taken from outside the page (its process's memory).
export async function measureInWebKit(measure, runs, { ready = 'return !!window.TM', app: appOptions = {}, session } = {}) {
  const standin = await startStandin();
  const app = await startApp({ ...appOptions, standin });
  try {
    const d = app.driver;
    // Long documents on a busy machine take longer than the default 20 s per script.
    await d.manage().setTimeouts({ script: 600000 });
    // Measured as a user sees the screens: signed in, with the sign-in gate closed (the gate
    // covers the window, and every change under it would repaint the gate too).
    await signInIfGated(d);
    for (let i = 0; i < 100 && !(await d.executeScript(ready)); i += 1) await new Promise((r) => setTimeout(r, 100));
    if (await d.executeScript(`return (${consentOpen.toString()})()`)) throw new Error('the consent dialog is open');
    const run = (...args) => d.executeAsyncScript(`const done = arguments[arguments.length - 1];
        (${measure.toString()})(...Array.prototype.slice.call(arguments, 0, -1)).then(done, (e) => done({ error: String(e) }));`, ...args)
      .catch(async (e) => ({ error: `${e.message} at ${await d.executeScript('return window.__m')}` }));
    if (session) return await session(app, run);
    const out = [];
    for (const args of runs) out.push(await run(...args));
    return out;
  } finally {
    await app.stop();
    await standin.stop();
  }
}

export async function measureInChromium(measure, runs, { answers = {}, ready = 'window.TM' } = {}) {
  const server = await startServer();
  const chrome = await launchChromium();
  try {
    const context = await chrome.browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    await installBridge(page, { answers: { telemetry_consent_state: { opted_in: false, decided_at: 1765700000 }, ...answers } });
    await page.goto(server.url('/index.html'));
    await page.waitForFunction(ready);
    if (await page.evaluate(consentOpen)) throw new Error('the consent dialog is open');
    const out = [];
    for (const args of runs) {
      out.push(await page.evaluate(([src, a]) => (0, eval)(`(${src})`)(...a), [measure.toString(), args]));
    }
    await context.close();
    return out;
  } finally {
    await chrome.close();
    await server.close();
  }
}

// Runs in the page: whether the consent dialog is up.
function consentOpen() {
  const m = document.getElementById('consent-modal');
  return !!m && !m.classList.contains('hidden');
}

// The load average of the last minute (/proc/loadavg).
export function loadAverage() {
  return Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
}

// The cores this process may run on (benchlock pins a benchmark to four) and the load:
// every figure is given with both.
export function machineLine() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const allowed = (/^Cpus_allowed_list:\s*(\S+)/m.exec(status) || [])[1] || '?';
  const count = allowed.split(',').reduce((n, part) => {
    const [a, b] = part.split('-').map(Number);
    return n + (b === undefined ? 1 : b - a + 1);
  }, 0);
  return `${count} cores (${allowed}) of ${os.cpus().length}, load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`;
}

// Runs `measureIn(engine)` `rounds` times for each engine, alternating the engines run by
// run (and which one goes first in each round), so a change of the machine's load falls on
// both. Answers per engine the list of {result, load: [before, after]}.
export async function alternate(engines, rounds, measureIn) {
  const out = Object.fromEntries(engines.map((e) => [e, []]));
  for (let r = 0; r < rounds; r += 1) {
    for (const e of r % 2 ? engines.slice().reverse() : engines) {
      const before = loadAverage();
      // eslint-disable-next-line no-await-in-loop
      const result = await measureIn(e);
      out[e].push({ result, load: [before, loadAverage()] });
    }
  }
  return out;
}
