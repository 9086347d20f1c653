// The user's text cut, judged and named as the user reads it: previews cut between
// user-perceived characters, a rename to only invisible characters taken as empty, a link's
// title decoded from its percent-escapes, and a file whose name is not valid UTF-8 (its
// handle, a file URI) shown in its lossy form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, deferred } from './lib/harness.mjs';
import { cutText, visibleTrim, readablePath } from '../../ui/core/text.js';

const env = pageEnv();

const FAMILY = '👨‍👩‍👧';
const CONJUNCT = 'क्ष';

test('the text helpers: cuts between graphemes, invisible ends, lossy handles', () => {
  const cuts = [
    ['abc', 5, 'abc'],
    ['abcdef', 3, 'abc'],
    [`ab${FAMILY}cd`, 3, `ab${FAMILY}`],
    [`a${CONJUNCT}b`, 2, `a${CONJUNCT}`],
    ['e\u0301e\u0301e\u0301', 2, 'e\u0301e\u0301'],
  ];
  for (const [text, n, want] of cuts) assert.equal(cutText(text, n), want, `${text} / ${n}`);
  const trims = [
    ['\u200b', ''],
    [' \u200b\u2060\ufeff ', ''],
    ['\u200bName\u200d ', 'Name'],
    ['a\u200bb', 'a\u200bb'],
  ];
  for (const [text, want] of trims) assert.equal(visibleTrim(text), want, JSON.stringify(text));
  const paths = [
    ['/home/ann/clip.wav', '/home/ann/clip.wav'],
    ['file:///tmp/%FF%FE.wav', '/tmp/\uFFFD\uFFFD.wav'],
    ['file:///tmp/caf%C3%A9%20%FF.mp3', '/tmp/café \uFFFD.mp3'],
  ];
  for (const [handle, want] of paths) assert.equal(readablePath(handle), want, handle);
});

test('previews are cut between user-perceived characters in the Library and on Home', async (t) => {
  const libraryPreview = 'x'.repeat(219) + FAMILY + 'tail';
  const homePreview = 'y'.repeat(158) + CONJUNCT + FAMILY + 'tail';
  const row = (id, preview, created_at) => ({
    id, title: id, created_at, source_path: null, source: 'file', model_id: null,
    duration_seconds: 0, size_bytes: 100, preview,
  });
  const { page } = await env.open(t, {
    answers: { list_local_transcripts: [row('lib', libraryPreview, 2000), row('home', homePreview, 1000)] },
  });
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-card-preview');
  assert.equal(await page.textContent('[data-row-id="lib"] .library-card-preview'), 'x'.repeat(219) + FAMILY);
  await page.evaluate(() => window.TM.showScreen('home'));
  await page.waitForSelector('.home-card-preview');
  assert.equal(await page.textContent('[data-card-id="home"] .home-card-preview'), `“${'y'.repeat(158)}${CONJUNCT}${FAMILY}…”`);
});

test('a rename to only invisible characters is no rename, in the Library and the view\'s title', async (t) => {
  const { page, bridge } = await env.open(t, {
    answers: {
      list_local_transcripts: [{ id: 'local_a', title: 'Weekly sync', created_at: 1, source: 'file', preview: '' }],
      rename_transcript: null,
    },
  });
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
  for (const typed of ['\u200b', ' \u2060\u200d ', '\ufeff']) {
    await page.click('[data-row-id="local_a"] .library-rename');
    const input = await page.waitForSelector('.inline-rename-input');
    await input.fill(typed);
    await input.press('Enter');
    await page.waitForSelector('.inline-rename-input', { state: 'detached' });
    assert.equal(await page.textContent('[data-row-id="local_a"] .library-card-title'), 'Weekly sync', JSON.stringify(typed));
  }
  // Invisible characters around a name are not kept either.
  await page.click('[data-row-id="local_a"] .library-rename');
  await (await page.waitForSelector('.inline-rename-input')).fill('\u200bMonthly sync\u200b');
  await page.press('.inline-rename-input', 'Enter');
  await bridge.waitForInvoke('rename_transcript');
  assert.deepEqual(bridge.invokes('rename_transcript'), [{ id: 'local_a', filename: 'Monthly sync' }]);

  // The view's title and a speaker's name.
  const state = await page.evaluate(async () => {
    const app = await import('/app.js');
    const answer = { job_id: 'local_a', filename: 'Monthly sync', source_path: null,
      result: { transcript: { segments: [{ start: 0, end: 1, speaker: 'SPEAKER_00', text: 'Hi.' }] } } };
    app.setCurrentJob(answer);
    app.initTranscriptState(answer, null);
    app.showScreen('home');
    app.renderResult();
    const title = document.getElementById('result-filename');
    title.click();
    title.textContent = '\u200b\u200b';
    title.blur();
    const edit = await import('/viewer/edit.js');
    edit.commitSpeakerRename('SPEAKER_00', '\u200b');
    const { transcriptState } = await import('/viewer/state.js');
    return { title: title.textContent, speakers: { ...transcriptState.speakerMap } };
  });
  assert.deepEqual(state, { title: 'Monthly sync', speakers: {} });
  assert.equal(bridge.invokes('rename_transcript').length, 1);
});

test('a link\'s job title is the link as read, its escapes decoded', async (t) => {
  const { page } = await env.open(t);
  const titles = await page.evaluate(async () => {
    const m = await import('/library/merge.js');
    return [
      'https://media.example/talks/%D8%AF.%20%D8%A3%D8%AD%D9%85%D8%AF.mp3',
      'https://media.example/a/St.%20Petersburg%20%E2%80%94%20day%201',
      'https://media.example/bad%E0%A4',
      'not a url %D8%AF',
    ].map((link) => m.cloudTitle({ filename: 'abcdefghijkl.mp3', options: { source_url: link } }));
  });
  assert.deepEqual(titles, [
    'media.example · د. أحمد.mp3',
    'media.example · St. Petersburg — day 1',
    'media.example · bad%E0%A4',
    'not a url د',
  ]);
});

test('a dropped or picked file whose name is not UTF-8 goes on as its handle and reads in its lossy form', async (t) => {
  const handle = 'file:///home/ann/%FF%FE.wav';
  let held = null;
  const { page, bridge } = await env.open(t, {
    answers: { file_size_bytes: 1000, transcribe_file_cloud: () => held.promise, openDialog: handle },
  });
  for (const start of [() => bridge.drop([handle]), () => page.evaluate(() => document.getElementById('browse-btn').click())]) {
    held = deferred();
    bridge.clear();
    await start();
    await bridge.waitForInvoke('transcribe_file_cloud');
    assert.deepEqual(bridge.invokes('file_size_bytes'), [{ path: handle }]);
    assert.deepEqual(bridge.invokes('transcribe_file_cloud'), [{ filePath: handle }]);
    assert.equal(await page.textContent('.home-card.is-active .home-card-title'), '\uFFFD\uFFFD.wav');
    held.resolve({ job_id: 'job_odd', filename: '\uFFFD\uFFFD.wav', result: { segments: [] } });
    await page.waitForFunction(() => document.getElementById('result-filename').textContent === '\uFFFD\uFFFD.wav');
    await page.click('#result-back');
  }
});
