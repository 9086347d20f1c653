// Recording end to end: the real application against the stand-in, recording from the test
// session's sound server (its default input is a 440 Hz sine source). Signed in with the
// demo account, Home's "Start recording" opens the Record screen and starts a microphone
// recording; the timer and the level meter move; Stop & Transcribe hands the WAV file to
// the transcription, which the stand-in answers, and the transcript opens in the editor.
// With a sound server that takes the connection and never answers (a stopped one), the
// Record screen names it in plain words and the window goes on answering.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { screenshot as takeScreenshot, signInIfGated, useApp, waitUntil } from './lib/app.mjs';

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

// A screenshot once fade-ins have ended and the page has painted two more frames.
async function screenshot(name) {
  await new Promise((r) => setTimeout(r, 400));
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
  return takeScreenshot(app.driver, name);
}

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
  await waitUntil(async () => (await text('record-status')) === 'Recording…', { what: 'the recording', timeout: 15000 })
    .catch(async (e) => { throw new Error(`${e.message}; status: ${await text('record-status')}`); });
  assert.equal(await text('record-toggle-label'), 'Stop & Transcribe');

  step('The timer and the level meter follow the recording.');
  await waitUntil(async () => (await text('record-elapsed')) === '0:02', { what: 'two seconds', timeout: 15000 });
  const meter = await js("return parseFloat(document.getElementById('meter-fill').style.width) || 0;");
  assert.ok(meter > 0, `the meter moved (${meter} %)`);
  await screenshot('record-1-recording');

  step('Stop & Transcribe: the file goes to the transcription on Home.');
  await js("setTimeout(() => document.getElementById('record-toggle').click(), 0);");
  await waitUntil(() => visible('result-panel'), { what: 'the transcript view', timeout: 40000 })
    .catch(async (e) => { throw new Error(`${e.message}; record: ${await text('record-status')}; home: ${await text('status-text')}`); });
  await waitUntil(async () => (await text('record-status')) === 'Transcribed.', { what: 'Transcribed.', timeout: 15000 });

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

test('a sound server that never answers: the Record screen says so in plain words, without a long freeze', { timeout: 120000 }, async () => {
  // A socket where a stopped sound server would be: connections are taken, never answered.
  const socket = path.join(tmp, 'stopped-pulse');
  const held = [];
  const silent = net.createServer((c) => held.push(c));
  await new Promise((r) => silent.listen(socket, r));
  try {
    // One instance at a time: the application of the test before gives way.
    const other = await restart({ env: { PULSE_SERVER: `unix:${socket}` } });
    const d = other.driver;
    const run = (body, ...args) => d.executeScript(body, ...args);
    await signInIfGated(d);
    step('No sound server answers: the picker and the hint say so.');
    await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
      import('./app.js').then((a) => { a.showScreen('record'); done(true); });`);
    const hint = () => run("return document.getElementById('record-hint').textContent;");
    await waitUntil(async () => (await hint()).startsWith('PulseAudio, or PipeWire'), { what: 'the no-server hint', timeout: 20000 })
      .catch(async (e) => { throw new Error(`${e.message}; hint: ${await hint()}`); });
    assert.equal(await hint(), 'PulseAudio, or PipeWire with its PulseAudio service, is not running. '
      + 'Start it (for example: systemctl --user start pipewire-pulse), then try again.');
    assert.deepEqual(await run("return [...document.querySelectorAll('#device-select option')].map((o) => o.textContent);"),
      ['No sound server running']);

    step('A start: "No sound server", answered well before the 10 s it took.');
    const began = Date.now();
    await run("setTimeout(() => document.getElementById('record-toggle').click(), 0);");
    await waitUntil(async () => (await run("return document.getElementById('record-status').textContent;")) === 'No sound server',
      { what: 'the start to fail', timeout: 20000 });
    const took = Date.now() - began;
    assert.ok(took < 8000, `the start answered after ${took} ms`);
    assert.equal(await run("return document.getElementById('record-toggle-label').textContent;"), 'Start Recording');
    await new Promise((r) => setTimeout(r, 400));
    await takeScreenshot(d, 'record-3-no-sound-server');
    assert.match(other.log.join(''), /\[audio\] the sound server cannot be reached: Timeout/);
  } finally {
    for (const c of held) c.destroy();
    silent.close();
  }
});
