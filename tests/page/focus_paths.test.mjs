// Where the keyboard goes on after the paths a keyboard user takes most, and what the polite
// region tells: a segment's edit ended by Enter or Escape, the transcript's title, Back from
// a transcript, Home's "View all", a second sign-in in the same window, a recording started
// from Home and stopped, and the ring of the button a dialog focuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, deferred, bridgeError, homeAsFresh, SIGNED_IN, localRow } from './lib/harness.mjs';
import { localAnswer, openInView } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const local = localRow;

// What has the focus: "edit N" for the Edit button of the Nth segment (from 0), "card ID"
// for a Home card, else the element's id, else its class, or "body".
function describeFocus() {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  if (a.classList.contains('edit-btn')) {
    return `edit ${[...document.querySelectorAll('#result-body .seg-row')].indexOf(a.closest('.seg-row'))}`;
  }
  const card = a.closest('#home-recent-row [data-card-id]');
  if (card) return `card ${card.dataset.cardId}`;
  return a.id || a.className;
}
const focused = (page) => page.evaluate(describeFocus);
const waitFocus = (page, want) => page.waitForFunction(`(${describeFocus})() === ${JSON.stringify(want)}`)
  .catch(async () => assert.fail(`focus is on ${await focused(page)}, not ${want}`));
// What the polite region (the toast stack) holds.
const spoken = (page) => page.$$eval('#toast-stack > *', (els) => els.map((e) => e.textContent));
const waitSpoken = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll('#toast-stack > *')].some((e) => e.textContent === t), text)
  .catch(async () => assert.fail(`the polite region holds ${JSON.stringify(await spoken(page))}, not ${JSON.stringify(text)}`));

// On the shared page: Home as a fresh page shows it (homeAsFresh: no focus, the polite
// region empty), `answers` given again, the calls forgotten.
function again(o, answers = {}) {
  return homeAsFresh(o, { answers });
}

// Starts editing segment `n` from the keyboard: its Edit button, then Enter.
const segRow = (page, n) => page.locator('#result-body .seg-row').nth(n);
async function editSegment(page, n) {
  await segRow(page, n).locator('.edit-btn').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.isContentEditable);
}
const segText = (page, n) => segRow(page, n).locator('.seg-text').textContent();

test('the transcript view from the keyboard: segments, the title, Back', async (t) => {
  const o = await env.open(t, {
    answers: {
      ...SIGNED_IN,
      list_local_transcripts: [local('local_interview', 'Board meeting.wav', 5000), local('local_other', 'Standup', 4000)],
      open_transcript: ({ id }) => localAnswer(id),
    },
  });
  const { page, bridge } = o;
  await page.waitForSelector('#home-recent-row [data-card-id="local_interview"]');

  await t.test('a segment edited: Enter saves and tells it, Escape keeps the text; the focus is back on the segment\'s Edit button', async () => {
    await again(o, { update_local_transcript: null });
    await openInView(page, localAnswer());
    const first = await segText(page, 1);
    await editSegment(page, 1);
    // The field says what it is.
    assert.deepEqual(await page.evaluate(() => [document.activeElement.getAttribute('role'), document.activeElement.getAttribute('aria-label')]),
      ['textbox', 'Segment at 0:04, SPEAKER_00']);
    await page.keyboard.type(' Really.');
    await page.keyboard.press('Enter');
    await waitFocus(page, 'edit 1');
    await bridge.waitForInvoke('update_local_transcript');
    await waitSpoken(page, 'Saved.');
    assert.equal(await segText(page, 1), `${first} Really.`);
    assert.equal(await segRow(page, 1).locator('.seg-text').getAttribute('role'), null);

    // Escape: the text as it was, nothing saved, nothing told; the next line's edit goes on
    // from its own button.
    await page.evaluate(() => document.getElementById('toast-stack').replaceChildren());
    bridge.clear();
    const third = await segText(page, 3);
    await editSegment(page, 3);
    await page.keyboard.type(' typo');
    await page.keyboard.press('Escape');
    await waitFocus(page, 'edit 3');
    assert.equal(await segText(page, 3), third);
    // Enter with nothing changed saves nothing either.
    await editSegment(page, 2);
    await page.keyboard.press('Enter');
    await waitFocus(page, 'edit 2');
    assert.equal(await page.evaluate(async () => (await import('/app.js')).autoSavePending()), false);
    assert.deepEqual(bridge.invokes('update_local_transcript'), []);
    assert.deepEqual(await spoken(page), []);
  });

  await t.test('a segment\'s save that fails is told in the polite region, and the focus stays on its button', async () => {
    await again(o, { update_local_transcript: bridgeError('write /x: No space left on device (os error 28)') });
    await openInView(page, localAnswer());
    await editSegment(page, 0);
    await page.keyboard.type('!');
    await page.keyboard.press('Enter');
    await waitFocus(page, 'edit 0');
    await waitSpoken(page, 'Auto-save failed: write /x: No space left on device (os error 28)');
    assert.equal(await focused(page), 'edit 0');
  });

  await t.test('the title: Tab reaches it without editing it, Enter starts its rename, Enter keeps it with the focus on it', async () => {
    await again(o, { rename_transcript: null });
    await openInView(page, localAnswer());
    await page.focus('#result-back');
    await page.keyboard.press('Tab');
    await waitFocus(page, 'result-filename');
    assert.equal(await page.$eval('#result-filename', (e) => e.isContentEditable), false);
    await page.keyboard.type('x');
    assert.equal(await page.textContent('#result-filename'), 'Board meeting.wav');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.id === 'result-filename' && document.activeElement.isContentEditable);
    await page.keyboard.type('Board, March');
    await page.keyboard.press('Enter');
    await bridge.waitForInvoke('rename_transcript');
    assert.deepEqual(bridge.invokes('rename_transcript'), [{ id: 'local_interview', filename: 'Board, March' }]);
    await waitFocus(page, 'result-filename');
    assert.equal(await page.$eval('#result-filename', (e) => e.isContentEditable), false);
    await waitSpoken(page, 'Renamed to "Board, March".');
    // Escape in a rename keeps the title and the focus.
    await page.keyboard.press('Enter');
    await page.keyboard.type('gone');
    await page.keyboard.press('Escape');
    await waitFocus(page, 'result-filename');
    assert.equal(await page.textContent('#result-filename'), 'Board, March');
    assert.equal(bridge.invokes('rename_transcript').length, 1);
  });

  await t.test('Back from a transcript: the focus is on Home\'s card of it, else on Home\'s first control', async () => {
    for (const [id, want] of [['local_interview', 'card local_interview'], ['local_gone', 'home-search']]) {
      await again(o);
      await openInView(page, localAnswer(id));
      await page.focus('#result-back');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#result-panel.hidden', { state: 'attached' });
      await waitFocus(page, want);
    }
  });
});

test('Home\'s "View all" and the Transcriptions title open the Library with the focus in its search field', async (t) => {
  const { page } = await env.open(t, { answers: { ...SIGNED_IN, list_local_transcripts: [local('local_a', 'Weekly sync', 3000)] } });
  await page.waitForSelector('#home-recent-row .home-card');
  for (const sel of ['#home-recent .link-btn[data-tab="library"]', '#home-recent .home-row-title']) {
    await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
    await page.focus(sel);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#screen-library:not(.hidden)');
    await waitFocus(page, 'library-search-input');
    // Back leaves the Library, which took the Back button with it: Home's first control.
    await page.focus('#screen-library [data-back]');
    await page.keyboard.press('Enter');
    await waitFocus(page, 'home-search');
  }
});

test('signing in again in the same window: the focus goes to Home\'s search, as at the first sign-in', async (t) => {
  let signedIn = true;
  const { page, bridge } = await env.open(t, {
    answers: { ...SIGNED_IN, auth_status: () => signedIn, sign_in_password: null, sign_out: null },
  });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await page.focus('#sidebar-signout');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.app-confirm-card');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Sign out');
  await page.keyboard.press('Enter');
  await bridge.waitForInvoke('sign_out');
  signedIn = false;
  await bridge.emit('auth-changed', { signed_in: false });
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await page.waitForFunction(() => document.activeElement?.id === 'auth-email');
  await page.keyboard.type('ada@example.test');
  await page.keyboard.press('Tab');
  await page.keyboard.type('right pass');
  await page.keyboard.press('Enter');
  await bridge.waitForInvoke('sign_in_password');
  signedIn = true;
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForSelector('#auth-gate.hidden', { state: 'attached' });
  await waitFocus(page, 'home-search');
});

test('a recording from Home\'s "Start recording": the focus is on "Stop & Transcribe", then on the upload\'s progress, then on the transcript', async (t) => {
  const PATH = '/rec/recording-1.wav';
  let state = { recording: false, source: null, device: null, duration_ms: 0, peak: 0, path: null };
  const upload = deferred();
  const { page, bridge } = await env.open(t, {
    answers: {
      ...SIGNED_IN,
      get_recording_state: () => state,
      start_recording: (args) => {
        state = { recording: true, source: args.source, device: 'default', duration_ms: 0, peak: 0, path: PATH };
        return PATH;
      },
      stop_recording: () => {
        state = { recording: false, source: null, device: null, duration_ms: 0, peak: 0, path: null };
        return PATH;
      },
      file_size_bytes: 1000,
      transcribe_file_cloud: () => upload.promise,
    },
  });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await page.focus('#hero-tab-record');
  await page.keyboard.press('Enter');
  await page.focus('[data-action="new-recording"]');
  await page.keyboard.press('Enter');
  await bridge.waitForInvoke('start_recording');
  await page.waitForFunction(() => document.getElementById('record-toggle-label').textContent === 'Stop & Transcribe'
    && !document.getElementById('record-toggle').disabled);
  await waitFocus(page, 'record-toggle');

  await page.keyboard.press('Enter');
  await bridge.waitForInvoke('transcribe_file_cloud');
  await waitFocus(page, 'home-card is-active');
  assert.equal(await page.$eval('#home-recent-row .home-card.is-active .home-card-title', (e) => e.textContent), 'recording-1.wav');
  upload.resolve({ job_id: 'job_rec', filename: 'recording-1.wav', result: { segments: [{ start: 0, end: 1, text: 'Hello.' }] } });
  await page.waitForSelector('#result-panel:not(.hidden)');
  await waitFocus(page, 'result-back');
});

test('the button a dialog focuses shows the page\'s ring in both themes, also when a pointer opened the dialog', async (t) => {
  const { page } = await env.open(t, { answers: SIGNED_IN });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await page.bringToFront();
  for (const theme of ['light', 'dark']) {
    await page.evaluate(async (th) => (await import('/core/theme.js')).applyTheme(th), theme);
    await page.click('#sidebar-signout');
    await page.waitForSelector('.app-confirm-card');
    const ring = await page.evaluate(() => {
      const a = document.activeElement;
      const s = getComputedStyle(a);
      return { text: a.textContent, style: s.outlineStyle, width: s.outlineWidth };
    });
    assert.deepEqual(ring, { text: 'Sign out', style: 'solid', width: '2px' }, theme);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.app-confirm-card', { state: 'detached' });
  }
});
