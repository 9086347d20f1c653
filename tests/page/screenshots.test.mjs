// Screenshots of the shell in both themes at the default and the minimum window size,
// kept under artifacts/page/ (CI keeps them). Also checks the layout holds at 600 x 480.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, settled } from './lib/harness.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');

const SIZES = [
  { width: 1100, height: 760 },
  { width: 600, height: 480 },
];

for (const theme of ['dark', 'light']) {
  for (const size of SIZES) {
    test(`shell in the ${theme} theme at ${size.width}x${size.height}`, async (t) => {
      fs.mkdirSync(OUT, { recursive: true });
      const { page, errors } = await env.open(t, {
        viewport: size,
        storage: { tallowmere_theme: theme },
        reducedMotion: 'reduce',
      });
      assert.equal(await page.getAttribute('html', 'data-theme'), theme);
      await page.evaluate(() => document.fonts.ready);
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `shell-${theme}-${size.width}x${size.height}.png`) });

      // The two columns hold and nothing scrolls the window itself.
      const geo = await page.evaluate(() => ({
        sidebar: document.getElementById('tabs').getBoundingClientRect().width,
        main: document.getElementById('main-pane').getBoundingClientRect().width,
        scrollW: document.documentElement.scrollWidth,
        scrollH: document.documentElement.scrollHeight,
      }));
      // The sidebar keeps its 264 px, except that in a narrow window (900 px or less) it
      // gives way to at most 34 % of the width, so the main pane keeps its room.
      const sidebarW = size.width <= 900 ? Math.min(264, Math.round(size.width * 0.34)) : 264;
      assert.equal(geo.sidebar, sidebarW);
      assert.equal(geo.main, size.width - sidebarW);
      assert.ok(geo.scrollW <= size.width && geo.scrollH <= size.height, JSON.stringify(geo));

      // A workspace screen and the confirm dialog, for the look of the back button and dialog.
      await page.click('.sb-link[data-tab="activity"]');
      await page.evaluate(() => { window.TM.confirm({ title: 'Delete transcript?', body: 'This cannot be undone.', confirmLabel: 'Delete', danger: true }); window.TM.toast('Saved to Downloads'); });
      await page.waitForSelector('.toast-item.on');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `dialog-${theme}-${size.width}x${size.height}.png`) });
      assert.deepEqual(errors, []);
    });
  }
}
