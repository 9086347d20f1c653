// The Trash screen: entries and their labels, Restore (success and failure), and Empty
// trash behind its own dialog: focus starts on Cancel and cycles between the two buttons,
// Escape, the scrim and Cancel leave the trash alone, leaving the screen closes the dialog,
// and the focus goes back where it was. Fixed time zone and locale.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError } from './lib/harness.mjs';

const env = pageEnv();

const ok = (data) => ({ ok: true, status: 200, data, text: null });
const AT = Date.UTC(2025, 2, 4, 13, 5) / 1000; // 14:05 in Berlin

const ITEMS = [
  { item: { title: 'Team sync', job_id: 'job-1' }, folder_id: 'f/1', folder_name: 'Clients', item_index: 2, deleted_at: AT },
  { item: { name: 'Named only', job_id: 'job-2' }, folder_id: 'f2', folder_name: '', item_index: 0, deleted_at: AT * 1000 },
  { item: { url: 'https://example.test/x' }, folder_id: 'f3', folder_name: null, item_index: 5 },
  { item: { title: '<img src=x onerror="window.__pwned=1">' }, folder_id: 'f4', folder_name: '<b>Bold</b>', item_index: 1, deleted_at: AT },
  { item: {}, folder_id: 'f5', folder_name: 'Empty', item_index: 9, deleted_at: AT },
];

// The trash double: a list, restore and empty, with each answer replaceable.
function service(state) {
  return (args) => {
    state.calls.push(`${args.method} ${args.path}`);
    if (args.method === 'GET' && args.path === '/v1/library/trash') return state.list ?? ok({ items: state.items });
    if (args.method === 'POST' && args.path.endsWith('/restore')) return state.restore ?? ok({ ok: true });
    if (args.method === 'DELETE' && args.path === '/v1/library/trash') return state.empty ?? ok({ purged: state.items.length });
    return { ok: false, status: 404, data: { detail: 'Not Found' }, text: null };
  };
}

async function openTrash(t, state) {
  const o = await env.open(t, { timezoneId: 'Europe/Berlin', locale: 'en-GB', answers: { get_me: { email: 'a@b.test' }, api_request: service(state) } });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  await o.page.evaluate(() => {
    window.__toasts = [];
    window.__tracked = [];
    window.TM.toast = (m) => window.__toasts.push(m);
    window.TM.track = (e, p) => window.__tracked.push([e, p]);
  });
  await o.page.evaluate(async () => (await import('/app.js')).showScreen('trash'));
  await o.page.waitForSelector('#trash-root :is(.tr-notice, .tm-error)');
  return o;
}

const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#trash-root .tr-row:not(.tr-skel)')].map((r) => [
  r.querySelector('.tr-label').textContent, r.querySelector('.tr-title').disabled,
  r.querySelector('.tr-folder').textContent, r.querySelector('.tr-when').textContent]));
const dialogState = (page) => page.evaluate(() => ({
  open: !!document.querySelector('.app-confirm-backdrop'),
  focus: document.activeElement?.textContent ?? null,
}));

test('signed out: the head without Empty trash and the prompt', async (t) => {
  const { page, errors } = await env.open(t, { answers: { auth_status: false } });
  await page.evaluate(async () => (await import('/app.js')).showScreen('trash'));
  await page.waitForSelector('#trash-root .tm-signed-out');
  assert.equal(await page.textContent('#trash-root .tm-signed-out-text'), 'Sign in to see your trash.');
  assert.equal(await page.$('#trash-root [data-act="empty"]'), null);
  assert.deepEqual(errors, []);
});

test('entries: labels, folders, times, disabled titles, the notice; service text stays text', async (t) => {
  const state = { items: ITEMS.slice(), calls: [] };
  const { page, errors } = await openTrash(t, state);
  assert.deepEqual(await rows(page), [
    ['Team sync', false, 'from Clients', '4 Mar 14:05'],
    ['Named only', false, 'from a removed folder', '4 Mar 14:05'],
    ['https://example.test/x', true, 'from a removed folder', '—'],
    ['<img src=x onerror="window.__pwned=1">', true, 'from <b>Bold</b>', '4 Mar 14:05'],
    ['Untitled', true, 'from Empty', '4 Mar 14:05'],
  ]);
  assert.equal(await page.$$eval('#trash-root img, #trash-root b', (e) => e.length), 0);
  assert.equal(await page.textContent('#trash-root .tm-list-head'), 'EntryFolder · removed · actions');
  assert.equal(await page.textContent('#trash-root .tr-notice'),
    'Deleted recordings (from “Delete recording”) are kept separately for a limited recovery window and are not listed here yet.');
  await page.evaluate(() => {
    window.__opened = [];
    window.TM.openTranscript = (id, o) => window.__opened.push([id, o]);
    document.querySelectorAll('#trash-root .tr-title').forEach((b) => b.click());
  });
  assert.deepEqual(await page.evaluate(() => window.__opened), [
    ['job-1', { title: 'Team sync', titleHint: 'Team sync' }], ['job-2', { title: 'Named only', titleHint: 'Named only' }]]);
  state.items = [];
  await page.evaluate(async () => (await import('/app.js')).showScreen('trash'));
  await page.waitForFunction(() => document.querySelector('#trash-root .tm-empty')?.textContent === 'Trash is empty.');
  assert.deepEqual(errors, []);
});

test('Restore: the encoded path, the toast and a new list; a failure toasts and re-enables the button', async (t) => {
  const state = { items: ITEMS.slice(), calls: [] };
  const { page, errors } = await openTrash(t, state);
  state.items = ITEMS.slice(1);
  state.calls.length = 0;
  await page.click('#trash-root .tr-restore');
  await page.waitForFunction(() => document.querySelectorAll('#trash-root .tr-row:not(.tr-skel)').length === 4);
  assert.deepEqual(state.calls, ['POST /v1/library/folders/f%2F1/items/2/restore', 'GET /v1/library/trash']);
  assert.deepEqual(await page.evaluate(() => [window.__toasts, window.__tracked]), [['Restored.'], [['trash_restore', {}]]]);

  for (const [answer, text] of [
    [{ ok: false, status: 409, data: { detail: 'Folder is full.' }, text: null }, 'Folder is full.'],
    [{ ok: false, status: 500, data: {}, text: null }, 'Something went wrong (500)'],
    [bridgeError('cancelled'), 'cancelled'],
  ]) {
    state.restore = answer;
    await page.evaluate(() => { window.__toasts = []; });
    await page.click('#trash-root .tr-restore');
    await page.waitForFunction(() => window.__toasts.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__toasts), [text]);
    assert.equal(await page.$eval('#trash-root .tr-restore', (b) => b.disabled), false);
  }
  assert.deepEqual(errors, []);
});

test('a failed list shows the error in red with Try again', async (t) => {
  const state = { items: ITEMS.slice(), calls: [], list: { ok: false, status: 503, data: { detail: 'Trash is resting.' }, text: null } };
  const { page, errors } = await openTrash(t, state);
  assert.equal(await page.textContent('#trash-root .tm-error-text'), 'Trash is resting.');
  state.list = null;
  await page.click('#trash-root .tm-error button');
  await page.waitForSelector('#trash-root .tr-notice');
  assert.equal((await rows(page)).length, 5);
  assert.deepEqual(errors, []);
});

test('Empty trash: the dialog traps the focus; Escape, the scrim and Cancel leave the trash alone', async (t) => {
  const state = { items: ITEMS.slice(), calls: [] };
  const { page, errors } = await openTrash(t, state);
  state.calls.length = 0;
  for (const close of ['Escape', 'scrim', 'Cancel']) {
    await page.focus('#trash-root [data-act="empty"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.app-confirm-backdrop');
    assert.equal(await page.textContent('.app-confirm-title'), 'Empty trash?');
    assert.equal(await page.textContent('.app-confirm-body'),
      'Every entry in Trash is permanently removed from its folder. The recordings themselves stay on your account.');
    assert.deepEqual(await dialogState(page), { open: true, focus: 'Cancel' });
    await page.keyboard.press('Tab');
    assert.equal((await dialogState(page)).focus, 'Empty trash');
    await page.keyboard.press('Tab');
    assert.equal((await dialogState(page)).focus, 'Cancel');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await dialogState(page)).focus, 'Empty trash');
    if (close === 'Escape') await page.keyboard.press('Escape');
    else if (close === 'scrim') await page.mouse.click(5, 5);
    else await page.click('.tr-dialog-cancel');
    assert.deepEqual(await dialogState(page), { open: false, focus: 'Empty trash…' }, close);
  }
  // Escape closed only the dialog, not the screen.
  assert.equal(await page.$eval('#screen-trash', (e) => e.classList.contains('hidden')), false);
  assert.deepEqual(state.calls, []);

  // Leaving the screen with the dialog open closes it as a no.
  await page.click('#trash-root [data-act="empty"]');
  await page.waitForSelector('.app-confirm-backdrop');
  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  assert.equal((await dialogState(page)).open, false);
  assert.deepEqual(state.calls, []);
  assert.deepEqual(errors, []);
});

test('Empty trash: yes deletes, toasts the count and shows the trash again; without a count; a failure', async (t) => {
  const state = { items: ITEMS.slice(), calls: [] };
  const { page, errors } = await openTrash(t, state);
  const emptyOnce = async () => {
    await page.evaluate(() => { window.__toasts = []; });
    await page.click('#trash-root [data-act="empty"]');
    await page.click('.tr-dialog-yes');
    await page.waitForFunction(() => window.__toasts.length === 1);
    return page.evaluate(() => window.__toasts[0]);
  };
  state.calls.length = 0;
  state.empty = ok({ purged: 5 });
  state.items = [];
  assert.equal(await emptyOnce(), 'Removed 5 entries.');
  assert.deepEqual(state.calls, ['DELETE /v1/library/trash', 'GET /v1/library/trash']);
  await page.waitForSelector('#trash-root .tm-empty');
  assert.deepEqual(await page.evaluate(() => window.__tracked), [['trash_emptied', { purged: 5 }]]);

  state.empty = ok({});
  assert.equal(await emptyOnce(), 'Removed entries.');
  await page.waitForSelector('#trash-root .tm-empty');
  state.empty = { ok: false, status: 500, data: { detail: 'Nope.' }, text: null };
  assert.equal(await emptyOnce(), 'Nope.');
  assert.equal(await page.$eval('#trash-root [data-act="empty"]', (b) => b.disabled), false);
  assert.deepEqual(errors, []);
});
