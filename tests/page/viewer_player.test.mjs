// Transcript view: the player (element choice, speed, seeking that clamps and waits for
// metadata, release on close) and following the playhead (the highlight table, the
// scroll target, previewing and the "Jump to current" pill).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, settled } from './lib/harness.mjs';
import { bridgeError } from './lib/bridge.mjs';
import { localAnswer, cloudAnswer, longAnswer, openInView, app, silentWav, pageErrors, routeMedia, scrollSettled, playerSettled } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const WAV = silentWav(4);

// Serves a 4-second WAV at /media/tone.wav and points the mounted element at it (the test
// server's http origin may not load the file:// URL the bridge gives).
async function routeTone(page) {
  await routeMedia(page, '**/media/tone.wav', WAV);
}
async function useTone(page) {
  await page.evaluate(async () => {
    const el = (await import('/player.js')).currentMedia();
    el.src = '/media/tone.wav';
  });
}

// On the shared page, what a fresh one shows at a row's start: Home as a fresh page shows it
// (homeAsFresh: the transcript view closed, its player released), the sound server answered
// with `soundServer` (a fresh page's double answers null), the calls forgotten.
function playerAgain(o, soundServer = null) {
  return homeAsFresh(o, { answers: { check_sound_server: soundServer } });
}

// The player's rows share one page (its tone served for the rows that play it), each from
// what a fresh page shows (playerAgain); every row's page errors are those of the page so far.
test('the player and following the playhead on one page', async (t) => {
  const o = await env.open(t, { beforeLoad: routeTone });
  const { page, bridge, errors } = o;
  await t.test('the element kind follows the media path; the title only when there is no path', async () => {
    await playerAgain(o);
    const table = [
      ['/m/Interview.MOV', 'clip', 'VIDEO'],
      ['/m/clip.mp4.txt', 'x.mp4', 'AUDIO'],
      ['/m/a.webm', 'a.wav', 'VIDEO'],
      ['/m/talk.wav', 'Renamed.mp4', 'AUDIO'],
      ['/m/x.3GP', 't', 'VIDEO'],
    ];
    for (const [path, title, kind] of table) {
      await openInView(page, { ...localAnswer(), filename: title }, path);
      const seen = await page.evaluate(() => {
        const el = document.querySelector('#player-host .media-player');
        return { tag: el.tagName, cls: el.className, preload: el.preload, controls: el.controls, src: el.getAttribute('src') };
      });
      assert.equal(seen.tag, kind, path);
      assert.equal(seen.cls, kind === 'VIDEO' ? 'media-player is-video' : 'media-player');
      assert.equal(seen.preload, 'metadata');
      assert.equal(seen.controls, true);
      assert.equal(seen.src, 'file://' + path.split('/').map(encodeURIComponent).join('/'));
    }
    assert.deepEqual(bridge.named('fileUrl').map((c) => c.args.path), table.map((r) => r[0]));
    assert.deepEqual(
      await app(page, async () => {
        const p = await import('/player.js');
        return ['Interview.MOV', 'clip.mp4.txt', 'a.M4V', 'mkv', '.avi', null].map((n) => p.isVideoFilename(n));
      }),
      [true, false, true, false, true, false],
    );
    // No path: the hint and no element; seeking does nothing.
    await openInView(page, cloudAnswer());
    assert.equal(await page.textContent('#player-host'), 'Audio playback unavailable — drop a local file to enable it.');
    assert.equal(await page.$('#player-host audio, #player-host video'), null);
    await app(page, async () => (await import('/player.js')).seekTo(3));
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('the file loads only once the sound server is asked; one that does not answer gets a note with Retry and no file', async () => {
    let server = 'not-answering';
    await playerAgain(o, () => server);
    await openInView(page, localAnswer(), '/m/talk.wav');
    // Nothing was given to the engine's media path: no element, no file URL.
    assert.equal(await page.$('#player-host audio, #player-host video'), null);
    assert.deepEqual(bridge.named('fileUrl'), []);
    assert.equal(await app(page, async () => (await import('/player.js')).currentMedia()), null);
    assert.equal(await page.textContent('#player-host .player-server-status'), 'Sound server not answering');
    assert.equal(await page.textContent('#player-host .player-server-hint'),
      'PulseAudio, or PipeWire with its PulseAudio service, is running but does not answer. '
      + 'Restart it (for example: systemctl --user restart pipewire-pulse), then try again.');
    assert.equal(await page.textContent('#player-host .player-server-hint code.record-cmd'), 'systemctl --user restart pipewire-pulse');
    // The transcript itself is there, and a click on a segment (a seek) does nothing.
    assert.ok((await page.$$('.seg-row')).length > 0);
    await app(page, async () => (await import('/player.js')).seekTo(2));
    await page.screenshot({ path: 'artifacts/page/player-sound-server-not-answering.png' });

    // Retry while it still does not answer: the same note, asked once more.
    await page.click('#player-host .player-server-retry');
    await playerSettled(page);
    assert.equal(await page.textContent('#player-host .player-server-status'), 'Sound server not answering');
    assert.equal(bridge.invokes('check_sound_server').length, 2);

    // It answers again: Retry loads the file, and the player takes the focus.
    server = 'running';
    await page.click('#player-host .player-server-retry');
    await playerSettled(page);
    assert.equal(await page.$('#player-host .player-server-down'), null);
    assert.equal(await page.$eval('#player-host .media-player', (e) => e.getAttribute('src')), 'file:///m/talk.wav');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('media-player')), true);
    assert.equal(bridge.invokes('check_sound_server').length, 3);

    // Other answers load the file as the player always did: a server that is not running
    // does not hold the engine, and a question that could not be put is no reason to hold.
    const others = ['not-running', 'refused', null, bridgeError('unknown command check_sound_server')];
    for (const [i, answer] of others.entries()) {
      server = answer;
      await openInView(page, localAnswer(`local_other${i}`), '/m/talk.wav');
      assert.equal(await page.$eval('#player-host .media-player', (e) => e.getAttribute('src')), 'file:///m/talk.wav', String(answer));
      assert.equal(await page.$('#player-host .player-server-down'), null);
    }
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('an answer about the sound server for a player closed meanwhile changes nothing', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    await playerAgain(o, () => held);
    await page.evaluate(async () => {
      const app = await import('/app.js');
      const a = { job_id: 'local_a', filename: 'a', result: { transcript: { segments: [] } } };
      app.setCurrentJob(a);
      app.initTranscriptState(a, '/m/a.wav');
      app.showScreen('home');
      app.renderResult();
    });
    await bridge.waitForInvoke('check_sound_server');
    await page.click('#result-close');
    release('not-answering');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.$('#player-host .player-server-down'), null);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('speed picker, decode note and release on close', async () => {
    await playerAgain(o);
    await openInView(page, localAnswer(), '/m/a.wav');
    assert.deepEqual(await page.$$eval('#speed-select option', (o) => o.map((x) => [x.textContent, x.selected])), [
      ['0.5×', false], ['0.75×', false], ['1×', true], ['1.25×', false], ['1.5×', false], ['1.75×', false], ['2×', false], ['3×', false],
    ]);
    await page.selectOption('#speed-select', '1.75');
    assert.equal(await page.$eval('#player-host .media-player', (e) => e.playbackRate), 1.75);
    // The file:// URL is refused from the test's origin: the decode note shows, once.
    await page.waitForSelector('.player-empty.player-error');
    assert.equal(await page.textContent('.player-error'), "Couldn't decode this file in this player. Editing still works.");
    const el = await page.$('#player-host .media-player');
    await page.click('#result-close');
    assert.equal(await el.evaluate((e) => e.hasAttribute('src')), false);
    assert.equal(await app(page, async () => (await import('/player.js')).currentMedia()), null);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('seekTo clamps to the media, waits for metadata and plays', async () => {
    await playerAgain(o);
    await openInView(page, localAnswer(), '/m/tone.wav');
    await useTone(page);
    // Before the metadata: the seek waits for it (the latest one wins).
    const waited = await page.evaluate(async () => {
      const p = await import('/player.js');
      const el = p.currentMedia();
      const before = el.readyState;
      p.seekTo(1);
      p.seekTo(100);
      await new Promise((r) => el.addEventListener('loadedmetadata', r, { once: true }));
      return { before, t: el.currentTime, d: el.duration };
    });
    assert.equal(waited.before, 0);
    assert.equal(waited.d, 4);
    assert.ok(Math.abs(waited.t - 3.95) < 1e-6, String(waited.t));
    const table = [[-5, 0], [Number.NaN, 0], ['2', 0], [null, 0], [2.5, 2.5], [3.96, 3.95], [Infinity, 3.95]];
    for (const [given, want] of table) {
      const got = await page.evaluate(async (g) => {
        const p = await import('/player.js');
        const el = p.currentMedia();
        el.pause();
        p.seekTo(g === 'Infinity' ? Infinity : g === 'NaN' ? Number.NaN : g);
        return el.currentTime;
      }, Number.isNaN(given) ? 'NaN' : given === Infinity ? 'Infinity' : given);
      assert.ok(Math.abs(got - want) < 1e-6, `${given}: ${got}`);
    }
    // A seek asks for playback.
    await page.evaluate(async () => {
      const p = await import('/player.js');
      p.currentMedia().muted = true;
      p.seekTo(0.5);
    });
    await page.waitForFunction(async () => !(await import('/player.js')).currentMedia().paused);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('the highlight follows the playhead', async () => {
    await playerAgain(o);
    const seg = (start, end, text) => ({ start, end, speaker: 'S', text });
    await openInView(page, { job_id: 'local_f', filename: 'f', result: { transcript: { segments: [
      seg(0, 4, 'a'), seg(5, 8, 'b'), seg(8, 12, 'c'),
    ] } } });
    const table = [[-1, null], [0, 'seg-0'], [3.9, 'seg-0'], [4.5, 'seg-0'], [5, 'seg-1'], [8, 'seg-2'], [11.99, 'seg-2'],
      [12, null], [100, null], [0.1, 'seg-0']];
    for (const [at, want] of table) {
      const got = await app(page, (a, s) => {
        a.handleTimeUpdate(s);
        return [a.activeSegmentId, [...document.querySelectorAll('.seg-row.active')].map((r) => r.dataset.id)];
      }, at);
      assert.deepEqual(got, [want, want ? [want] : []], `t=${at}`);
    }
    // Segments without ends keep the last one highlighted; out of order starts stop the walk.
    await openInView(page, { job_id: 'local_g', filename: 'g', result: { transcript: { segments: [
      seg(0, 0, 'a'), seg(5, 0, 'b'), seg(3, 0, 'late'), seg(9, 0, 'c'),
    ] } } });
    for (const [at, want] of [[100, 'seg-3'], [6, 'seg-2'], [4, 'seg-0']]) {
      assert.equal(await app(page, (a, s) => (a.handleTimeUpdate(s), a.activeSegmentId), at), want, `t=${at}`);
    }
    // Deleting the active segment drops the highlight.
    await page.click('.seg-row[data-id="seg-0"] .del-btn');
    assert.equal(await app(page, (a) => a.activeSegmentId), null);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('the active row scrolls to the third line; previewing stops it; the pill and a row click resume', async () => {
    await playerAgain(o);
    await openInView(page, longAnswer(400, 1), '/m/tone.wav');
    // The first 80 rows come before the first paint (the block that reaches 80 is not split),
    // the rest right after.
    assert.equal(await app(page, (a) => (a.renderResult(), document.querySelectorAll('.seg-row').length)), 81);
    await app(page, (a) => a.bodyComplete());
    assert.equal(await page.$$eval('.seg-row', (r) => r.length), 400);
    await useTone(page);
    const waitScroll = () => scrollSettled(page);
    const geometry = () => page.evaluate(() => {
      const b = document.getElementById('result-body');
      const row = b.querySelector('.seg-row.active');
      const top = row.getBoundingClientRect().top - b.getBoundingClientRect().top;
      return { top, scrollTop: b.scrollTop, h: row.getBoundingClientRect().height };
    });
    await app(page, (a) => a.handleTimeUpdate(1800));
    await waitScroll();
    let g = await geometry();
    // Two rows of what was just heard above the active one (rows of this fixture are one or
    // two lines; the median of its neighbours decides).
    assert.ok(g.scrollTop > 1000, JSON.stringify(g));
    assert.ok(g.top > 20 && g.top < 140, JSON.stringify(g));
    const followTop = g.scrollTop;

    // The wheel takes the scrolling over, also over a row's text: the pill shows and the
    // playhead no longer pulls.
    await page.hover('.seg-row.active .seg-text');
    await page.mouse.wheel(0, -600);
    await waitScroll();
    assert.equal(await app(page, (a) => a.isPreviewing()), true);
    assert.equal(await page.isVisible('.jump-to-current-pill'), true);
    assert.equal(await page.textContent('.jump-to-current-pill'), '↓ Jump to current');
    const previewTop = (await geometry()).scrollTop;
    await app(page, (a) => a.handleTimeUpdate(1900));
    await waitScroll();
    assert.equal((await geometry()).scrollTop, previewTop);

    // The pill brings the view back and hides.
    await page.click('.jump-to-current-pill');
    await waitScroll();
    assert.equal(await page.isVisible('.jump-to-current-pill'), false);
    assert.equal(await app(page, (a) => a.isPreviewing()), false);
    g = await geometry();
    assert.ok(g.scrollTop > followTop, JSON.stringify(g));

    // A click on a row's control also takes over; a click on a row seeks and follows again.
    const row = page.locator('.seg-row.active');
    await row.locator('.edit-btn').click();
    assert.equal(await app(page, (a) => a.isPreviewing()), true);
    await page.keyboard.press('Escape');
    await row.locator('.seg-time').click();
    assert.equal(await app(page, (a) => a.isPreviewing()), false);
    const start = Number(await row.getAttribute('data-start'));
    await page.waitForFunction((s) => import('/player.js').then((p) => Math.abs(p.currentMedia().currentTime - Math.min(s, 3.95)) < 0.5), start);

    // Closing clears previewing and the pill; the next transcript opens following.
    await page.hover('#result-body');
    await page.mouse.wheel(0, 200);
    await page.waitForFunction(() => import('/app.js').then((a) => a.isPreviewing()));
    await page.click('#result-close');
    assert.equal(await app(page, (a) => a.isPreviewing()), false);
    assert.equal(await page.isVisible('.jump-to-current-pill'), false);
    await settled(page);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('a long transcript: edits made before the rest of its rows arrive are in them', async () => {
    await playerAgain(o);
    await openInView(page, longAnswer(900, 1));
    const seen = await app(page, async (a) => {
      a.renderResult();
      a.handleTimeUpdate(3000); // a row that is not in the page yet
      a.commitSpeakerRename('SPEAKER_02', 'Dana');
      a.deleteSegment('seg-899');
      await a.bodyComplete();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20)));
      const names = [...document.querySelectorAll('.speaker-block[data-speaker="SPEAKER_02"] .speaker-name')].map((e) => e.textContent);
      const ids = [...document.querySelectorAll('.seg-row')].map((r) => r.dataset.id);
      return {
        rows: ids.length,
        unique: new Set(ids).size,
        last: ids[ids.length - 1],
        dana: names.length > 50 && names.every((n) => n === 'Dana'),
        active: [...document.querySelectorAll('.seg-row.active')].map((r) => r.dataset.id),
        activeId: a.activeSegmentId,
      };
    });
    assert.deepEqual(seen, { rows: 899, unique: 899, last: 'seg-898', dana: true, active: [seen.activeId], activeId: 'seg-750' });
    assert.deepEqual(pageErrors(errors), []);
  });
});
