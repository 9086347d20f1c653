// The session stays true end to end, on the build users run: an outage of the sign-in
// service (its token renewals answered 503, then 429) while the Library opens and a
// transcription waits signs nobody out, and the next call works once it is over; with no
// keyring on the session bus, the gate says the keyring is the cause and the log says why;
// a file whose name holds "Unauthorized" and a storage host's refusal fail one upload in
// plain words and sign nobody out; a "402" anywhere but the service's own answer is no
// low balance; an outage that is over ends on every screen that told of it once one call
// is answered again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  CAPTURE, DEMO_EMAIL, DEMO_PASSWORD, activateAction, invoke, isShown, openScreen, pageErrors, painted, screenshot,
  signInIfGated, useApp, waitUntil,
} from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';

const { standin, launch, scratch } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  start: false,
  scratch: 'tm-e2e-session-',
});

const step = (what) => process.stderr.write(`[e2e session] ${what}\n`);

async function control(route, body) {
  const res = await fetch(`${standin.url}${route}`, body === undefined ? {} : {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, route);
  return res.json();
}

const failureText = (d, slot) => d.executeScript(
  `const box = document.querySelector('#${slot} .tm-error');
   return box ? box.querySelector('.tm-error-text').textContent : null;`);
const cloudRows = (d) => d.executeScript("return document.querySelectorAll('#library-rows [data-cloud=\"1\"]').length;");

// Puts back what a test changed at the stand-in, however the test ends.
async function restoring(changes, body) {
  try {
    return await body();
  } finally {
    for (const [route, value] of changes) await control(route, value);
  }
}
const LIFETIME = ['/idp/_control/expires-in', { expires_in: '3600' }];
const NO_OUTAGE = ['/idp/_control/token-outage', { statuses: [] }];
const MEDIA = ['/_control/media', { done_after_ms: 1500 }];

test('renewals answered 503, then 429, while the Library opens and a transcription waits: still signed in, and the next call works', { timeout: 180000 }, () => restoring([LIFETIME, NO_OUTAGE, MEDIA], async () => {
  // Tokens of 30 seconds: every call renews first (less than a minute is left).
  await control('/idp/_control/expires-in', { expires_in: '30' });
  await control('/_control/media', { done_after_ms: 9000 });
  const app = await launch();
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await signInIfGated(d);
  await d.executeScript(`window.__heard = [];
    for (const name of ['auth-changed', 'upload-progress'])
      window.shellBridge.listen(name, (e) => window.__heard.push({ event: e.event, payload: e.payload }));`);
  const heard = () => d.executeScript('return window.__heard.slice();');

  step('a transcription starts and waits');
  const wav = writeWav(path.join(scratch, 'outage take.wav'), { seconds: 2 });
  const payload = JSON.stringify({ paths: [wav] }).replace(/'/g, "\\'");
  await activateAction('automation-emit', `[<('file-drop', '${payload}')>]`);
  await waitUntil(async () => (await heard()).some((e) => e.event === 'upload-progress' && e.payload.phase === 'transcribing'),
    { what: 'the transcription wait', timeout: 30000 });

  step('the sign-in service goes down: 503, then 429; the Library opens');
  const refreshesBefore = (await control('/idp/_control/token-outage')).refreshes;
  await control('/idp/_control/token-outage', { statuses: [503, 429, 503, 429] });
  await openScreen(d, 'library');
  // Whatever the Library, Home and the waiting transcription ask meanwhile meets the outage;
  // "Try again" asks once more while it lasts.
  await waitUntil(async () => {
    if ((await control('/idp/_control/token-outage')).statuses.length === 0) return true;
    if (await failureText(d, 'library-cloud-state')) {
      await d.executeScript("document.querySelector('#library-cloud-state .tm-error-retry')?.click();");
    }
    return false;
  }, { what: 'the outage to be met', timeout: 60000, interval: 500 });

  assert.equal(await isShown(d, 'auth-gate'), false, 'an outage of the sign-in service signs nobody out');
  assert.equal(await d.executeScript('return window.TM.isSignedIn();'), true);
  assert.deepEqual(await invoke(d, 'auth_account', {}), { ok: true, value: DEMO_EMAIL });
  assert.ok(!(await heard()).some((e) => e.event === 'auth-changed' && e.payload.signed_in === false),
    'no sign-out happened');
  const failure = await failureText(d, 'library-cloud-state');
  // The outage has its own sentence; the cause is named in the log only.
  if (failure) assert.match(failure, /sign-in service isn’t answering\. You’re still signed in/);
  if (failure) assert.doesNotMatch(failure, /Can't reach|identity provider/);
  await painted(d);
  await screenshot(d, 'session-outage-library');

  step('the service answers again: the next call works');
  // The outage's last answer may be met by a Library load still on its way: its failure can
  // be painted after any one look (and one painted can be gone by the next, when the
  // Library loads again by itself as the outage ends). So the look and the click are one
  // step in the page, taken until the rows are there: "Try again" while a failure shows.
  await waitUntil(async () => {
    if ((await cloudRows(d)) > 0) return true;
    await d.executeScript("document.querySelector('#library-cloud-state .tm-error-retry')?.click();");
    return false;
  }, { what: 'the cloud rows', timeout: 30000, interval: 500 });
  assert.ok((await control('/idp/_control/token-outage')).refreshes > refreshesBefore, 'renewed after the outage');

  step('the transcription wait rode it out');
  await waitUntil(async () => (await heard()).some((e) => e.event === 'upload-progress' && e.payload.phase === 'done'),
    { what: 'the transcript', timeout: 60000 });
  await openScreen(d, 'home');
  await waitUntil(() => isShown(d, 'result-panel'), { what: 'the transcript view', timeout: 20000 });
  assert.equal(await d.executeScript("return document.getElementById('status-text').textContent;"), '');
  assert.equal(await d.executeScript('return window.TM.isSignedIn();'), true);
  await painted(d);
  await screenshot(d, 'session-outage-transcript');
  assert.deepEqual(await pageErrors(d), []);
  const log = app.log.join('');
  assert.match(log, /\[auth\] token renewal: the identity provider answered 503 \(UNAVAILABLE\); the session is kept/);
  assert.match(log, /\[auth\] token renewal: the identity provider answered 429 \(TOO_MANY_ATTEMPTS_TRY_LATER\); the session is kept/);
}));

test('a missing file named "Unauthorized meeting.wav", an upload link the storage refuses, a "402" in a name, a body or a job\'s reason: plain sentences, no top-up, and still signed in', { timeout: 180000 }, async () => {
  const app = await launch();
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await signInIfGated(d);
  const statusText = () => d.executeScript("return document.getElementById('status-text').textContent;");
  const drop = async (file) => {
    const payload = JSON.stringify({ paths: [file] }).replace(/'/g, "\\'");
    await activateAction('automation-emit', `[<('file-drop', '${payload}')>]`);
  };
  const stillSignedIn = async (what) => {
    assert.equal(await isShown(d, 'auth-gate'), false, what);
    assert.equal(await d.executeScript('return window.TM.isSignedIn();'), true, what);
    assert.deepEqual(await invoke(d, 'auth_account', {}), { ok: true, value: DEMO_EMAIL }, what);
  };

  step('a file that is not there any more, whose name holds the word');
  await drop(path.join(scratch, 'Unauthorized meeting.wav'));
  await waitUntil(async () => /^Transcription failed: /.test(await statusText()), { what: 'the failure', timeout: 30000 });
  assert.equal(await statusText(),
    'Transcription failed: “Unauthorized meeting.wav” is no longer there — it was moved, renamed or deleted.');
  await stillSignedIn('a file name never signs anyone out');
  await screenshot(d, 'session-missing-unauthorized-file');

  step('the storage host refuses the upload link: 401 with its XML body');
  await control('/_control/media', {
    put_fail_status: 401,
    put_fail_body: '<?xml version="1.0" encoding="UTF-8"?><Error><Code>Unauthorized</Code><Message>Request has expired</Message></Error>',
  });
  try {
    await drop(writeWav(path.join(scratch, 'refused take.wav'), { seconds: 1 }));
    await waitUntil(async () => (await statusText()) === 'Transcription failed: The upload link was refused. Try again.',
      { what: 'the refused upload', timeout: 30000 });
  } finally {
    await control('/_control/media', { put_fail_status: 0, put_fail_body: '' });
  }
  await stillSignedIn('a storage refusal never signs anyone out');
  assert.doesNotMatch(await d.executeScript('return document.body.innerText;'), /<Code>|Unauthorized<\/Code>/);
  await screenshot(d, 'session-storage-refused');

  // A "402" that is no low balance: in a file's name, a storage host's body, the reason a
  // job failed. Only the service's own 402 offers the top-up.
  const topUps = () => d.executeScript(
    "return [...document.querySelectorAll('.toast-item')].filter((t) => t.textContent.startsWith('Top up')).length;");
  const failsAs = async (file, shown, what) => {
    await d.executeScript("document.getElementById('status-text').textContent = '';");
    await drop(file);
    await waitUntil(async () => (await statusText()) === shown, { what, timeout: 30000 })
      .catch(async (e) => { throw new Error(`${e.message}; status: ${await statusText()}`); });
    assert.equal(await topUps(), 0, what);
  };
  step('402 in a missing file\'s name');
  await failsAs(path.join(scratch, 'Invoice 402.wav'),
    'Transcription failed: “Invoice 402.wav” is no longer there — it was moved, renamed or deleted.', 'the missing invoice');
  step('402 in the storage host\'s body');
  await control('/_control/media', {
    put_fail_status: 403,
    put_fail_body: '<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code><Message>402 Payment Required</Message></Error>',
  });
  try {
    await failsAs(writeWav(path.join(scratch, 'storage 402.wav'), { seconds: 1 }),
      'Transcription failed: The upload link was refused. Try again.', 'the storage refusal');
  } finally {
    await control('/_control/media', { put_fail_status: 0, put_fail_body: '' });
  }
  step('402 in the reason a job failed');
  await control('/_control/media', { fail_next_job: '402 minutes were not enough' });
  await failsAs(writeWav(path.join(scratch, 'long take.wav'), { seconds: 1 }),
    'Transcription failed: transcription failed: 402 minutes were not enough', 'the failed job');
  await stillSignedIn('no 402 in a text signs anyone out');
  await screenshot(d, 'session-402-not-a-balance');
  assert.deepEqual(await pageErrors(d), []);
});

// A session bus of its own with no service on it (no service files to start one from):
// nothing answers for the Secret Service.
async function bareSessionBus(dir) {
  const socket = path.join(dir, 'bare-bus');
  const config = path.join(dir, 'bare-bus.conf');
  fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const proc = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--nopidfile'], { stdio: 'ignore' });
  await waitUntil(() => fs.existsSync(socket), { what: 'the bare session bus' });
  return {
    address: `unix:path=${socket}`,
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await once(proc, 'exit');
      }
    },
  };
}

test('no Secret Service on the session bus: the gate names the keyring, the log the cause', { timeout: 120000 }, async () => {
  const bus = await bareSessionBus(scratch);
  try {
    const app = await launch({ env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    const d = app.driver;
    await waitUntil(() => isShown(d, 'auth-gate'), { what: 'the sign-in gate', timeout: 20000 });
    await d.findElement(By.id('auth-email')).sendKeys(DEMO_EMAIL);
    await d.findElement(By.id('auth-password')).sendKeys(DEMO_PASSWORD);
    // Pressed from a timer of the page (see signInIfGated).
    await d.executeScript('setTimeout(() => document.getElementById("auth-gate-signin").click(), 0);');
    await waitUntil(() => d.executeScript("return document.getElementById('auth-gate-status').classList.contains('is-error');"),
      { what: 'the failed sign-in', timeout: 30000 });
    assert.equal(await d.executeScript("return document.getElementById('auth-gate-status').textContent;"),
      'Couldn’t reach the keyring, where Tallowmere keeps your sign-in. '
      + 'Start or unlock your keyring (the Secret Service: GNOME Keyring, KeePassXC, …), then try again.');
    assert.equal(await isShown(d, 'auth-gate'), true);
    await painted(d);
    await screenshot(d, 'session-no-keyring');
    const log = app.log.join('');
    assert.match(log, /\[keyring\] write tumgctft-ijxjkxi-e3: Couldn't access platform secure storage: .*org\.freedesktop\.secrets/);
    assert.ok(!log.includes(DEMO_PASSWORD), 'the log never holds the password');
    assert.ok(!/"access_token"|idt-\d/.test(log), 'nor a token');
    await app.stop();
  } finally {
    await bus.stop();
  }
});

test('an outage of the sign-in service that is over ends on every screen: the Library\'s Try again brings back Home and the sidebar', { timeout: 180000 }, () => restoring([LIFETIME, NO_OUTAGE], async () => {
  // Tokens of 30 seconds: every call renews first, so each meets the outage while it lasts.
  await control('/idp/_control/expires-in', { expires_in: '30' });
  await control('/_control/activity', { preset: 'busy' });
  const app = await launch();
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await signInIfGated(d);
  const js = (body) => d.executeScript(body);
  const sidebar = () => js(`return { email: document.getElementById('sidebar-account-email').textContent,
    credits: document.getElementById('sidebar-account-credits').textContent };`);
  const homeCards = () => js("return document.querySelectorAll('#home-recent-row .home-card--item').length;");
  const cloud = (await invoke(d, 'list_jobs', { limit: 50 })).value;
  // Home's row shows at most 24 cards.
  const jobCount = Math.min(24, (Array.isArray(cloud) ? cloud : cloud.jobs).length);
  assert.ok(jobCount > 0, 'the account has jobs');
  await waitUntil(async () => (await sidebar()).email === DEMO_EMAIL, { what: 'the account', timeout: 20000 });
  await waitUntil(async () => (await homeCards()) >= jobCount, { what: 'Home with the cloud', timeout: 20000 });

  step('the sign-in service goes down: the sidebar, Home and the Library tell of it');
  await control('/idp/_control/token-outage', { statuses: Array(60).fill(503) });
  await js('window.TM.refreshCredits();');
  await waitUntil(async () => (await sidebar()).credits === 'Sign-in service not answering — tap to retry',
    { what: 'the sidebar\'s outage line', timeout: 30000 });
  assert.equal((await sidebar()).email, 'Signed in');
  await openScreen(d, 'home');
  await waitUntil(async () => (await failureText(d, 'home-recent-cloud-state')) !== null, { what: 'Home\'s outage banner', timeout: 30000 });
  assert.match(await failureText(d, 'home-recent-cloud-state'), /sign-in service isn’t answering/);
  await openScreen(d, 'library');
  await waitUntil(async () => (await failureText(d, 'library-cloud-state')) !== null, { what: 'the Library\'s outage', timeout: 30000 });
  assert.equal(await cloudRows(d), 0);
  await painted(d);
  await screenshot(d, 'session-outage-sidebar-library');

  step('it answers again: one Try again, and every screen shows its content');
  await control('/idp/_control/token-outage', { statuses: [] });
  await js("document.querySelector('#library-cloud-state .tm-error-retry').click();");
  await waitUntil(async () => (await cloudRows(d)) > 0, { what: 'the cloud rows', timeout: 30000 });
  await waitUntil(async () => {
    const s = await sidebar();
    return s.email === DEMO_EMAIL && !/not answering/.test(s.credits) && !/Loading/.test(s.credits);
  }, { what: 'the sidebar\'s account lines', timeout: 30000 });
  await waitUntil(async () => (await failureText(d, 'home-recent-cloud-state')) === null, { what: 'Home without the banner', timeout: 30000 });
  await js("document.querySelector('#screen-library [data-back]').click();");
  await waitUntil(() => isShown(d, 'screen-upload'), { what: 'Home' });
  await waitUntil(async () => (await homeCards()) >= jobCount, { what: 'Home with the cloud again', timeout: 20000 });
  assert.equal(await failureText(d, 'home-recent-cloud-state'), null);
  assert.equal(await js('return window.TM.isSignedIn();'), true);
  await painted(d);
  await screenshot(d, 'session-outage-over-home');
  assert.deepEqual(await pageErrors(d), []);
}));

// Last in this file: it ends every session the stand-in has handed out.
test('a link sent after the session ended takes the signed-out path, as a file does', { timeout: 120000 }, async () => {
  // Jobs in the account, so that the lists' reads after the sign-in can be seen to be over.
  await control('/_control/activity', { preset: 'busy' });
  const app = await launch();
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await signInIfGated(d);
  // The link must be the first call to meet the ended session. Every read the sign-in
  // started is over first (the account lines, Home's row and the Library, 400 ms after the
  // sign-in): otherwise one of them may meet it, the page signs out, and the link is never
  // sent ("Sign in to transcribe.").
  const js = (body) => d.executeScript(body);
  const jobs = (await invoke(d, 'list_jobs', { limit: 50 })).value;
  const jobCount = Math.min(24, (Array.isArray(jobs) ? jobs : jobs.jobs).length);
  assert.ok(jobCount > 0, 'the account has jobs');
  await waitUntil(async () => {
    const credits = await js("return document.getElementById('sidebar-account-credits').textContent;");
    return await js("return document.getElementById('sidebar-account-email').textContent;") === DEMO_EMAIL
      && /available|on Pro|Free trial|Bonus|top up/.test(credits);
  }, { what: 'the account lines', timeout: 30000 });
  await waitUntil(async () => (await js("return document.querySelectorAll('#home-recent-row .home-card--item').length;")) >= jobCount,
    { what: 'Home with the cloud', timeout: 30000 });
  await waitUntil(async () => (await cloudRows(d)) > 0, { what: 'the Library with the cloud', timeout: 30000 });

  // The identity provider refuses every token and every renewal from now on.
  await control('/idp/_control/expire-id-tokens', {});
  await control('/idp/_control/revoke-refresh-tokens', {});
  step('a link is sent');
  await d.executeScript(`window.__statuses = [];
    const el = document.getElementById('status-text');
    new MutationObserver(() => window.__statuses.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });`);
  await d.executeScript(`document.getElementById('hero-tab-link').click();
    document.getElementById('home-url-input').value = 'https://media.example.test/talk.mp3';
    setTimeout(() => document.getElementById('home-url-form').requestSubmit(), 0);`);
  await waitUntil(() => isShown(d, 'auth-gate'), { what: 'the sign-in gate', timeout: 30000 });
  const statuses = () => d.executeScript('return window.__statuses;');
  assert.ok((await statuses()).includes('Sending the link…'), JSON.stringify(await statuses()));
  await waitUntil(async () => (await js("return document.getElementById('status-text').textContent;"))
    === 'Tallowmere session expired — sign in again to continue using Cloud.', { what: 'the session\'s end told' })
    .catch(async (e) => { throw new Error(`${e.message}; statuses: ${JSON.stringify(await statuses())}`); });
  assert.equal(await d.executeScript('return window.TM.isSignedIn();'), false);
  assert.deepEqual(await invoke(d, 'auth_status', {}), { ok: true, value: false }, 'the stored sign-in is gone');
  // The link's own failure took that path: it was never told as a failed link.
  assert.ok(!(await statuses()).some((t) => t.startsWith('Link transcription failed')), JSON.stringify(await statuses()));
  await painted(d);
  await screenshot(d, 'session-link-after-the-end');
  assert.deepEqual(await pageErrors(d), []);
  await app.stop();
});
