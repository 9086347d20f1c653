// The transcript's player and a sound server that takes connections and never answers (the
// session's PulseAudio stopped with SIGSTOP, as a hung server behaves): the page keeps
// answering, the player says the server does not answer and loads nothing, and once the
// server runs again its Retry loads the file, which plays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, screenshot, useApp, waitUntil } from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';

const step = (what) => process.stderr.write(`[e2e player_sound_server] ${what}\n`);
const { app } = useApp({ signIn: true });

// The session's sound server (tests/harness/session.sh): the pulseaudio process serving the
// socket PULSE_SERVER names.
function sessionSoundServer() {
  const socket = String(process.env.PULSE_SERVER || '').replace(/^unix:/, '');
  assert.ok(socket, 'run inside tests/harness/session.sh');
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== 'pulseaudio') continue;
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').includes(`socket=${socket}`)) return Number(entry);
    } catch (_) {
      // the process ended meanwhile
    }
  }
  throw new Error(`no pulseaudio serves ${socket}`);
}

const SEGMENTS = [
  { start: 0, end: 1, speaker: 'Ana', text: 'Hello from the first second.' },
  { start: 1, end: 2, speaker: 'Ben', text: 'And the second one.' },
];

test('a stopped sound server: the page answers, the player says so and loads nothing; Retry plays once it runs', { timeout: 120000 }, async () => {
  const d = app.driver;
  const wav = writeWav(path.join(app.dataRoot, 'stopped server.wav'), { seconds: 3 });
  const server = sessionSoundServer();
  const player = () => d.executeScript(`const host = document.getElementById('player-host');
    const media = host.querySelector('.media-player');
    return { down: host.querySelector('.player-server-status')?.textContent ?? null,
      hint: host.querySelector('.player-server-hint')?.textContent ?? null,
      media: !!media, src: media ? media.getAttribute('src') : null, ready: media ? media.readyState : 0,
      rows: document.querySelectorAll('#result-body .seg-row').length };`);
  step('The sound server is stopped; the transcript with its local audio opens.');
  process.kill(server, 'SIGSTOP');
  try {
    await d.executeScript(`setTimeout(async () => {
      const m = await import('/app.js');
      const answer = { job_id: 'local_stopped', filename: 'stopped server.wav', result: { segments: arguments[1] }, source_path: arguments[0] };
      m.setCurrentJob(answer);
      m.initTranscriptState(answer, answer.source_path);
      m.showScreen('home');
      m.renderResult();
    }, 0);`, wav, SEGMENTS);
    step('A command right after is answered.');
    const answered = await invoke(d, 'auth_status', {});
    assert.equal(answered.ok, true, JSON.stringify(answered));

    step('The player says the server does not answer, with its hint, and has no file.');
    await waitUntil(async () => (await player()).down !== null, { what: 'the not-answering note', timeout: 20000 })
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await player())}`); });
    const seen = await player();
    assert.deepEqual(seen, {
      down: 'Sound server not answering',
      hint: 'PulseAudio, or PipeWire with its PulseAudio service, is running but does not answer. '
        + 'Restart it (for example: systemctl --user restart pipewire-pulse), then try again.',
      media: false, src: null, ready: 0, rows: 2,
    });
    await screenshot(d, 'player-sound-server-not-answering');
    // The page goes on answering while the server stays stopped.
    const again = await invoke(d, 'get_recording_state', {});
    assert.equal(again.value.sound_server, 'not-answering', JSON.stringify(again));
  } finally {
    process.kill(server, 'SIGCONT');
  }

  step('The server runs again: Retry loads the file, which plays.');
  // How soon the continued server gets round to the connection it took is the machine's:
  // Retry until the player has its file.
  await waitUntil(async () => {
    const now = await player();
    if (now.media) return true;
    await d.executeScript("document.querySelector('#player-host .player-server-retry')?.click();");
    return false;
  }, { what: 'the player after Retry', timeout: 30000, interval: 500 });
  await waitUntil(async () => (await player()).ready >= 1, { what: 'the media metadata', timeout: 15000 });
  const played = await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const el = document.querySelector('#player-host .media-player');
    el.muted = true;
    el.play().then(() => { el.pause(); done({ ok: true, duration: el.duration }); }, (e) => done({ ok: false, error: String(e) }));`);
  assert.equal(played.ok, true, JSON.stringify(played));
  assert.ok(Math.abs(played.duration - 3) < 0.05, JSON.stringify(played));
  await screenshot(d, 'player-sound-server-after-retry');
});
