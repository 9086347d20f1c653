// End-to-end harness: the stand-in service, WebKitWebDriver and the real application
// started by it with --automation, each test in fresh data folders.
import { spawn, spawnSync, execFile } from 'node:child_process';
import { once } from 'node:events';
import { after, afterEach, before } from 'node:test';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { By, WebDriver, Capabilities } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const artifactsDir = path.join(repoRoot, 'artifacts');
// A constant of the native side, read from its header: the one place it is written.
export function nativeConstant(header, name) {
  const text = fs.readFileSync(path.join(repoRoot, 'src', header), 'utf8');
  const m = new RegExp(`\\b${name} =\\s*"([^"]+)"`).exec(text);
  if (!m) throw new Error(`no ${name} = "..." in src/${header}`);
  return m[1];
}

// The application id: it names the data folder and the keyring service.
export const appId = nativeConstant('config/app_paths.h', 'kBundleId');

export function appBinary() {
  return process.env.TALLOWMERE_BIN || path.join(repoRoot, 'build/bin/tallowmere');
}

function standinBinary() {
  return process.env.TALLOWMERE_STANDIN_BIN || path.join(repoRoot, 'build/bin/tallowmere-standin');
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

// Starts `tallowmere-standin --port 0` and reads its start-up lines: the address, then
// NAME=VALUE lines up to a blank line.
export async function startStandin(extraArgs = []) {
  const proc = spawn(standinBinary(), ['--port', '0', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stderr.on('data', (d) => process.stderr.write(`[standin] ${d}`));
  let buffered = '';
  const env = {};
  const url = await new Promise((resolve, reject) => {
    let address = null;
    const timer = setTimeout(() => reject(new Error('stand-in did not start')), 15000);
    proc.on('exit', (code) => reject(new Error(`stand-in exited with ${code}`)));
    proc.stdout.on('data', (d) => {
      buffered += d.toString();
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        if (address === null) {
          const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line);
          if (!m) return reject(new Error(`unexpected stand-in line: ${line}`));
          address = m[1];
        } else if (line === '') {
          clearTimeout(timer);
          return resolve(address);
        } else {
          const eq = line.indexOf('=');
          if (eq > 0) env[line.slice(0, eq)] = line.slice(eq + 1);
        }
      }
    });
  });
  proc.stdout.resume();
  return {
    proc,
    url,
    env,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await once(proc, 'exit');
      }
    },
  };
}

function gdbus(args, timeout = 5000) {
  return new Promise((resolve) => {
    execFile('gdbus', args, { timeout }, (error, stdout) => resolve({ error, stdout }));
  });
}

// True while a running instance owns the application's name on the session bus.
export async function appIsRunning() {
  const { stdout } = await gdbus([
    'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.NameHasOwner', appId,
  ]);
  return /true/.test(stdout || '');
}

export async function waitUntil(fn, { timeout = 10000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// Activates one of the application's actions over D-Bus (the automation build's test
// hooks). `timeout`: how long the call may wait for the application (5 s).
export async function activateAction(name, parameter, { timeout } = {}) {
  const { error, stdout } = await gdbus([
    'call', '--session', '--dest', appId, '--object-path', '/com/brastane/tallowmere',
    '--method', 'org.gtk.Actions.Activate', name, parameter, '{}',
  ], timeout);
  if (error) throw new Error(`gdbus ${name}: ${error.message} ${stdout}`);
}

// The processes whose parent is `pid`.
function childPids(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch (_) {
      // the process ended meanwhile
    }
  }
  return out;
}

// The application's own process: the child of WebKitWebDriver that runs our binary, or
// null when there is none (it ended, or has not started yet).
export function appPid(app) {
  for (const child of childPids(app.driverProc.pid)) {
    try {
      if (fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim() === 'tallowmere') return child;
    } catch (_) {
      // the process ended meanwhile
    }
  }
  return null;
}

// The engine's web processes of a running application: WebKitWebDriver starts the program,
// which starts them.
export function webProcessPids(app) {
  const out = [];
  const walk = (pid) => {
    for (const child of childPids(pid)) {
      let name = '';
      try {
        name = fs.readFileSync(`/proc/${child}/comm`, 'utf8').trim();
      } catch (_) {
        // the process ended meanwhile
      }
      if (name.startsWith('WebKitWebProces')) out.push(child);
      walk(child);
    }
  };
  walk(app.driverProc.pid);
  return out;
}

// Waits until something listens on the local TCP port.
function waitForPort(port, what) {
  return waitUntil(
    () =>
      new Promise((resolve) => {
        const sock = net.connect(port, '127.0.0.1', () => {
          sock.end();
          resolve(true);
        });
        sock.on('error', () => resolve(false));
      }),
    { what },
  );
}

function freshDataDirs() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tallowmere-e2e-'));
  const dirs = {};
  for (const [name, sub] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache']]) {
    dirs[name] = path.join(root, sub);
    fs.mkdirSync(dirs[name], { recursive: true });
  }
  return { root, dirs };
}

// Starts WebKitWebDriver on a free port and a session whose browser is the application.
// The telemetry question is answered "no" beforehand, so its dialog does not cover the page;
// `consent: 'ask'` leaves it undecided for the tests of that dialog. The sign-in kept in the
// session's Secret Service by an earlier launch (another stand-in's tokens) is removed first,
// unless `keepSignIn` is set. `files` ({name: contents}, names relative to the application's
// data folder) are written into the fresh folders, then `prepare(dirs, root)` runs.
// `binary` (a path, or a function of the fresh folders answering one) is the program
// started instead of the build under test (a release unpacked into the test's home).
// `bridgeTimeout`: how long the page may take to load (20 s). `stop()` ends it all once; a
// later call answers the same promise.
export async function startApp({
  standin, env: extraEnv = {}, args = [], prepare, files = {}, consent = 'declined', keepSignIn = false,
  binary, bridgeTimeout,
} = {}) {
  if (await appIsRunning()) {
    await waitUntil(async () => !(await appIsRunning()), { what: 'the previous instance to end' });
  }
  const port = await freePort();
  const { root, dirs } = freshDataDirs();
  if (!keepSignIn) spawnSync('secret-tool', ['clear', 'service', appId], { stdio: 'ignore' });
  if (consent === 'declined') {
    const appData = path.join(dirs.XDG_DATA_HOME, appId);
    fs.mkdirSync(appData, { recursive: true });
    fs.writeFileSync(path.join(appData, 'telemetry_consent.json'),
      '{\n  "opted_in": false,\n  "decided_at": 1765700000\n}');
  }
  for (const [name, contents] of Object.entries(files)) {
    const file = path.join(dirs.XDG_DATA_HOME, appId, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, contents);
  }
  if (prepare) prepare(dirs, root);
  const env = {
    ...process.env,
    ...(standin ? standin.env : {}),
    ...dirs,
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
    ...extraEnv,
  };
  // WebDriver screenshots never finish in WebKitGTK without compositing mode, so the
  // application under test keeps it (software GL renders it fine in Xvfb).
  if (!('WEBKIT_DISABLE_COMPOSITING_MODE' in extraEnv)) delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const appLog = [];
  const onOutput = (d) => appLog.push(d.toString());
  driverProc.stdout.on('data', onOutput);
  driverProc.stderr.on('data', onOutput);
  await waitForPort(port, 'WebKitWebDriver');
  const caps = new Capabilities();
  const program = (typeof binary === 'function' ? binary(dirs) : binary) ?? appBinary();
  caps.set('webkitgtk:browserOptions', { binary: program, args: ['--automation', ...args] });
  const driver = await WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), caps);
  await driver.manage().setTimeouts({ script: 20000 });
  let stopping = null;
  // WebKitWebDriver processes started by reconnect(): each drives the same application.
  const reconnected = [];
  const app = {
    driver,
    driverProc,
    dataRoot: root,
    dirs,
    log: appLog,
    stop() {
      stopping ??= stopSession();
      return stopping;
    },
    // WebKitWebDriver deletes its session when the page's web process ends ("session
    // deleted because of page crash or hang"), while the application runs on. A new
    // WebKitWebDriver joins the running application through the inspector server the
    // first one started it with, and its session replaces `driver`.
    async reconnect() {
      const pid = appPid(app);
      if (!pid) throw new Error('the application is not running');
      const target = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0')
        .find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='));
      if (!target) throw new Error('the application has no inspector server');
      const newPort = await freePort();
      const proc = spawn('WebKitWebDriver', [`--port=${newPort}`, '--host=127.0.0.1',
        `--target=${target.slice('WEBKIT_INSPECTOR_SERVER='.length)}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      proc.stdout.on('data', onOutput);
      proc.stderr.on('data', onOutput);
      reconnected.push(proc);
      await waitForPort(newPort, 'the second WebKitWebDriver');
      app.driver = await WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${newPort}`)), new Capabilities());
      await app.driver.manage().setTimeouts({ script: 20000 });
      return app.driver;
    },
  };
  async function stopSession() {
    try {
      await app.driver.quit();
    } catch (e) {
      // The session may already be gone with the window.
    }
    // A session joined by reconnect() leaves the application running when it ends: the
    // window is closed as its close button does.
    if (reconnected.length && await appIsRunning()) await activateAction('automation-close-window', '[]').catch(() => {});
    const browsers = childPids(driverProc.pid);
    for (const proc of [...reconnected, driverProc]) {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await once(proc, 'exit');
      }
    }
    try {
      await waitUntil(async () => !(await appIsRunning()), { timeout: 5000, what: 'the application to quit' });
    } catch (e) {
      // A session that broke leaves the application running: end it, then fail.
      for (const pid of browsers) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch (_) {
          // already gone
        }
      }
      await waitUntil(async () => !(await appIsRunning()), { what: 'the killed application to leave the bus' });
      throw e;
    }
    try {
      // The web processes may still be writing their caches for a moment.
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.error(`[e2e] left ${root}: ${e.message}`);
    }
  }
  try {
    await waitForBridge(driver, bridgeTimeout);
  } catch (e) {
    // Nothing else would end the session that never readied.
    await app.stop().catch(() => {});
    throw e;
  }
  return app;
}

// Waits until the embedded page has loaded and the bridge is installed (`timeout` ms, 20 s).
export async function waitForBridge(driver, timeout = 20000) {
  await waitUntil(
    async () => {
      try {
        return await driver.executeScript(
          "return document.readyState === 'complete' && typeof window.shellBridge === 'object';",
        );
      } catch (e) {
        return false;
      }
    },
    { timeout, what: 'the page bridge' },
  );
}

// Presses Ctrl+R on the window as the user does, through the X server (the window's one
// shown X window of its title). No WebDriver command may be in flight while the page's
// process ends under it: one that is gets no answer.
export async function pressCtrlR(title = 'Tallowmere') {
  const run = (args) => new Promise((resolve, reject) => execFile('xdotool', args,
    (error, stdout) => (error ? reject(error) : resolve(stdout))));
  const ids = (await run(['search', '--onlyvisible', '--name', `^${title}$`])).split('\n').filter(Boolean);
  if (ids.length !== 1) throw new Error(`${ids.length} shown windows named ${title}, where one was wanted`);
  await run(['windowfocus', '--sync', ids[0]]);
  await run(['key', '--clearmodifiers', 'ctrl+r']);
}

// Calls a command through the bridge and answers {ok, value} or {ok: false, error}.
export async function invoke(driver, cmd, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.shellBridge.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    cmd,
    args,
  );
}

// Resolves once the page's transitions and animations have ended and a frame has been
// presented since, so a screenshot shows the settled screen. An animation that repeats
// without end (the recording dot's pulse) never ends, and is not waited for.
//
// The animations running when it is called are kept in the page and looked at through
// waitUntil until each has ended; the two frames after them are one script of their own.
// On a loaded machine the page presents a frame seconds after the last (4 to 6 s seen on
// two cores beside two busy loops, after a screen and the transcript view are shown):
// one script that waited for the animations to start, end and then two frames spanned
// five frames, more than the driver's script time of 20 s.
export async function painted(driver) {
  await driver.executeScript(`window.__paintedWaitsFor = document.getAnimations()
    .filter((a) => a.effect?.getTiming?.().iterations !== Infinity);`);
  await waitUntil(() => driver.executeScript(`return (window.__paintedWaitsFor || [])
    .every((a) => a.playState === 'finished' || a.playState === 'idle');`), {
    what: "the page's animations to end", timeout: 20000,
  });
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__paintedWaitsFor = [];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
}

export async function screenshot(driver, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const png = await driver.takeScreenshot();
  const file = path.join(artifactsDir, `${name}.png`);
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
  return file;
}

// Makes a fake default handler for the given URL schemes in the data folders of an
// application about to start: every URL opened through the system's default handler is
// appended to the answered file, one per line.
export function installUrlRecorder(dirs, root, schemes = ['http', 'https', 'mailto', 'tel']) {
  const record = path.join(root, 'opened-urls.txt');
  const script = path.join(root, 'record-url.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`, { mode: 0o755 });
  const apps = path.join(dirs.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  const mimes = schemes.map((s) => `x-scheme-handler/${s}`);
  fs.writeFileSync(
    path.join(apps, 'tallowmere-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %u\nMimeType=${mimes.join(';')};\nNoDisplay=true\n`,
  );
  fs.writeFileSync(
    path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${mimes.map((m) => `${m}=tallowmere-test-opener.desktop`).join('\n')}\n`,
  );
  return {
    file: record,
    urls() {
      return fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
    },
  };
}

// The start-up every end-to-end file shares. Called once at the top of a file, it registers
// the file's hooks: before() starts the stand-in, runs `beforeStart`, starts the application
// and readies it; after() stops the application, the stand-in, and removes the scratch
// folder; afterEach() ends what `launch` started and a failed test left running.
//
// Options (each optional):
//   standin        false: no stand-in (default true); standinArgs: its extra arguments
//   start          false: the application is not started by the hook; tests `launch` it
//   env            the application's extra environment: an object, or a function of the
//                  handle ({ scratch }) => object
//   args, consent, keepSignIn, files, prepare, binary, bridgeTimeout   as startApp() takes them
//   recordUrls     true, or the URL schemes: a fake default handler records what the
//                  application opens (installUrlRecorder), readable as `opened`
//   scratch        a prefix: a temporary folder of the file's own, made now, removed last
//   beforeStart    async ({ standin, scratch }) => ..., with the stand-in up (its knobs)
//   windowSize     [width, height]: the window's size once started
//   signIn         sign in with the demo account through the gate (signInIfGated)
//   capture        keep the page's errors from the start (CAPTURE, read by pageErrors)
//   afterStart     async (app) => ..., last, on every application started (its listeners;
//                  a before() of the file's own may run alongside useApp's, not after it)
//   timeout        the before() hook's limit in ms (90000; after() has 60000)
//
// Answers a handle:
//   app, standin   the running application and stand-in: their fields (app.driver,
//                  app.dirs, app.dataRoot, app.log, standin.url, standin.env, ...) are read
//                  in tests and later hooks
//   opened         the URLs the application opened (with recordUrls): opened.urls()
//   scratch        the scratch folder's path
//   launch(o)      starts another application with the file's options and `o` over them
//                  (env merged); answers it; ended after the test if still running
//   restart(o)     stops `app` and starts it again the same way, `o` over the options
export function useApp({
  standin: wantStandin = true,
  standinArgs = [],
  start = true,
  env = {},
  recordUrls = false,
  scratch: scratchPrefix,
  beforeStart,
  windowSize,
  signIn = false,
  capture = false,
  afterStart,
  timeout = 90000,
  ...startOptions
} = {}) {
  const scratch = scratchPrefix ? fs.mkdtempSync(path.join(os.tmpdir(), scratchPrefix)) : undefined;
  let standin = null;
  let app = null;
  const launched = new Set();
  const handle = {
    app: running('the application', () => app),
    standin: running('the stand-in', () => standin),
    opened: running('the URL recorder', () => app && app.opened),
    scratch,
    async launch(options = {}) {
      return open(options, (started) => launched.add(started));
    },
    async restart(options = {}) {
      const previous = app;
      app = null;
      if (previous) await previous.stop();
      return open(options, (started) => { app = started; });
    },
  };

  const envOf = (value) => (typeof value === 'function' ? value(handle) : value);
  async function open({ env: moreEnv = {}, prepare, ...options }, keep) {
    const schemes = recordUrls === true ? undefined : recordUrls;
    let opened = null;
    const started = await startApp({
      ...startOptions,
      ...options,
      standin: standin || undefined,
      env: { ...envOf(env), ...envOf(moreEnv) },
      prepare: (dirs, root) => {
        if (recordUrls) opened = installUrlRecorder(dirs, root, schemes);
        const own = prepare || startOptions.prepare;
        if (own) own(dirs, root);
      },
    });
    started.opened = opened;
    // Kept before it is readied, so a failed sign-in still ends it.
    keep(started);
    const d = started.driver;
    if (windowSize) await d.manage().window().setRect({ width: windowSize[0], height: windowSize[1] });
    if (signIn) await signInIfGated(d);
    if (capture) await d.executeScript(CAPTURE);
    if (afterStart) await afterStart(started);
    return started;
  }

  before(async () => {
    if (wantStandin) standin = await startStandin(standinArgs);
    if (beforeStart) await beforeStart(handle);
    if (start) await open({}, (started) => { app = started; });
  }, { timeout });

  afterEach(async () => {
    for (const started of launched) await started.stop().catch(() => {});
    launched.clear();
  });

  after(async () => {
    try {
      if (app) await app.stop();
    } finally {
      if (standin) await standin.stop();
      if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
    }
  }, { timeout: 60000 });

  return handle;
}

// An object that stands for what `get` answers when used: the application or stand-in a
// hook started, read from the tests that run after it.
function running(what, get) {
  return new Proxy({}, {
    get(_, key) {
      const target = get();
      if (!target) {
        if (key === 'then' || typeof key === 'symbol') return undefined;
        throw new Error(`${what} is not running (read ${String(key)} before the hook started it)`);
      }
      const value = target[key];
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}

// ---- page helpers shared by the screen tests ---------------------------------------------

export const DEMO_EMAIL = 'demo@tallowmere.test';
export const DEMO_PASSWORD = 'demo-password-1';

// Whether the element with this id is on the page, not hidden and laid out.
export const isShown = (d, id) =>
  d.executeScript(
    `const el = document.getElementById(arguments[0]);
     return !!el && !el.classList.contains('hidden') && el.getClientRects().length > 0;`,
    id,
  );

// When the window opens behind the sign-in gate, signs in with the demo account the way a
// user does: types into the gate's fields and presses its submit button; then waits for the
// page's signed-in flag.
export async function signInIfGated(d) {
  await waitUntil(() => d.executeScript("return !!document.querySelector('.main-pane > .screen:not(.hidden)')"), {
    what: 'the first screen',
  });
  if (await isShown(d, 'auth-gate')) {
    const email = await d.findElement(By.id('auth-email'));
    await email.clear();
    await email.sendKeys(DEMO_EMAIL);
    await (await d.findElement(By.id('auth-password'))).sendKeys(DEMO_PASSWORD);
    // Pressed from a timer of the page: a form submission inside a WebDriver command leaves
    // WebKitWebDriver waiting for a navigation that the page prevents.
    await d.executeScript('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
    await waitUntil(async () => !(await isShown(d, 'auth-gate')), { timeout: 20000, what: 'the gate to close' });
  }
  await waitUntil(() => d.executeScript('return window.TM && window.TM.isSignedIn()'), { what: 'the signed-in flag' });
}

// Run in the page: keeps its errors from now on (console errors, uncaught errors, rejections).
export const CAPTURE = `
  if (!window.__e2eErrors) {
    window.__e2eErrors = [];
    const keep = (what) => window.__e2eErrors.push(String(what).slice(0, 300));
    const error = console.error.bind(console);
    console.error = (...a) => { keep(a.map(String).join(' ')); error(...a); };
    window.addEventListener('error', (e) => keep('error: ' + (e.message || e.error)));
    window.addEventListener('unhandledrejection', (e) => keep('rejection: ' + (e.reason && e.reason.message || e.reason)));
  }`;
export const pageErrors = (d) => d.executeScript('return window.__e2eErrors.slice();');

// Opens a workspace screen from its sidebar entry (centred first, so no toast or footer sits
// over it) and waits until the screen shows; a covered entry fails with what covers it.
export async function openScreen(d, name) {
  const entry = await d.findElement(By.css(`.sidebar .tab[data-tab="${name}"]`));
  await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", entry);
  try { await entry.click(); } catch (e) {
    const what = await d.executeScript(`const r = arguments[0].getBoundingClientRect();
      const el = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return el ? el.outerHTML.slice(0, 300) : 'nothing';`, entry);
    throw new Error(`the ${name} entry is covered by ${what}`);
  }
  const id = name === 'home' ? 'screen-upload' : `screen-${name}`;
  await waitUntil(() => isShown(d, id), { what: `the ${name} screen` });
}

// Resizes the window and waits until the page has the asked size.
export async function setWindowSize(d, width, height) {
  await d.manage().window().setRect({ width, height });
  await waitUntil(async () => {
    const [w, h] = await d.executeScript('return [window.innerWidth, window.innerHeight];');
    return w === width && h === height;
  }, { what: `the page at ${width}x${height}` });
}

// Switches the page to `theme` ("light" or "dark") with Home's theme toggle.
export async function useTheme(d, theme) {
  const now = await d.executeScript('return document.documentElement.getAttribute("data-theme");');
  if (now === theme) return;
  await openScreen(d, 'home');
  await (await d.findElement(By.id('home-theme-toggle'))).click();
  await waitUntil(() => d.executeScript('return document.documentElement.getAttribute("data-theme") === arguments[0];', theme), { what: `the ${theme} theme` });
}
