// One journey by the keys alone (WebDriver key actions, no clicks), on the real application
// against the stand-in: sign in through the gate, open a transcript from the Library, edit
// two of its segments (Enter keeps one, Escape the other), Back, Home's "View all", Back,
// start a recording from Home and stop it, sign out and in again. Each step asserts where
// the focus is (never the page's body) and what the polite region said. Then Ctrl+R, which
// loads the page in a new process, comes back on the screen shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import {
  DEMO_EMAIL, DEMO_PASSWORD, painted, pressCtrlR, screenshot as takeScreenshot, useApp, waitForBridge, waitUntil,
  webProcessPids,
} from './lib/app.mjs';

const LOCAL = {
  id: 'local_budget', title: 'Budget review', created_at: Math.floor(Date.now() / 1000) - 600,
  source_path: null, source: 'file', model_id: null, duration_seconds: 30,
  segments: [
    { start: 0, end: 4, speaker: 'Speaker 1', text: 'The budget is settled for the spring.' },
    { start: 4, end: 9, speaker: 'Speaker 1', text: 'Travel stays where it was last year.' },
    { start: 9, end: 14, speaker: 'Speaker 2', text: 'Then we can hire in April.' },
  ],
  notes: null, summary: null, chat: null,
};

const { app } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  scratch: 'tallowmere-e2e-keys-',
  env: ({ scratch: dir }) => ({ TMPDIR: dir }),
  capture: true,
  files: { [`transcripts/${LOCAL.id}.json`]: JSON.stringify(LOCAL, null, 2) },
});

const step = (what) => process.stderr.write(`[e2e keyboard_journey] ${what}\n`);
const js = (body, ...args) => app.driver.executeScript(body, ...args);
const keys = (...k) => app.driver.actions().sendKeys(...k).perform();
const shiftTab = () => app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();

// What has the focus, as the page tests name it: "edit N" for the Edit button of segment N
// (from 0), "card ID" for a Home card, "library card TITLE" for a Library row's card, else
// "sidebar TAB" for a sidebar entry, else the element's id, else its class; "body" when
// nothing useful has it.
const FOCUS = `
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return 'body';
  if (a.classList.contains('edit-btn')) return 'edit ' + [...document.querySelectorAll('#result-body .seg-row')].indexOf(a.closest('.seg-row'));
  const card = a.closest('#home-recent-row [data-card-id]');
  if (card) return 'card ' + card.dataset.cardId;
  if (a.closest('.sidebar') && a.dataset.tab) return 'sidebar ' + a.dataset.tab;
  if (a.classList.contains('library-card')) return 'library card ' + a.closest('.library-row').querySelector('.library-card-title').textContent;
  return a.id || a.className;`;
const focused = () => js(FOCUS);
async function focusIs(want, what = want) {
  await waitUntil(async () => (await focused()) === want, { what: `the focus on ${what}`, timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}; it is on ${await focused()}`); });
}
// What the polite region (the toast stack) holds now.
const spoken = () => js("return [...document.getElementById('toast-stack').children].map((c) => c.textContent);");
async function told(text) {
  await waitUntil(async () => (await spoken()).includes(text), { what: `"${text}" in the polite region`, timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}; it holds ${JSON.stringify(await spoken())}`); });
}

// Tab (or Shift+Tab) until the focus is on `want`, at most `max` presses.
async function tabTo(want, { back = false, max = 60 } = {}) {
  for (let i = 0; i < max; i += 1) {
    if ((await focused()) === want) return;
    if (back) await shiftTab();
    else await keys(Key.TAB);
  }
  assert.fail(`${max} presses of ${back ? 'Shift+Tab' : 'Tab'} never reached ${want}; the focus is on ${await focused()}`);
}

async function screenshot(name) {
  await painted(app.driver);
  return takeScreenshot(app.driver, name);
}

const gateShown = () => js("return !document.getElementById('auth-gate').classList.contains('hidden');");

// Types the demo account into the gate (its e-mail field has the focus, holding what was
// typed before, if anything) and presses Enter.
async function signInByKeys() {
  await focusIs('auth-email', "the gate's e-mail field");
  const selectAll = () => app.driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
  await selectAll();
  await keys(DEMO_EMAIL, Key.TAB);
  await selectAll();
  await keys(DEMO_PASSWORD, Key.ENTER);
  await waitUntil(async () => !(await gateShown()), { what: 'the gate to lift', timeout: 30000 });
  await waitUntil(() => js('return window.TM.isSignedIn();'), { what: 'the signed-in flag' });
}

test('by the keys alone: sign in, a transcript from the Library, two segments, Back, View all, a recording, sign out and in', { timeout: 240000 }, async () => {
  step('Sign in through the gate: the focus goes to Home\'s search.');
  await waitUntil(gateShown, { what: 'the sign-in gate', timeout: 30000 });
  await signInByKeys();
  await focusIs('home-search');

  step('The Library from the sidebar; its row\'s card opens the transcript with the focus on Back.');
  await tabTo('sidebar library', { back: true });
  await keys(Key.ENTER);
  await waitUntil(() => js("return !!document.querySelector('#screen-library:not(.hidden) .library-row');"), { what: 'the Library rows', timeout: 20000 });
  await tabTo(`library card ${LOCAL.title}`);
  await keys(Key.ENTER);
  await waitUntil(() => js("return !document.getElementById('result-panel').classList.contains('hidden');"), { what: 'the transcript view', timeout: 20000 });
  await focusIs('result-back');

  step('Segment 0 edited and kept with Enter: the focus is back on its Edit button, "Saved." is told.');
  await tabTo('edit 0');
  await keys(Key.ENTER);
  await waitUntil(() => js('return document.activeElement.isContentEditable;'), { what: 'segment 0 in editing' });
  await keys(' Mostly.', Key.ENTER);
  await focusIs('edit 0', "segment 0's Edit button");
  await told('Saved.');
  const texts = () => js("return [...document.querySelectorAll('#result-body .seg-text')].map((t) => t.textContent);");
  assert.equal((await texts())[0], `${LOCAL.segments[0].text} Mostly.`);
  await screenshot('keyboard-journey-1-segment-saved');

  step('Segment 1 edited and left with Escape: its text as it was, the focus on its Edit button.');
  await tabTo('edit 1');
  await keys(Key.ENTER);
  await waitUntil(() => js('return document.activeElement.isContentEditable;'), { what: 'segment 1 in editing' });
  await keys(' Not this.', Key.ESCAPE);
  await focusIs('edit 1', "segment 1's Edit button");
  assert.equal((await texts())[1], LOCAL.segments[1].text);

  step('Back: Home shows with the focus on the card of the transcript just closed.');
  await tabTo('result-back', { back: true });
  await keys(Key.ENTER);
  await focusIs(`card ${LOCAL.id}`, "Home's card of the transcript");

  step('"View all": the Library opens with the focus in its search field; its Back returns to Home\'s search.');
  await tabTo('tab link-btn');
  await keys(Key.ENTER);
  await focusIs('library-search-input');
  await tabTo('screen-back-btn', { back: true });
  await keys(Key.ENTER);
  await focusIs('home-search');

  step('Home\'s Record tab, "Start recording": the focus is on "Stop & Transcribe" while it records.');
  await tabTo('hero-tab-file');
  await keys(Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ENTER);
  await tabTo('d-hero-pane-go', { back: true });
  assert.equal(await js('return document.activeElement.dataset.action;'), 'new-recording');
  await keys(Key.ENTER);
  await waitUntil(async () => (await js("return document.getElementById('record-status').textContent;")) === 'Recording…', { what: 'the recording', timeout: 30000 });
  await focusIs('record-toggle', '"Stop & Transcribe"');
  assert.equal(await js("return document.getElementById('record-toggle-label').textContent;"), 'Stop & Transcribe');
  await waitUntil(async () => (await js("return document.getElementById('record-elapsed').textContent;")) !== '0:00', { what: 'a second recorded', timeout: 30000 });
  await screenshot('keyboard-journey-2-recording');

  step('Enter stops it: the upload goes on, and the transcript takes the focus on its Back.');
  // The focus is followed from now on, frame by frame: no frame shows it on the page's body.
  await js(`window.__fellToBody = [];
    const look = () => {
      const a = document.activeElement;
      if (!a || a === document.body) window.__fellToBody.push(document.getElementById('status-text').textContent);
      if (window.__fellToBody.watching) requestAnimationFrame(look);
    };
    window.__fellToBody.watching = true;
    requestAnimationFrame(look);`);
  await keys(Key.ENTER);
  await waitUntil(() => js("return !document.getElementById('result-panel').classList.contains('hidden');"), { what: 'the recording\'s transcript', timeout: 60000 });
  await focusIs('result-back');
  assert.deepEqual(await js('window.__fellToBody.watching = false; return window.__fellToBody.slice();'), [], 'the focus fell to the body while the recording uploaded');

  step('Sign out from the sidebar: the question starts on "Sign out" with its ring; Enter signs out.');
  await tabTo('sidebar-signout', { back: true, max: 80 });
  await keys(Key.ENTER);
  await waitUntil(() => js("return !!document.querySelector('.app-confirm-card');"), { what: 'the sign-out question' });
  const ring = await js("const a = document.activeElement; return [a.textContent, getComputedStyle(a).outlineStyle];");
  assert.deepEqual(ring, ['Sign out', 'solid']);
  await screenshot('keyboard-journey-3-sign-out-question');
  await keys(Key.ENTER);
  await waitUntil(gateShown, { what: 'the sign-in gate', timeout: 30000 });

  step('Signed in again: the focus goes to Home\'s search, not back to "Sign out".');
  await signInByKeys();
  await focusIs('home-search');
  assert.deepEqual(await js('return window.__e2eErrors.slice();'), []);
});

test('Ctrl+R comes back on the screen shown, in the page\'s new process', { timeout: 120000 }, async () => {
  step('The Usage report from the sidebar, by the keys.');
  await waitUntil(() => js('return window.TM.isSignedIn();'), { what: 'the signed-in flag' });
  await tabTo('sidebar usage', { back: true, max: 80 });
  await keys(Key.ENTER);
  const shown = () => js("return [...document.querySelectorAll('.main-pane > .screen')].filter((e) => !e.classList.contains('hidden')).map((e) => e.id);");
  await waitUntil(async () => (await shown())[0] === 'screen-usage', { what: 'the Usage report' });

  step('Ctrl+R: a new page process, signed in, on the Usage report.');
  const before = webProcessPids(app);
  await pressCtrlR();
  await waitUntil(() => webProcessPids(app).some((p) => !before.includes(p)), { what: 'a new web process', timeout: 30000 });
  await app.reconnect();
  await waitForBridge(app.driver);
  await waitUntil(() => js('return !!(window.TM && window.TM.isSignedIn());').catch(() => false), { what: 'the new page signed in', timeout: 30000 });
  await waitUntil(async () => (await shown())[0] === 'screen-usage', { what: 'the Usage report after Ctrl+R', timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message}; shown: ${JSON.stringify(await shown())}`); });
  assert.equal(await js("return document.getElementById('status-text').textContent;"), '', 'no "stopped" line for a reload asked for');
});
