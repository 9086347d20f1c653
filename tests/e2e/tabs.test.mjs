// Transcript tabs end to end: the real application against the stand-in. Signed in with the
// demo account, a cloud transcript (one of the stand-in's canned jobs) shows its brief once
// the stand-in has gone through its "being written" phase, and notes typed in the Notes tab
// reach the stand-in and come back when the transcript is opened again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { screenshot as takeScreenshot, useApp, waitUntil } from './lib/app.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';
const DEMO_PASSWORD = 'demo-password-1';
const JOB = 'job-demo-1';

const { app } = useApp({ standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD] });

const step = (what) => process.stderr.write(`[e2e tabs] ${what}\n`);
const js = (body, ...args) => app.driver.executeScript(body, ...args);
const text = (id) => js('return document.getElementById(arguments[0]).textContent;', id);

// A screenshot once fade-ins have ended.
async function screenshot(name) {
  await new Promise((r) => setTimeout(r, 400));
  return takeScreenshot(app.driver, name);
}

// Opens the canned job in the transcript view the way the openers do with a command's
// answer (the stand-in's canned jobs carry no result document of their own).
function openJob() {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const m = await import('/app.js');
       const answer = { job_id: arguments[0], filename: 'Team meeting.m4a', result: { segments: [
         { start: 0, end: 12.5, speaker: 'SPEAKER_00', text: 'Welcome, everyone. Ada has the budget.' },
         { start: 12.5, end: 30, speaker: 'SPEAKER_01', text: 'Thanks. Stand-in Ltd signed on Monday.' },
       ] } };
       m.setCurrentJob(answer);
       m.initTranscriptState(answer, null);
       m.showScreen('home');
       m.renderResult();
       return true;
     })().then(done, (e) => done({ error: String(e && e.stack || e) }));`,
    JOB,
  );
}

const chooseTab = (name) => js(`document.querySelector('.result-tab[data-result-tab="' + arguments[0] + '"]').click();`, name);

test('a cloud transcript shows its brief after the pending phase; notes reach the stand-in and come back', { timeout: 120000 }, async () => {
  const d = app.driver;

  step('Sign in with the demo account.');
  await waitUntil(() => js("return !document.getElementById('auth-gate').classList.contains('hidden');"), { what: 'the gate', timeout: 20000 });
  await d.findElement(By.id('auth-email')).sendKeys(DEMO_EMAIL);
  await d.findElement(By.id('auth-password')).sendKeys(DEMO_PASSWORD);
  // Clicked from a page timer: a form submission inside a WebDriver command leaves
  // WebKitWebDriver waiting for a navigation that the page prevents.
  await js('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
  await waitUntil(() => js('return window.TM.isSignedIn();'), { what: 'the sign-in', timeout: 20000 });

  step('Open the cloud transcript on the Summary tab: the brief is being written.');
  assert.equal(await openJob(), true);
  await chooseTab('summary');
  await waitUntil(async () => (await text('result-summary-sub')) === 'Writing the brief from the whole recording…', {
    what: 'the writing state', timeout: 15000,
  });
  const locked = await js("return [...document.querySelectorAll('.result-tab.is-locked')].length;");
  assert.equal(locked, 0, 'signed in: no tab is locked');
  await screenshot('tabs-1-brief-writing');

  step('The re-ask 5 s later finds the brief written.');
  // The writing state above was seen first; how long the re-ask takes depends on the machine.
  await waitUntil(() => js("return !document.getElementById('result-summary-content').classList.contains('hidden');"), {
    what: 'the brief', timeout: 20000,
  });
  const brief = await js(`const $ = (id) => document.getElementById(id); return {
    title: $('ov-title').textContent,
    thesis: $('ov-thesis').textContent,
    meta: $('ov-meta').textContent,
    chapters: [...$('ov-chapters').children].map((b) => b.dataset.jumpTo),
    chips: [...$('ov-entities').children].map((c) => c.textContent),
    lock: !$('ov-lock').classList.contains('hidden'),
  };`);
  assert.deepEqual(brief, {
    title: 'Team meeting.m4a',
    thesis: 'The stand-in wrote this brief; it says nothing about the audio.',
    meta: '0:30 recording · EN · 2 speakers',
    chapters: ['0', '95.5'],
    chips: ['Ada', 'Stand-in Ltd', '42', 'Monday'],
    lock: false,
  });
  step('The questions follow their own pending phase (8 s).');
  await waitUntil(() => js("return !document.getElementById('ov-faq').classList.contains('hidden');"), {
    what: 'the questions', timeout: 25000,
  });
  assert.equal(await js("return document.querySelector('#ov-faq-list summary').textContent;"), 'What is this?');
  assert.equal(await js("return document.querySelector('#ov-faq-list .ov-play').textContent;"), 'Play from 0:12');
  await screenshot('tabs-2-brief');

  step('Type notes in the Notes tab.');
  await chooseTab('notes');
  await waitUntil(async () => (await text('result-notes-status')) === 'No notes yet.', { what: 'the empty notes' });
  const notes = 'Follow up with Ada about the budget <draft> & "numbers".';
  await d.findElement(By.id('result-notes-input')).sendKeys(notes);
  await waitUntil(async () => (await text('result-notes-status')) === 'Saved.', { what: 'the notes saved', timeout: 15000 });
  await screenshot('tabs-3-notes');

  step('Close and open the transcript again: the notes come back from the stand-in.');
  await js("document.getElementById('result-close').click();");
  await waitUntil(() => js("return document.getElementById('result-panel').classList.contains('hidden');"), { what: 'the view to close' });
  assert.equal(await openJob(), true);
  await chooseTab('notes');
  await waitUntil(async () => (await js("return document.getElementById('result-notes-input').value;")) === notes, {
    what: 'the notes loaded again', timeout: 15000,
  });
  assert.equal(await text('result-notes-status'), 'Saved.');
  // The brief is written now: it shows without a pending phase.
  await waitUntil(() => js("return !document.getElementById('result-summary-content').classList.contains('hidden');"), {
    what: 'the written brief', timeout: 10000,
  });
  await screenshot('tabs-4-notes-reopened');
});
