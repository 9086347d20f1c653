// Home and file transcription: the drop overlay and the shell's file-drop (first path
// only), the picker, the size limits, progress texts, the in-flight guard, failures with
// the balance rule, and sign-out during a transcription.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, answersIn, bridgeError, deferred, homeAsFresh, rowAnswers } from './lib/harness.mjs';

const env = pageEnv();
const SITE = 'site.tallowmere.test';
const GIB20 = 21_474_836_480;
const ANSWER = { job_id: 'job_1', filename: 'one.wav', result: { segments: [{ text: 'a' }, { text: 'b' }, { text: 'c' }] } };

function status(page) {
  return page.evaluate(() => ({
    text: document.getElementById('status-text').textContent,
    spinner: !document.getElementById('spinner').classList.contains('hidden'),
  }));
}

const homeState = (page) => page.evaluate(async () => (await import('/app.js')).getHomeState());
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast-item')].map((el) => el.textContent));
const tracked = (bridge, event) => bridge.invokes('telemetry_track').filter((a) => a.event === event).map((a) => a.props);

// Waits until no file transcription runs (polled from here: the state lives in a module).
async function settledHome(page) {
  for (let i = 0; i < 500; i += 1) {
    if (!(await homeState(page)).inFlight) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('the file transcription did not end');
}

// The commands Home's rows answer; a row's answers replace them all (null where it gives
// none, as a fresh page answers a command it was given no answer for).
const ROW_COMMANDS = ['file_size_bytes', 'transcribe_file_cloud', 'openDialog', 'update_local_transcript', 'cancel_in_flight_cloud_requests'];

// On the shared page, what a fresh page shows at a row's start: no transcription running,
// Home as a fresh page shows it (homeAsFresh) with the file tab and no search; `answers`
// given (the rest of ROW_COMMANDS unanswered), the calls so far forgotten.
async function homeAgain(o, answers) {
  const { page, bridge } = o;
  await settledHome(page);
  await homeAsFresh(o, { answers: rowAnswers(ROW_COMMANDS, answers) });
  await page.evaluate(() => {
    document.querySelector('#hero-tab-file').click();
    document.activeElement?.blur();
  });
  if ((await page.inputValue('#home-search')) !== '') await page.fill('#home-search', '');
  bridge.clear();
}

// Home's rows share one page, each starting from what a fresh page shows (homeAgain). The
// file-drop row is first: it reads the start-up's balance call and the page's errors from
// its load. The hand-off row is last: it disables an action.
test('Home\'s drops, picker, progress and file hand-off on one page', async (t) => {
  const o = await env.open(t, { answers: { file_size_bytes: 1234, transcribe_file_cloud: ANSWER } });
  const { page, bridge, errors } = o;
  await t.test('file-drop: only the first path is sent, an empty list sends nothing, the screen stays', async () => {
    await page.click('.sb-link[data-tab="activity"]');
    assert.equal(await bridge.drop([]), 2, "two page listeners: Home's and the Record screen's (Voice Memos drops)");
    await bridge.emit('file-drop', {});
    assert.equal(bridge.invokes('file_size_bytes').length, 0);
    await bridge.drop(['/media/one.wav', '/media/two.wav', '/media/three.wav']);
    await bridge.waitForInvoke('transcribe_file_cloud');
    await settledHome(page);
    assert.deepEqual(bridge.invokes('file_size_bytes'), [{ path: '/media/one.wav' }]);
    assert.deepEqual(bridge.invokes('transcribe_file_cloud'), [{ filePath: '/media/one.wav' }]);
    assert.equal(await page.evaluate(async () => (await import('/app.js')).getCurrentScreen()), 'activity');
    const done = tracked(bridge, 'transcribe_completed');
    assert.equal(done.length, 1);
    assert.equal(done[0].mode, 'cloud');
    assert.equal(done[0].bytes, 1234);
    assert.equal(done[0].segment_count, 3);
    assert.equal(typeof done[0].processing_seconds, 'number');
    const st = await homeState(page);
    assert.deepEqual(st.currentJob, ANSWER);
    assert.equal(st.inflight, null);
    assert.deepEqual(await status(page), { text: '', spinner: false });
    // The transcript view opened on Home, with the dropped file as its media.
    assert.equal(await page.evaluate(() => !document.getElementById('result-panel').classList.contains('hidden')), true);
    assert.equal(await page.evaluate(async () => (await import('/app.js')).transcriptState.filePath), '/media/one.wav');
    // The balance is read again after the transcription.
    assert.ok(bridge.invokes('get_credits').length >= 2);
    // (chromium refuses the double's file:// media URL from an http page; the shell serves it)
    assert.deepEqual(errors.filter((e) => !e.includes('Not allowed to load local resource')), []);
  });

  await t.test('drop overlay: nested drag-enter and drag-leave, a page drop hides it, the shell drop resets the depth', async () => {
    await homeAgain(o, { file_size_bytes: 0 });
    const fire = (type) => page.evaluate((ty) => {
      const e = new DragEvent(ty, { bubbles: true, cancelable: true });
      document.getElementById('home-stage').dispatchEvent(e);
      return e.defaultPrevented;
    }, type);
    const overlay = () => page.evaluate(() => !document.getElementById('home-drop-overlay').classList.contains('hidden'));
    assert.equal(await fire('dragenter'), true);
    assert.equal(await fire('dragenter'), true);
    assert.equal(await overlay(), true);
    assert.equal(await page.textContent('#home-drop-overlay'), 'Drop to transcribe');
    assert.equal(await fire('dragover'), true, 'the window accepts the drop');
    await fire('dragleave');
    assert.equal(await overlay(), true);
    await fire('dragleave');
    assert.equal(await overlay(), false);
    await fire('dragleave');
    assert.equal((await homeState(page)).dragDepth, 0, 'never below 0');
    await fire('dragenter');
    assert.equal(await fire('drop'), true);
    assert.equal(await overlay(), false);
    assert.equal(bridge.invokes('file_size_bytes').length, 0, 'the page\'s own drop starts nothing');
    await fire('dragenter');
    await fire('dragenter');
    await bridge.drop(['/tmp/a.wav']);
    assert.equal(await overlay(), false);
    assert.equal((await homeState(page)).dragDepth, 0);
  });

  await t.test('progress texts follow upload-progress; the spinner shows for every phase but done; the row\'s card names the same step', async () => {
    const held = deferred();
    await homeAgain(o, { file_size_bytes: 10, transcribe_file_cloud: () => held.promise });
    // The in-flight card of the Home row: its pill and badge.
    const card = () => page.evaluate(() => {
      const c = document.querySelector('#home-recent-row .home-card.is-active');
      return c && `${c.querySelector('.home-card-pill').textContent} · ${c.querySelector('.home-card-badge').textContent}`;
    });
    await bridge.drop(['/m/talk.mp3']);
    await bridge.waitForInvoke('transcribe_file_cloud');
    assert.deepEqual(await status(page), { text: 'Uploading…', spinner: true });
    assert.deepEqual((await homeState(page)).inflight, { title: 'talk.mp3' });
    assert.equal(await card(), 'Uploading · In progress', 'an 800 MB file uploads for minutes: the card must not say it transcribes');
    const phases = [
      [{ phase: 'init' }, 'Getting ready…', true, 'Getting ready'],
      [{ phase: 'uploading', job_id: 'j', size: 10 }, 'Uploading…', true, 'Uploading'],
      [{ phase: 'committing', job_id: 'j' }, 'Starting your transcription…', true, 'Starting'],
      [{ phase: 'transcribing', job_id: 'j' }, 'Transcribing…', true, 'Transcribing'],
      [{ phase: 'transcribing', job_id: 'j' }, 'Transcribing…', true, 'Transcribing'],
      [{ phase: 'queued' }, 'queued', true, 'Transcribing'],
      [{ phase: 'constructor' }, 'constructor', true, 'Transcribing'],
      [{ phase: 'done', job_id: 'j' }, 'Done.', false, 'Transcribing'],
    ];
    for (const [payload, text, spinner, pill] of phases) {
      await bridge.emit('upload-progress', payload);
      assert.deepEqual(await status(page), { text, spinner }, JSON.stringify(payload));
      assert.equal(await card(), `${pill} · In progress`, JSON.stringify(payload));
    }
    // A repaint of the row (a search keystroke) keeps the step.
    await page.fill('#home-search', 'talk');
    assert.equal(await card(), 'Transcribing · In progress');
    held.resolve(ANSWER);
    await settledHome(page);
    assert.deepEqual(await status(page), { text: '', spinner: false });
  });

  await t.test('one file at a time: a second drop is refused with a toast; the hero tabs warn but never stop it', async () => {
    const held = deferred();
    await homeAgain(o, { file_size_bytes: 10, transcribe_file_cloud: () => held.promise });
    await bridge.drop(['/m/first.wav']);
    await bridge.waitForInvoke('transcribe_file_cloud');
    await bridge.drop(['/m/second.wav']);
    await page.waitForSelector('.toast-item');
    assert.deepEqual(await toasts(page), ['Already transcribing — wait for the current file to finish.']);

    await page.click('#hero-tab-record');
    assert.equal((await toasts(page)).at(-1), 'Your file is still transcribing — progress shown in the recent row below.');
    const tabs = await page.evaluate(() => [...document.querySelectorAll('[data-hero-tab]')].map((b) => `${b.dataset.heroTab}:${b.classList.contains('is-active')}:${b.getAttribute('aria-selected')}:${b.tabIndex}`));
    assert.deepEqual(tabs, ['file:false:false:-1', 'link:false:false:-1', 'record:true:true:0']);
    const panes = await page.evaluate(() => [...document.querySelectorAll('#hero-try .d-hero-pane')].filter((p) => getComputedStyle(p).display !== 'none').map((p) => p.id));
    assert.deepEqual(panes, ['hero-pane-record']);
    const before = (await toasts(page)).length;
    await page.click('#hero-tab-file');
    assert.equal((await toasts(page)).length, before, 'no toast for the file tab');

    held.resolve(ANSWER);
    await settledHome(page);
    assert.deepEqual(bridge.invokes('transcribe_file_cloud'), [{ filePath: '/m/first.wav' }]);
    // Once it has ended, the next file goes.
    await bridge.drop(['/m/third.wav']);
    await bridge.waitForInvoke('transcribe_file_cloud', { count: 2 });
    await settledHome(page);
  });

  await t.test('picker: one file, the "Audio / Video" filter then "All files"; a cancel does nothing; a failure says so', async () => {
    await homeAgain(o, { openDialog: '/home/u/CLIP.MP3', file_size_bytes: 10, transcribe_file_cloud: ANSWER });
    await page.click('[data-action="open-files"]');
    await bridge.waitForInvoke('transcribe_file_cloud');
    const [opts] = bridge.named('openDialog').map((c) => c.args);
    assert.deepEqual(opts, {
      title: 'Choose audio or video',
      multiple: false,
      directory: false,
      // "All files" shows what the media filter hides: a name the file system cannot show
      // as text, or a media file with another ending; the upload's own checks still apply.
      filters: [
        { name: 'Audio / Video', extensions: ['mp3', 'wav', 'm4a', 'flac', 'ogg', 'opus', 'aac', 'aiff', 'aif', 'amr', 'wma', 'mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi', 'wmv', '3gp'] },
        { name: 'All files', extensions: ['*'] },
      ],
    });
    assert.deepEqual(bridge.invokes('transcribe_file_cloud'), [{ filePath: '/home/u/CLIP.MP3' }]);
    await settledHome(page);
    // The transcript opened over the Home stage; closing it brings the hero back.
    await page.click('#result-close');

    bridge.clear();
    bridge.answer('openDialog', null);
    await page.click('[data-action="open-files"]');
    await bridge.waitForCall('openDialog');
    await answersIn({ page, bridge }, ['openDialog']);
    assert.equal(bridge.invokes('file_size_bytes').length, 0);

    bridge.answer('openDialog', bridgeError('no display'));
    await page.click('[data-action="open-files"]');
    await page.waitForFunction(() => document.getElementById('status-text').textContent !== '');
    assert.equal((await status(page)).text, 'Couldn\'t open file picker: no display');
  });

  await t.test('pending edits are saved before the upload, with the in-flight flag already set; the view then closes', async () => {
    const save = deferred();
    await homeAgain(o, { file_size_bytes: 10, transcribe_file_cloud: ANSWER, update_local_transcript: () => save.promise });
    // A local-only transcript open on Home, with an edit not yet saved.
    await page.evaluate(async () => {
      const app = await import('/app.js');
      app.setCurrentJob({ job_id: 'local_demo', filename: 'demo', result: { segments: [{ start: 0, end: 1, speaker: 'A', text: 'hello' }] } });
      app.initTranscriptState(app.currentJob);
      app.renderResult();
      app.transcriptState.segments[0].text = 'hello, edited';
    });
    assert.equal(await page.evaluate(async () => (await import('/app.js')).hasEdits()), true);
    await bridge.drop(['/m/a.wav']);
    const [saved] = await bridge.waitForInvoke('update_local_transcript');
    assert.equal(saved.id, 'local_demo');
    // A second file during the save is refused, never a second upload.
    await bridge.drop(['/m/b.wav']);
    await page.waitForSelector('.toast-item');
    assert.deepEqual(await toasts(page), ['Already transcribing — wait for the current file to finish.']);
    assert.equal(bridge.invokes('file_size_bytes').length, 0, 'nothing sent before the edits are saved');
    save.resolve(null);
    await settledHome(page);
    assert.deepEqual(bridge.invokes('transcribe_file_cloud'), [{ filePath: '/m/a.wav' }]);
    // The new transcript is the one open now.
    const job = await page.evaluate(async () => (await import('/app.js')).currentJob);
    assert.deepEqual(job, ANSWER);
    assert.equal(await page.isVisible('#result-panel'), true);
  });

  await t.test('failures: only the service\'s own 402 is a low balance; a "402" in a name, a body or a reason is not', async () => {
    const balanceText = `Your balance is too low for this file — top up at ${SITE}/pricing.`;
    const failed = (why) => `Transcription failed: ${why}`;
    const cases = [
      // [error text, the status line]
      ['payment required', balanceText],
      [' payment required ', balanceText],
      // The texts that once read as a low balance: a file's name, a folder's, a storage
      // host's body, the reason a job failed.
      ['file gone: /home/ada/Invoice 402.wav',
        failed('“Invoice 402.wav” is no longer there — it was moved, renamed or deleted.')],
      ['open /home/ada/Clients 402/: Is a directory (os error 21)', failed('open /home/ada/Clients 402/: Is a directory (os error 21)')],
      ['upload PUT failed: server 403: <?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code><Message>402 Payment Required</Message></Error>',
        failed('The upload link was refused. Try again.')],
      ['transcription failed: 402 minutes were not enough', failed('transcription failed: 402 minutes were not enough')],
      // Words the native side never writes for a low balance.
      ['Payment_Required', failed('Payment_Required')],
      ['server 402: {"detail":"top up"}', failed('server 402: {"detail":"top up"}')],
      ['402', failed('402')],
      ['server 500: {"error":"insufficient_hours"}', failed('server 500: {"error":"insufficient_hours"}')],
      ['NO_CREDITS', failed('NO_CREDITS')],
      ['Insufficient credits', failed('Insufficient credits')],
      ['upload PUT failed: 4020 bytes', failed('upload PUT failed: 4020 bytes')],
      ['transcription failed: unknown', failed('transcription failed: unknown')],
      ['payment required: and more', failed('payment required: and more')],
      ['server 500: job 14023 failed', failed('server 500: job 14023 failed')],
      ['cancelled', failed('cancelled')],
      ['timed out waiting for transcript', failed('timed out waiting for transcript')],
    ];
    await homeAgain(o, { file_size_bytes: 10 });
    for (const [failure, shown] of cases) {
      bridge.clear();
      bridge.answer('transcribe_file_cloud', bridgeError(failure));
      await page.evaluate(async () => (await import('/app.js')).handleFilePath('/m/x.wav'));
      const st = await status(page);
      assert.deepEqual(st, { text: shown, spinner: false }, failure);
      const topUp = (await toasts(page)).filter((x) => x === 'Top up to transcribe this file.').length;
      assert.equal(topUp, shown === balanceText ? 1 : 0, failure);
      assert.equal(await page.evaluate(async (x) => (await import('/app.js')).isBalanceTooLow(x), failure), shown === balanceText, failure);
      assert.deepEqual(tracked(bridge, 'transcribe_failed'), [{ mode: 'cloud', error: failure }], failure);
      const hs = await homeState(page);
      assert.equal(hs.inFlight, false, failure);
      assert.equal(hs.inflight, null, failure);
      await page.evaluate(() => document.getElementById('toast-stack').replaceChildren());
    }
    bridge.clear();
    const long = `server 500: ${'e'.repeat(400)}`;
    bridge.answer('transcribe_file_cloud', bridgeError(long));
    await page.evaluate(async () => (await import('/app.js')).handleFilePath('/m/x.wav'));
    assert.deepEqual(tracked(bridge, 'transcribe_failed'), [{ mode: 'cloud', error: long.slice(0, 200) }]);
  });

  await t.test('a file gone since it was chosen is named in plain words', async () => {
    const cases = [
      ['file gone: /home/ada/Music/interview 2.wav', '“interview 2.wav”'],
      ['file gone: take.m4a', '“take.m4a”'],
      ['file gone: /m/x.wav', '“x.wav”'],
    ];
    // The size query meets the same missing file; the transcription's answer names it.
    const gone = bridgeError('file gone: /m/x.wav');
    await homeAgain(o, { file_size_bytes: gone });
    for (const [failure, name] of cases) {
      bridge.clear();
      bridge.answer('transcribe_file_cloud', bridgeError(failure));
      const outcome = await page.evaluate(async () => (await import('/app.js')).handleFilePath('/m/x.wav'));
      const text = `Transcription failed: ${name} is no longer there — it was moved, renamed or deleted.`;
      assert.deepEqual(outcome, { ok: false, reason: text }, failure);
      assert.deepEqual(await status(page), { text, spinner: false }, failure);
    }
  });

  await t.test('size limits: 20 GiB is refused, one byte less is sent; 0 bytes is refused; a failing size query still sends', async () => {
    const cases = [
      [GIB20, 'refused'],
      [GIB20 - 1, 'sent'],
      [GIB20 * 3.5, 'refused'],
      [0, 'empty'],
      [null, 'empty'],
      [bridgeError('file gone: /m/x.wav'), 'sent'],
    ];
    await homeAgain(o, { transcribe_file_cloud: ANSWER });
    for (const [size, outcome] of cases) {
      bridge.clear();
      bridge.answer('file_size_bytes', size);
      await page.evaluate(async () => (await import('/app.js')).handleFilePath('/m/x.wav'));
      const label = JSON.stringify(size);
      const sent = bridge.invokes('transcribe_file_cloud').length;
      const st = await status(page);
      if (outcome === 'sent') {
        assert.equal(sent, 1, label);
        assert.equal(st.text, '', label);
        const [done] = tracked(bridge, 'transcribe_completed');
        assert.equal(done.bytes, typeof size === 'number' ? size : 0, label);
      } else if (outcome === 'refused') {
        assert.equal(sent, 0, label);
        assert.equal(st.text, `This file is ${(size / 1024 ** 3).toFixed(1)} GB — the upload ceiling is 20 GB.`, label);
        assert.equal((await toasts(page)).at(-1), 'File exceeds the 20 GB upload limit.', label);
        assert.deepEqual(tracked(bridge, 'transcribe_rejected'), [], label);
      } else {
        assert.equal(sent, 0, label);
        assert.equal(st.text, 'This file is empty (0 bytes). Pick a different audio or video file.', label);
        assert.equal((await toasts(page)).at(-1), 'Empty file — nothing to transcribe.', label);
        assert.deepEqual(tracked(bridge, 'transcribe_rejected'), [{ reason: 'empty_file' }], label);
      }
      assert.equal((await homeState(page)).inflight, null, label);
    }
    bridge.answer('file_size_bytes', GIB20);
    await page.evaluate(async () => (await import('/app.js')).handleFilePath('/m/x.wav'));
    assert.equal((await status(page)).text, 'This file is 20.0 GB — the upload ceiling is 20 GB.');
  });

  await t.test('Home\'s file hand-off (the Record screen\'s) and a disabled action', async () => {
    await homeAgain(o, { file_size_bytes: 10, transcribe_file_cloud: ANSWER });
    const settledOk = await page.evaluate(async () => (await import('/home.js')).handleFilePath('/tmp/rec.wav').then(() => 'resolved'));
    assert.equal(settledOk, 'resolved');
    assert.deepEqual(bridge.invokes('transcribe_file_cloud'), [{ filePath: '/tmp/rec.wav' }]);
    // A disabled action element does nothing.
    await page.evaluate(() => {
      const b = document.querySelector('[data-action="open-files"]');
      b.setAttribute('aria-disabled', 'true');
      b.click();
    });
    await answersIn({ page, bridge });
    assert.equal(bridge.named('openDialog').length, 0);
  });
});

test('not signed in: "Sign in to transcribe." and nothing is sent', async (t) => {
  const { page, bridge } = await env.open(t, { answers: { auth_status: false } });
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await bridge.drop(['/m/x.wav']);
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Sign in to transcribe.');
  assert.equal(bridge.invokes('file_size_bytes').length, 0);
  assert.equal(bridge.invokes('transcribe_file_cloud').length, 0);
});

test('signing out during a transcription ends it with "Transcription failed: cancelled"', async (t) => {
  const held = deferred();
  const { page, bridge } = await env.open(t, {
    answers: {
      file_size_bytes: 10,
      transcribe_file_cloud: () => held.promise,
      cancel_in_flight_cloud_requests: () => {
        held.reject(new Error('cancelled'));
        return 1;
      },
    },
  });
  await bridge.drop(['/m/long.wav']);
  await bridge.waitForInvoke('transcribe_file_cloud');
  bridge.answer('auth_status', false);
  await page.click('#sidebar-signout');
  await page.click('.app-confirm-ok');
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await settledHome(page);
  assert.deepEqual(await status(page), { text: 'Transcription failed: cancelled', spinner: false });
  assert.deepEqual(bridge.commands().filter((c) => ['cancel_in_flight_cloud_requests', 'sign_out'].includes(c)),
    ['cancel_in_flight_cloud_requests', 'sign_out']);
});
