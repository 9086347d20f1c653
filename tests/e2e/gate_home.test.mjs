// Sign-in gate and Home end to end: the real application against the stand-in. Sign in
// with the demo account through the gate (Tab from the e-mail field reaches the password,
// then Sign in), drop a WAV file (the shell's file-drop, emitted through the automation
// build's hook), follow the progress texts, read the transcript in the editor, find it
// again on Home after Back and in the Library, then sign out (asked first) back to an
// empty gate.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { activateAction, openScreen, screenshot as takeScreenshot, useApp, waitUntil } from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';
const DEMO_PASSWORD = 'demo-password-1';

const { app } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  // The job takes a moment, so the progress texts can be seen.
  async beforeStart({ standin }) {
    const res = await fetch(`${standin.url}/_control/media`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ done_after_ms: 2500 }),
    });
    assert.equal(res.status, 200);
  },
});

// A screenshot once fade-ins (dialogs, the gate: up to 200 ms) have ended.
async function screenshot(driver, name) {
  await new Promise((r) => setTimeout(r, 400));
  return takeScreenshot(driver, name);
}

const step = (what) => process.stderr.write(`[e2e gate_home] ${what}\n`);
const js = (body, ...args) => app.driver.executeScript(body, ...args);
const visible = (id) => js(`const el = document.getElementById(arguments[0]);
  return !!el && !el.classList.contains('hidden') && el.getClientRects().length > 0;`, id);
const text = (id) => js('return document.getElementById(arguments[0]).textContent;', id);

test('sign in through the gate, drop a WAV, follow the progress, read the transcript, sign out', async () => {
  const d = app.driver;

  // 1. Nobody is signed in: the gate covers the window.
  step('Nobody is signed in: the gate covers the window.');
  await waitUntil(() => visible('auth-gate'), { what: 'the sign-in gate', timeout: 20000 });
  const focused = () => js('return document.activeElement ? document.activeElement.id : "";');
  await d.findElement(By.id('auth-email')).sendKeys(DEMO_EMAIL, Key.TAB);
  assert.equal(await focused(), 'auth-password', 'Tab from the e-mail field reaches the password');
  await d.switchTo().activeElement().sendKeys(DEMO_PASSWORD, Key.TAB);
  assert.equal(await focused(), 'auth-gate-signin', 'then Sign in ("Forgot password?" after it)');
  assert.equal(await js('return document.getElementById("auth-password").value;'), DEMO_PASSWORD);
  await screenshot(d, 'gate-home-1-gate');

  // 2. Sign in with the demo account.
  step('Sign in with the demo account.');
  // Clicked from a timer of the page: a form submission inside a WebDriver command (its
  // element click, or a script that clicks) leaves WebKitWebDriver waiting for a
  // navigation that the page prevents, and every later command hangs.
  await js('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
  await waitUntil(async () => !(await visible('auth-gate')), { what: 'the gate to lift', timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}; gate status: ${await text('auth-gate-status')}`); });
  await waitUntil(async () => (await text('sidebar-account-email')) === DEMO_EMAIL, { what: 'the account e-mail' });
  await waitUntil(async () => {
    const t = await text('sidebar-account-credits');
    return t && !t.startsWith('Loading') ? t : null;
  }, { what: 'the balance' });
  assert.equal(await js('return document.getElementById("auth-password").value;'), '', 'the password is emptied on sign-in');
  await screenshot(d, 'gate-home-2-signed-in');

  // 3. A file dropped on the window: the shell's file-drop event.
  step("A file dropped on the window: the shell's file-drop event.");
  const wav = writeWav(path.join(app.dataRoot, 'interview clip.wav'), { seconds: 3 });
  await js(`window.__statuses = [];
    const el = document.getElementById('status-text');
    new MutationObserver(() => {
      const t = el.textContent;
      if (t && window.__statuses.at(-1) !== t) window.__statuses.push(t);
    }).observe(el, { childList: true, characterData: true, subtree: true });`);
  const payload = JSON.stringify({ paths: [wav] }).replace(/'/g, "\\'");
  await activateAction('automation-emit', `[<('file-drop', '${payload}')>]`);
  await waitUntil(async () => (await text('status-text')) === 'Transcribing…', { what: 'Transcribing…', timeout: 20000 });
  assert.equal(await js("return document.querySelector('#home-recent-row .home-card.is-active .home-card-pill').textContent;"),
    'Transcribing', "the in-flight card names the status line's step");
  await screenshot(d, 'gate-home-3-transcribing');

  // 4. The finished transcript opens in the editor on Home.
  step('The finished transcript opens in the editor on Home.');
  await waitUntil(() => visible('result-panel'), { what: 'the transcript view', timeout: 30000 });
  const statuses = await js('return window.__statuses;');
  for (const want of ['Uploading…', 'Starting your transcription…', 'Transcribing…']) {
    assert.ok(statuses.includes(want), `${want} in ${JSON.stringify(statuses)}`);
  }
  assert.ok(statuses.indexOf('Uploading…') < statuses.indexOf('Transcribing…'), JSON.stringify(statuses));
  const view = await js(`return {
    title: (document.getElementById('result-filename') || {}).value ?? document.getElementById('result-filename')?.textContent,
    rows: document.querySelectorAll('#result-body .seg, #result-body [data-seg-id], #result-body [data-id]').length,
    body: document.getElementById('result-body').textContent.trim().length,
    stageHidden: document.getElementById('home-stage').classList.contains('hidden'),
    media: !!document.querySelector('#player-host audio, #player-host video'),
  };`);
  assert.ok(view.body > 0, JSON.stringify(view));
  assert.equal(view.stageHidden, true, JSON.stringify(view));
  assert.equal(await text('status-text'), '', 'the status line is cleared on success');
  await screenshot(d, 'gate-home-4-transcript');

  // 4b. Back: the transcript just made is the newest on Home, and in the Library.
  step('Back: the transcript just made is the newest on Home, and in the Library.');
  await d.findElement(By.id('result-back')).click();
  const firstCard = () => js(`const c = document.querySelector('#home-recent-row .home-card--item');
    return c ? c.dataset.title : null;`);
  await waitUntil(async () => (await firstCard()) === 'interview clip.wav', { what: 'the new transcript first on Home', timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}; first card: ${await firstCard()}`); });
  await screenshot(d, 'gate-home-4b-home-after-back');
  await openScreen(d, 'library');
  await waitUntil(() => js(`return [...document.querySelectorAll('#library-rows .library-card-title')]
    .some((t) => t.textContent === 'interview clip.wav');`), { what: 'the new transcript in the Library', timeout: 20000 });
  await openScreen(d, 'home');

  // 5. Sign out: asked first, then the gate with an empty password field.
  step('Sign out: asked first, then the gate with an empty password field.');
  await d.findElement(By.id('sidebar-signout')).click();
  await waitUntil(() => js('return !!document.querySelector(".app-confirm-card");'), { what: 'the sign-out question' });
  assert.equal(await js('return document.querySelector(".app-confirm-title").textContent;'), 'Sign out of Tallowmere?');
  await screenshot(d, 'gate-home-5-confirm');
  await d.findElement(By.css('.app-confirm-ok')).click();
  await waitUntil(() => visible('auth-gate'), { what: 'the gate after sign-out', timeout: 20000 });
  const after = await js(`return {
    password: document.getElementById('auth-password').value,
    email: document.getElementById('sidebar-account-email').textContent,
    signedIn: window.TM.isSignedIn(),
  };`);
  assert.deepEqual(after, { password: '', email: '', signedIn: false });
  await screenshot(d, 'gate-home-6-signed-out');
});
