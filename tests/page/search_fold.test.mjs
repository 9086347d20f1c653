// Search as the user reads the text: both sides NFC, case-folded (ß as ss, İ as i) and without
// default-ignorable characters, in the Library, Home's search and the transcript view's own
// find (the brief's chips); the Library's title sort ignores case and accents under any
// locale. The fold is one function (ui/core/text.js), checked alone first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';
import { foldText } from '../../ui/core/text.js';
import { openTabsPage, briefDoc, recordSeeks } from './lib/tabs_fixture.mjs';
import { openInView, localAnswer } from './lib/viewer_fixture.mjs';

const env = pageEnv();

// [query, text it must find]: every pair of the fold.
const FINDS = [
  ['istanbul', 'İstanbul'],
  ['ISTANBUL', 'İstanbul'],
  ['İSTANBUL', 'istanbul'],
  ['STRASSE', 'Straße'],
  ['straße', 'STRASSE'],
  ['cafe\u0301', 'Café'],          // a decomposed query, a precomposed title
  ['café', 'Cafe\u0301'],          // and the reverse
  ['zerowidth', 'zero\u200bwidth'],
  ['zero\u200dwidth', 'zerowidth'],
  ['soft', 'so\u00adft'],
  ['ΟΔΟΣ', 'οδός'.normalize('NFD').replace(/\u0301/, '')], // final sigma folds as sigma
  ['ǆ', 'ǅ'],
];
// ...and what must stay apart: the fold is no wider than case and form.
const MISSES = [
  ['cafe', 'Café'],
  ['strase', 'Straße'],
  ['zero width', 'zero\u200bwidth'],
];

test('the fold: every pair of the table matches, and nothing more', () => {
  for (const [q, text] of FINDS) assert.ok(foldText(text).includes(foldText(q)), `${q} finds ${text}`);
  for (const [q, text] of MISSES) assert.ok(!foldText(text).includes(foldText(q)), `${q} does not find ${text}`);
  assert.equal(foldText(''), '');
  assert.equal(foldText(null), '');
  // Lower-casing's result for every other letter.
  assert.equal(foldText('ÀÉÎÕÜ Ωμέγα ДОМ'), 'àéîõü ωμέγα дом');
});

const local = (id, title, o = {}) => ({
  id, title, created_at: o.created_at ?? 1000, source_path: null, source: 'file', model_id: null,
  duration_seconds: 0, size_bytes: 100, preview: o.preview ?? '',
});

const TITLES = [
  local('istanbul', 'İstanbul trip', { created_at: 5000 }),
  local('strasse', 'Hauptstraße walk', { created_at: 4000 }),
  local('cafe', 'Cafe\u0301 meeting', { created_at: 3000 }),
  local('zw', 'zero\u200bwidth notes', { created_at: 2000 }),
  local('preview', 'Standup', { created_at: 1000, preview: 'we met in İZMİR' }),
];
const QUERIES = [
  ['istanbul', ['istanbul']],
  ['ISTANBUL', ['istanbul']],
  ['STRASSE', ['strasse']],
  ['café', ['cafe']],
  ['zerowidth', ['zw']],
  ['izmir', ['preview']],
  ['\u200b', ['istanbul', 'strasse', 'cafe', 'zw', 'preview']], // only invisible: no search
];

test('the Library and Home find what is on screen, whatever its case and form', async (t) => {
  const { page, errors } = await env.open(t, { answers: { list_local_transcripts: TITLES } });
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
  const libraryRows = () => page.$$eval('#library-rows .library-row:not(.lib-hide)', (rs) => rs.map((r) => r.dataset.rowId));
  const library = {};
  for (const [q] of QUERIES) {
    await page.fill('#library-search-input', q);
    library[q] = await libraryRows();
  }
  assert.deepEqual(library, Object.fromEntries(QUERIES));
  assert.equal(await page.$('.library-no-matches'), null);

  await page.evaluate(() => window.TM.showScreen('home'));
  await page.waitForSelector('#home-recent-row .home-card-wrap');
  const home = {};
  for (const [q] of QUERIES) {
    await page.fill('#home-search', q);
    home[q] = await page.$$eval('#home-recent-row .home-card-wrap', (ws) => ws.map((w) => w.dataset.cardId));
  }
  assert.deepEqual(home, Object.fromEntries(QUERIES));
  assert.deepEqual(errors, []);
});

test('the view\'s find plays from the segment whose text folds to the chip\'s', async (t) => {
  const answer = localAnswer('job_fold', {
    result: { transcript: { segments: [
      { start: 0, end: 2, speaker: 'A', text: 'Guten Morgen.' },
      { start: 2, end: 4, speaker: 'A', text: 'Wir fahren nach İstanbul.' },
      { start: 4, end: 6, speaker: 'B', text: 'Die Hauptstraße ist gesperrt.' },
      { start: 6, end: 8, speaker: 'B', text: 'Im Cafe\u0301 am zero\u200bwidth Platz.' },
    ] } },
  });
  const { page } = await openTabsPage(env, t, {
    answers: {
      get_job_notes: { text: '' },
      get_job_faq: { faq: { items: [], sample: false } },
      get_job_overview: briefDoc({
        entities: { people: [], organizations: ['ISTANBUL'], numbers: ['STRASSE'], dates: ['café', 'zerowidth'] },
      }),
    },
  });
  await openInView(page, answer);
  await page.click('.result-tab[data-result-tab="summary"]');
  await page.waitForSelector('#ov-entities .ov-chip');
  await recordSeeks(page);
  for (const chip of await page.$$('#ov-entities .ov-chip')) await chip.click();
  assert.deepEqual(await page.evaluate(() => window.__seeks), [2, 4, 6, 6]);
});

test('titles sort by letter, case and accents aside, under a locale that orders them otherwise', async (t) => {
  const rows = [
    local('zebra', 'Zebra', { created_at: 1 }),
    local('arende', 'Ärende', { created_at: 2 }),
    local('apple', 'apple', { created_at: 3 }),
    local('oland', 'Öland', { created_at: 4 }),
    local('mango', 'mango', { created_at: 5 }),
  ];
  // Swedish puts "Ä" and "Ö" after "z"; an untailored order by code point puts "Z" before "a".
  const { page } = await env.open(t, { locale: 'sv-SE', answers: { list_local_transcripts: rows } });
  await page.evaluate(() => window.TM.showScreen('library'));
  await page.waitForSelector('.library-row');
  await page.selectOption('.library-sort-select', 'title');
  const ids = await page.$$eval('#library-rows .library-row', (rs) => rs.map((r) => r.dataset.rowId));
  assert.deepEqual(ids, ['apple', 'arende', 'mango', 'oland', 'zebra']);
});
