// Browser sign-in by deep link, the tray menu and the global shortcut, end to end: the
// real application with its desktop entry installed for the (test's) user, the stand-in
// web site as the browser's page, xdg-open and a second start handing the callback URL
// to the running instance, the tray menu read from the session bus as a tray host reads
// it (after a password sign-in and a sign-out too), and Shift+Super+T pressed through the
// X server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  appBinary, appId, invoke, isShown, repoRoot, screenshot, signInIfGated, sleep, useApp, waitUntil,
} from './lib/app.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';

const step = (what) => process.stderr.write(`[e2e tray_signin] ${what}\n`);

// The environment of the test's user: the data folders the application runs with.
function userEnv() {
  return { ...process.env, ...app.dirs };
}

function run(cmd, args, { env = userEnv(), timeout = 15000 } = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, timeout }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout: String(stdout), stderr: String(stderr) }));
  });
}

const { app, standin, opened } = useApp({
  // The "browser": every http(s) URL the application opens is recorded.
  recordUrls: ['http', 'https'],
  prepare: (dirs) => {
    // The desktop entry as the run command installs it, pointing at the binary under test.
    execFileSync(path.join(repoRoot, 'scripts/install-desktop-entry.sh'), [appBinary()], {
      env: { ...process.env, ...dirs },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
  },
  // Every event the page hears, in order.
  afterStart: (started) => started.driver.executeScript(`
    window.__heard = [];
    for (const name of ['auth-changed', 'auth-error', 'tray-action'])
      window.shellBridge.listen(name, (e) => window.__heard.push({ event: e.event, payload: e.payload }));`),
});

const heard = () => app.driver.executeScript('return window.__heard.slice();');

// The tray menu as a tray host reads it: the indicator's menu over com.canonical.dbusmenu
// on the session bus. One {label, enabled} per item; separators as "--".
async function trayMenu() {
  const { code, stdout, stderr } = await run('gdbus', [
    'call', '--session', '--dest', appId, '--object-path', '/org/ayatana/NotificationItem/tallowmere/Menu',
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]',
  ]);
  if (code !== 0) throw new Error(`dbusmenu GetLayout: ${stderr}`);
  const items = [];
  for (const m of stdout.matchAll(/<\(\d+, \{([^}]*)\}, @?a?v? ?\[\]\)>/g)) {
    const props = m[1];
    if (/'type': <'separator'>/.test(props)) {
      items.push('--');
      continue;
    }
    const label = /'label': <'((?:[^'\\]|\\.)*)'>/.exec(props);
    const text = label ? label[1].replace(/\\u2026/g, '\u2026').replace(/__/g, '_') : '?';
    items.push(/'enabled': <false>/.test(props) ? `(${text})` : text);
  }
  return items;
}

// The application's window on the X server: visible or not, and where.
async function mainWindow() {
  const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tallowmere$']);
  const id = found.stdout.trim().split('\n').filter(Boolean)[0];
  if (!id) return { visible: false };
  const geo = await run('xdotool', ['getwindowgeometry', '--shell', id]);
  const v = Object.fromEntries(geo.stdout.trim().split('\n').map((l) => l.split('=')));
  return { visible: true, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

// start_login, then the browser's part: the sign-in page of the URL the application
// opened, as the stand-in recorded it. Answers the state and the one-time code.
async function beginSignIn(intent) {
  const before = opened.urls().length;
  assert.deepEqual(await invoke(app.driver, 'start_login', intent ? { intent } : {}), { ok: true, value: null });
  const url = await waitUntil(() => opened.urls()[before], { what: 'the sign-in page opened in the browser' });
  const page = await fetch(url);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Return to Tallowmere/);
  const { requests } = await (await fetch(`${standin.url}/_control/browser-signin`)).json();
  const last = requests[requests.length - 1];
  assert.equal(last.auth, intent === 'signup' ? 'signup' : 'signin');
  assert.equal(last.desktop, '1');
  assert.equal(last.redirect_uri, 'tallowmere://oauth/callback');
  assert.match(last.state, /^[A-Za-z0-9]{32}$/);
  assert.equal(url, `${standin.url}/?auth=${last.auth}&desktop=1&redirect_uri=tallowmere%3A%2F%2Foauth%2Fcallback&state=${last.state}`);
  return last;
}

const SIGNED_OUT_MENU = ['Open Tallowmere', 'Start recording', '(Stop recording)', 'Open transcripts',
  'Upload file\u2026', '--', 'Sign in with Tallowmere', '--', 'Quit Tallowmere'];
const SIGNED_IN_MENU = ['Open Tallowmere', 'Start recording', '(Stop recording)', 'Open transcripts', 'Upload file\u2026', '--',
  `(Account: ${DEMO_EMAIL})`, '(2.2h available)', 'Top up\u2026', '--', 'Sign out', 'Quit Tallowmere'];

// Waits until the tray menu reads `want`; a failure shows the menu last read.
async function waitForMenu(want, what) {
  let last;
  await waitUntil(async () => {
    last = await trayMenu().catch((e) => [String(e)]);
    return JSON.stringify(last) === JSON.stringify(want);
  }, { what, timeout: 20000 }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  });
}

test('the tray starts with the signed-out menu', { timeout: 30000 }, async () => {
  await waitForMenu(SIGNED_OUT_MENU, 'the signed-out tray menu');
});

test('a password sign-in through the gate fills the tray; the page\'s sign-out empties it', { timeout: 120000 }, async () => {
  const d = app.driver;
  step('sign in with the password');
  await signInIfGated(d);
  await waitForMenu(SIGNED_IN_MENU, 'the account in the tray menu');
  await screenshot(d, 'tray-signin-0-password');

  step('sign out from the sidebar');
  await d.findElement(By.id('sidebar-signout')).click();
  await waitUntil(() => d.executeScript('return !!document.querySelector(".app-confirm-ok");'), { what: 'the sign-out question' });
  await d.findElement(By.css('.app-confirm-ok')).click();
  await waitForMenu(SIGNED_OUT_MENU, 'the signed-out tray menu');
  await waitUntil(() => isShown(d, 'auth-gate'), { what: 'the gate' });
});

test('a failed browser sign-in reaches the page as text', { timeout: 120000 }, async () => {
  const { state } = await beginSignIn();
  const url = `tallowmere://oauth/callback?error=${encodeURIComponent('<b>denied</b>')}&state=${state}`;
  const r = await run('xdg-open', [url], { timeout: 60000 });
  assert.equal(r.code, 0, r.stderr);
  const message = 'Sign-in did not finish (<b>denied</b>).';
  await waitUntil(async () => (await heard()).some((e) => e.event === 'auth-error' && e.payload.message === message),
    { what: 'auth-error with the error text' });
  const gate = await app.driver.executeScript(`const el = document.getElementById('auth-gate-status');
    return { text: el.textContent, bold: el.querySelectorAll('b').length };`);
  assert.ok(gate.text.includes('<b>denied</b>'), gate.text);
  assert.equal(gate.bold, 0);
});

test('xdg-open of the callback completes a browser sign-in; the tray shows the account', { timeout: 120000 }, async () => {
  step('start_login and the sign-in page');
  const { state, code } = await beginSignIn();
  // Hidden meanwhile: the completed sign-in brings the window back.
  assert.deepEqual(await invoke(app.driver, 'hide_window', {}), { ok: true, value: null });
  await waitUntil(async () => !(await mainWindow()).visible, { what: 'the window hidden' });
  step('xdg-open the callback');
  // The page heard the password sign-in's auth-changed before: only a later one is this one's.
  const signedIn = async () => (await heard()).filter((e) => e.event === 'auth-changed' && e.payload.signed_in === true).length;
  const signedInBefore = await signedIn();
  const r = await run('xdg-open', [`tallowmere://oauth/callback?code=${encodeURIComponent(code)}&state=${state}`],
    { timeout: 60000 });
  assert.equal(r.code, 0, r.stderr);
  await waitUntil(async () => (await signedIn()) > signedInBefore,
    { what: 'auth-changed', timeout: 20000 });
  assert.deepEqual(await invoke(app.driver, 'auth_account', {}), { ok: true, value: DEMO_EMAIL });
  step('the tray menu shows the account');
  await waitForMenu(SIGNED_IN_MENU, 'the account in the tray menu');
  // The window was shown and placed at the top right by the sign-in.
  const w = await waitUntil(async () => {
    const m = await mainWindow();
    return m.visible ? m : null;
  }, { what: 'the window shown by the sign-in' });
  assert.deepEqual([w.x, w.y], [1920 - w.width - 20, 28]);
  await screenshot(app.driver, 'tray-signin-1-signed-in');
});

test('a second start with the callback URL hands it to the running instance', { timeout: 90000 }, async () => {
  const { state, code } = await beginSignIn('signup');
  const before = (await heard()).filter((e) => e.event === 'auth-changed').length;
  const errorsBefore = (await heard()).filter((e) => e.event === 'auth-error').length;
  const ignoredLines = () => app.log.join('').split('\n').filter((l) => l.startsWith('[auth] callback link ignored')).length;
  const hand = async (url) => {
    const p = spawn(appBinary(), [url], { env: userEnv(), stdio: ['ignore', 'inherit', 'inherit'] });
    const [exitCode] = await once(p, 'exit');
    assert.equal(exitCode, 0);
  };
  // A forged link first: ignored for the sign-in in progress, which the right link then completes.
  const ignored = ignoredLines();
  await hand(`tallowmere://oauth/callback?state=forged&error=${encodeURIComponent('Call 0800 to unlock')}`);
  await waitUntil(() => ignoredLines() > ignored, { what: 'the forged link ignored in the log' });
  await hand(`tallowmere://oauth/callback?state=${state}&code=${encodeURIComponent(code)}`);
  await waitUntil(async () => (await heard()).filter((e) => e.event === 'auth-changed').length > before,
    { what: 'auth-changed after the second start', timeout: 20000 });
  // The same callback again: its state was used up, so the link is dropped without a word to the page.
  await hand(`tallowmere://oauth/callback?state=${state}&code=${encodeURIComponent(code)}`);
  await waitUntil(() => ignoredLines() > ignored + 1, { what: 'the used link ignored in the log' });
  assert.equal((await heard()).filter((e) => e.event === 'auth-error').length, errorsBefore);
  assert.ok(!app.log.join('').includes(code), 'the log never quotes a link');
});

test('Shift+Super+T hides the window and shows it again at the top right', { timeout: 60000 }, async () => {
  const press = () => run('xdotool', ['key', '--clearmodifiers', 'super+shift+t']);
  await waitUntil(async () => (await mainWindow()).visible, { what: 'the window visible' });
  // Moved away first, so the placement is seen to happen.
  const moved = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tallowmere$']);
  const id = moved.stdout.trim().split('\n')[0];
  await run('xdotool', ['windowmove', id, '100', '200']);
  await waitUntil(async () => (await mainWindow()).x === 100, { what: 'the window moved away' });

  step('press: hide');
  const r = await press();
  assert.equal(r.code, 0, r.stderr);
  const hidden = () => waitUntil(async () => !(await mainWindow()).visible, { what: 'the window hidden', timeout: 5000 });
  await hidden().catch(async (e) => {
    // A press that left no trace at all (still shown, still where it was moved) was lost
    // on its way through a busy X server: press once more. A press that was handled
    // wrongly (shown and placed instead of hidden) fails here.
    const w = await mainWindow();
    if (!(w.visible && w.x === 100 && w.y === 200)) {
      throw new Error(`${e.message}: ${JSON.stringify(w)}; application output: ${app.log.join('').slice(-3000)}`);
    }
    step('the press left no trace; pressing again');
    await press();
    await hidden();
  });
  await sleep(300);
  assert.equal((await mainWindow()).visible, false, 'one press toggles exactly once');

  step('press: show at the top right');
  await press();
  const w = await waitUntil(async () => {
    const m = await mainWindow();
    return m.visible && m.x !== 100 ? m : null;
  }, { what: 'the window shown again and placed' });
  // No window manager in the session: the outer frame is the window itself.
  assert.equal(w.x, 1920 - w.width - 20);
  assert.equal(w.y, 28);
  await screenshot(app.driver, 'tray-signin-2-shortcut');
});
