// Recording end to end: the real application against the stand-in, recording from the test
// session's sound server (its default input is a 440 Hz sine source). Signed in with the
// demo account, Home's "Start recording" opens the Record screen and starts a microphone
// recording; the timer and the level meter move; Stop & Transcribe hands the WAV file to
// the transcription, which the stand-in answers, and the transcript opens in the editor.
// With a sound server that takes the connection and never answers (a stopped one), the
// Record screen says so in plain words, and the application waits for it once: the start
// and a second opening of the screen ask no more. A start whose input device was unplugged,
// or whose recordings folder cannot be written, names the device or the folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { COMMAND_LINES_SCRIPT } from '../support/command_lines.mjs';
import {
  invoke, painted, screenshot as takeScreenshot, setWindowSize, signInIfGated, useApp, waitUntil,
} from './lib/app.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';
const DEMO_PASSWORD = 'demo-password-1';

// The recordings go to the default folder, under this test's own temporary folder.
const { app, restart, scratch: tmp } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  scratch: 'tallowmere-e2e-record-',
  env: ({ scratch }) => ({ TMPDIR: scratch }),
});

const step = (what) => process.stderr.write(`[e2e record] ${what}\n`);
const js = (body, ...args) => app.driver.executeScript(body, ...args);
const text = (id) => js('return document.getElementById(arguments[0]).textContent;', id);
const visible = (id) => js(`const el = document.getElementById(arguments[0]);
  return !!el && !el.classList.contains('hidden') && el.getClientRects().length > 0;`, id);

// A screenshot once fade-ins have ended and the page has painted what changed.
async function screenshot(name, driver = app.driver) {
  await painted(driver);
  return takeScreenshot(driver, name);
}

// The lines each word of `command` and the whole command take in the Record hint.
const commandLines = (d, command) => d.executeScript(COMMAND_LINES_SCRIPT, command);

// Seconds of a shown time ("0:07", "12:30").
const seconds = (shown) => {
  const [m, s] = String(shown).split(':').map(Number);
  return m * 60 + s;
};

test('Record screen: start, stop, the recording is transcribed and opens in the editor', { timeout: 120000 }, async () => {
  const d = app.driver;

  step('Sign in with the demo account.');
  await waitUntil(() => visible('auth-gate'), { what: 'the sign-in gate', timeout: 20000 });
  await d.findElement(By.id('auth-email')).sendKeys(DEMO_EMAIL);
  await d.findElement(By.id('auth-password')).sendKeys(DEMO_PASSWORD);
  // Clicked from a page timer: a form submission inside a WebDriver command leaves
  // WebKitWebDriver waiting for a navigation that the page prevents.
  await js('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
  await waitUntil(() => js('return window.TM.isSignedIn();'), { what: 'the sign-in', timeout: 20000 });
  await waitUntil(async () => !(await visible('auth-gate')), { what: 'the gate to lift', timeout: 20000 });

  step("Home's Start recording: the Record screen starts a microphone recording.");
  await js('setTimeout(() => document.querySelector(\'[data-action="new-recording"]\').click(), 0);');
  await waitUntil(() => visible('screen-record'), { what: 'the Record screen' });
  await waitUntil(async () => (await text('record-status')) === 'Recording…', { what: 'the recording', timeout: 30000 })
    .catch(async (e) => { throw new Error(`${e.message}; status: ${await text('record-status')}`); });
  assert.equal(await text('record-toggle-label'), 'Stop & Transcribe');

  step('The timer and the level meter follow the recording.');
  await waitUntil(async () => seconds(await text('record-elapsed')) >= 2, { what: 'two seconds', timeout: 30000 });
  const meter = await js("return parseFloat(document.getElementById('meter-fill').style.width) || 0;");
  assert.ok(meter > 0, `the meter moved (${meter} %)`);
  await screenshot('record-1-recording');

  step('Stop & Transcribe: the file goes to the transcription on Home.');
  await js("setTimeout(() => document.getElementById('record-toggle').click(), 0);");
  await waitUntil(() => visible('result-panel'), { what: 'the transcript view', timeout: 40000 })
    .catch(async (e) => { throw new Error(`${e.message}; record: ${await text('record-status')}; home: ${await text('status-text')}`); });
  await waitUntil(async () => (await text('record-status')) === 'Transcribed.', { what: 'Transcribed.', timeout: 30000 });

  const folder = path.join(tmp, 'tallowmere-recordings');
  const files = fs.readdirSync(folder);
  assert.equal(files.length, 1, JSON.stringify(files));
  assert.match(files[0], /^tallowmere-mic-\d{8}-\d{6}\.wav$/);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700, 'the recordings folder is private');
  const wav = fs.readFileSync(path.join(folder, files[0]));
  assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
  assert.equal(wav.readUInt32LE(4), wav.length - 8, 'the header is finalised');
  assert.equal(wav.readUInt16LE(22), 1, 'mono');
  assert.ok(wav.readUInt32LE(40) > 2 * wav.readUInt32LE(24), 'more than a second of audio');

  const view = await js(`return {
    body: document.getElementById('result-body').textContent.trim().length,
    screen: document.getElementById('screen-record').classList.contains('hidden'),
  };`);
  assert.ok(view.body > 0, JSON.stringify(view));
  assert.equal(view.screen, true, 'Home shows, the Record screen is hidden');
  await screenshot('record-2-transcript');
});

test('a sound server that never answers: the Record screen says so in plain words, and waits for it once', { timeout: 180000 }, async () => {
  // A socket where a stopped sound server would be: connections are taken, never answered.
  const socket = path.join(tmp, 'stopped-pulse');
  const MARKER = 'test-marker';
  const held = [];
  const silent = net.createServer((c) => {
    held.push(c);
    c.once('data', (b) => { if (b.toString('latin1').includes(MARKER)) c.marker = true; });
  });
  await new Promise((r) => silent.listen(socket, r));
  // The application's connections so far: a connection of the test's own, made now, is
  // taken after every one made before it; once it is seen, they all are.
  async function connections() {
    const marker = net.connect(socket, () => marker.write(MARKER));
    const seen = () => held.filter((c) => c.marker).length;
    const before = seen();
    await waitUntil(() => seen() > before, { what: 'the marker connection', timeout: 20000 });
    marker.destroy();
    return held.filter((c) => !c.marker).length;
  }
  try {
    // One instance at a time: the application of the test before gives way.
    const other = await restart({ env: { PULSE_SERVER: `unix:${socket}` } });
    const d = other.driver;
    const run = (body, ...args) => d.executeScript(body, ...args);
    const hint = () => run("return document.getElementById('record-hint').textContent;");
    const status = () => run("return document.getElementById('record-status').textContent;");
    const options = () => run("return [...document.querySelectorAll('#device-select option')].map((o) => o.textContent);");
    const show = (screen) => d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      import('./app.js').then((a) => { a.showScreen(arguments[0]); done(true); });`, screen);
    const notAnswering = 'PulseAudio, or PipeWire with its PulseAudio service, is running but does not answer. '
      + 'Restart it (for example: systemctl --user restart pipewire-pulse), then try again.';
    await signInIfGated(d);

    step('The sound server does not answer: the picker and the hint say so.');
    await show('record');
    await waitUntil(async () => (await hint()) === notAnswering, { what: 'the not-answering hint', timeout: 30000 })
      .catch(async (e) => { throw new Error(`${e.message}; hint: ${await hint()}`); });
    assert.deepEqual(await options(), ['Sound server not answering']);
    assert.equal(await connections(), 1);

    step('A start: "Sound server not answering", without a connection (and a wait) of its own.');
    await run("setTimeout(() => document.getElementById('record-toggle').click(), 0);");
    await waitUntil(async () => (await status()) === 'Sound server not answering', { what: 'the start to fail', timeout: 30000 })
      .catch(async (e) => { throw new Error(`${e.message}; status: ${await status()}`); });
    assert.equal(await run("return document.getElementById('record-toggle-label').textContent;"), 'Start Recording');
    assert.equal(await hint(), notAnswering);
    assert.equal(await connections(), 1, 'the start asked the silent server again');
    await screenshot('record-3-sound-server-not-answering', d);

    step('The restart command wraps between its words only: whole at 1100 px, unbroken words at the minimum size.');
    for (const [width, height] of [[1100, 760], [600, 480]]) {
      await setWindowSize(d, width, height);
      const lines = await commandLines(d, 'systemctl --user restart pipewire-pulse');
      assert.deepEqual(lines.words, [1, 1, 1, 1], `a word of the command broke at ${width} px`);
      if (width === 1100) assert.equal(lines.whole, 1, 'the command is split at 1100 px');
    }
    await screenshot('record-4-sound-server-narrow', d);

    step('The screen opened again lists anew, and still asks no more.');
    await show('home');
    await run("document.getElementById('device-select').textContent = '';");
    await show('record');
    await waitUntil(async () => (await options())[0] === 'Sound server not answering', { what: 'the second listing', timeout: 30000 });
    assert.equal(await connections(), 1, 'the second listing asked the silent server again');
    const log = other.log.join('');
    assert.match(log, /\[audio\] the sound server does not answer: Timeout/);
    assert.doesNotMatch(log, /\[audio\] the sound server cannot be reached/);
  } finally {
    for (const c of held) c.destroy();
    silent.close();
  }
});

test('start failures on this desktop: an unplugged "USB Microphone" and a recordings folder that cannot be written', { timeout: 120000 }, async (t) => {
  const pactl = (...args) => new Promise((resolve) => {
    execFile('pactl', args, { timeout: 10000 }, (error, stdout) => resolve(error ? null : String(stdout).trim()));
  });
  const module = await pactl('load-module', 'module-null-source', 'source_name=usb_mic', 'description="USB Microphone"');
  assert.ok(module, 'the USB microphone could not be plugged in');
  let unplugged = false;
  // The session's own sound server, whatever the test before pointed the application at.
  const other = await restart({ env: { PULSE_SERVER: process.env.PULSE_SERVER } });
  const d = other.driver;
  const run = (body, ...args) => d.executeScript(body, ...args);
  const status = () => run("return document.getElementById('record-status').textContent;");
  const hint = () => run("return document.getElementById('record-hint').textContent;");
  const start = () => run("setTimeout(() => document.getElementById('record-toggle').click(), 0);");
  const show = (screen) => d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    import('./app.js').then((a) => { a.showScreen(arguments[0]); done(true); });`, screen);
  try {
    await signInIfGated(d);
    step('"USB Microphone" is chosen, then unplugged before the start.');
    await show('record');
    await waitUntil(() => run("return [...document.querySelectorAll('#device-select option')].some((o) => o.value === 'USB Microphone');"),
      { what: 'the USB microphone in the picker', timeout: 30000 });
    await run("document.getElementById('device-select').value = 'USB Microphone';");
    step('A recording from it first: its clock shows how long it ran.');
    const elapsed = () => run("return document.getElementById('record-elapsed').textContent;");
    await start();
    await waitUntil(async () => seconds(await elapsed()) >= 1, { what: 'a second of recording', timeout: 30000 })
      .catch(async (e) => { throw new Error(`${e.message}; status: ${await status()}`); });
    await start();
    await waitUntil(async () => /^(Transcribed\.|Not transcribed)/.test(await status()), { what: 'the recording handed off', timeout: 40000 });
    const ran = await elapsed();
    assert.ok(seconds(ran) >= 1, ran);
    await show('record');
    await run("document.getElementById('device-select').value = 'USB Microphone';");
    assert.notEqual(await pactl('unload-module', module), null, 'the USB microphone could not be unplugged');
    unplugged = true;
    await start();
    await waitUntil(async () => (await status()) === 'Input device not found', { what: 'the start to fail', timeout: 30000 })
      .catch(async (e) => { throw new Error(`${e.message}; status: ${await status()}`); });
    assert.equal(await hint(), '“USB Microphone” isn’t connected any more — plug it back in, or choose another input above.');
    assert.equal(await elapsed(), '0:00', 'the failed start shows no earlier recording\'s time');
    await screenshot('record-5-device-unplugged', d);

    step('A recordings folder on a read-only file system.');
    const folder = fs.mkdtempSync(path.join(tmp, 'read-only-'));
    const mounted = await new Promise((resolve) => {
      execFile('mount', ['-t', 'tmpfs', '-o', 'ro,size=64k', 'tmpfs', folder], (error, _o, stderr) => resolve(error ? String(stderr) : null));
    });
    if (mounted !== null) {
      t.diagnostic(`cannot mount a read-only file system here: ${mounted.trim()}`);
      return;
    }
    try {
      const set = await invoke(d, 'set_recordings_dir', { path: folder });
      assert.equal(set.ok, true, JSON.stringify(set));
      await run("document.getElementById('device-select').value = '';");
      await start();
      await waitUntil(async () => (await status()) === 'Recordings folder not writable', { what: 'the start to fail', timeout: 30000 })
        .catch(async (e) => { throw new Error(`${e.message}; status: ${await status()}`); });
      assert.equal(await hint(), `Recordings can’t be saved in the folder ${folder}. `
        + 'Choose another one in Settings → Storage → Recordings & audio folder (Change…), then try again.');
      assert.equal(await elapsed(), '0:00');
      await screenshot('record-6-folder-not-writable', d);
    } finally {
      await invoke(d, 'set_recordings_dir', { path: null }).catch(() => {});
      await new Promise((resolve) => { execFile('umount', [folder], () => resolve()); });
    }
  } finally {
    if (!unplugged) await pactl('unload-module', module);
  }
});
