// The Home status line: a failure reads as an error (the danger colour), and the next
// message of any other kind puts the line back to its neutral look.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, settled } from './lib/harness.mjs';
import { localAnswer, openInView } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const DANGER = { light: 'rgb(220, 38, 38)', dark: 'rgb(248, 113, 113)' };
const NEUTRAL = { light: 'rgb(91, 101, 96)', dark: 'rgb(154, 166, 160)' };

const line = async (page) => {
  await settled(page);
  return read(page);
};
const read = (page) => page.evaluate(() => {
  const el = document.getElementById('status-text');
  return { text: el.textContent, error: el.classList.contains('is-error'), color: getComputedStyle(el).color };
});

async function drop(page, bridge, file) {
  await bridge.drop([file]);
  await page.waitForFunction(async () => !(await import('/app.js')).getHomeState().inFlight);
}

async function submitLink(page, text) {
  await page.click('#hero-tab-link');
  await page.fill('#home-url-input', text);
  await page.press('#home-url-input', 'Enter');
}

// [failure, how it is brought about, the status text]
const FAILURES = [
  ['an empty file', (page, bridge) => drop(page, bridge, '/m/empty.wav'),
    'This file is empty (0 bytes). Pick a different audio or video file.'],
  ['a file at the ceiling', (page, bridge) => drop(page, bridge, '/m/huge.mkv'),
    'This file is 20.0 GB — the upload ceiling is 20 GB.'],
  ['a failed transcription', (page, bridge) => drop(page, bridge, '/m/talk.wav'),
    'Transcription failed: server 500: boom'],
  ['a balance too low', (page, bridge) => drop(page, bridge, '/m/poor.wav'),
    'Your balance is too low for this file — top up at site.tallowmere.test/pricing.'],
  ['a text that is no link', (page) => submitLink(page, 'not a link'),
    'That doesn\'t look like a URL. Paste a YouTube or media link (https://…).'],
  ['a failed link', (page) => submitLink(page, 'https://media.example.test/gone.mp3'),
    'Link transcription failed: This video is unavailable in your region or has been removed.'],
  ['a picker that cannot open', async (page) => {
    await page.click('#hero-tab-file');
    await page.click('#hero-pane-file .d-hero-pane-go');
  },
    'Couldn\'t open file picker: no portal'],
  ['a transcript that cannot be opened', (page) => page.evaluate(() => window.TM.openTranscript('gone')),
    'Couldn\'t open: not found'],
  ['an export that fails (seen after the view closes)', async (page) => {
    await openInView(page, localAnswer());
    await page.click('#export-btn');
    await page.click('.export-item[data-fmt="txt"]');
    await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Export failed'));
    await page.click('#result-close');
  }, 'Export failed: write /x/out.txt: Permission denied (os error 13)'],
];

for (const theme of ['light', 'dark']) {
  test(`failures in the Home status line read as errors, ${theme} theme`, async (t) => {
    const { page, bridge, errors } = await env.open(t, {
      storage: { tallowmere_theme: theme },
      answers: {
        auth_status: true,
        file_size_bytes: ({ path }) => ({ '/m/empty.wav': 0, '/m/huge.mkv': 21_474_836_480 }[path] ?? 1000),
        transcribe_file_cloud: ({ filePath }) => bridgeError(filePath === '/m/poor.wav' ? 'payment required' : 'server 500: boom'),
        transcribe_url_cloud: bridgeError('transcription failed: ERROR: Video unavailable'),
        openDialog: bridgeError('no portal'),
        open_transcript: bridgeError('not found'),
        saveDialog: '/x/out.txt',
        export_text_file: bridgeError('write /x/out.txt: Permission denied (os error 13)'),
      },
    });
    await page.waitForFunction(() => window.TM.isSignedIn());
    for (const [what, bringAbout, text] of FAILURES) {
      await bringAbout(page, bridge);
      await page.waitForFunction((want) => document.getElementById('status-text').textContent === want, text);
      assert.deepEqual(await line(page), { text, error: true, color: DANGER[theme] }, what);
      // Progress of the next attempt is neutral again.
      await bridge.emit('upload-progress', { phase: 'uploading' });
      assert.deepEqual(await line(page), { text: 'Uploading…', error: false, color: NEUTRAL[theme] }, `${what}, then progress`);
    }
    // A message that is no failure never takes the error look.
    await page.evaluate(() => window.TM.setStatus('Exported to out/notes.txt'));
    assert.equal((await line(page)).error, false);
    await page.evaluate(async () => (await import('/app.js')).setStatusError(''));
    assert.deepEqual(await line(page), { text: '', error: false, color: NEUTRAL[theme] }, 'an empty error clears the line');
    assert.deepEqual(errors.filter((e) => !e.includes('Not allowed to load local resource')), []);
  });
}

test('a page the window loaded again after its process ended says so on the status line, on the screen the user was on', async (t) => {
  const { page, bridge } = await env.open(t, { answers: { take_page_reload_notice: { reason: 'crashed' } } });
  await page.waitForFunction(() => document.getElementById('status-text')?.textContent === "The window's page stopped and was reloaded");
  assert.equal((await line(page)).error, false);
  const visible = () => page.evaluate(() => [...document.querySelectorAll('.main-pane > .screen')].filter((e) => !e.classList.contains('hidden')).map((e) => e.id));
  assert.deepEqual(await visible(), ['screen-upload'], 'the first page opens on Home');

  // The page loaded again after it ended on the Library: the Library.
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('status-text')?.textContent === "The window's page stopped and was reloaded");
  await page.waitForFunction(() => !document.getElementById('screen-library').classList.contains('hidden'));
  assert.deepEqual(await visible(), ['screen-library']);

  // A page loaded again for any other reason (no notice): Home, as a start.
  bridge.answer('take_page_reload_notice', null);
  await page.evaluate(() => window.TM.showScreen('settings'));
  await page.reload();
  await page.waitForFunction(() => window.TM && document.getElementById('screen-settings').classList.contains('hidden'));
  await bridge.waitForInvoke('take_page_reload_notice', { count: 3 });
  assert.deepEqual(await visible(), ['screen-upload']);
});
