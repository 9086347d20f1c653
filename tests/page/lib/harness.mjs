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
//                (extra init scripts, routes of the page's own)
//   fresh        true: a browser context of the test's own (see below)
// It answers {page, context, bridge, errors, server}. `errors` collects uncaught page
// errors and console errors, so a test can assert a clean run.
//
// Browser contexts: a fresh context's first page costs a new profile's start and loads
// every module with an empty cache. So a file keeps the contexts its tests used, one per
// set of context options (viewport, colour scheme, reduced motion, time zone, locale), and
// a test whose page needs nothing context-wide takes a new page in a kept one: one page at
// a time (a test that opens a second page while its first lives gets another context),
// the page and any it opened closed when the test ends. What a kept context could carry
// from one test to the next is put back: the page's local storage (the only store ui/
// keeps per origin: no cookies, IndexedDB or caches) is emptied before the first page
// script of each origin a page loads, exactly as a fresh context has it, and kept over
// that page's reloads (a sessionStorage flag of the page's tab); sessionStorage, the
// bridge double, routes and init scripts are the page's own and go with it. A test gets a
// context of its own with `clock` (playwright's clock is the context's) or `fresh: true`
// (a test that changes the context itself, e.g. `page.context().route`, or that reads
// which files the page asked the server for: a kept context's cache holds them). A test
// that closes its context (`context.close()`) only keeps it from being used again.
import { before, after } from 'node:test';
import { startServer } from './server.mjs';
import { launchChromium } from './browser.mjs';
import { installBridge } from './bridge.mjs';

export { bridgeError, deferred, TEST_SITE_ORIGIN, TEST_SUPPORT_EMAIL, BRIDGE_VERSION } from './bridge.mjs';

// The answers of a signed-in account with credits, for rows that start signed in.
export const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };

// A local transcript as the Library's listing gives it.
export const localRow = (id, title, created) => ({
  id, title, created_at: created, source_path: null, source: 'file', model_id: null,
  duration_seconds: 60, size_bytes: 100, preview: '',
});

// Waits until every running CSS transition and animation of the page has ended (with
// reduced motion they still last 1 ms), so layout reads are final.
export function settled(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getTiming?.().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
}

// What each page was opened with: {viewport, colorScheme, reducedMotion} (a row may change
// them in place; homeAsFresh puts them back) and whether its clock is fake.
const opened = new WeakMap();

// Answers once the page has run the tasks already queued and drawn a frame. Under a fake clock
// (which holds animation frames and timers too) a message's task stands in for the frame.
export function nextFrame(page) {
  if (opened.get(page)?.clock) {
    return page.evaluate(() => new Promise((r) => {
      const channel = new MessageChannel();
      let hops = 2;
      channel.port1.onmessage = () => { if (--hops > 0) channel.port2.postMessage(0); else { channel.port1.close(); r(); } };
      channel.port2.postMessage(0);
    }));
  }
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
}

// Waits for the event that ends a race with the page: no call of `names` (every call: none
// given) still waits for the double's answer, then the page has had the answers in and drawn
// a frame, and no call of them came of it. A row asserts "nothing more happened" after this,
// never after a fixed wait. Calls that bridge.clear() forgot count only with `forgotten`
// (a row may leave an answer that never comes).
export async function answersIn({ page, bridge }, names = null, { what = 'the answers', forgotten = false } = {}) {
  const frame = () => nextFrame(page);
  const label = `${what} (${names ? names.join(', ') : 'every call'})`;
  for (let i = 0; i < 50; i += 1) {
    await bridge.until((b) => !b.awaiting(names, { forgotten }), { what: label });
    const seen = bridge.calls.length;
    await frame();
    if (!bridge.awaiting(names, { forgotten }) && bridge.calls.length === seen) return;
  }
  throw new Error(`${label}: the page kept asking`);
}

// `answers` over `commands` left unanswered (null, as a fresh page's double answers a command
// it was given no answer for): a row's answers replace all of its screen's commands.
export function rowAnswers(commands, answers = {}) {
  return { ...Object.fromEntries(commands.map((name) => [name, null])), ...answers };
}

// The one reset of a page that rows share (see tests/page/README.md): puts back what a fresh
// page shows at Home, so that a row starts from it whatever the rows before it did. Takes
// what env.open answered ({page, bridge}) or a page alone (the page's part only):
//   - first, when `quiet` names commands, waits until none of their calls still waits for
//     its answer and the page has taken the answers in (answersIn): a listing of an earlier
//     row ends before this row's answers are in place
//   - the window's size, colour scheme and reduced motion as the page was opened with them
//   - no confirm dialog open (cancelled), no pending auto-save, the transcript view closed,
//     Home shown, no status line, no toasts or announcements, nothing focused, no cached
//     library list (the next Library listing lists anew, as a fresh page's first does), the
//     stored theme applied
//   - the bridge double: `answers` in place of those commands' answers, the calls so far
//     forgotten
// A screen's own reset (`<screen>Again` in its file) calls this first, then puts back what
// its rows change beyond it and shows its screen. State the page gains that every screen
// can leave behind is put back here, once.
export async function homeAsFresh(o, { answers = {}, quiet = null } = {}) {
  const { page, bridge } = typeof o?.evaluate === 'function' ? { page: o, bridge: null } : o;
  if (bridge && quiet) await answersIn({ page, bridge }, quiet, { what: 'the earlier row\'s calls', forgotten: true });
  const look = opened.get(page);
  if (look) {
    const now = page.viewportSize();
    if (!now || now.width !== look.viewport.width || now.height !== look.viewport.height) {
      await page.setViewportSize(look.viewport);
    }
    await page.emulateMedia({ colorScheme: look.colorScheme, reducedMotion: look.reducedMotion });
  }
  if (bridge) for (const [name, value] of Object.entries(answers)) bridge.answer(name, value);
  await page.evaluate(async () => {
    const app = await import('/app.js');
    for (const cancel of document.querySelectorAll('.app-confirm-cancel')) cancel.click();
    app.cancelAutoSave();
    app.closeResult();
    app.showScreen('home');
    app.setStatus('');
    document.getElementById('toast-stack')?.replaceChildren();
    document.activeElement?.blur();
    (await import('/library/shared.js')).dropLibraryCache();
    (await import('/core/theme.js')).initTheme();
  });
  if (bridge) bridge.clear();
}

export function pageEnv() {
  let server = null;
  let chrome = null;
  const made = new Set(); // every context this file made and has not closed
  const idle = new Map(); // context options (as JSON) -> kept contexts with no page of a test

  before(async () => {
    server = await startServer();
    chrome = await launchChromium();
  });
  after(async () => {
    for (const ctx of made) await ctx.close().catch(() => {});
    made.clear();
    idle.clear();
    if (chrome) await chrome.close();
    if (server) await server.close();
  });

  async function newContext(options) {
    const context = await chrome.browser.newContext(options);
    made.add(context);
    context.on('close', () => {
      made.delete(context);
      for (const list of idle.values()) {
        const i = list.indexOf(context);
        if (i >= 0) list.splice(i, 1);
      }
    });
    return context;
  }

  // A context for one test's page: a kept one that no test is using, or a new one (kept
  // after the test unless `own`). Answers {context, release()}: release closes the test's
  // pages and gives a kept context back, or closes the test's own.
  async function takeContext(options, own) {
    const key = JSON.stringify(options);
    const list = idle.get(key);
    const context = (!own && list?.length) ? list.pop() : await newContext(options);
    const release = async () => {
      if (own || !made.has(context)) {
        made.delete(context);
        await context.close().catch(() => {});
        return;
      }
      try {
        for (const p of context.pages()) await p.close();
      } catch {
        await context.close().catch(() => {});
        return;
      }
      if (!made.has(context)) return;
      if (!idle.has(key)) idle.set(key, []);
      idle.get(key).push(context);
    };
    return { context, release };
  }

  return {
    get server() { return server; },
    get browser() { return chrome?.browser; },
    async open(t, opts = {}) {
      const {
        answers, strict, siteOrigin, version, clock, storage, path = '/index.html',
        viewport = { width: 1100, height: 760 }, colorScheme = 'dark', reducedMotion = 'reduce',
        waitFor = 'window.TM', beforeLoad, timezoneId, locale, fresh = false,
      } = opts;
      const { context, release } = await takeContext({
        viewport, colorScheme, reducedMotion, ...(timezoneId ? { timezoneId } : {}), ...(locale ? { locale } : {}),
      }, Boolean(fresh || clock));
      // Released when the test that opened it ends, after its subtests: a page a test
      // shares with its subtests outlives each of them.
      if (typeof t?.after === 'function') t.after(release);
      const page = await context.newPage();
      opened.set(page, { viewport, colorScheme, reducedMotion, clock: Boolean(clock) });
      // Generous waits: on a two-core machine running the native tests beside this layer, a
      // fresh context's first load of the page has taken over 15 s. A wait only ends early
      // when what it waits for happens, so a longer limit hides no fault.
      page.setDefaultTimeout(30_000);
      page.setDefaultNavigationTimeout(60_000);
      const errors = [];
      page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
      const bridge = await installBridge(page, { answers, strict, siteOrigin, version });
      // The first document of each origin in this page's tab starts with empty local
      // storage (a kept context's earlier tests wrote to it), then the test's `storage`;
      // a reload keeps what the page stored. Before the test's own init scripts.
      await page.addInitScript((entries) => {
        try {
          if (sessionStorage.getItem('__tm_seeded')) return;
          sessionStorage.setItem('__tm_seeded', '1');
          localStorage.clear();
          for (const [k, v] of entries) localStorage.setItem(k, v);
        } catch { /* storage may be unavailable; the test will notice */ }
      }, Object.entries(storage ?? {}));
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
