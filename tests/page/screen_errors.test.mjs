// The workspace screens with the service out of reach: each keeps its own sentence and
// puts in it the plain sentence of the failure's kind, as Home and the Library say it;
// the transport's text (its address, its port) goes to the log, never to the screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError } from './lib/harness.mjs';

const env = pageEnv();
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };
const CANT_REACH = "Can't reach Tallowmere. Check your connection and try again.";
const OFFLINE = (path) => `http: error sending request for url (http://127.0.0.1:59391/api${path}): `
  + 'Failed to connect to 127.0.0.1 port 59391 after 0 ms: Couldn\'t connect to server';

test('the workspace screens say a failed connection in plain words, each in its own sentence', async (t) => {
  const { page, bridge, errors } = await env.open(t, { answers: SIGNED_IN });
  const logged = [];
  page.on('console', (m) => { if (m.type() === 'warning') logged.push(m.text()); });

  // [screen, failing answers, the element that tells it, its text]
  const cases = [
    ['folders', { list_folders: bridgeError(OFFLINE('/v1/library/folders')) }, '#folders-list',
      `Couldn’t load folders — ${CANT_REACH}`],
    ['sources', { api_request: bridgeError(OFFLINE('/v1/sources')) }, '#sources-root .so-drive .so-error-text', CANT_REACH],
    ['activity', { api_request: bridgeError(OFFLINE('/v1/jobs')) }, '#activity-root .tm-error-text', CANT_REACH],
    ['trash', { api_request: bridgeError(OFFLINE('/v1/library/trash')) }, '#trash-root .tm-error-text', CANT_REACH],
    ['usage', { api_request: bridgeError(OFFLINE('/v1/usage-report')) }, '#usage-root .us-failed p',
      `Your usage did not load (${CANT_REACH}). Your recordings are safe; only this page did not load.`],
    // A failure of another kind keeps its words, without the address it names.
    ['folders', { list_folders: bridgeError('server 503 (http://127.0.0.1:59391/api/v1/library/folders): resting') }, '#folders-list',
      'Couldn’t load folders — server 503: resting'],
  ];
  for (const [screen, answers, where, want] of cases) {
    await t.test(`${screen}: ${want}`, async () => {
      for (const [name, value] of Object.entries(answers)) bridge.answer(name, value);
      const before = logged.length;
      await page.evaluate(() => window.TM.showScreen('home'));
      await page.evaluate((name) => window.TM.showScreen(name), screen);
      await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.textContent === text, [where, want]);
      assert.ok(!(await page.textContent(`#screen-${screen}`)).includes('127.0.0.1'), 'no address on the screen');
      // The transport's own text is in the log.
      await bridge.until(() => logged.slice(before).some((l) => l.includes('127.0.0.1:59391')), { what: 'the detail in the log' });
      for (const name of Object.keys(answers)) bridge.answer(name, null);
    });
  }

  await t.test('trash: Restore and Empty that cannot reach the service say so in their toast', async () => {
    const entry = { folder_id: 'f1', item_index: 0, item: { title: 'Old call' }, deleted_at: 1700000000 };
    bridge.answer('api_request', (a) => (a.method === 'GET' ? { ok: true, status: 200, data: { items: [entry] } } : bridgeError(OFFLINE(a.path))));
    await page.evaluate(() => window.TM.showScreen('home'));
    await page.evaluate(() => window.TM.showScreen('trash'));
    const toasted = () => page.waitForFunction((text) => [...document.querySelectorAll('.toast-item')].some((el) => el.textContent === text), CANT_REACH);
    await page.click('#trash-root [data-act="restore"]');
    await toasted();
    await page.evaluate(() => document.getElementById('toast-stack').replaceChildren());
    await page.click('#trash-root [data-act="empty"]');
    await page.click('.tr-dialog-yes');
    await toasted();
    assert.ok(!(await page.textContent('#toast-stack')).includes('127.0.0.1'));
    await page.evaluate(() => document.getElementById('toast-stack').replaceChildren());
    bridge.answer('api_request', null);
  });
  assert.deepEqual(errors, []);
});
