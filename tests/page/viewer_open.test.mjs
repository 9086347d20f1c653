// Opening a transcript into the view (window.TM.openTranscript): local media plays through
// fileUrl, a cloud transcript fetches its audio in the background (late answers dropped),
// the expired-audio and failure notes, and a second opening of the shown id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, deferred } from './lib/harness.mjs';
import { localAnswer, cloudAnswer, pageErrors } from './lib/viewer_fixture.mjs';

const env = pageEnv();

test('a stored transcript with local media opens and plays through fileUrl', async (t) => {
  const { page, bridge, errors } = await env.open(t, {
    answers: { open_transcript: localAnswer('local_a', { source_path: '/home/u/rec/talk.wav' }) },
  });
  await page.evaluate(() => window.TM.openTranscript('local_a', { title: 'Talk', duration: 31 }));
  assert.deepEqual(bridge.invokes('open_transcript'), [{ id: 'local_a', titleHint: 'Talk', durationHint: 31, createdAtHint: null }]);
  assert.equal(await page.isVisible('#result-panel'), true);
  assert.equal(await page.$eval('#player-host .media-player', (e) => e.getAttribute('src')), 'file:///home/u/rec/talk.wav');
  assert.deepEqual(bridge.named('fileUrl').map((c) => c.args.path), ['/home/u/rec/talk.wav']);
  assert.deepEqual(bridge.invokes('download_cloud_audio'), []);
  // The same id again while shown: Home only, no second open.
  await page.evaluate(() => window.TM.showScreen('settings'));
  await page.evaluate(() => window.TM.openTranscript('local_a'));
  assert.equal(bridge.invokes('open_transcript').length, 1);
  assert.equal(await page.isVisible('#screen-upload'), true);
  assert.deepEqual(pageErrors(errors), []);
});

test('a cloud transcript fetches its audio; a late answer for another transcript is dropped', async (t) => {
  const audio = [];
  const { page, bridge, errors } = await env.open(t, {
    answers: {
      open_transcript: (args) => ({ ...cloudAnswer(args.id), source_path: null }),
      download_cloud_audio: () => {
        const d = deferred();
        audio.push(d);
        return d.promise;
      },
    },
  });
  await page.evaluate(() => window.TM.openTranscript('job_1', { title: null }));
  assert.deepEqual(bridge.invokes('open_transcript')[0], { id: 'job_1', titleHint: null, durationHint: null, createdAtHint: null });
  await bridge.waitForInvoke('download_cloud_audio');
  assert.deepEqual(bridge.invokes('download_cloud_audio'), [{ jobId: 'job_1' }]);
  assert.equal(await page.textContent('#player-host .player-downloading'), 'Loading audio from your Tallowmere Cloud library…');
  audio[0].resolve('/data/audio/job_1.m4a');
  await page.waitForSelector('#player-host audio.media-player');
  assert.equal(await page.$eval('#player-host .media-player', (e) => e.getAttribute('src')), 'file:///data/audio/job_1.m4a');
  assert.equal(await page.evaluate(async () => (await import('/app.js')).transcriptState.filePath), '/data/audio/job_1.m4a');

  // Another opening before the audio arrives: the late path is not mounted on it.
  await page.evaluate(() => window.TM.openTranscript('job_2'));
  await bridge.waitForInvoke('download_cloud_audio', { count: 2 });
  await page.evaluate(() => window.TM.openTranscript('job_3'));
  await bridge.waitForInvoke('download_cloud_audio', { count: 3 });
  audio[1].resolve('/data/audio/job_2.mp3');
  audio[2].reject('server 410: {"detail":"AUDIO_EXPIRED: audio is deleted after 30 days on this plan"}');
  await page.waitForFunction(() => document.querySelector('#player-host').textContent.startsWith('Audio playback expired'));
  assert.equal(await page.textContent('#player-host'),
    'Audio playback expired after 30 days on the free tier. The transcript is still here — text + segments + summary all work. Upgrade for longer audio retention.');
  assert.equal(await page.$('#player-host .media-player'), null);
  assert.deepEqual(pageErrors(errors), []);
});

// Only the service's 410 is audio it no longer keeps; a "410" in an id, a path, a body or
// another status is a failure to load like any other.
test('expired audio is the service\'s 410 alone', async (t) => {
  const EXPIRED = 'Audio playback expired after 7 days on the free tier. The transcript is still here — text + segments + summary all work. Upgrade for longer audio retention.';
  const cases = [
    // [error text, the note]
    ['server 410: {"detail":"AUDIO_EXPIRED"}', EXPIRED],
    ['server 410: ', EXPIRED],
    ['server 500: {"detail":"storage node 410 failed"}', 'Couldn\'t load audio: server 500: {"detail":"storage node 410 failed"}'],
    ['server 404: {"detail":"job_410 not found"}', 'Couldn\'t load audio: server 404: {"detail":"job_410 not found"}'],
    ['io: write /home/ada/.local/share/tallowmere/audio/job_410.wav: No space left on device (os error 28)',
      'Couldn\'t load audio: io: write /home/ada/.local/share/tallowmere/audio/job_410.wav: No space left on device (os error 28)'],
    ['server 403: <Error><Code>AUDIO_EXPIRED</Code><Message>audio expired</Message></Error>',
      'Couldn\'t load audio: server 403: <Error><Code>AUDIO_EXPIRED</Code><Message>audio expired</Message></Error>'],
  ];
  let failure = null;
  const { page } = await env.open(t, {
    answers: {
      open_transcript: (args) => ({ ...cloudAnswer(args.id), source_path: null }),
      download_cloud_audio: () => Promise.reject(failure),
    },
  });
  let n = 0;
  for (const [text, note] of cases) {
    failure = text;
    n += 1;
    await page.evaluate((id) => window.TM.openTranscript(id), `job_${n}`);
    await page.waitForFunction(() => /^(?:Audio playback expired|Couldn't load audio)/.test(document.getElementById('player-host').textContent));
    assert.equal(await page.textContent('#player-host'), note, text);
    await page.click('#result-close');
  }
});

test('failures: the audio note and "Couldn\'t open"', async (t) => {
  const { page, bridge } = await env.open(t, {
    answers: {
      open_transcript: (args) => (args.id === 'bad' ? bridgeError('invalid id') : { ...cloudAnswer(args.id), source_path: null }),
      download_cloud_audio: bridgeError('server 500: ' + 'y'.repeat(400)),
    },
  });
  await page.evaluate(() => window.TM.openTranscript('job_9'));
  await page.waitForSelector('#player-host .player-error');
  assert.equal(await page.textContent('#player-host .player-error'), "Couldn't load audio: " + ('server 500: ' + 'y'.repeat(400)).slice(0, 200));
  await page.click('#result-close');
  await page.evaluate(() => window.TM.openTranscript('bad'));
  assert.equal(await page.textContent('#status-text'), "Couldn't open: invalid id");
  assert.equal(await page.isVisible('#result-panel'), false);
  // No id: nothing.
  await page.evaluate(() => window.TM.openTranscript(''));
  assert.equal(bridge.invokes('open_transcript').length, 2);
});
