// Benchmark: what reloads of the page leave in the engine's web process with no application
// around it: the engine's own browser (WebKitGTK's MiniBrowser, driven by WebKitWebDriver)
// loads ui/index.html from a plain HTTP server on 127.0.0.1 (every answer `no-store`; no
// shellBridge, so every command fails at once) and reloads it --reloads (40) times, each
// reload waiting for the new document to be complete; the web process's resident memory is
// read after the first load, right after the reloads and after a quiet --quiet (15) seconds.
//
// The same page can be run with parts of its start left out, to tell what keeps the memory:
// --off 'LINE' (repeatable) comments out that exact line of app.js in a copy of ui/ (for
// example --off 'startUp();', or every wire…() line to load the modules and wire nothing);
// --static drops app.js from index.html (the document and its stylesheets only).
//
//   tests/harness/session.sh node bench/page_reloads_engine.mjs [--reloads 40] [--quiet 15]
//     [--off 'LINE']... [--static]
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../ui');
const MINIBROWSER = process.env.TALLOWMERE_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const RELOADS = Number(opt('--reloads', 40));
const QUIET_S = Number(opt('--quiet', 15));
const OFF = args.flatMap((a, i) => (a === '--off' && i + 1 < args.length ? [args[i + 1]] : []));
const STATIC = args.includes('--static');
const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

// The page's files: ui/ itself, or a copy with the lines left out.
function pageRoot() {
  if (!OFF.length && !STATIC) return { root: UI, done: () => {} };
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tallowmere-reloads-'));
  fs.cpSync(UI, root, { recursive: true });
  const app = path.join(root, 'app.js');
  let text = fs.readFileSync(app, 'utf8');
  for (const line of OFF) {
    const lines = text.split('\n');
    const at = lines.indexOf(line);
    if (at < 0) throw new Error(`app.js has no line ${JSON.stringify(line)}`);
    lines[at] = `// left out: ${line}`;
    text = lines.join('\n');
  }
  fs.writeFileSync(app, text);
  if (STATIC) {
    const index = path.join(root, 'index.html');
    fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('<script type="module" src="app.js"></script>', ''));
  }
  return { root, done: () => fs.rmSync(root, { recursive: true, force: true }) };
}

const TYPES = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.png': 'image/png', '.svg': 'image/svg+xml' };
function serve(root) {
  const server = http.createServer((req, res) => {
    const file = path.join(root, path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
    fs.readFile(file, (err, data) => {
      if (err || !file.startsWith(root)) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(data);
    });
  });
  return new Promise((r) => { server.listen(0, '127.0.0.1', () => r(server)); });
}

function freePort() {
  return new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => r(port));
    });
  });
}

async function waitForPort(port) {
  for (let i = 0; i < 200; i += 1) {
    const up = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1', () => { c.end(); r(true); });
      c.on('error', () => r(false));
    });
    if (up) return;
    await sleep(50);
  }
  throw new Error('WebKitWebDriver did not start');
}

// The engine's web processes under WebKitWebDriver's browser.
function webProcesses(rootPid) {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,comm=']).toString().trim().split('\n').map((l) => l.trim().split(/\s+/));
  const out = [];
  const walk = (pid) => {
    for (const [p, pp, comm] of rows) {
      if (pp !== String(pid)) continue;
      if (comm.startsWith('WebKitWebProces')) out.push(Number(p));
      walk(p);
    }
  };
  walk(rootPid);
  return out;
}
const rss = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const page = pageRoot();
const server = await serve(page.root);
const port = await freePort();
const driverProc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: 'ignore' });
try {
  await waitForPort(port);
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary: MINIBROWSER, args: ['--automation'] });
  const d = await WebDriver.createSession(new Executor(new HttpClient(`http://127.0.0.1:${port}`)), caps);
  try {
    await d.get(`http://127.0.0.1:${server.address().port}/index.html`);
    await sleep(3000);
    const pids = webProcesses(driverProc.pid);
    const pid = pids[pids.length - 1];
    const start = rss(pid);
    for (let i = 0; i < RELOADS; i += 1) {
      await d.executeScript('window.__old = true; setTimeout(() => location.reload(), 0);');
      for (;;) {
        await sleep(50);
        try {
          if (await d.executeScript('return !window.__old && document.readyState === "complete";')) break;
        } catch { /* the document is changing */ }
      }
    }
    const after = rss(pid);
    await sleep(QUIET_S * 1000);
    const quiet = rss(pid);
    const what = STATIC ? 'the document without app.js' : OFF.length ? `app.js without ${OFF.length} line(s)` : 'the page';
    console.log(`${what}: start ${start.toFixed(0)} MiB; after ${RELOADS} reloads ${after.toFixed(0)} MiB (+${(after - start).toFixed(0)}); `
      + `${QUIET_S} s later ${quiet.toFixed(0)} MiB (+${(quiet - start).toFixed(0)}, ${((quiet - start) / RELOADS).toFixed(2)} MiB a reload); `
      + `load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]}`);
  } finally {
    await d.quit().catch(() => {});
  }
} finally {
  driverProc.kill();
  server.close();
  page.done();
}
