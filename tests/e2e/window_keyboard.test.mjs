// The window and the keyboard end to end, on the real application against the stand-in:
// a window hidden by hide_window comes back when the program is started again (with or
// without a link), the hero tabs are reached and chosen from the keyboard alone, and in
// the smallest window (600 x 480) the gate shows its error and the transcript view keeps a
// readable column and whole footer buttons (screenshots in artifacts/).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { By, Key } from 'selenium-webdriver';
import { appBinary, invoke, screenshot as takeScreenshot, setWindowSize, useApp, waitUntil } from './lib/app.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';
const DEMO_PASSWORD = 'demo-password-1';

const { app } = useApp({ standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD] });

const step = (what) => process.stderr.write(`[e2e window_keyboard] ${what}\n`);
const js = (body, ...args) => app.driver.executeScript(body, ...args);
// The web view reports its page hidden while its window is not shown.
const visibility = () => js('return document.visibilityState;');

async function screenshot(name) {
  await new Promise((r) => setTimeout(r, 400)); // fade-ins end
  return takeScreenshot(app.driver, name);
}

// Starts the program a second time, as a user would, and answers its exit status.
function startAgain(args) {
  const second = spawnSync(appBinary(), args, {
    env: { ...process.env, ...app.dirs, ASAN_OPTIONS: 'detect_leaks=0' },
    timeout: 30000,
    encoding: 'utf8',
  });
  assert.equal(second.status, 0, second.stderr);
}

test('a window hidden by hide_window comes back on a second start, with or without a link', { timeout: 90000 }, async () => {
  await waitUntil(async () => (await visibility()) === 'visible', { what: 'the window shown at start' });
  for (const args of [[], ['tallowmere://oauth/callback?state=none&code=none']]) {
    step(`hide_window, then start again with ${JSON.stringify(args)}`);
    assert.deepEqual(await invoke(app.driver, 'hide_window', {}), { ok: true, value: null });
    await waitUntil(async () => (await visibility()) === 'hidden', { what: 'the window hidden' });
    startAgain(args);
    await waitUntil(async () => (await visibility()) === 'visible', { what: 'the window shown again' });
    // Still the first instance, on its page.
    assert.equal(await app.driver.getCurrentUrl(), 'tallowmere-app://localhost/index.html');
  }
  // A second start while the window shows leaves it shown.
  startAgain([]);
  assert.equal(await visibility(), 'visible');
  await screenshot('window-keyboard-1-shown-again');
});


// Whether the element lies whole inside the window.
const inWindow = (sel) => js(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
  return r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight + 0.5 && r.right <= window.innerWidth + 0.5;`, sel);

test('at 600x480 the gate scrolls to its error', { timeout: 90000 }, async () => {
  const d = app.driver;
  await waitUntil(() => js("return !document.getElementById('auth-gate').classList.contains('hidden');"), { what: 'the gate', timeout: 20000 });
  await setWindowSize(app.driver, 600, 480);
  await d.findElement(By.id('auth-email')).sendKeys(DEMO_EMAIL);
  await d.findElement(By.id('auth-password')).sendKeys('not the password');
  await js('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
  await waitUntil(() => js("return document.getElementById('auth-gate-status').classList.contains('is-error');"), { what: 'the error' });
  assert.equal(await inWindow('#auth-gate-status'), true, 'the error is in view');
  await screenshot('window-keyboard-gate-error-600x480');
  await js("document.getElementById('auth-password').value = '';");
  await setWindowSize(app.driver, 1100, 760);
});

test('the hero tabs from the keyboard: Tab to the strip, arrows between the tabs, Enter and Space choose', { timeout: 90000 }, async () => {
  const d = app.driver;
  step('Sign in with the demo account.');
  await waitUntil(() => js("return !document.getElementById('auth-gate').classList.contains('hidden');"), { what: 'the gate', timeout: 20000 });
  await d.findElement(By.id('auth-email')).clear();
  await d.findElement(By.id('auth-email')).sendKeys(DEMO_EMAIL);
  await d.findElement(By.id('auth-password')).sendKeys(DEMO_PASSWORD);
  // Clicked from a page timer: a form submission inside a WebDriver command leaves
  // WebKitWebDriver waiting for a navigation that the page prevents.
  await js('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
  await waitUntil(() => js('return window.TM.isSignedIn();'), { what: 'the sign-in', timeout: 20000 });
  await waitUntil(() => js("return document.getElementById('auth-gate').classList.contains('hidden');"), { what: 'the gate to go' });

  const focused = () => js('return document.activeElement && document.activeElement.id;');
  const chosen = () => js(`return {
    tab: [...document.querySelectorAll('[data-hero-tab]')].filter((t) => t.getAttribute('aria-selected') === 'true').map((t) => t.dataset.heroTab),
    stops: [...document.querySelectorAll('[data-hero-tab]')].filter((t) => t.tabIndex === 0).map((t) => t.dataset.heroTab),
    pane: [...document.querySelectorAll('#hero-try .d-hero-pane')].filter((p) => !p.hidden).map((p) => p.id),
  };`);
  const keys = (...k) => d.actions().sendKeys(...k).perform();

  step('Tab from "Choose file" reaches the Upload tab, the strip\'s one stop.');
  await js("document.querySelector('#hero-pane-file .d-hero-pane-go').focus();");
  await keys(Key.TAB);
  assert.equal(await focused(), 'hero-tab-file');
  assert.deepEqual(await chosen(), { tab: ['file'], stops: ['file'], pane: ['hero-pane-file'] });

  step('Right Arrow moves to Paste URL; Enter chooses it.');
  await keys(Key.ARROW_RIGHT);
  assert.equal(await focused(), 'hero-tab-link');
  assert.deepEqual((await chosen()).tab, ['file'], 'the arrow only moved the focus');
  await keys(Key.ENTER);
  assert.deepEqual(await chosen(), { tab: ['link'], stops: ['link'], pane: ['hero-pane-link'] });
  await screenshot('window-keyboard-2-link-tab');

  step('Right Arrow to Record, Space chooses it; Right Arrow wraps to Upload.');
  await keys(Key.ARROW_RIGHT, Key.SPACE);
  assert.deepEqual(await chosen(), { tab: ['record'], stops: ['record'], pane: ['hero-pane-record'] });
  await keys(Key.ARROW_RIGHT);
  assert.equal(await focused(), 'hero-tab-file');
  await keys(Key.ARROW_LEFT);
  assert.equal(await focused(), 'hero-tab-record');

  step('Back to Paste URL, then Shift+Tab into the link field and type a link.');
  await keys(Key.ARROW_LEFT, Key.ENTER);
  assert.deepEqual((await chosen()).pane, ['hero-pane-link']);
  const backTab = () => d.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  await backTab();
  assert.equal(await js('return document.activeElement.className;'), 'home-url-go', 'the link form\'s button');
  await backTab();
  assert.equal(await focused(), 'home-url-input');
  await keys('media.example.test/talk.mp3');
  assert.equal(await js("return document.getElementById('home-url-input').value;"), 'media.example.test/talk.mp3');
  await screenshot('window-keyboard-3-link-typed');
});

test('at 600x480 the transcript view keeps a readable column and whole footer buttons', { timeout: 90000 }, async () => {
  await setWindowSize(app.driver, 600, 480);
  const opened = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const m = await import('/app.js');
       const text = 'We looked at the numbers again and the picture is clearer than last week, so the plan holds.';
       const segments = Array.from({ length: 40 }, (_, i) => ({ start: i * 6, end: i * 6 + 5, speaker: 'SPEAKER_0' + (i % 2), text }));
       const answer = { job_id: 'local_small', filename: 'Small window.wav', source_path: null, result: { transcript: { segments } } };
       m.setCurrentJob(answer);
       m.initTranscriptState(answer, null);
       m.showScreen('home');
       m.renderResult();
       return true;
     })().then(done, (e) => done(String(e && e.stack || e)));`,
  );
  assert.equal(opened, true);
  const textWidth = await js("return document.querySelector('#result-body .seg-text').getBoundingClientRect().width;");
  assert.ok(textWidth >= 200, `text column ${textWidth} px`);
  for (const sel of ['#copy-btn', '#export-btn', '#save-btn']) assert.equal(await inWindow(sel), true, `${sel} whole in the window`);
  await screenshot('window-keyboard-transcript-600x480');
  await setWindowSize(app.driver, 1100, 760);
});
