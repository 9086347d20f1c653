// The page's web process ending under the window (kill -9, as a crash or the out-of-memory
// killer ends it): the window loads the page again, signed in, and tells the user; the
// dialogs of the page that ended are closed, a recording goes on; a page that ends again
// soon after its reload is not reloaded again: the window shows its own message with Reload.
// The user's Ctrl+R loads the page in a new process too, quietly, and is no crash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  activateAction,
  artifactsDir,
  invoke,
  pressCtrlR,
  screenshot,
  useApp,
  waitForBridge,
  waitUntil,
  webProcessPids,
} from './lib/app.mjs';

const step = (what) => process.stderr.write(`[e2e page_recovery] ${what}\n`);
const { app, restart } = useApp({ signIn: true });

const logText = (a) => a.log.join('');
// Lines of the application's output that match, counted.
const logCount = (a, re) => (logText(a).match(new RegExp(re, 'g')) || []).length;

// Ends the page's web process as `kill -9` does; answers the pids ended.
function killPage(a) {
  const pids = webProcessPids(a);
  assert.ok(pids.length > 0, 'no web process');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids;
}

// The page is back: a new web process, the bridge, the signed-in flag. WebKitWebDriver
// ends its session with the web process, so the test drives the application through a new
// one from here on (a.driver).
async function pageBack(a, killed) {
  await waitUntil(() => webProcessPids(a).some((p) => !killed.includes(p)), { what: 'a new web process', timeout: 20000 });
  await a.reconnect();
  await waitForBridge(a.driver);
  await waitUntil(() => a.driver.executeScript('return !!(window.TM && window.TM.isSignedIn())').catch(() => false),
    { what: 'the reloaded page signed in', timeout: 20000 });
}

// The texts of the window's own widgets (outside the page), through the automation hook.
async function windowText(a) {
  const before = logCount(a, '\\[automation\\] window text:');
  await activateAction('automation-window-text', '[]');
  await waitUntil(() => logCount(a, '\\[automation\\] window text:') > before, { what: 'the window text' });
  const lines = logText(a).split('\n').filter((l) => l.startsWith('[automation] window text:'));
  return lines[lines.length - 1].slice('[automation] window text:'.length).trim();
}

// How many X windows with this exact title are shown.
const xWindows = (title) => new Promise((resolve) => {
  execFile('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`],
    (error, stdout) => resolve(error ? 0 : stdout.split('\n').filter(Boolean).length));
});
const xWindowShown = async (title) => (await xWindows(title)) > 0;

test('a killed page comes back signed in, answers, says so; its dialogs are gone and a recording goes on', { timeout: 120000 }, async () => {
  let d = app.driver;
  step('A recording runs natively; the page opens two dialogs and an alert and waits for them.');
  const started = await invoke(d, 'start_recording', {});
  assert.equal(started.ok, true, JSON.stringify(started));
  await d.executeScript("setTimeout(async () => (await import('/app.js')).showScreen('record'), 0);");
  await d.executeScript(`
    window.__pending = {};
    const keep = (name, p) => p.then((v) => { window.__pending[name] = v; }, (e) => { window.__pending[name] = 'error: ' + e; });
    keep('open', window.shellBridge.openDialog({ title: 'Open a recording' }));
    keep('folder', window.shellBridge.invoke('pick_folder'));
    setTimeout(() => window.alert('Left open when the page ends'), 0);`);
  await waitUntil(() => xWindowShown('Open a recording'), { what: 'the open dialog' });
  await waitUntil(() => xWindowShown('Choose a folder'), { what: 'the folder chooser' });
  // The alert's title is the window's.
  await waitUntil(async () => (await xWindows('Tallowmere')) === 2, { what: 'the alert' });

  step('kill -9 of the page\'s web process.');
  const killed = killPage(app);
  await pageBack(app, killed);
  d = app.driver;
  const log = logText(app);
  assert.match(log, /\[shell\] the page's web process ended \(crashed\): loading it again/);
  assert.match(log, /\[shell\] dialogs of the page cancelled: 3/);

  step('The page answers commands; the status line says what happened.');
  const auth = await invoke(d, 'auth_status', {});
  assert.equal(auth.ok, true, JSON.stringify(auth));
  await waitUntil(async () => (await d.executeScript("return document.getElementById('status-text').textContent;"))
    === "The window's page stopped and was reloaded", { what: 'the status line' });

  step('The dialogs are gone: none left to cancel.');
  assert.equal(await xWindowShown('Open a recording'), false);
  assert.equal(await xWindowShown('Choose a folder'), false);
  assert.equal(await xWindows('Tallowmere'), 1);
  const cancelledBefore = logCount(app, '\\[automation\\] dialogs cancelled:');
  await activateAction('automation-cancel-dialogs', '[]');
  await waitUntil(() => logCount(app, '\\[automation\\] dialogs cancelled:') > cancelledBefore, { what: 'the cancel hook' });
  assert.match(logText(app), /\[automation\] dialogs cancelled: 0\n/);

  step('The recording went on, and the reloaded page shows it running on the Record screen, where the user was.');
  const state = await invoke(d, 'get_recording_state', {});
  assert.equal(state.value.recording, true, JSON.stringify(state));
  await waitUntil(() => d.executeScript("return !document.getElementById('screen-record').classList.contains('hidden');"),
    { what: 'the Record screen, where the page was' });
  await waitUntil(async () => (await d.executeScript("return document.getElementById('record-status').textContent;")) === 'Recording…',
    { what: 'the Record screen to show the recording' });
  await screenshot(d, 'page-recovery-1-reloaded');
  const stopped = await invoke(d, 'stop_recording', {});
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  assert.ok(fs.statSync(stopped.value).size > 44, 'the recording has audio');
});

test('a page killed again soon after its reload is not reloaded: the window says why and Reload brings it back', { timeout: 120000 }, async () => {
  const a = await restart();
  step('First kill: reloaded.');
  const first = killPage(a);
  await pageBack(a, first);
  assert.doesNotMatch(await windowText(a), /Reload/);

  step('Second kill within a minute: the window\'s own message, no reload.');
  const second = killPage(a);
  await waitUntil(() => /again soon after a reload: not loaded again/.test(logText(a)), { what: 'the second end in the log' });
  const text = await windowText(a);
  assert.equal(text, "The window's page stopped | The page crashed or was ended again within a minute of being reloaded. "
    + 'It was not reloaded again by itself. Reload brings it back; what runs outside the page (a recording, uploads) goes on. | [Reload]');
  assert.deepEqual(webProcessPids(a).filter((p) => !second.includes(p)), [], 'a page process was started again');
  fs.mkdirSync(artifactsDir, { recursive: true });
  await new Promise((resolve, reject) => execFile('import', ['-window', 'root', path.join(artifactsDir, 'page-recovery-2-stopped.png')],
    (error) => (error ? reject(error) : resolve())));

  step('Reload brings the page back, signed in.');
  await activateAction('automation-press-button', "[<'Reload'>]");
  await pageBack(a, second);
  assert.match(logText(a), /\[shell\] page reloaded by the user/);
  assert.doesNotMatch(await windowText(a), /Reload/);
  const auth = await invoke(a.driver, 'auth_status', {});
  assert.equal(auth.ok, true, JSON.stringify(auth));
  await screenshot(a.driver, 'page-recovery-3-after-reload');
});

test('Ctrl+R loads the page in a new process, signed in, saying nothing; a crash right after is reloaded as a first one', { timeout: 120000 }, async () => {
  const a = await restart();
  const before = webProcessPids(a);
  const reloadsBefore = logCount(a, 'loading it again');

  step('Ctrl+R: a new web process, and the old one ended.');
  await pressCtrlR();
  await pageBack(a, before);
  await waitUntil(() => webProcessPids(a).every((p) => !before.includes(p)), { what: 'the old web process to end' });
  assert.match(logText(a), /\[shell\] the page's web process ended \(ended-by-program\): restarting the page, as it asked/);
  assert.equal(logCount(a, 'loading it again'), reloadsBefore, 'the restart was taken for a crash');
  const notice = await invoke(a.driver, 'take_page_reload_notice', {});
  assert.deepEqual(notice, { ok: true, value: null });
  const auth = await invoke(a.driver, 'auth_status', {});
  assert.equal(auth.ok, true, JSON.stringify(auth));

  step('A crash right after the restart: loaded again, not the window\'s message.');
  const killed = killPage(a);
  await pageBack(a, killed);
  assert.match(logText(a).split('restarting the page, as it asked').pop(), /\(crashed\): loading it again/);
  assert.doesNotMatch(await windowText(a), /Reload/);
  await screenshot(a.driver, 'page-recovery-4-after-ctrl-r');
});
