// The watched folder end to end: settings (saved through the page's bridge) name a
// temporary folder, a webhook receiver of the stand-in and an Obsidian vault; an MP3
// copied into the folder is uploaded, transcribed, delivered to the webhook with
// "source":"watch", written as a note into the vault and logged, and the pipeline's
// "watch-progress" ends with "done". With `delete_after` the copied file is gone after its
// run. A watched folder that is a link follows it when it is pointed elsewhere, and the
// log says what the watch took. Files that found nobody signed in are sent at the next
// sign-in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { appId, invoke, screenshot, useApp, waitUntil } from './lib/app.mjs';

const DEMO_EMAIL = 'demo@tallowmere.test';
const DEMO_PASSWORD = 'demo-password-1';

// The watched folder and the vault live in `work`.
const { app, standin, restart, scratch: work } = useApp({
  standinArgs: ['--demo-email', DEMO_EMAIL, '--demo-password', DEMO_PASSWORD],
  scratch: 'tm-e2e-watch-',
});

const step = (what) => process.stderr.write(`[e2e watch] ${what}\n`);

// A small MPEG audio file: an ID3 tag and silent frames (the stand-in does not decode it).
function mp3Bytes(frames = 40) {
  const id3 = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, 0, 0, 0, 0]);
  const frame = Buffer.alloc(417);
  frame.set([0xff, 0xfb, 0x90, 0x64]);
  return Buffer.concat([id3, ...Array.from({ length: frames }, () => frame)]);
}

// Copies like a file manager: the bytes arrive in pieces.
function copyInto(folder, name, bytes) {
  const staged = path.join(work, `staged-${name}`);
  fs.writeFileSync(staged, bytes);
  const target = path.join(folder, name);
  const fd = fs.openSync(target, 'w');
  const src = fs.readFileSync(staged);
  for (let off = 0; off < src.length; off += 4096) fs.writeSync(fd, src, off, Math.min(4096, src.length - off));
  fs.closeSync(fd);
  return target;
}

// From now on the page keeps the watcher's events, by name, in a new `__e2eEvents`
// (listeners of an earlier call keep filling the object they were given).
async function listenToWatchEvents(driver) {
  const answer = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const kept = window.__e2eEvents = {};
     Promise.all(['watch-status', 'watch-progress', 'watch-error'].map((name) =>
       window.shellBridge.listen(name, (e) => {
         const payload = e && typeof e === 'object' && 'payload' in e ? e.payload : e;
         (kept[name] = kept[name] || []).push(payload);
       }))).then(() => done(true), (e) => done(String(e)));`,
  );
  assert.equal(answer, true);
}

async function events(driver, name) {
  return driver.executeScript('return (window.__e2eEvents || {})[arguments[0]] || [];', name);
}

async function deliveries(hook) {
  const res = await fetch(`${standin.url}/_control/hooks/${hook}`);
  return (await res.json()).deliveries;
}

test('a copied MP3 is transcribed and reaches the webhook, the vault and the log', { timeout: 120000 }, async () => {
  const d = app.driver;
  const folder = path.join(work, 'Watched');
  const vault = path.join(work, 'Vault');
  fs.mkdirSync(folder);

  step('Sign in and listen to the watcher events.');
  const signed = await invoke(d, 'sign_in_password', { email: DEMO_EMAIL, password: DEMO_PASSWORD });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await listenToWatchEvents(d);

  step('Save the settings: watched folder, webhook, vault.');
  const current = await invoke(d, 'get_settings', {});
  assert.equal(current.ok, true);
  const settings = {
    ...current.value,
    watch: { folder, enabled: true, delete_after: false, library_folder_id: null },
    webhook: { url: `${standin.url}/hooks/e2e`, headers: { 'X-E2E': 'yes' }, max_attempts: 3, enabled: true },
    obsidian: { vault_path: vault, subfolder: 'Transcripts', enabled: true },
  };
  const saved = await invoke(d, 'set_settings', { settings });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  assert.equal(saved.value.watch_warning, undefined);
  assert.equal(saved.value.watch.folder, folder);
  await waitUntil(async () => (await events(d, 'watch-status')).length === 1, { what: 'watch-status' });
  assert.deepEqual((await events(d, 'watch-status'))[0], { folder, running: true });

  step('Copy an MP3 into the folder.');
  const first = copyInto(folder, 'Standup Notes.mp3', mp3Bytes());
  await waitUntil(
    async () => (await events(d, 'watch-progress')).some((e) => e.phase === 'done'),
    { timeout: 60000, interval: 250, what: 'the done event' },
  );
  const progress = await events(d, 'watch-progress');
  assert.deepEqual(progress.map((e) => e.phase), ['init', 'uploading', 'transcribing', 'done']);
  const done = progress[3];
  assert.equal(done.filename, 'Standup Notes.mp3');
  assert.equal(done.report.webhook_attempted, true);
  assert.equal(done.report.obsidian_attempted, true);
  assert.equal(done.report.obsidian_error, null);
  assert.deepEqual(await events(d, 'watch-error'), []);

  step('The note is in the vault.');
  const note = done.report.obsidian_path;
  assert.equal(path.dirname(note), path.join(vault, 'Transcripts'));
  assert.match(path.basename(note), /^\d{4}-\d{2}-\d{2}-standup-notes\.md$/);
  const text = fs.readFileSync(note, 'utf8');
  assert.match(text, /^---\ndate: \d{4}-\d{2}-\d{2}\nsource: watch\nfilename: "Standup Notes\.mp3"\n/);
  assert.match(text, new RegExp(`job_id: ${done.job_id}\n---\n\n# Standup Notes\\.mp3\n\n`));

  step('The webhook received the transcript, and the delivery is logged.');
  await waitUntil(async () => (await deliveries('e2e')).length === 1, { what: 'the webhook delivery' });
  const [delivery] = await deliveries('e2e');
  const body = JSON.parse(delivery.body);
  assert.equal(body.source, 'watch');
  assert.equal(body.job_id, done.job_id);
  assert.equal(body.filename, 'Standup Notes.mp3');
  assert.ok(body.transcript_text.length > 0);
  assert.ok(delivery.headers.some(([k, v]) => k.toLowerCase() === 'x-e2e' && v === 'yes'));
  assert.ok(delivery.body.includes('"source":"watch"'));
  await waitUntil(async () => {
    const s = await invoke(d, 'get_settings', {});
    return s.ok && s.value.webhook_log.length === 1;
  }, { what: 'the log entry' });
  const log = (await invoke(d, 'get_settings', {})).value.webhook_log;
  assert.equal(log[0].ok, true);
  assert.equal(log[0].status, 200);
  assert.equal(log[0].url, `${standin.url}/hooks/e2e`);
  assert.match(log[0].message, /^delivered \(\d+ bytes\)$/);
  assert.ok(fs.existsSync(first));

  step('With delete_after, the next file is gone after its run; the log stays.');
  const again = await invoke(d, 'set_settings', {
    settings: { ...settings, webhook_log: [], watch: { ...settings.watch, delete_after: true } },
  });
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.equal(again.value.webhook_log.length, 1);
  assert.equal((await events(d, 'watch-status')).length, 1); // the same folder: kept running
  const second = copyInto(folder, 'Retro.mp3', mp3Bytes(60));
  await waitUntil(
    async () => (await events(d, 'watch-progress')).filter((e) => e.phase === 'done').length === 2,
    { timeout: 60000, interval: 250, what: 'the second done event' },
  );
  assert.equal(fs.existsSync(second), false);
  assert.ok(fs.existsSync(first));
  await waitUntil(async () => (await deliveries('e2e')).length === 2, { what: 'the second delivery' });
  await screenshot(d, 'watch-integrations');
});

test('the watcher starts at launch from the saved settings', { timeout: 120000 }, async () => {
  const folder = path.join(work, 'Boot');
  fs.mkdirSync(folder);
  step('Start with settings that already watch a folder and delete what they took.');
  await restart({
    prepare(dirs) {
      const data = path.join(dirs.XDG_DATA_HOME, appId);
      fs.mkdirSync(data, { recursive: true });
      fs.writeFileSync(path.join(data, 'settings.json'),
        JSON.stringify({ watch: { folder, enabled: true, delete_after: true } }, null, 2), { mode: 0o600 });
    },
  });
  const d = app.driver;
  const signed = await invoke(d, 'sign_in_password', { email: DEMO_EMAIL, password: DEMO_PASSWORD });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await listenToWatchEvents(d);

  step('A file copied in is taken without any save of the settings.');
  const copied = copyInto(folder, 'Launch.wav', mp3Bytes(30));
  await waitUntil(
    async () => (await events(d, 'watch-progress')).some((e) => e.phase === 'done'),
    { timeout: 60000, interval: 250, what: 'the done event' },
  );
  assert.equal((await events(d, 'watch-progress')).find((e) => e.phase === 'done').filename, 'Launch.wav');
  assert.equal(fs.existsSync(copied), false);
});

test('a watched link pointed at another folder takes the files that arrive there', { timeout: 120000 }, async () => {
  const d = app.driver;
  const first = path.join(work, 'SyncA');
  const second = path.join(work, 'SyncB');
  const link = path.join(work, 'Linked');
  fs.mkdirSync(first);
  fs.mkdirSync(second);
  fs.symlinkSync(first, link);
  const signed = await invoke(d, 'sign_in_password', { email: DEMO_EMAIL, password: DEMO_PASSWORD });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await listenToWatchEvents(d);
  const doneFor = async (name) =>
    (await events(d, 'watch-progress')).some((e) => e.phase === 'done' && e.filename === name);

  step('Watch the link.');
  const current = await invoke(d, 'get_settings', {});
  const saved = await invoke(d, 'set_settings', {
    settings: { ...current.value, watch: { folder: link, enabled: true, delete_after: false, library_folder_id: null } },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  assert.equal(saved.value.watch_warning, undefined);
  await waitUntil(async () => (await events(d, 'watch-status')).length === 1, { what: 'watch-status' });
  copyInto(first, 'Before.mp3', mp3Bytes());
  await waitUntil(() => doneFor('Before.mp3'), { timeout: 60000, interval: 250, what: 'Before.mp3 done' });

  step('Point the link at another folder: a file written there is taken.');
  const ln = spawnSync('ln', ['-sfn', second, link]);
  assert.equal(ln.status, 0, String(ln.stderr));
  await waitUntil(async () => (await events(d, 'watch-status')).length === 2, { what: 'the new watch-status' });
  assert.deepEqual((await events(d, 'watch-status'))[1], { folder: link, running: true });
  copyInto(second, 'After.mp3', mp3Bytes(50));
  await waitUntil(() => doneFor('After.mp3'), { timeout: 60000, interval: 250, what: 'After.mp3 done' });
  assert.deepEqual(await events(d, 'watch-error'), []);

  step('The log says what the watch took and finished, by file name.');
  await waitUntil(() => app.log.join('').includes('[watch] done "After.mp3"'), { what: 'the log line' });
  const log = app.log.join('');
  for (const line of ['[watch] taken "Before.mp3"', '[watch] done "Before.mp3"', '[watch] taken "After.mp3"']) {
    assert.ok(log.includes(line), line);
  }
  assert.ok(!log.includes(second + '/After.mp3'), 'file names only');
});

test('files that found nobody signed in are sent at the next sign-in', { timeout: 180000 }, async () => {
  const d = app.driver;
  const folder = path.join(work, 'SignedOut');
  fs.mkdirSync(folder);
  const signed = await invoke(d, 'sign_in_password', { email: DEMO_EMAIL, password: DEMO_PASSWORD });
  assert.equal(signed.ok, true, JSON.stringify(signed));
  await listenToWatchEvents(d);
  const current = await invoke(d, 'get_settings', {});
  const saved = await invoke(d, 'set_settings', {
    settings: { ...current.value, watch: { folder, enabled: true, delete_after: false, library_folder_id: null } },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  await waitUntil(async () => (await events(d, 'watch-status')).length === 1, { what: 'watch-status' });

  step('Thirty files copied in, and a sign-out at once, while they settle.');
  const names = Array.from({ length: 30 }, (_, i) => `Memo ${String(i + 1).padStart(2, '0')}.mp3`);
  for (const name of names) copyInto(folder, name, mp3Bytes(20));
  const out = await invoke(d, 'sign_out', {});
  assert.equal(out.ok, true, JSON.stringify(out));
  const waiting = () => app.log.join('').split('waits for a sign-in').length - 1;
  const doneNames = async () =>
    (await events(d, 'watch-progress')).filter((e) => e.phase === 'done').map((e) => e.filename);
  // Each file either went before the sign-out or waits for the next sign-in.
  await waitUntil(async () => waiting() + (await doneNames()).length === names.length,
    { timeout: 60000, interval: 250, what: 'every file sent or waiting' });
  assert.ok(waiting() > 0, 'some files found nobody signed in');
  assert.deepEqual(await events(d, 'watch-error'), []);

  step('Signed in again: every file is sent, once, without an error.');
  const again = await invoke(d, 'sign_in_password', { email: DEMO_EMAIL, password: DEMO_PASSWORD });
  assert.equal(again.ok, true, JSON.stringify(again));
  await waitUntil(async () => (await doneNames()).length === names.length,
    { timeout: 120000, interval: 500, what: 'every file done' });
  assert.deepEqual([...(await doneNames())].sort(), names);
  assert.deepEqual(await events(d, 'watch-error'), []);
});
