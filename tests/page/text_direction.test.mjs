// Every element that shows or edits the user's text takes its direction from the text: an
// Arabic title, preview, speaker name or segment runs right to left, an English one left to
// right, in the Library, Home, the transcript view and its editors, its Brief, and in the HTML
// export.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';
import { openInView } from './lib/viewer_fixture.mjs';
import { buildHtml } from '../../ui/exports.js';

const env = pageEnv();

const AR = 'مرحبا بكم في اجتماع Q3، الإيرادات 1,250,000 دولار بزيادة 15%.';
const AR_TITLE = 'اجتماع الربع الثالث';
const AR_NAME = 'د. أحمد';
const EN = 'Welcome to the Q3 meeting, revenue 1,250,000 dollars, up 15%.';

const local = (id, title, preview) => ({
  id, title, created_at: 1000, source_path: null, source: 'file', model_id: null,
  duration_seconds: 0, size_bytes: 100, preview,
});

// The computed direction of each element of `selector`, by the id of its row.
const directions = (page, selector, idOf) => page.$$eval(selector, (els, by) => Object.fromEntries(
  els.map((e) => [e.closest(`[${by}]`)?.getAttribute(by) ?? e.id, getComputedStyle(e).direction])), idOf);

test('the Library, Home and the transcript view show each user text in its own direction', async (t) => {
  const { page, errors } = await env.open(t, {
    answers: { list_local_transcripts: [local('ar', AR_TITLE, AR), local('en', 'Weekly sync', EN)] },
  });
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
  const want = { ar: 'rtl', en: 'ltr' };
  const places = {
    'library title': await directions(page, '.library-card-title', 'data-row-id'),
    'library preview': await directions(page, '.library-card-preview', 'data-row-id'),
  };
  // The rename field follows what is typed.
  await page.click('[data-row-id="en"] .library-rename');
  const input = await page.waitForSelector('[data-row-id="en"] .inline-rename-input');
  const typed = {};
  for (const [name, text] of [['ar', AR_NAME], ['en', 'Weekly sync']]) {
    await input.fill(text);
    typed[name] = await input.evaluate((e) => getComputedStyle(e).direction);
  }
  places['library rename'] = typed;
  await input.press('Escape');

  await page.evaluate(() => window.TM.showScreen('home'));
  await page.waitForSelector('#home-recent-row .home-card-wrap');
  places['home title'] = await directions(page, '.home-card-wrap .home-card-title', 'data-card-id');
  places['home preview'] = await directions(page, '.home-card-wrap .home-card-preview', 'data-card-id');
  await page.evaluate(async (title) => (await import('/app.js')).setInflightTranscription(title), AR_TITLE);
  places['home placeholder'] = { ar: await page.$eval('.home-card.is-active .home-card-title', (e) => getComputedStyle(e).direction), en: 'ltr' };
  await page.evaluate(async () => (await import('/app.js')).setInflightTranscription(null));

  for (const [place, got] of Object.entries(places)) assert.deepEqual(got, want, place);

  // The transcript view: its title, speaker names and segments, each by its own text.
  await openInView(page, {
    job_id: 'local_ar', filename: AR_TITLE, source_path: null,
    result: { transcript: { segments: [
      { start: 0, end: 4, speaker: AR_NAME, text: AR },
      { start: 4, end: 8, speaker: 'Ben', text: EN },
    ] } },
  });
  await page.waitForSelector('.seg-text');
  const view = await page.evaluate(() => {
    const dir = (e) => getComputedStyle(e).direction;
    return {
      title: dir(document.getElementById('result-filename')),
      speakers: [...document.querySelectorAll('.speaker-name')].map(dir),
      segments: [...document.querySelectorAll('.seg-text')].map(dir),
    };
  });
  assert.deepEqual(view, { title: 'rtl', speakers: ['rtl', 'ltr'], segments: ['rtl', 'ltr'] });
  // The segment editor is the segment itself: typing English into an Arabic one turns it.
  await page.locator('.seg-row').first().locator('.edit-btn').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Hello');
  assert.equal(await page.$eval('.seg-text[contenteditable]', (e) => getComputedStyle(e).direction), 'ltr');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
});

test('the Brief written from an Arabic recording runs right to left, an English line in it left to right', async (t) => {
  const { page, errors } = await env.open(t, { answers: { list_local_transcripts: [] } });
  const got = await page.evaluate(async ([ar, en, name]) => {
    const { renderOverview } = await import('/viewer/brief.js');
    renderOverview({
      title: ar, thesis: ar,
      takeaways: [{ title: ar, line: en }, { title: en, line: ar }],
      chapters: [{ start: 0, title: ar, line: en }],
      entities: { people: [name, 'Ben'] },
    });
    const dir = (sel) => [...document.querySelectorAll(sel)].map((e) => getComputedStyle(e).direction);
    return {
      title: dir('#ov-title'), thesis: dir('#ov-thesis'),
      takeaway: dir('.ov-takeaway-title'), line: dir('.ov-takeaway-line'),
      chapter: dir('.ov-chapter-title'), chapterLine: dir('.ov-chapter-line'),
      people: dir('.ov-chip'),
    };
  }, [AR, EN, AR_NAME]);
  assert.deepEqual(got, {
    title: ['rtl'], thesis: ['rtl'], takeaway: ['rtl', 'ltr'], line: ['ltr', 'rtl'],
    chapter: ['rtl'], chapterLine: ['ltr'], people: ['rtl', 'ltr'],
  });
  assert.deepEqual(errors, []);
});

test('fields the user types into take the direction of what is typed: searches, notes, the chat', async (t) => {
  const { page } = await env.open(t, { answers: { get_job_notes: { text: '' }, list_local_transcripts: [local('en', 'Weekly sync', EN)] } });
  const typedDirections = async (selector) => {
    const got = {};
    for (const [name, text] of [['ar', AR], ['en', EN]]) {
      await page.fill(selector, text);
      got[name] = await page.$eval(selector, (e) => getComputedStyle(e).direction);
    }
    await page.fill(selector, '');
    return got;
  };
  const want = { ar: 'rtl', en: 'ltr' };
  assert.deepEqual(await typedDirections('#home-search'), want, 'Home search');
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
  assert.deepEqual(await typedDirections('#library-search-input'), want, 'Library search');
  await page.evaluate(() => window.TM.showScreen('home'));
  await openInView(page, {
    job_id: 'local_ar', filename: AR_TITLE, source_path: null,
    result: { transcript: { segments: [{ start: 0, end: 4, speaker: AR_NAME, text: AR }, { start: 4, end: 8, speaker: 'Ben', text: EN }] } },
  });
  await page.click('.result-tab[data-result-tab="notes"]');
  assert.deepEqual(await typedDirections('#result-notes-input'), want, 'notes');
  await page.click('.result-tab[data-result-tab="chat"]');
  assert.deepEqual(await typedDirections('#result-chat-input'), want, 'chat question');
  const column = await page.$$eval('.result-chat-tx-body', (els) => els.map((e) => getComputedStyle(e).direction));
  assert.deepEqual(column, ['rtl', 'ltr'], 'the chat tab\'s transcript column');
});

test('the HTML export marks each paragraph with its own direction', async (t) => {
  const html = buildHtml({
    title: AR_TITLE,
    segments: [
      { start: 0, end: 4, speaker: AR_NAME, text: AR },
      { start: 4, end: 8, speaker: 'Ben', text: EN },
      { start: 8, end: 9, speaker: AR_NAME, text: `${EN} ${AR}` },
    ],
  });
  const { page } = await env.open(t);
  await page.setContent(html);
  const got = await page.evaluate(() => [...document.querySelectorAll('h1, h3, p')].map(
    (e) => `${e.tagName.toLowerCase()} ${getComputedStyle(e).direction}`));
  assert.deepEqual(got, ['h1 rtl', 'h3 rtl', 'p rtl', 'h3 ltr', 'p ltr', 'h3 rtl', 'p ltr']);
});
