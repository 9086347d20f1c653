// One place that page tests start from:
//
//   import { test } from 'node:test';
//   import { pageEnv } from './lib/harness.mjs';
//   const env = pageEnv();                  // one server per file; run.mjs's chromium or its own
//   test('...', async (t) => {
//     const { page, bridge, errors } = await env.open(t, { answers: { get_me: {...} } });
//     ...
//   });
//
// A page lives until the test that opened it ends (its subtests included). Rows that leave
// the page as they found it share one page: the test opens it and runs each row as a
// subtest of its own (`await t.test('row', async () => {...})`), each reported by name.
//
// open(t, options):
//   answers      the bridge double's answers (see bridge.mjs)
//   strict       unknown commands reject instead of answering null
//   siteOrigin   the origin constant the bridge reports
//   version      the application version the bridge reports (`version`, getVersion()),
//                default BRIDGE_VERSION
//   clock        true or {time}: playwright's fake clock is installed before the page loads
//                and stands still; drive it with page.clock.runFor(ms) / fastForward(ms)
//   storage      {key: value} put into local storage before the first load (not on reloads)
//   viewport     {width, height}, default 1100 x 760 (the window's default size)
//   path         the page to load, default /index.html
//   colorScheme  'dark' | 'light' | 'no-preference'
//   timezoneId   the page's time zone (an IANA name), default the machine's
//   locale       the page's locale (e.g. 'en-GB'), default the machine's
//   reducedMotion 'reduce' (default: clicks need not wait for fade-ins) | 'no-preference'
//   waitFor      a JS expression awaited after load, default `window.TM` (app.js ran)
//   beforeLoad   async (page) => {}: runs after the double is installed, before navigation
//                (extra init scripts, routes)
// It answers {page, context, bridge, errors, server}. `errors` collects uncaught page
// errors and console errors, so a test can assert a clean run.
import { before, after } from 'node:test';
import { startServer } from './server.mjs';
import { launchChromium } from './browser.mjs';
import { installBridge } from './bridge.mjs';

export { bridgeError, deferred, TEST_SITE_ORIGIN, TEST_SUPPORT_EMAIL, BRIDGE_VERSION } from './bridge.mjs';

// Waits until every running CSS transition and animation of the page has ended (with
// reduced motion they still last 1 ms), so layout reads are final.
export function settled(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getTiming?.().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

export function pageEnv() {
  let server = null;
  let chrome = null;
  const open = new Set();

  before(async () => {
    server = await startServer();
    chrome = await launchChromium();
  });
  after(async () => {
    for (const ctx of open) await ctx.close().catch(() => {});
    open.clear();
    if (chrome) await chrome.close();
    if (server) await server.close();
  });

  return {
    get server() { return server; },
    get browser() { return chrome?.browser; },
    async open(t, opts = {}) {
      const {
        answers, strict, siteOrigin, version, clock, storage, path = '/index.html',
        viewport = { width: 1100, height: 760 }, colorScheme = 'dark', reducedMotion = 'reduce',
        waitFor = 'window.TM', beforeLoad, timezoneId, locale,
      } = opts;
      const context = await chrome.browser.newContext({
        viewport, colorScheme, reducedMotion, ...(timezoneId ? { timezoneId } : {}), ...(locale ? { locale } : {}),
      });
      open.add(context);
      // Closed when the test that opened it ends, after its subtests: a page a test shares
      // with its subtests outlives each of them.
      const close = async () => {
        open.delete(context);
        await context.close().catch(() => {});
      };
      if (typeof t?.after === 'function') t.after(close);
      // Chromium asks for a favicon the application's web view never asks for.
      await context.route('**/favicon.ico', (r) => r.fulfill({ status: 204, body: '' }));
      const page = await context.newPage();
      // Generous waits: on a two-core machine running the native tests beside this layer, a
      // fresh context's first load of the page has taken over 15 s. A wait only ends early
      // when what it waits for happens, so a longer limit hides no fault.
      page.setDefaultTimeout(30_000);
      page.setDefaultNavigationTimeout(60_000);
      const errors = [];
      page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
      const bridge = await installBridge(page, { answers, strict, siteOrigin, version });
      if (storage) {
        await page.addInitScript((entries) => {
          try {
            if (sessionStorage.getItem('__tm_seeded')) return;
            sessionStorage.setItem('__tm_seeded', '1');
            for (const [k, v] of entries) localStorage.setItem(k, v);
          } catch { /* storage may be unavailable; the test will notice */ }
        }, Object.entries(storage));
      }
      if (beforeLoad) await beforeLoad(page);
      if (clock) {
        // Fake time that stands still until the test moves it (runFor / fastForward).
        // Installed a minute early: pausing at a time the running clock has already passed
        // fails, and a loaded machine can take that long between the two calls. No page
        // timer exists yet, so the jump forward fires nothing.
        const time = new Date((clock === true ? undefined : clock.time) ?? '2025-03-01T09:00:00Z');
        await page.clock.install({ time: new Date(time.getTime() - 60000) });
        await page.clock.pauseAt(time);
      }
      await page.goto(server.url(path), { waitUntil: 'load' });
      if (waitFor) await page.waitForFunction(waitFor);
      return { page, context, bridge, errors, server };
    },
  };
}
