// Recording end to end: the real application against the stand-in, recording from the test
// session's sound server (its default input is a 440 Hz sine source). Signed in with the
// demo account, Home's "Start recording" opens the Record screen and starts a microphone
// recording; the timer and the level meter move; Stop & Transcribe hands the WAV file to
// the transcription, which the stand-in answers, and the transcript opens in the editor.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import { screenshot as takeScreenshot, useApp, waitUntil } from './lib/app.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';
const DEMO_PASSWORD = 'demo-password-1';

// The recordings go to the default folder, under this test's own temporary folder.
const { app, scratch: tmp } = useApp({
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
