// Ctrl+R keeps the screen: the page it loads again opens on the screen the user was on, as
// a page reloaded after its process ended does; a reload for any other reason starts on Home.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';

const env = pageEnv();

const visible = (page) => page.evaluate(() => [...document.querySelectorAll('.main-pane > .screen')]
  .filter((e) => !e.classList.contains('hidden')).map((e) => e.id));

test('Ctrl+R comes back on the screen shown; the reload after it, unasked, starts on Home', async (t) => {
  // No window to restart the page: it reloads itself, in the same tab.
  const { page, bridge } = await env.open(t, { answers: { restart_page: null, take_page_reload_notice: null } });
  for (const name of ['library', 'usage']) {
    await page.evaluate((n) => window.TM.showScreen(n), name);
    const loads = bridge.invokes('take_page_reload_notice').length;
    await page.keyboard.press('Control+r');
    await bridge.waitForInvoke('take_page_reload_notice', { count: loads + 1 });
    await page.waitForFunction((n) => window.TM && !document.getElementById(`screen-${n}`).classList.contains('hidden'), name);
    assert.deepEqual(await visible(page), [`screen-${name}`]);
    assert.equal(await page.textContent('#status-text'), '', 'no "stopped" line for a reload asked for');
  }
  const loads = bridge.invokes('take_page_reload_notice').length;
  await page.reload();
  await bridge.waitForInvoke('take_page_reload_notice', { count: loads + 1 });
  await page.waitForFunction(() => window.TM);
  assert.equal(await page.evaluate(async () => (await import('/core/router.js')).screenKeptOverReload()), false);
  assert.deepEqual(await visible(page), ['screen-upload']);
});

test('Ctrl+R in a window that restarts the page: the restart carries the screen, and the page it loads opens on it with nothing said', async (t) => {
  const { page, bridge } = await env.open(t, { answers: { restart_page: { restarting: true }, take_page_reload_notice: null } });
  await page.evaluate(() => window.TM.showScreen('usage'));
  await page.keyboard.press('Control+r');
  await bridge.waitForInvoke('restart_page');
  assert.deepEqual(bridge.invokes('restart_page'), [{ screen: 'usage' }]);

  // The page the window loads: the notice names the screen, whatever the storage kept.
  bridge.answer('take_page_reload_notice', { restarted: true, screen: 'credits' });
  const loads = bridge.invokes('take_page_reload_notice').length;
  await page.reload();
  await bridge.waitForInvoke('take_page_reload_notice', { count: loads + 1 });
  await page.waitForFunction(() => window.TM && !document.getElementById('screen-credits').classList.contains('hidden'));
  assert.deepEqual(await visible(page), ['screen-credits']);
  assert.equal(await page.textContent('#status-text'), '', 'no "stopped" line for a restart asked for');
});
