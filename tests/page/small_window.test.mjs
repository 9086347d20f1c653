// The page in a small window (down to the smallest the window allows, 600 x 480) and what
// overlaps: the gate scrolls its answer into view, the transcript view keeps a readable text
// column and whole footer buttons beside the two-column shell, toasts never cover the
// view's actions, and a transcript always opens at its first row. Screenshots of the gate
// with an error and of the transcript view go to artifacts/page/. Three pages: the gate's
// rows on a signed-out one, the transcript view's on a signed-in one, the update banner's on
// one of its own; the window's size and the theme change in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, homeAsFresh, rowAnswers, settled, bridgeError } from './lib/harness.mjs';
import { localAnswer, longAnswer, openInView, pageErrors } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');
const SMALL = { width: 600, height: 480 };
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };
const MISMATCH = 'That email and password don’t match. Check them, or use “Forgot password”.';

// The box of an element as the window shows it, and whether it lies whole inside the window.
const box = (page, sel) => page.evaluate((s) => {
  const el = document.querySelector(s);
  if (!el || el.getClientRects().length === 0) return null;
  const r = el.getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
}, sel);
const inWindow = (b, size) => !!b && b.top >= 0 && b.left >= 0 && b.bottom <= size.height + 0.5 && b.right <= size.width + 0.5;
const inside = (b, outer) => !!b && !!outer && b.top >= outer.top - 0.5 && b.bottom <= outer.bottom + 0.5
  && b.left >= outer.left - 0.5 && b.right <= outer.right + 0.5;
const overlap = (a, b) => Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left))
  * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));

// [what, answers, steps to the answer, what must show]
const GATE_CASES = [
  ['a refused sign-in', { sign_in_password: bridgeError(MISMATCH) }, async (page) => {
    await page.fill('#auth-email', 'ada@example.test');
    await page.fill('#auth-password', 'not it');
    await page.click('#auth-gate-signin');
    await page.waitForSelector('#auth-gate-status.is-error');
  }, ['#auth-gate-status']],
  ['the code step of a new account', { sign_up_start: { sent: true } }, async (page) => {
    await page.click('#auth-gate-signup');
    await page.fill('#auth-signup-email', 'new@example.test');
    await page.click('#auth-signup-submit');
    await page.waitForSelector('#auth-gate-status.is-success');
    await page.waitForFunction(() => document.activeElement?.id === 'auth-signup-code');
  }, ['#auth-gate-status']],
  ['a browser hand-off that cannot start', { start_login: bridgeError('no browser') }, async (page) => {
    await page.click('#auth-gate-google');
    await page.waitForSelector('#auth-gate-retry:not(.hidden)');
  }, ['#auth-gate-status', '#auth-gate-retry']],
];

// The themes change in place on one page (applyTheme), as the appearance setting changes them.
const applyTheme = (page, theme) => page.evaluate(async (th) => (await import('/core/theme.js')).applyTheme(th), theme);

// The commands the gate's rows answer; a row's answers replace them all (null where it gives
// none, as a fresh page answers a command it was given no answer for).
const GATE_COMMANDS = ['sign_in_password', 'sign_up_start', 'start_login'];

// On the signed-out page, what a fresh one shows at a row's start: Home as a fresh page shows
// it (homeAsFresh) behind the gate on its sign-in view (the sign-up view back on its first
// step) with every field empty, no status, no retry, scrolled to its top, the focus in the
// e-mail field; `answers` given, the calls forgotten.
async function smallGateAgain(o, answers = {}) {
  const { page, bridge } = o;
  await homeAsFresh(o, { answers: rowAnswers(GATE_COMMANDS, answers) });
  await page.evaluate(async () => {
    const app = await import('/app.js');
    for (const el of document.querySelectorAll('#auth-gate input')) el.value = '';
    app.showAuthView('signup');
    app.showAuthView('signin');
    document.getElementById('auth-gate').scrollTop = 0;
  });
  await page.waitForFunction(() => document.activeElement?.id === 'auth-email');
  bridge.clear();
}

// The gate's rows share one signed-out page in the smallest window, each from what a fresh
// page shows (smallGateAgain).
test('the gate at 600x480 on one page: each answer in view, then both themes', async (t) => {
  const o = await env.open(t, { viewport: SMALL, answers: { auth_status: false } });
  const { page, errors } = o;
  await page.waitForSelector('#auth-gate:not(.hidden)');
  for (const [what, answers, steps, shown] of GATE_CASES) {
    await t.test(`at 600x480 the gate scrolls to its answer: ${what}`, async () => {
      await smallGateAgain(o, answers);
      assert.ok(await page.evaluate(() => {
        const g = document.getElementById('auth-gate');
        return g.scrollHeight > g.clientHeight;
      }), 'the card is taller than the window (else this case shows nothing)');
      await steps(page);
      await settled(page);
      for (const sel of shown) assert.ok(inWindow(await box(page, sel), SMALL), `${sel} in view: ${JSON.stringify(await box(page, sel))}`);
      assert.notEqual(await page.textContent('#auth-gate-status'), '');
      assert.deepEqual(pageErrors(errors), []);
    });
  }

  await t.test('the gate with an error at 600x480, both themes (screenshots)', async () => {
    fs.mkdirSync(OUT, { recursive: true });
    await smallGateAgain(o, { sign_in_password: bridgeError(MISMATCH) });
    await page.evaluate(() => document.fonts.ready);
    await GATE_CASES[0][2](page);
    for (const theme of ['dark', 'light']) {
      await applyTheme(page, theme);
      await settled(page);
      assert.ok(inWindow(await box(page, '#auth-gate-status'), SMALL));
      assert.ok(inWindow(await box(page, '#auth-password'), SMALL), 'the field to correct stays in view');
      await page.screenshot({ path: path.join(OUT, `small-gate-error-${theme}.png`) });
    }
  });
});

// Window sizes down to the smallest, with the sidebar at its default and at its widest.
const VIEW_SIZES = [
  [{ width: 600, height: 480 }, null],
  [{ width: 600, height: 480 }, '420'],
  [{ width: 720, height: 520 }, null],
  [{ width: 1100, height: 760 }, null],
];
const LARGE = { width: 1100, height: 760 };

// The settings the start reads from local storage that these rows set.
const THEME_KEY = 'tallowmere_theme';
const SIDEBAR_KEY = 'tallowmere.sidebarW';

// On a signed-in page, what a fresh one shows at a row's start: Home as a fresh page shows it
// (homeAsFresh), then the window at `size`; the theme and the sidebar's width from `storage`
// (the others of THEME_KEY and SIDEBAR_KEY gone), read through the start-up's own steps;
// open_transcript answered with `openTranscript` (none: null, as a fresh page answers it),
// the calls forgotten. A stored sidebar width stays for the page's life once applied (the
// width is the sidebar module's own), so the row that stores one runs last.
async function smallViewAgain(o, { size = LARGE, storage = {}, openTranscript = null } = {}) {
  const { page, bridge } = o;
  await homeAsFresh(o, { answers: { open_transcript: openTranscript } });
  await page.setViewportSize(size);
  await page.evaluate(async ([keys, entries]) => {
    for (const k of keys) localStorage.removeItem(k);
    for (const [k, v] of entries) localStorage.setItem(k, v);
    (await import('/core/theme.js')).initTheme();
    (await import('/core/sidebar.js')).initSidebarWidth();
  }, [[THEME_KEY, SIDEBAR_KEY], Object.entries(storage)]);
  await settled(page);
  bridge.clear();
}

// The transcript view's rows share one signed-in page, each from what a fresh page shows
// (smallViewAgain), the window's size changed in place; the sidebar at its widest is last.
test('the transcript view in small windows on one page: layout, screenshots, toasts, the first row', async (t) => {
  const o = await env.open(t, { viewport: SMALL, answers: SIGNED_IN });
  const { page, errors } = o;
  await page.waitForFunction(() => window.TM.isSignedIn());

  const layoutRow = ([size, sidebarW]) => t.test(`the transcript view at ${size.width}x${size.height}${sidebarW ? `, sidebar ${sidebarW} px` : ''}: two columns, a readable text column, whole footer buttons`, async () => {
    const storage = { [THEME_KEY]: 'light', ...(sidebarW ? { [SIDEBAR_KEY]: sidebarW } : {}) };
    await smallViewAgain(o, { size, storage });
    await openInView(page, longAnswer(200, 1));
    await settled(page);
    const layout = await page.evaluate(() => ({
      columns: getComputedStyle(document.querySelector('.app-shell')).gridTemplateColumns.split(' ').length,
      sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
      resizer: document.getElementById('sidebar-resizer').getBoundingClientRect().left,
      text: document.querySelector('#result-body .seg-text').getBoundingClientRect().width,
    }));
    assert.equal(layout.columns, 2, 'the two-column shell stays');
    assert.ok(layout.sidebar >= 180, `sidebar ${layout.sidebar}`);
    assert.ok(Math.abs(layout.resizer + 4 - layout.sidebar) <= 1, `the resizer sits on the sidebar's edge: ${JSON.stringify(layout)}`);
    assert.ok(layout.text >= 200, `text column ${layout.text} px`);
    const panel = await box(page, '#result-panel');
    assert.ok(inWindow(panel, size), JSON.stringify(panel));
    for (const sel of ['#copy-btn', '#export-btn', '#save-btn', '#result-back', '#result-close',
      '.result-tab[data-result-tab="transcript"]', '.result-tab[data-result-tab="notes"]']) {
      const b = await box(page, sel);
      assert.ok(inside(b, panel), `${sel} whole inside the panel: ${JSON.stringify(b)} in ${JSON.stringify(panel)}`);
    }
    assert.deepEqual(pageErrors(errors), []);
  });
  for (const row of VIEW_SIZES.filter(([, w]) => !w)) await layoutRow(row);

  await t.test('the transcript view at 600x480, both themes (screenshots)', async () => {
    fs.mkdirSync(OUT, { recursive: true });
    await smallViewAgain(o, { size: SMALL });
    await page.evaluate(() => document.fonts.ready);
    for (const theme of ['dark', 'light']) {
      await applyTheme(page, theme);
      await openInView(page, localAnswer());
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `small-transcript-${theme}.png`) });
      await page.click('#export-btn');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `small-transcript-export-${theme}.png`) });
      // The menu closed again, as the next theme's first look has it.
      await page.keyboard.press('Escape');
      await page.waitForSelector('#export-menu', { state: 'hidden' });
    }
  });

  await t.test('toasts never cover the transcript view\'s actions, at both window sizes', async (t2) => {
    for (const size of [SMALL, LARGE]) {
      await t2.test(`toasts never cover the transcript view's actions at ${size.width}x${size.height}`, async () => {
        await smallViewAgain(o, { size });
        await openInView(page, localAnswer());
        await page.evaluate(() => {
          window.TM.toast('Exported to exports/Board meeting.txt — a long message that wraps in a small window', { duration: 60000 });
          window.TM.toast('Undo', { duration: 60000, onClick: () => {} });
        });
        await settled(page);
        const toasts = await page.$$eval('.toast-item', (els) => els.map((el) => {
          const r = el.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        }));
        assert.equal(toasts.length, 2);
        const actions = await box(page, '.result-actions');
        for (const toast of toasts) {
          assert.equal(overlap(toast, actions), 0, `toast ${JSON.stringify(toast)} over ${JSON.stringify(actions)}`);
          assert.ok(inWindow(toast, size));
        }
        // The footer stays clickable with the toasts up.
        await page.click('#export-btn');
        assert.equal(await page.isVisible('#export-menu'), true);
        // Without the view, toasts sit at the foot of the window again.
        await page.click('#result-close');
        assert.deepEqual(pageErrors(errors), []);
        const closed = await page.waitForFunction(() => document.getElementById('result-panel').classList.contains('hidden'),
          null, { timeout: 5000 }).then(() => true, () => false);
        // When it did not, the message names what sits where the close button is.
        const atClose = closed ? '' : await page.evaluate(() => {
          const r = document.getElementById('result-close').getBoundingClientRect();
          return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.outerHTML.slice(0, 200);
        });
        assert.ok(closed, `the view did not close; at the close button: ${atClose}`);
        // Read once the stack has had a few frames to follow the closed view: in the whole test
        // command on a loaded machine, a read at once has found the view's 84px.
        await page.waitForFunction(() => getComputedStyle(document.getElementById('toast-stack')).bottom === '18px',
          null, { timeout: 5000 }).catch(() => {});
        assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('toast-stack')).bottom), '18px');
      });
    }
  });

  await t.test('a transcript opens at its first row, also when it was filled while another screen showed', async () => {
    await smallViewAgain(o, { openTranscript: (args) => longAnswer(300, 2, args.id) });
    const body = () => page.evaluate(() => {
      const b = document.getElementById('result-body');
      const first = b.querySelector('.seg-row');
      return {
        top: b.scrollTop,
        firstInView: !!first && first.getBoundingClientRect().top >= b.getBoundingClientRect().top - 1
          && first.getBoundingClientRect().bottom <= b.getBoundingClientRect().bottom,
      };
    });
    const scrollDown = () => page.evaluate(async () => {
      const b = document.getElementById('result-body');
      b.scrollTop = 4000;
      await new Promise((r) => requestAnimationFrame(() => r()));
      return b.scrollTop;
    });
    const atTop = { top: 0, firstInView: true };

    // One transcript after another in the shown view.
    await openInView(page, longAnswer(300, 2, 'local_a'));
    assert.ok(await scrollDown() > 1000);
    await openInView(page, longAnswer(300, 2, 'local_b'));
    assert.deepEqual(await body(), atTop);

    // Opened from the library (the view was shown on another screen first).
    assert.ok(await scrollDown() > 1000);
    await page.evaluate(() => window.TM.showScreen('library'));
    await page.evaluate(() => window.TM.openTranscript('local_c'));
    await page.waitForFunction(() => document.getElementById('result-filename').textContent === 'Four-hour workshop.wav');
    await settled(page);
    assert.deepEqual(await body(), atTop);

    // A transcription that ends while another screen shows fills the hidden view; Home then
    // shows it from the top.
    assert.ok(await scrollDown() > 1000);
    await page.evaluate(() => window.TM.showScreen('activity'));
    await page.evaluate(async (a) => {
      const app = await import('/app.js');
      app.setCurrentJob(a);
      app.initTranscriptState(a, null);
      app.renderResult();
    }, longAnswer(300, 2, 'local_d'));
    await page.evaluate(() => window.TM.showScreen('home'));
    await settled(page);
    assert.deepEqual(await body(), atTop);
    assert.deepEqual(pageErrors(errors), []);
  });

  for (const row of VIEW_SIZES.filter(([, w]) => w)) await layoutRow(row);
});

// The update banner stays up until answered: it sits beside the screens, never over them
// (Settings' last button, the transcript view's actions) nor over the sidebar, and the
// toasts rise above it. Both window sizes on a page of their own (once shown, the sidebar
// keeps its restart offer for the page's life); each row starts from smallViewAgain with the
// banner taken down by its "Later" and the put-off forgotten, so the row's own event shows
// it again.
test('the update banner at both window sizes on one page', async (t) => {
  const o = await env.open(t, { viewport: SMALL, answers: SIGNED_IN });
  const { page, bridge, errors } = o;
  await page.waitForFunction(() => window.TM.isSignedIn());
  for (const size of [SMALL, LARGE]) {
    await t.test(`the update banner covers nothing at ${size.width}x${size.height}`, async () => {
      // Pressed without the pointer, which would leave a row under it lit in the screenshot.
      await page.evaluate(async () => {
        if (!document.getElementById('update-toast').classList.contains('hidden')) document.getElementById('update-toast-dismiss').click();
        localStorage.removeItem((await import('/updates.js')).UPDATE_SNOOZE_KEY);
      });
      await smallViewAgain(o, { size });
      assert.equal(await page.isVisible('#update-toast'), false);
      await page.evaluate(() => window.TM.showScreen('settings'));
      await page.waitForSelector('#settings-section-delete:not(.hidden)');
      await bridge.emit('update-ready', { version: '2.5.0' });
      await page.waitForSelector('#update-toast:not(.hidden)');
      await page.evaluate(() => { const p = document.getElementById('settings-pane'); p.scrollTop = p.scrollHeight; });
      await settled(page);
      const banner = await box(page, '#update-toast');
      assert.ok(inWindow(banner, size), JSON.stringify(banner));
      for (const sel of ['#main-pane', '#tabs', '#acct-del-start']) {
        assert.equal(overlap(banner, await box(page, sel)), 0, `the banner ${JSON.stringify(banner)} over ${sel}`);
      }
      const del = await box(page, '#acct-del-start');
      assert.ok(inWindow(del, size), JSON.stringify(del));
      assert.equal(await page.evaluate(() => {
        const r = document.getElementById('acct-del-start').getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.bottom - 2)?.id;
      }), 'acct-del-start');

      await page.evaluate(() => window.TM.showScreen('home'));
      await openInView(page, localAnswer());
      await page.evaluate(() => window.TM.toast('Exported to exports/Board meeting.txt', { duration: 60000 }));
      await settled(page);
      const actions = await box(page, '.result-actions');
      const toast = await box(page, '.toast-item');
      assert.ok(inWindow(actions, size), JSON.stringify(actions));
      assert.equal(overlap(banner, actions), 0, `the banner over the view's actions ${JSON.stringify(actions)}`);
      assert.equal(overlap(toast, actions), 0, `the toast ${JSON.stringify(toast)} over the view's actions`);
      assert.equal(overlap(toast, banner), 0, `the toast ${JSON.stringify(toast)} over the banner`);
      await page.screenshot({ path: path.join(OUT, `small-update-banner-${size.width}x${size.height}.png`) });
      assert.deepEqual(pageErrors(errors), []);
    });
  }
});
