// A recording when the process ends or the window closes, end to end: the real
// application records the speakers' monitor of the test session's sound server (it delivers
// like a sound card, in small blocks). SIGTERM ends the program with the recording's file
// complete; kill -9 leaves a file whose header tells what it holds; with a tray host on
// the session bus, closing the window hides it while the recording goes on, the tray's
// "Open Tallowmere" brings it back and the tray's Quit completes the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  activateAction, appId, appIsRunning, appPid, invoke, screenshot, signInIfGated, useApp, waitUntil,
} from './lib/app.mjs';

const MONITOR = 'Monitor of Built-in Audio Analog Stereo';
const RATE = 44100;
const here = path.dirname(fileURLToPath(import.meta.url));

// Each test starts its own application.
const { launch, scratch: tmp } = useApp({ start: false, scratch: 'tallowmere-e2e-record-exit-', timeout: 60000 });

const step = (what) => process.stderr.write(`[e2e record_exit] ${what}\n`);

function run(cmd, args, { timeout = 15000 } = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout: String(stdout), stderr: String(stderr) }));
  });
}

// True once the process has ended (gone, or a zombie its parent has not reaped yet).
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch (_) {
    return true;
  }
}

// The WAV's header against its size, and what Python's reader takes from it.
function inspectWav(file) {
  const bytes = fs.readFileSync(file);
  const pyRead = execFileSync('python3', ['-c', `import sys, wave
w = wave.open(sys.argv[1], 'rb')
print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), len(w.readframes(w.getnframes())))`, file]).toString().trim().split(' ').map(Number);
  return {
    size: bytes.length,
    riff: bytes.readUInt32LE(4),
    data: bytes.readUInt32LE(40),
    channels: pyRead[0],
    width: pyRead[1],
    rate: pyRead[2],
    frames: pyRead[3],
    read: pyRead[4],
  };
}

// Starts the application recording the speakers' monitor into `folder`; answers the app
// and the file. Waits until at least `seconds` of audio have reached the file.
async function startRecording(folder, seconds, extra = {}) {
  const app = await launch({ env: { TMPDIR: folder }, ...extra });
  const started = await (async () => {
    // The first start in a fresh session may take a while on a busy machine.
    await waitUntil(() => app.driver.executeScript("return typeof window.shellBridge === 'object';").catch(() => false),
      { what: 'the page bridge', timeout: 90000 });
    return invoke(app.driver, 'start_recording', { deviceName: MONITOR, source: 'system' });
  })().catch(async (e) => {
    await stopApp(app);
    throw new Error(`${e.message}; application output: ${app.log.join('').slice(-3000)}`);
  });
  assert.equal(started.ok, true, JSON.stringify(started));
  const file = started.value;
  assert.ok(file.startsWith(path.join(folder, 'tallowmere-recordings')), file);
  await waitUntil(() => fs.existsSync(file) && fs.statSync(file).size >= 44 + seconds * RATE * 2,
    { what: `${seconds} s of audio in the file`, timeout: 30000 });
  return { app, file };
}

// The same as a user does it: signed in, the Record screen, System Audio, Start.
async function startRecordingFromPage(folder, seconds) {
  const app = await launch({ env: { TMPDIR: folder } });
  const d = app.driver;
  try {
    await waitUntil(() => d.executeScript("return typeof window.shellBridge === 'object';").catch(() => false),
      { what: 'the page bridge', timeout: 90000 });
    await signInIfGated(d);
    await d.executeScript("setTimeout(async () => (await import('/app.js')).showScreen('record'), 0);");
    const system = "document.querySelector('#screen-record [data-source=system]')";
    await waitUntil(() => d.executeScript(`return !${system}.classList.contains('disabled');`),
      { what: 'System Audio to be offered', timeout: 20000 });
    await d.executeScript(`setTimeout(() => { ${system}.click(); document.getElementById('record-toggle').click(); }, 0);`);
  } catch (e) {
    await stopApp(app);
    throw new Error(`${e.message}; application output: ${app.log.join('').slice(-3000)}`);
  }
  const recordings = path.join(folder, 'tallowmere-recordings');
  const found = () => (fs.existsSync(recordings) ? fs.readdirSync(recordings).map((f) => path.join(recordings, f)) : []);
  await waitUntil(() => found().some((f) => fs.statSync(f).size >= 44 + seconds * RATE * 2),
    { what: `${seconds} s of audio in the file`, timeout: 30000 });
  const files = found();
  assert.equal(files.length, 1, JSON.stringify(files));
  return { app, file: files[0] };
}

async function stopApp(app) {
  try {
    await app.stop();
  } catch (e) {
    step(`stopping: ${e.message}`);
  }
}

test('SIGTERM during a recording completes its WAV before the process ends', { timeout: 120000 }, async () => {
  const folder = fs.mkdtempSync(path.join(tmp, 'term-'));
  const { app, file } = await startRecording(folder, 2);
  try {
    const pid = appPid(app);
    assert.ok(pid, 'the application process');
    step('SIGTERM');
    process.kill(pid, 'SIGTERM');
    await waitUntil(() => ended(pid), { what: 'the application to end', timeout: 20000 });
    const log = app.log.join('');
    assert.match(log, /\[tallowmere-recording\] stopped at exit; the file is complete/, log.slice(-3000));
    const wav = inspectWav(file);
    assert.equal(wav.riff, wav.size - 8, JSON.stringify(wav));
    assert.equal(wav.data, wav.size - 44, JSON.stringify(wav));
    assert.deepEqual([wav.channels, wav.width, wav.rate], [1, 2, RATE]);
    assert.equal(wav.frames, wav.data / 2);
    assert.equal(wav.read, wav.data);
    assert.ok(wav.frames >= 2 * RATE, `${wav.frames} frames`);
  } finally {
    await stopApp(app);
  }
});

test('kill -9 during a recording leaves a WAV that reads back all but the last moment', { timeout: 120000 }, async () => {
  const folder = fs.mkdtempSync(path.join(tmp, 'kill-'));
  const { app, file } = await startRecording(folder, 3);
  try {
    const pid = appPid(app);
    assert.ok(pid, 'the application process');
    step('SIGKILL');
    process.kill(pid, 'SIGKILL');
    await waitUntil(() => ended(pid), { what: 'the application to end', timeout: 20000 });
    const wav = inspectWav(file);
    // The header describes every sample in the file; what was lost is what the process
    // still held in memory, less than a second (an 8 KiB buffer: under 0.1 s here).
    assert.equal(wav.riff, wav.size - 8, JSON.stringify(wav));
    assert.equal(wav.data, wav.size - 44, JSON.stringify(wav));
    assert.equal(wav.frames, wav.data / 2);
    assert.equal(wav.read, wav.data);
    assert.ok(wav.frames >= 3 * RATE, `${wav.frames} frames`);
  } finally {
    await stopApp(app);
  }
});

// A tray host: the watcher compiled from its source for this run.
async function startTrayHost() {
  const binary = path.join(tmp, 'sni-watcher');
  const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gio-2.0']).toString().trim().split(/\s+/);
  execFileSync('cc', ['-o', binary, path.join(here, 'lib/sni_watcher.c'), ...flags]);
  const proc = spawn(binary, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await waitUntil(() => out.includes('ready'), { what: 'the tray host' });
  return proc;
}

// The tray menu's items over com.canonical.dbusmenu: {label: id}.
async function trayItems() {
  const r = await run('gdbus', ['call', '--session', '--dest', appId, '--object-path',
    '/org/ayatana/NotificationItem/tallowmere/Menu', '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  if (r.code !== 0) throw new Error(`dbusmenu GetLayout: ${r.stderr}`);
  const items = {};
  for (const m of r.stdout.matchAll(/<\((\d+), \{([^}]*)\}/g)) {
    const label = /'label': <'((?:[^'\\]|\\.)*)'>/.exec(m[2]);
    if (label) items[label[1]] = Number(m[1]);
  }
  return items;
}

async function chooseTrayItem(label) {
  const items = await trayItems();
  assert.ok(label in items, `${label} in ${JSON.stringify(items)}`);
  const r = await run('gdbus', ['call', '--session', '--dest', appId, '--object-path',
    '/org/ayatana/NotificationItem/tallowmere/Menu', '--method', 'com.canonical.dbusmenu.Event',
    '--', String(items[label]), 'clicked', '<0>', '0']);
  assert.equal(r.code, 0, r.stderr);
}

async function windowVisible() {
  const r = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tallowmere$']);
  return r.stdout.trim() !== '';
}

test('with a tray host, closing the window hides it and the recording goes on; Quit completes the file', { timeout: 180000 }, async () => {
  const host = await startTrayHost();
  const folder = fs.mkdtempSync(path.join(tmp, 'tray-'));
  const { app, file } = await startRecordingFromPage(folder, 1);
  try {
    await waitUntil(windowVisible, { what: 'the window shown' });
    step('close the window');
    await activateAction('automation-close-window', '[]');
    await waitUntil(async () => !(await windowVisible()), { what: 'the window hidden', timeout: 10000 })
      .catch(async (e) => {
        const windows = await run('xdotool', ['search', '--onlyvisible', '--name', '.']);
        throw new Error(`${e.message}; visible windows: ${windows.stdout.trim().split('\n').length}; `
          + `application output: ${app.log.join('').slice(-2000)}`);
      });
    assert.equal(await appIsRunning(), true, 'the program goes on');
    const sizeAtClose = fs.statSync(file).size;
    await waitUntil(() => fs.statSync(file).size > sizeAtClose + RATE * 2,
      { what: 'the recording to go on while hidden', timeout: 20000 });
    const state = await invoke(app.driver, 'get_recording_state', {});
    assert.equal(state.value.recording, true, JSON.stringify(state));

    step('the tray brings the window back');
    await chooseTrayItem('Open Tallowmere');
    await waitUntil(windowVisible, { what: 'the window shown again' });
    const toggle = () => app.driver.executeScript("return document.getElementById('record-toggle-label').textContent;");
    await waitUntil(async () => /stop/i.test(await toggle()), { what: 'the Record screen to show the recording' })
      .catch(async (e) => { throw new Error(`${e.message}: ${await toggle()}`); });
    await screenshot(app.driver, 'record-exit-1-back-from-tray');

    step("the tray's Quit");
    const pid = appPid(app);
    await chooseTrayItem('Quit Tallowmere');
    await waitUntil(() => ended(pid), { what: 'the application to end', timeout: 20000 });
    assert.match(app.log.join(''), /\[tallowmere-recording\] stopped at exit; the file is complete/);
    const wav = inspectWav(file);
    assert.equal(wav.data, wav.size - 44, JSON.stringify(wav));
    assert.equal(wav.read, wav.data);
    assert.ok(wav.frames >= 2 * RATE, `${wav.frames} frames`);
  } finally {
    await stopApp(app);
    host.kill('SIGTERM');
    await once(host, 'exit').catch(() => {});
  }
});

test('a full disk ends the recording at once; the Record screen says so and the file reads back', { timeout: 120000 }, async (t) => {
  // A 64 KiB file system as the recordings folder: it fills in well under a second.
  const full = fs.mkdtempSync(path.join(tmp, 'full-'));
  const mounted = await run('mount', ['-t', 'tmpfs', '-o', 'size=64k', 'tmpfs', full]);
  if (mounted.code !== 0) {
    t.skip(`cannot mount a small file system here: ${mounted.stderr.trim()}`);
    return;
  }
  const app = await launch({ env: { TMPDIR: fs.mkdtempSync(path.join(tmp, 'full-tmp-')) } });
  try {
    const d = app.driver;
    await waitUntil(() => d.executeScript("return typeof window.shellBridge === 'object';").catch(() => false),
      { what: 'the page bridge', timeout: 90000 });
    await signInIfGated(d);
    const set = await invoke(d, 'set_recordings_dir', { path: full });
    assert.equal(set.ok, true, JSON.stringify(set));
    await d.executeScript(`setTimeout(async () => {
      (await import('/app.js')).showScreen('record');
      document.getElementById('device-select').value = '';
      document.getElementById('record-toggle').click();
    }, 0);`);
    const status = () => d.executeScript("return document.getElementById('record-status').textContent;");
    await waitUntil(async () => (await status()).startsWith('Recording stopped'),
      { what: 'the Record screen to tell', timeout: 30000 })
      .catch(async (e) => {
        const sizes = fs.readdirSync(full).map((f) => `${f}: ${fs.statSync(path.join(full, f)).size}`);
        const native = await invoke(d, 'get_recording_state', {});
        throw new Error(`${e.message}; status: ${await status()}; files: ${sizes}; state: ${JSON.stringify(native)}; `
          + `application output: ${app.log.join('').slice(-2000)}`);
      });
    assert.equal(await status(), 'Recording stopped: write wav: No space left on device (os error 28)');
    const hint = await d.executeScript("return document.getElementById('record-hint').textContent;");
    const files = fs.readdirSync(full);
    assert.equal(files.length, 1, JSON.stringify(files));
    assert.equal(hint, `What was recorded until then is saved at ${path.join(full, files[0])}`);
    await screenshot(d, 'record-exit-2-disk-full');
    const wav = inspectWav(path.join(full, files[0]));
    assert.equal(wav.data, wav.frames * 2, JSON.stringify(wav));
    assert.equal(wav.read, wav.data);
    assert.ok(wav.size > 32 * 1024, `${wav.size} bytes kept`);
    const state = await invoke(d, 'get_recording_state', {});
    assert.equal(state.value.recording, false);
  } finally {
    await stopApp(app);
    await run('umount', [full]);
  }
});

// A sound server of the test's own (its socket and runtime folder under `dir`) with a
// 440 Hz sine source as its default input: answers {address, proc} once it answers.
async function ownSoundServer(dir) {
  const runtime = path.join(dir, 'runtime');
  fs.mkdirSync(path.join(runtime, 'pulse'), { recursive: true, mode: 0o700 });
  const socket = path.join(runtime, 'pulse', 'native');
  // Off the session's D-Bus: its name there is the session server's.
  const env = { ...process.env, XDG_RUNTIME_DIR: runtime, PULSE_SERVER: `unix:${socket}`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(runtime, 'no-bus')}` };
  const proc = spawn('pulseaudio', ['-n', '--daemonize=no', '--use-pid-file=no', '--exit-idle-time=-1', '--system=no',
    '--realtime=no', '--high-priority=no', '--log-target=stderr', '--log-level=error',
    '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    '-L', 'module-sine-source source_name=microphone frequency=440'], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const pactl = (args) => new Promise((resolve) => {
    execFile('pactl', args, { env, timeout: 5000 }, (error) => resolve(!error));
  });
  await waitUntil(() => pactl(['info']), { what: 'the sound server of the test', timeout: 20000 });
  assert.ok(await pactl(['set-default-source', 'microphone']));
  return { address: `unix:${socket}`, proc };
}

test('a sound server stopped during a recording: the Record screen says the input stopped, and the file is kept', { timeout: 120000 }, async () => {
  const dir = fs.mkdtempSync(path.join(tmp, 'stopped-server-'));
  const server = await ownSoundServer(dir);
  const app = await launch({ env: { TMPDIR: dir, PULSE_SERVER: server.address } });
  const d = app.driver;
  const text = (id) => d.executeScript('return document.getElementById(arguments[0]).textContent;', id);
  try {
    await waitUntil(() => d.executeScript("return typeof window.shellBridge === 'object';").catch(() => false),
      { what: 'the page bridge', timeout: 90000 });
    await signInIfGated(d);
    step('The microphone records.');
    await d.executeScript(`setTimeout(async () => {
      (await import('/app.js')).showScreen('record');
      document.getElementById('record-toggle').click();
    }, 0);`);
    await waitUntil(async () => (await text('record-status')) === 'Recording…', { what: 'the recording', timeout: 30000 });
    const recordings = path.join(dir, 'tallowmere-recordings');
    await waitUntil(() => fs.existsSync(recordings) && fs.readdirSync(recordings)
      .some((f) => fs.statSync(path.join(recordings, f)).size >= 44 + RATE * 2),
    { what: 'a second of audio in the file', timeout: 30000 });

    step('The sound server is stopped: the stream stays open and sends nothing.');
    process.kill(server.proc.pid, 'SIGSTOP');
    await waitUntil(async () => (await text('record-status')).startsWith('Recording stopped'),
      { what: 'the Record screen to tell', timeout: 30000 })
      .catch(async (e) => {
        throw new Error(`${e.message}; status: ${await text('record-status')}; application output: ${app.log.join('').slice(-2000)}`);
      });
    assert.equal(await text('record-status'), 'Recording stopped: the input stopped sending sound');
    assert.equal(await text('record-toggle-label'), 'Start Recording');
    const files = fs.readdirSync(recordings);
    assert.equal(files.length, 1, JSON.stringify(files));
    const file = path.join(recordings, files[0]);
    assert.equal(await text('record-hint'), `What was recorded until then is saved at ${file}`);
    await screenshot(d, 'record-exit-3-input-stopped');
    // What was recorded before the server stopped is a complete file.
    const wav = inspectWav(file);
    assert.equal(wav.data, wav.size - 44, JSON.stringify(wav));
    assert.equal(wav.read, wav.data);
    assert.ok(wav.frames >= wav.rate, `${wav.frames} frames`);
    const state = await invoke(d, 'get_recording_state', {});
    assert.equal(state.value.recording, false);

    step('The sound server answers again; Transcribe sends the kept part the way a stop does.');
    // (The transcript opens with its audio, which a stopped server would not play.)
    process.kill(server.proc.pid, 'SIGCONT');
    assert.equal(await text('record-transcribe'), 'Transcribe');
    await d.executeScript("setTimeout(() => document.getElementById('record-transcribe').click(), 0);");
    await waitUntil(async () => /^(Transcribed\.|Not transcribed)/.test(await text('record-status')),
      { what: 'the transcription of the kept part', timeout: 60000 })
      .catch(async (e) => { throw new Error(`${e.message}; status: ${await text('record-status')}; home: ${await text('status-text')}`); });
    assert.equal(await text('record-status'), 'Transcribed.');
    assert.equal(await d.executeScript("return !document.getElementById('result-panel').classList.contains('hidden');"), true,
      'the transcript opened on Home');
    assert.equal(await d.executeScript("return document.getElementById('record-transcribe').classList.contains('hidden');"), true);
  } finally {
    await stopApp(app);
    process.kill(server.proc.pid, 'SIGCONT');
    server.proc.kill('SIGTERM');
    await once(server.proc, 'exit').catch(() => {});
  }
});
