// The Record screen: start and stop, the state poll (timer, level meter, clipping and
// no-signal hints), start and stop failures, the tray's recording items, a recording that
// outlived a reload, the hand-off to transcription and its outcome, and the input devices.
// Three pages: the screen's rows on one with a still clock, the recording a page finds running
// when it loads on one of its own, and the device picker's first look, the tray's items and the
// screen's visibility on one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, homeAsFresh, rowAnswers, bridgeError, deferred, TEST_SITE_ORIGIN } from './lib/harness.mjs';
import { COMMAND_LINES_SCRIPT } from '../support/command_lines.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');
const PATH = '/tmp/tallowmere-recordings/tallowmere-mic-20240101-120000.wav';
const MIC = 'Sine source at 440 Hz';
const MONITOR = 'Monitor of Built-in Audio Analog Stereo';
// What the native side says, after the failing step, when no sound server runs or one does
// not answer; the recording state's `sound_server` tells which.
const NO_SERVER = 'no sound server: PulseAudio, or PipeWire with its PulseAudio service, is not running';
const SILENT_SERVER = 'sound server not answering: PulseAudio, or PipeWire with its PulseAudio service, '
  + 'takes the connection but does not answer';
const NO_SERVER_HINT = 'PulseAudio, or PipeWire with its PulseAudio service, is not running. '
  + 'Start it (for example: systemctl --user start pipewire-pulse), then try again.';
const SILENT_SERVER_HINT = 'PulseAudio, or PipeWire with its PulseAudio service, is running but does not answer. '
  + 'Restart it (for example: systemctl --user restart pipewire-pulse), then try again.';
const IDLE = { recording: false, source: null, device: null, duration_ms: 0, peak: 0, path: null, error: null };
const DEVICES = [
  { id: MONITOR, name: MONITOR, default: false, system_audio: true },
  { id: MIC, name: MIC, default: true, system_audio: false },
];

// A native recorder in the test: `state` is what get_recording_state answers.
function recorder(initial = null) {
  const r = { state: initial || { recording: false, source: null, device: null, duration_ms: 0, peak: 0, path: null } };
  r.answers = {
    get_recording_state: () => r.state,
    start_recording: (args) => {
      r.state = { recording: true, source: args.source, device: args.deviceName ?? 'default', duration_ms: 0, peak: 0, path: PATH };
      return PATH;
    },
    stop_recording: () => {
      r.state = { recording: false, source: null, device: null, duration_ms: 0, peak: 0, path: null };
      return PATH;
    },
  };
  r.set = (fields) => { r.state = { ...r.state, ...fields }; };
  return r;
}

function screen(page) {
  return page.evaluate(() => {
    const t = document.getElementById('record-toggle');
    const hint = document.getElementById('record-hint');
    return {
      label: document.getElementById('record-toggle-label').textContent,
      recording: t.classList.contains('recording'),
      dot: t.querySelector('.rec-dot').classList.contains('on'),
      disabled: t.disabled,
      busy: t.getAttribute('aria-busy'),
      status: document.getElementById('record-status').textContent,
      elapsed: document.getElementById('record-elapsed').textContent,
      meter: document.getElementById('meter-fill').style.width,
      clipping: document.getElementById('meter-fill').classList.contains('is-clipping'),
      hint: hint.textContent,
      hintClass: ['hint-warn', 'hint-info'].filter((c) => hint.classList.contains(c)).join(' '),
    };
  });
}

const showRecord = (page) => page.evaluate(async () => (await import('/app.js')).showScreen('record'));
const currentScreen = (page) => page.evaluate(async () => (await import('/app.js')).getCurrentScreen());
const tracked = (bridge, event) => bridge.invokes('telemetry_track').filter((a) => a.event === event).map((a) => a.props);

// Runs one poll (100 ms) and waits until the bridge has answered it and the page applied it.
async function poll(page, bridge) {
  const before = bridge.invokes('get_recording_state').length;
  await page.clock.runFor(100);
  await bridge.waitForInvoke('get_recording_state', { count: before + 1 });
  // The answer reaches the page as a task of its own; the page's timers stand still, so
  // wait a moment of real time, then one round trip runs after that task and its promises.
  await new Promise((r) => setTimeout(r, 30));
  await page.evaluate(() => 0);
}

// A DOM click: the sign-in gate may cover the page in these tests.
const clickToggle = (page) => page.evaluate(() => document.getElementById('record-toggle').click());

async function startRecording(page, bridge) {
  await showRecord(page);
  await clickToggle(page);
  await bridge.waitForInvoke('start_recording');
  await page.waitForFunction(() => document.getElementById('record-toggle').classList.contains('recording'));
}


// What the recorder decided a failed start was, as it tells it ahead of the start's answer
// (`recording-start-failed`).
const failed = (kind, fields = {}) => ({ device: null, folder: null, kind, sound_server: null, ...fields });
// A start that fails with `error`, told as the recorder tells it: `failure` first.
const failedStart = (error, failure) => async (args, call, { emit }) => {
  if (failure) await emit('recording-start-failed', failure);
  return bridgeError(error);
};
const OTHER_HINT = 'Try a different input device above, or quit and relaunch the app.';
const FOLDER_HINT = (folder) => `Recordings can’t be saved in the folder ${folder}. `
  + 'Choose another one in Settings → Storage → Recordings & audio folder (Change…), then try again.';
const REFUSED_HINT = 'The sound server (PulseAudio or PipeWire) refused Tallowmere access to the input. '
  + 'Check its access rules; if Tallowmere runs in a sandbox, allow microphone access in the '
  + 'desktop’s privacy settings (its portal), then try again.';


// The lines each word of `command` and the whole command take in the Record hint.
const commandLines = (page, command) =>
  page.evaluate(`(function () { ${COMMAND_LINES_SCRIPT} })(${JSON.stringify(command)})`);



// The commands the rows of the shared pages below answer.
const RECORD_COMMANDS = ['get_recording_state', 'start_recording', 'stop_recording', 'list_input_devices',
  'find_system_audio_device', 'open_external', 'transcribe_file_cloud', 'file_size_bytes'];

// Opens a page for rows that share it (`answers` and `clock` as env.open takes them).
const openRecordPage = (t, opts = {}) => env.open(t, opts);

// On a shared page: the Record screen as a fresh page has it before it shows: no recording (one
// a row left running is stopped through a stop the recorder refuses, which ends the page's
// polls), the card idle as the module paints it (showIdle: "Idle", the meter empty, no signal
// hint), its clock at 0:00 and no recording offered to transcribe; Home as a fresh page shows
// it (homeAsFresh), so that showing Record lists the devices anew; no listing under way; the
// Microphone chosen (its hint) with the Default input; no page errors before these steps. Then
// `answers` alone in place of those commands' answers and the calls so far forgotten. The
// card's idle look is the module's own: the row "a stop returns the card to idle" reads it.
async function recordAgain(o, answers = {}) {
  const { page, errors } = o;
  errors.length = 0;
  o.bridge.answer('stop_recording', bridgeError('not recording'));
  await page.evaluate(async () => {
    const rec = await import('/recording.js');
    await rec.stopAndTranscribe();
    rec.showIdle();
    await rec.loadDevices();
    document.querySelector('.source-btn[data-source="mic"]').click();
    document.getElementById('device-select').value = '';
    // What a stop leaves on purpose: the length recorded, a kept file offered.
    document.getElementById('record-elapsed').textContent = '0:00';
    document.getElementById('record-transcribe').classList.add('hidden');
  });
  await homeAsFresh(o, { answers: rowAnswers(RECORD_COMMANDS, answers) });
}

// The Record screen's rows share one page on a still clock (the poll's 100 ms and the
// no-signal hint's 5 s are the page's timers), each on the Record screen as a fresh page shows
// it (recordAgain). Stop's hand-off is last: its last outcome signs out.
test('the Record screen on one page on a still clock: recording, hints, failures, devices, a recording that ends, the hand-off', async (t) => {
  const o = await openRecordPage(t, { clock: true });
  const { page, bridge, errors } = o;
  await t.test('start, then the poll shows the time and the level; the meter caps at full and empties on null', async () => {
    const rec = recorder();
    await recordAgain(o, rec.answers);
    await startRecording(page, bridge);
    assert.deepEqual(bridge.invokes('start_recording'), [{ deviceName: null, source: 'mic' }]);
    let s = await screen(page);
    assert.equal(s.label, 'Stop & Transcribe');
    assert.equal(s.status, 'Recording…');
    assert.equal(s.dot, true);
    assert.equal(s.disabled, false);
    assert.equal(s.busy, null);
    await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'recording_started'));
    assert.deepEqual(tracked(bridge, 'recording_started'), [{ source: 'mic' }]);

    const cases = [
      [{ duration_ms: 7400, peak: 0.5 }, '0:07', '50%'],
      [{ duration_ms: 750_000, peak: 1.5 }, '12:30', '100%'],
      [{ duration_ms: 4_500_000, peak: null }, '75:00', '0%'],
      [{ duration_ms: 4_500_999, peak: 'loud' }, '75:00', '0%'],
    ];
    for (const [fields, elapsed, meter] of cases) {
      rec.set(fields);
      await poll(page, bridge);
      s = await screen(page);
      assert.equal(s.elapsed, elapsed, JSON.stringify(fields));
      assert.equal(s.meter, meter, JSON.stringify(fields));
    }
    assert.equal(await page.evaluate(async () => (await import('/recording.js')).fmtMs(7000)), '0:07');
    assert.deepEqual(errors, []);
  });

  await t.test('hints: clipping after three polls at 0.98, no signal after 5 s, each cleared at the next poll', async () => {
    const rec = recorder();
    await recordAgain(o, rec.answers);
    await startRecording(page, bridge);
    const before = (await screen(page)).hint;

    rec.set({ peak: 0.98 });
    await poll(page, bridge);
    await poll(page, bridge);
    let s = await screen(page);
    assert.equal(s.clipping, true);
    assert.equal(s.hint, before, 'two polls at the threshold are not yet clipping');
    await poll(page, bridge);
    s = await screen(page);
    assert.equal(s.hint, '⚠ Input is clipping — move farther from the mic or lower input gain.');
    assert.equal(s.hintClass, 'hint-warn');

    rec.set({ peak: 0.5 });
    await poll(page, bridge);
    s = await screen(page);
    assert.equal(s.clipping, false);
    assert.equal(s.hint, 'Recording uploads when you stop.');
    assert.equal(s.hintClass, '');

    // Silence: the floor is not signal; more than 5 s of it shows the no-signal hint.
    rec.set({ peak: 0.02 });
    for (let i = 0; i < 50; i += 1) await poll(page, bridge);
    assert.equal((await screen(page)).hint, 'Recording uploads when you stop.', 'exactly 5 s is not yet silence');
    await poll(page, bridge);
    s = await screen(page);
    assert.equal(s.hint, 'No audio detected. Check the input device above or speak closer to the mic.');
    assert.equal(s.hintClass, 'hint-info');
    rec.set({ peak: 0.03 });
    await poll(page, bridge);
    assert.equal((await screen(page)).hint, 'Recording uploads when you stop.');
  });

  await t.test('start failures are told by the kind the recorder decided, never by the words of the text', async () => {
    const cases = [
      // [error, the failure the recorder told (null: none), status, hint]
      [`enumerate: ${NO_SERVER}`, failed('sound-server', { sound_server: 'not-running' }), 'No sound server', NO_SERVER_HINT],
      [`enumerate: ${SILENT_SERVER}`, failed('sound-server', { sound_server: 'not-answering' }), 'Sound server not answering',
        SILENT_SERVER_HINT],
      // An unplugged "USB Microphone": its name, and where to choose another; not a blocked
      // microphone, whatever words the name holds.
      ['input device not found: USB Microphone', failed('device-gone', { device: 'USB Microphone', sound_server: 'running' }),
        'Input device not found', '“USB Microphone” isn’t connected any more — plug it back in, or choose another input above.'],
      ['input device not found: Desk: no sound server', failed('device-gone', { device: 'Desk: no sound server', sound_server: 'not-running' }),
        'Input device not found', '“Desk: no sound server” isn’t connected any more — plug it back in, or choose another input above.'],
      ['no default input device', failed('device-gone', { sound_server: 'running' }), 'No input device',
        'No microphone or other input is connected — connect one, or choose another input above.'],
      // A recordings folder that cannot be written: the folder, and where to change it.
      ['mkdir /home/ada/Recordings: Permission denied (os error 13)', failed('folder-unwritable', { folder: '/home/ada/Recordings' }),
        'Recordings folder not writable', FOLDER_HINT('/home/ada/Recordings')],
      ['create wav: Permission denied (os error 13)', failed('folder-unwritable', { folder: '/media/usb/Microphone takes' }),
        'Recordings folder not writable', FOLDER_HINT('/media/usb/Microphone takes')],
      ['mkdir /data/rec: Read-only file system (os error 30)', failed('folder-unwritable', { folder: '/data/rec' }),
        'Recordings folder not writable', FOLDER_HINT('/data/rec')],
      // The sound server refused this client: advice for this desktop.
      ['enumerate: Access denied', failed('access-refused', { sound_server: 'refused' }), 'Sound server refused access', REFUSED_HINT],
      // Anything else is shown as it came, with advice; its words decide nothing.
      ['Microphone is not authorized', failed('other', { sound_server: 'running' }), "Couldn't start: Microphone is not authorized",
        OTHER_HINT],
      ['mkdir /tmp/tallowmere-recordings: Permission denied (os error 13)', null,
        "Couldn't start: mkdir /tmp/tallowmere-recordings: Permission denied (os error 13)", OTHER_HINT],
    ];
    await recordAgain(o, { get_recording_state: { ...IDLE, sound_server: 'not-running' } });
    await showRecord(page);
    for (const [i, [error, failure, status, hint]] of cases.entries()) {
      bridge.answer('start_recording', failedStart(error, failure));
      await page.evaluate(() => { document.getElementById('record-status').textContent = ''; });
      const asked = bridge.invokes('get_recording_state').length;
      await clickToggle(page);
      await bridge.waitForInvoke('start_recording', { count: i + 1 });
      await page.waitForFunction((st) => document.getElementById('record-status').textContent === st, status);
      const s = await screen(page);
      assert.equal(s.hint, hint, error);
      assert.doesNotMatch(s.hint, /System Settings|Privacy & Security/, error);
      assert.equal(s.hintClass, 'hint-warn');
      assert.equal(s.label, 'Start Recording');
      assert.equal(s.recording, false);
      assert.equal(s.disabled, false);
      assert.equal(s.busy, null);
      // The failure came with the start: the recorder is not asked again.
      assert.equal(bridge.invokes('get_recording_state').length, asked, error);
    }
  });

  await t.test('the sound server\'s command in a hint wraps between its words only', async () => {
    const cases = [
      ['not-answering', `enumerate: ${SILENT_SERVER}`, 'systemctl --user restart pipewire-pulse'],
      ['not-running', `enumerate: ${NO_SERVER}`, 'systemctl --user start pipewire-pulse'],
    ];
    // One page: each case's failed start writes its own hint over the last one's.
    await recordAgain(o);
    for (const [server, error, command] of cases) {
      bridge.answer('start_recording', failedStart(error, failed('sound-server', { sound_server: server })));
      await page.setViewportSize({ width: 1100, height: 760 });
      await showRecord(page);
      await clickToggle(page);
      await page.waitForFunction((c) => {
        const hint = document.getElementById('record-hint');
        return hint.classList.contains('hint-warn') && hint.textContent.includes(c);
      }, command);
      // From the window's default width down to its minimum, and narrower still.
      for (const width of [1100, 900, 700, 600, 420]) {
        await page.setViewportSize({ width, height: 760 });
        const seen = await commandLines(page, command);
        assert.ok(seen, `${command} is not in the hint`);
        assert.deepEqual(seen.words, command.split(' ').map(() => 1), `a word of "${command}" broke at ${width} px`);
        if (width >= 600) assert.equal(seen.whole, 1, `"${command}" is split at ${width} px though a line holds it`);
        if (server === 'not-answering' && (width === 1100 || width === 600)) {
          fs.mkdirSync(OUT, { recursive: true });
          await page.locator('#record-card').screenshot({ path: path.join(OUT, `record-server-hint-${width}.png`) });
        }
      }
    }
  });

  await t.test('stop failures return the screen to idle with the native text', async () => {
    const noAudio = 'No audio was captured — check that the input device is connected and microphone permission is granted in System Settings.';
    const rec = recorder();
    await recordAgain(o, { ...rec.answers, stop_recording: bridgeError(noAudio) });
    await startRecording(page, bridge);
    await clickToggle(page);
    await page.waitForFunction((st) => document.getElementById('record-status').textContent === st, `Stop failed: ${noAudio}`);
    const s = await screen(page);
    assert.equal(s.recording, false);
    assert.equal(s.label, 'Start Recording');
    assert.equal(s.disabled, false);
    assert.equal(bridge.invokes('transcribe_file_cloud').length, 0);
  });

  await t.test('a stop returns the card to idle: the toggle, the meter and the hint let go of the recording', async () => {
    const cases = [
      // [name, the stop's answers]
      ['a stop the recorder refuses', { stop_recording: bridgeError('write wav: No space left on device') }],
      ['a stop that saves the file', { transcribe_file_cloud: bridgeError('server 500: x'), file_size_bytes: 10 }],
    ];
    for (const [name, answers] of cases) {
      const rec = recorder();
      await recordAgain(o, { ...rec.answers, ...answers });
      await startRecording(page, bridge);
      // Clipping: the meter full, the clipping hint shown as a warning.
      rec.set({ peak: 0.99, duration_ms: 3000 });
      for (let i = 0; i < 3; i += 1) await poll(page, bridge);
      assert.equal((await screen(page)).hintClass, 'hint-warn', name);
      await clickToggle(page);
      await bridge.waitForInvoke('stop_recording');
      await page.waitForFunction(() => !document.getElementById('record-toggle').disabled
        && document.getElementById('record-status').textContent !== 'Finalizing…');
      const s = await screen(page);
      assert.deepEqual({ ...s, status: undefined }, {
        label: 'Start Recording', recording: false, dot: false, disabled: false, busy: null, status: undefined,
        elapsed: '0:03', meter: '0%', clipping: false, hint: 'Recording uploads when you stop.', hintClass: '',
      }, name);
    }
  });

  await t.test('input devices: none for system audio, or a listing that fails', async () => {
    {
      await recordAgain(o, { list_input_devices: [DEVICES[1]], find_system_audio_device: null });
      await showRecord(page);
      await bridge.waitForInvoke('find_system_audio_device');
      await page.click('.source-btn[data-source="system"]');
      const [opened] = await bridge.waitForInvoke('open_external');
      assert.deepEqual(opened, { url: `${TEST_SITE_ORIGIN}/desktop/system-audio` });
      const view = await page.evaluate(() => {
        const b = document.querySelector('.source-btn[data-source="system"]');
        const link = document.querySelector('#record-hint [data-blackhole]');
        return { disabled: b.classList.contains('disabled'), title: b.title, hint: document.getElementById('record-hint').textContent, link: link && link.className };
      });
      assert.deepEqual(view, {
        disabled: true,
        title: `Install BlackHole (free) to capture system audio. See ${TEST_SITE_ORIGIN}/desktop/system-audio`,
        hint: 'System audio needs the free BlackHole driver. Install BlackHole →',
        link: 'record-hint-link',
      });
      await page.click('#record-hint [data-blackhole]');
      await bridge.waitForInvoke('open_external', { count: 2 });
      // Back to the microphone: the plain hint, nothing listed for system audio.
      await page.click('.source-btn[data-source="mic"]');
      assert.equal((await screen(page)).hint, 'Recording uploads when you stop.');
    }
    {
      await recordAgain(o, { list_input_devices: bridgeError('enumerate input devices: Connection refused') });
      await showRecord(page);
      await bridge.waitForInvoke('list_input_devices');
      await page.waitForFunction(() => document.querySelector('#device-select option').textContent.startsWith("Couldn't"));
      const opts = await page.evaluate(() => [...document.querySelectorAll('#device-select option')].map((o) => [o.value, o.textContent]));
      assert.deepEqual(opts, [['', "Couldn't list devices: enumerate input devices: Connection refused"]]);
    }
    for (const [error, server, option, serverHint] of [
      [`enumerate input devices: ${NO_SERVER}`, 'not-running', 'No sound server running', NO_SERVER_HINT],
      [`enumerate input devices: ${SILENT_SERVER}`, 'not-answering', 'Sound server not answering', SILENT_SERVER_HINT],
    ]) {
      // No sound server, or one that does not answer: the picker and the hint say so and
      // what to do, in plain words; once a server answers, the advice goes.
      let listing = bridgeError(error);
      let state = { ...IDLE, sound_server: server };
      await recordAgain(o, { list_input_devices: () => listing, find_system_audio_device: null, get_recording_state: () => state });
      await showRecord(page);
      await page.waitForFunction((h) => document.getElementById('record-hint').textContent === h, serverHint);
      const view = async () => ({
        ...(await screen(page)),
        options: await page.evaluate(() => [...document.querySelectorAll('#device-select option')].map((o) => o.textContent)),
      });
      let v = await view();
      assert.deepEqual(v.options, [option]);
      assert.equal(v.hintClass, 'hint-warn');
      assert.equal(v.status, 'Idle');
      listing = [DEVICES[1]];
      state = { ...IDLE, sound_server: 'running' };
      await page.evaluate(() => document.getElementById('device-select').focus());
      await bridge.waitForInvoke('list_input_devices', { count: 2 });
      await page.waitForFunction(() => document.querySelectorAll('#device-select option').length === 2);
      v = await view();
      assert.equal(v.hint, 'Recording uploads when you stop.');
      assert.equal(v.hintClass, '');
    }
    {
      // The sound server comes up later: the failed listing is not kept. Opening the picker
      // from the keyboard, and showing the screen again, both list anew.
      let listing = bridgeError('enumerate input devices: Connection refused');
      await recordAgain(o, { list_input_devices: () => listing, find_system_audio_device: null });
      const firstOption = () => page.evaluate(() => document.querySelector('#device-select option').textContent);
      await showRecord(page);
      await page.waitForFunction(() => document.querySelector('#device-select option').textContent.startsWith("Couldn't"));
      listing = [DEVICES[1]];
      await page.evaluate(() => document.getElementById('device-select').focus());
      await bridge.waitForInvoke('list_input_devices', { count: 2 });
      await page.waitForFunction(() => document.querySelectorAll('#device-select option').length === 2);
      assert.equal(await firstOption(), 'Default');
      listing = bridgeError('enumerate input devices: Connection refused');
      await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
      await showRecord(page);
      await bridge.waitForInvoke('list_input_devices', { count: 3 });
      await page.waitForFunction(() => document.querySelector('#device-select option').textContent.startsWith("Couldn't"));
      listing = [DEVICES[1]];
      await page.dispatchEvent('#device-select', 'mousedown');
      await bridge.waitForInvoke('list_input_devices', { count: 4 });
      await page.waitForFunction(() => document.querySelectorAll('#device-select option').length === 2);
    }
  });

  await t.test('the sound server comes up: a listing that succeeds takes a failed start\'s advice away', async () => {
    {
      // A start that found no server, then a listing that finds one: idle, without the advice.
      let state = { ...IDLE, sound_server: 'not-running' };
      let listing = bridgeError(`enumerate input devices: ${NO_SERVER}`);
      await recordAgain(o, {
        start_recording: failedStart(`enumerate: ${NO_SERVER}`, failed('sound-server', { sound_server: 'not-running' })),
        get_recording_state: () => state,
        list_input_devices: () => listing, find_system_audio_device: null,
      });
      await showRecord(page);
      await clickToggle(page);
      await page.waitForFunction(() => document.getElementById('record-status').textContent === 'No sound server');
      state = { ...IDLE, sound_server: 'running' };
      listing = [DEVICES[1]];
      await page.evaluate(() => document.getElementById('device-select').focus());
      await page.waitForFunction(() => document.querySelectorAll('#device-select option').length === 2);
      const s = await screen(page);
      assert.equal(s.status, 'Idle');
      assert.equal(s.hint, 'Recording uploads when you stop.');
      assert.equal(s.hintClass, '');
    }
  });

  await t.test('a slow start shows Starting… with the toggle busy', async () => {
    const gate = deferred();
    await recordAgain(o, { start_recording: () => gate.promise });
    await showRecord(page);
    await clickToggle(page);
    await bridge.waitForInvoke('start_recording');
    let s = await screen(page);
    assert.equal(s.label, 'Starting…');
    assert.equal(s.status, 'Starting…');
    assert.equal(s.disabled, true);
    assert.equal(s.busy, 'true');
    gate.resolve(PATH);
    await page.waitForFunction(() => document.getElementById('record-status').textContent === 'Recording…');
    s = await screen(page);
    assert.equal(s.disabled, false);
    assert.equal(s.busy, null);
  });

  await t.test('the sound server comes up: a start that records takes the advice and the failed listing away', async () => {
    for (const server of ['not-running', 'not-answering']) {
      const rec = recorder({ ...IDLE, sound_server: server });
      let listing = bridgeError(`enumerate input devices: ${server === 'not-running' ? NO_SERVER : SILENT_SERVER}`);
      await recordAgain(o, { ...rec.answers, list_input_devices: () => listing, find_system_audio_device: null });
      const options = () => page.evaluate(() => [...document.querySelectorAll('#device-select option')].map((o) => o.textContent));
      await showRecord(page);
      await page.waitForFunction(() => document.getElementById('record-hint').classList.contains('hint-warn'));

      // The server starts; Start Recording records.
      listing = DEVICES;
      rec.set({ sound_server: 'running' });
      await clickToggle(page);
      await bridge.waitForInvoke('start_recording');
      await page.waitForFunction(() => document.getElementById('record-status').textContent === 'Recording…');
      let s = await screen(page);
      assert.equal(s.hint, 'Recording uploads when you stop.', server);
      assert.equal(s.hintClass, '');
      await bridge.waitForInvoke('list_input_devices', { count: 2 });
      await page.waitForFunction(() => document.querySelectorAll('#device-select option').length === 3);
      assert.deepEqual(await options(), ['Default', MONITOR, `${MIC} (default)`]);
      // And it stays so while the recording runs.
      rec.set({ duration_ms: 1000, peak: 0.5 });
      await poll(page, bridge);
      assert.equal((await screen(page)).hint, 'Recording uploads when you stop.');
      assert.deepEqual(errors, []);
    }
  });

  await t.test('a recording that ends by itself (disk full, device gone, input stopped) says why, names the kept file and offers to transcribe it', async () => {
    const cases = [
      ['write wav: No space left on device (os error 28)', () => PATH, `What was recorded until then is saved at ${PATH}`],
      ['the input device is no longer available', () => PATH, `What was recorded until then is saved at ${PATH}`],
      // The sound server stopped: the stream stays open and sends nothing.
      ['the input stopped sending sound', () => PATH, `What was recorded until then is saved at ${PATH}`],
      ['write wav: No space left on device (os error 28)', () => { throw 'write wav: No space left on device (os error 28)'; },
        'Nothing was recorded before it stopped.'],
    ];
    const transcript = { job_id: 'job_rec', filename: 'tallowmere-mic-20240101-120000.wav', result: { segments: [{ text: 'hello' }] } };
    // Each case records with a recorder of its own, its answers in place and the calls so far
    // forgotten; the errors counted are those of its own steps.
    await recordAgain(o, recorder().answers);
    for (const [reason, stopAnswer, hint] of cases) {
      const rec = recorder();
      const kept = hint !== 'Nothing was recorded before it stopped.';
      const answers = {
        ...rec.answers,
        stop_recording: (...a) => {
          rec.state = { recording: false, source: null, device: null, duration_ms: 0, peak: 0, path: null, error: null };
          return stopAnswer(...a);
        },
        file_size_bytes: 88244,
        transcribe_file_cloud: transcript,
      };
      for (const [name, value] of Object.entries(answers)) bridge.answer(name, value);
      bridge.clear();
      const errorsBefore = errors.length;
      await startRecording(page, bridge);
      rec.set({ peak: 0.5, duration_ms: 3000 });
      await poll(page, bridge);
      // Off screen as well: the end is taken at once and shown when the screen shows again.
      await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
      rec.set({ recording: false, peak: 0, error: reason });
      await poll(page, bridge);
      await bridge.waitForInvoke('stop_recording');
      await page.waitForFunction(() => !document.getElementById('record-toggle').disabled
        && document.getElementById('record-status').textContent.startsWith('Recording stopped'));
      const s = await screen(page);
      assert.equal(s.status, `Recording stopped: ${reason}`);
      assert.equal(s.hint, hint);
      assert.equal(s.hintClass, 'hint-warn');
      assert.equal(s.label, 'Start Recording');
      assert.equal(s.recording, false);
      assert.equal(s.meter, '0%');
      assert.equal(s.busy, null);
      // The poll has ended; no transcription starts by itself.
      const polls = bridge.invokes('get_recording_state').length;
      await page.clock.runFor(500);
      assert.equal(bridge.invokes('get_recording_state').length, polls);
      assert.equal(bridge.invokes('stop_recording').length, 1);
      assert.equal(await currentScreen(page), 'home');
      assert.equal(bridge.invokes('transcribe_file_cloud').length, 0);
      assert.deepEqual(errors.slice(errorsBefore), []);
      // A kept file is offered to Transcribe, as a stop would have sent it.
      await showRecord(page);
      assert.equal(await page.isVisible('#record-transcribe'), kept, reason);
      if (kept) {
        assert.equal(await page.textContent('#record-transcribe'), 'Transcribe');
        await page.click('#record-transcribe');
        assert.deepEqual(await bridge.waitForInvoke('transcribe_file_cloud'), [{ filePath: PATH }]);
        await page.waitForFunction(() => document.getElementById('record-status').textContent === 'Transcribed.');
        assert.equal(await currentScreen(page), 'home', 'Home shows the upload');
        assert.equal(await page.evaluate(() => document.getElementById('record-transcribe').classList.contains('hidden')), true,
          'offered once');
        assert.equal((await screen(page)).disabled, false);
      }
    }
  });

  await t.test('a start that fails after a recording: the clock reads 0:00 beside the failure', async () => {
    const cases = [
      ['input device not found: USB Microphone', failed('device-gone', { device: 'USB Microphone' }), 'Input device not found'],
      ['create wav: Permission denied (os error 13)', failed('folder-unwritable', { folder: '/data/rec' }),
        'Recordings folder not writable'],
    ];
    // Each case records with a recorder of its own, its answers in place and the calls so far
    // forgotten.
    await recordAgain(o, recorder().answers);
    for (const [error, failure, status] of cases) {
      const rec = recorder();
      let refuse = false;
      const answers = {
        ...rec.answers,
        start_recording: (args, call, ctx) => (refuse ? failedStart(error, failure)(args, call, ctx)
          : rec.answers.start_recording(args)),
        get_recording_state: () => (refuse ? { ...IDLE, sound_server: 'running' } : rec.state),
        file_size_bytes: 88244,
        transcribe_file_cloud: { job_id: 'job_rec', filename: 'tallowmere-mic-20240101-120000.wav', result: { segments: [{ text: 'hello' }] } },
      };
      for (const [name, value] of Object.entries(answers)) bridge.answer(name, value);
      bridge.clear();
      await startRecording(page, bridge);
      rec.set({ duration_ms: 56_000, peak: 0.4 });
      await poll(page, bridge);
      await clickToggle(page);
      await page.waitForFunction(() => document.getElementById('record-status').textContent === 'Transcribed.');
      assert.equal((await screen(page)).elapsed, '0:56', 'the last recording\'s time stays while idle');
      refuse = true;
      await showRecord(page);
      await clickToggle(page);
      await page.waitForFunction((st) => document.getElementById('record-status').textContent === st, status);
      assert.equal((await screen(page)).elapsed, '0:00', error);
    }
  });

  await t.test('stop hands the file to transcription; "Transcribed." only when the transcript opened', async () => {
    const answer = { job_id: 'job_rec', filename: 'tallowmere-mic-20240101-120000.wav', result: { segments: [{ text: 'hello' }] } };
    const outcomes = [
      [{ transcribe_file_cloud: answer, file_size_bytes: 88244 }, 'Transcribed.'],
      [{ transcribe_file_cloud: bridgeError('server 500: boom'), file_size_bytes: 88244 },
        `Not transcribed: Transcription failed: server 500: boom The recording is saved at ${PATH}`],
      [{ transcribe_file_cloud: answer, file_size_bytes: 0 },
        `Not transcribed: This file is empty (0 bytes). Pick a different audio or video file. The recording is saved at ${PATH}`],
      [{ transcribe_file_cloud: answer, auth_status: false },
        `Not transcribed: Sign in to transcribe. The recording is saved at ${PATH}`],
    ];
    // Each outcome starts a recording of a recorder of its own, with its answers in place and
    // the calls so far forgotten; the signed-out one is last.
    await recordAgain(o, recorder().answers);
    for (const [answers, text] of outcomes) {
      const rec = recorder();
      const upload = deferred();
      const all = { ...rec.answers, ...answers, transcribe_file_cloud: async () => { await upload.promise; return answers.transcribe_file_cloud; } };
      for (const [name, value] of Object.entries(all)) bridge.answer(name, value);
      bridge.clear();
      if (answers.auth_status === false) {
        await page.evaluate(async () => (await import('/core/auth.js')).setSignedIn(false));
      }
      await startRecording(page, bridge);
      await clickToggle(page);
      await bridge.waitForInvoke('stop_recording');
      await page.waitForFunction(() => document.getElementById('record-status').textContent.startsWith('✓') || document.getElementById('record-status').textContent.startsWith('Not'));
      if (answers.auth_status !== false && answers.file_size_bytes !== 0) {
        assert.equal((await screen(page)).status, '✓ Recording saved · transcribing…');
        assert.equal(await currentScreen(page), 'home', 'Home shows the upload');
        const [call] = await bridge.waitForInvoke('transcribe_file_cloud');
        assert.deepEqual(call, { filePath: PATH });
        assert.equal((await screen(page)).disabled, true, 'busy until the hand-off ends');
      }
      upload.resolve();
      await page.waitForFunction((want) => document.getElementById('record-status').textContent === want, text);
      const s = await screen(page);
      assert.equal(s.label, 'Start Recording');
      assert.equal(s.meter, '0%');
      assert.equal(s.disabled, false);
      const stopped = tracked(bridge, 'recording_stopped');
      assert.equal(stopped.length, 1);
      assert.equal(stopped[0].source, 'mic');
      assert.equal(typeof stopped[0].duration_s, 'number');
    }
  });
});

test('a tray start while the page thought it idle, and a reload, show the running recording', async (t) => {
  const rec = recorder({ recording: true, source: 'mic', device: 'default', duration_ms: 5000, peak: 0.4, path: PATH });
  const { page, bridge } = await env.open(t, {
    answers: { ...rec.answers, start_recording: bridgeError('already recording') },
    clock: true,
  });
  // Loaded during a recording: it shows as running, and the poll follows it.
  await page.waitForFunction(() => document.getElementById('record-toggle').classList.contains('recording'));
  await showRecord(page);
  rec.set({ duration_ms: 6000 });
  await poll(page, bridge);
  let s = await screen(page);
  assert.equal(s.status, 'Recording…');
  assert.equal(s.elapsed, '0:06');
  assert.equal(s.meter, '40%');

  // The page forgets (as after a stop answer that never came) and the tray starts again.
  await page.evaluate(async () => {
    const m = await import('/recording.js');
    m.stopPolling();
    m.setRecordingUI(false);
  });
  await bridge.emit('tray-action', { action: 'record_start' });
  await bridge.waitForInvoke('start_recording');
  await page.waitForFunction(() => document.getElementById('record-status').textContent === 'Recording…');
  s = await screen(page);
  assert.equal(s.label, 'Stop & Transcribe');
});

// The device picker's first look, the tray's items and the screen's visibility share one page.
// The picker's row is first: it reads what the page lists before Record first shows; the
// others start from the Record screen as a fresh page shows it (recordAgain). The Voice Memos
// drop is last: it leaves Home's transcription of the dropped file waiting.
test('the Record screen on one page: the device picker\'s first look, the tray\'s items, the screen\'s visibility', async (t) => {
  const rec = recorder();
  const o = await openRecordPage(t, {
    answers: { ...rec.answers, list_input_devices: DEVICES, find_system_audio_device: MONITOR },
  });
  const { page, bridge, errors } = o;
  await t.test('input devices: the picker lists them, System Audio records the detected device', async () => {
    // The page as it opened, with this row's answers.
    const options = () => page.evaluate(() => [...document.querySelectorAll('#device-select option')].map((o) => [o.value, o.textContent]));
    assert.deepEqual(await options(), [['', 'Default']], 'nothing is listed before the screen shows');
    await showRecord(page);
    await bridge.waitForInvoke('find_system_audio_device');
    await page.waitForFunction(() => document.querySelectorAll('#device-select option').length === 3);
    assert.deepEqual(await options(), [['', 'Default'], [MONITOR, MONITOR], [MIC, `${MIC} (default)`]]);
    const system = () => page.evaluate(() => {
      const b = document.querySelector('.source-btn[data-source="system"]');
      return { disabled: b.classList.contains('disabled'), title: b.title, active: b.classList.contains('active') };
    });
    assert.deepEqual(await system(), { disabled: false, title: `Will record from "${MONITOR}"`, active: false });
    assert.equal((await screen(page)).hint, 'When you stop, the recording uploads and is transcribed.');

    await page.click('.source-btn[data-source="system"]');
    assert.deepEqual(await options(), [['', 'Default'], [MONITOR, MONITOR]]);
    assert.equal(await page.inputValue('#device-select'), MONITOR);
    assert.equal((await screen(page)).hint, `System audio via "${MONITOR}". Apps must route to this device.`);
    await page.click('#record-toggle');
    const [args] = await bridge.waitForInvoke('start_recording');
    assert.deepEqual(args, { deviceName: MONITOR, source: 'system' });
    // Showing the screen again lists the devices anew.
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    await showRecord(page);
    await bridge.waitForInvoke('list_input_devices', { count: 2 });
    assert.equal(bridge.invokes('open_external').length, 0);
    assert.deepEqual(errors, []);
  });

  await t.test('tray items: start records the microphone, stop while idle says so, start during a recording shows it', async () => {
    const rec = recorder();
    await recordAgain(o, { ...rec.answers, list_input_devices: DEVICES, find_system_audio_device: MONITOR, stop_recording: bridgeError('not recording') });
    // The tray's stop while idle.
    await bridge.emit('tray-action', { action: 'record_stop' });
    await page.waitForFunction(() => document.getElementById('record-status').textContent === 'Stop failed: not recording');

    // System Audio chosen, then the tray's start: the recording is the microphone's.
    await showRecord(page);
    await bridge.waitForInvoke('find_system_audio_device');
    await page.waitForFunction(() => !document.querySelector('.source-btn[data-source="system"]').classList.contains('disabled'));
    await page.click('.source-btn[data-source="system"]');
    await bridge.emit('tray-action', { action: 'record_start' });
    const [args] = await bridge.waitForInvoke('start_recording');
    assert.equal(args.source, 'mic');
    assert.equal(await currentScreen(page), 'record');
    assert.equal(await page.evaluate(() => document.querySelector('.source-btn[data-source="system"]').classList.contains('active')), true);
    assert.deepEqual(errors, []);
  });

  await t.test('the Record screen never lingers behind another screen; Voice Memos drops are named', async () => {
    const size = deferred();
    await recordAgain(o, { file_size_bytes: () => size.promise });
    await showRecord(page);
    await page.click('.sb-link[data-tab="activity"]');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 10)));
    assert.equal(await page.evaluate(() => document.getElementById('screen-record').classList.contains('hidden')), true);
    await showRecord(page);
    await bridge.emit('auth-changed', { signed_in: true });
    assert.equal(await page.evaluate(() => document.getElementById('screen-record').classList.contains('hidden')), false,
      'the screen that is current stays');
    await bridge.drop(['/Users/me/Library/Application Support/com.apple.voicememos/Recordings/a.m4a']);
    await bridge.waitForInvoke('file_size_bytes');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'From Voice Memos · uploading…');
  });
});
