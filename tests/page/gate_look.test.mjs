// Screenshots of the sign-in gate and of Home (kept under artifacts/page/), and the layout
// checks that go with them: the gate's card fits the window down to 600 x 480, Home's hero
// keeps its three tabs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, settled } from './lib/harness.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');

for (const theme of ['dark', 'light']) {
  for (const size of [{ width: 1100, height: 760 }, { width: 600, height: 480 }]) {
    test(`gate and Home in the ${theme} theme at ${size.width}x${size.height}`, async (t) => {
      fs.mkdirSync(OUT, { recursive: true });
      const tag = `${theme}-${size.width}x${size.height}`;
      let signedIn = false;
      const { page, bridge, errors } = await env.open(t, {
        viewport: size,
        storage: { tallowmere_theme: theme },
        answers: {
          auth_status: () => signedIn,
          sign_in_password: () => Promise.reject(new Error('That email and password don’t match. Check them, or use “Forgot password”.')),
          sign_up_start: { sent: true },
          get_me: { email: 'ada@example.test' },
          get_credits: { payg_hours_remaining: 0.5 },
        },
      });
      await page.waitForSelector('#auth-gate:not(.hidden)');
      await page.evaluate(() => document.fonts.ready);
      await page.fill('#auth-email', 'ada@example.test');
      await page.fill('#auth-password', 'not it');
      await page.click('#auth-gate-signin');
      await page.waitForSelector('#auth-gate-status.is-error');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `gate-signin-${tag}.png`) });

      const card = await page.evaluate(() => {
        const r = document.querySelector('.auth-gate-card').getBoundingClientRect();
        return { left: r.left, right: r.right, width: r.width };
      });
      assert.ok(card.left >= 0 && card.right <= size.width, JSON.stringify(card));
      if (size.width >= 900) assert.ok(card.width >= 360 && card.width <= 420, JSON.stringify(card));

      await page.click('#auth-gate-signup');
      await page.click('#auth-signup-submit');
      await page.waitForSelector('#auth-gate-status.is-success');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `gate-signup-code-${tag}.png`) });

      signedIn = true;
      await bridge.emit('auth-changed', { signed_in: true });
      await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '30m available');
      await bridge.emit('upload-progress', { phase: 'transcribing', job_id: 'j' });
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `home-file-${tag}.png`) });
      await page.click('#hero-tab-link');
      await page.fill('#home-url-input', 'youtube.com/watch?v=abc');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `home-link-${tag}.png`) });
      const tabs = await page.evaluate(() => [...document.querySelectorAll('[data-hero-tab]')].map((b) => b.getAttribute('aria-label')));
      assert.deepEqual(tabs, ['Upload a file', 'Paste URL', 'Record audio']);
      assert.deepEqual(errors, []);
    });
  }
}
