// The page skeleton, theme and sidebar-width fallbacks, the resizer and the window drag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, answersIn, settled } from './lib/harness.mjs';
import { UI_ROOT } from './lib/server.mjs';

const env = pageEnv();

test('index.html has no inline script or inline event handler', () => {
  const html = fs.readFileSync(path.join(UI_ROOT, 'index.html'), 'utf8');
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /javascript:/i);
});

// Replaces local storage with `entries` and restarts the page.
async function reloadWith(page, entries) {
  await page.evaluate((e) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(e || {})) localStorage.setItem(k, v);
  }, entries);
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.TM);
}

// Replaces local storage with `entries` and runs the start-up's own step that reads its
// setting from there (the export `init` of the module `module`), in place of a restart.
async function startUpStepWith(page, entries, module, init) {
  await page.evaluate(async ([e, m, f]) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(e || {})) localStorage.setItem(k, v);
    (await import(m))[f]();
  }, [entries, module, init]);
}

const css = (page, name, sel = ':root') => page.evaluate(([n, s]) => getComputedStyle(document.querySelector(s)).getPropertyValue(n).trim(), [name, sel]);

test('one page: the skeleton as loaded, then the focus ring from the top of the page, the window drag and the resizer', async (t) => {
  // Signed in with hours to spare, so the gate and the top-up mark stay as the markup has them.
  // A context of its own: its empty cache makes the page ask the server for every file.
  const { page, bridge, errors, server } = await env.open(t, { fresh: true, answers: { get_credits: { payg_hours_remaining: 5 } } });
  await t.test('the skeleton: sidebar entries, screens with Back, scripts in order, every file served', async () => {
    const s = await page.evaluate(() => ({
      entries: [...document.querySelectorAll('#tabs .tab[data-tab]')].map((el) => `${el.dataset.tab}:${el.dataset.tip}`),
      screens: [...document.querySelectorAll('#main-pane > .screen')].map((el) => el.id),
      withoutBack: [...document.querySelectorAll('#main-pane > .screen')].filter((el) => !el.querySelector('[data-back]')).map((el) => el.id),
      roots: [...document.querySelectorAll('.tm-screen')].map((el) => `${el.id}:${el.textContent.trim()}`),
      scripts: [...document.scripts].map((el) => `${el.type || 'classic'}:${el.getAttribute('src')}`),
      sheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((el) => el.getAttribute('href')),
      hiddenAtLoad: ['auth-gate', 'consent-modal', 'update-toast', 'update-required', 'sidebar-notif-badge', 'sidebar-update-btn', 'sidebar-signin', 'sidebar-account-topup']
        .filter((id) => !document.getElementById(id).classList.contains('hidden')),
      skip: document.querySelector('.skip-link').getAttribute('href'),
      toastLive: document.getElementById('toast-stack').getAttribute('aria-live'),
      mainTabindex: document.getElementById('main-pane').getAttribute('tabindex'),
    }));
    assert.deepEqual(s.entries, [
      'home:New transcript', 'library:Home', 'folders:Folders', 'sources:Sources', 'activity:Activity',
      'usage:Usage report', 'trash:Trash / Undo', 'notifications:Notifications', 'support:Chat support',
      'tools:Audio tools', 'credits:Credits', 'settings:Account', 'apis:Business APIs',
    ]);
    const ws = ['sources', 'activity', 'usage', 'trash', 'notifications', 'support', 'tools', 'credits', 'apis'];
    assert.deepEqual(s.screens, ['screen-upload', 'screen-record', 'screen-library', 'screen-folders', 'screen-settings', ...ws.map((n) => `screen-${n}`)]);
    assert.deepEqual(s.withoutBack, ['screen-upload']);
    assert.deepEqual(s.roots, ws.map((n) => `${n}-root:Loading…`));
    // One entry: the workspace screens are modules that app.js imports.
    assert.deepEqual(s.scripts, ['module:app.js']);
    assert.ok(ws.every((n) => server.requests.includes(`/screens/${n}.js`)));
    const shared = ['tokens', 'base', 'gate', 'focus', 'home', 'viewer', 'home-row', 'viewer-panes', 'library', 'record', 'dark', 'responsive'];
    assert.deepEqual(s.sheets, [
      ...shared.map((n) => `styles/${n}.css`), 'screens/screens.css', ...ws.map((n) => `screens/${n}.css`),
      'screens/library.css', 'screens/settings.css', 'updates.css',
    ]);
    assert.deepEqual(s.hiddenAtLoad, []);
    assert.equal(s.skip, '#main-pane');
    assert.equal(s.toastLive, 'polite');
    assert.equal(s.mainTabindex, '-1');
    assert.ok(server.requests.includes('/player.js') && server.requests.includes('/exports.js'));
    assert.deepEqual(errors, []);
  });

  await t.test('keyboard focus shows the accent ring; a mouse click does not', async () => {
    const ring = (sel) => page.evaluate((s) => {
      const cs = getComputedStyle(document.querySelector(s));
      return cs.outlineStyle === 'none' ? 'none' : `${cs.outlineWidth} ${cs.outlineColor}`;
    }, sel);
    // From the top of the page, Tab first reaches the skip link, which slides into view.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-to-main');
    await page.waitForFunction(() => document.getElementById('skip-to-main').getBoundingClientRect().top >= 0);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'home');
    // "New transcript" is filled with the accent: its ring is the fill's ink.
    assert.match(await ring(':focus'), /^2px rgb\(26, 46, 5\)$/);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'library');
    assert.match(await ring(':focus'), /^2px rgb\(163, 230, 53\)$/);
    await page.click('.sb-link[data-tab="usage"]');
    assert.equal(await ring('.sb-link[data-tab="usage"]'), 'none');
  });

  await t.test('window drag: a 3 px move on the brand strip is a click, 5 px starts one drag', async () => {
    const drags = () => bridge.named('startDragging').length;
    const brand = await page.locator('.sidebar-brand').boundingBox();
    const x = brand.x + 40;
    const y = brand.y + brand.height / 2;

    const press = async (dx, dy, from = [x, y]) => {
      await page.mouse.move(from[0], from[1]);
      await page.mouse.down();
      await page.mouse.move(from[0] + dx, from[1] + dy);
      await page.mouse.up();
    };
    await press(3, 0);
    await press(0, -3);
    await press(4, 4);
    await answersIn({ page, bridge });
    assert.equal(drags(), 0);

    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 5, y);
    await page.mouse.move(x + 30, y + 10, { steps: 5 });
    await page.mouse.up();
    await bridge.waitForCall('startDragging');
    await answersIn({ page, bridge });
    assert.equal(drags(), 1);

    await press(0, 5);
    await bridge.waitForCall('startDragging', { count: 2 });
    assert.equal(drags(), 2);

    // A press elsewhere in the sidebar never moves the window.
    const link = await page.locator('.sb-link[data-tab="usage"]').boundingBox();
    await press(0, 40, [link.x + 20, link.y + 10]);
    await answersIn({ page, bridge });
    assert.equal(drags(), 2);
  });

  await t.test('the resizer drags within 180-420 px, stores the width, and answers the arrow keys', async () => {
    // Reduced motion still runs 1 ms transitions: let them end before measuring.
    const width = async () => {
      await settled(page);
      return page.evaluate(() => document.getElementById('tabs').getBoundingClientRect().width);
    };
    const stored = () => page.evaluate(() => localStorage.getItem('tallowmere.sidebarW'));
    const box = await page.locator('#sidebar-resizer').boundingBox();
    await page.mouse.move(box.x + 4, 300);
    await page.mouse.down();
    assert.equal(await page.evaluate(() => document.getElementById('sidebar-resizer').classList.contains('is-active')), true);
    assert.equal(await page.evaluate(() => document.body.classList.contains('is-resizing-sidebar')), true);
    await page.mouse.move(350, 300, { steps: 4 });
    assert.equal(await width(), 350);
    assert.equal(await stored(), null); // stored when the drag ends
    await page.mouse.move(40, 300, { steps: 4 });
    assert.equal(await width(), 180);
    await page.mouse.move(900, 300, { steps: 4 });
    assert.equal(await width(), 420);
    await page.mouse.up();
    assert.equal(await stored(), '420');
    assert.equal(await page.evaluate(() => document.body.classList.contains('is-resizing-sidebar')), false);

    // The window losing focus ends a drag too.
    await page.mouse.move(416 + 4, 300);
    await page.mouse.down();
    await page.mouse.move(300, 300, { steps: 2 });
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.mouse.move(200, 300, { steps: 2 });
    assert.equal(await width(), 300);
    assert.equal(await stored(), '300');
    await page.mouse.up();

    await page.focus('#sidebar-resizer');
    await page.keyboard.press('ArrowRight');
    assert.equal(await width(), 316);
    for (let i = 0; i < 20; i++) await page.keyboard.press('ArrowLeft');
    assert.equal(await width(), 180);
    assert.equal(await stored(), '180');
  });
});

// The stored theme and sidebar width at a start and through the start-up's own steps share
// one page, whose storage holds the first case of each; the theme's row is first, then the
// width's, which ends on a restart; the reduced motion row is last, on the restarted page
// (a fresh page but for the stored width, which it does not read).
const START = { tallowmere_theme: 'light', 'tallowmere.sidebarW': '500' };
test('one page: the stored theme and sidebar width, at the start and in place, then reduced motion', async (t) => {
  const { page } = await env.open(t, { storage: START, reducedMotion: 'reduce' });

  await t.test('theme: stored dark or light is used, anything else gives dark; the toggle switches and stores', async () => {
    const cases = [
      [{ tallowmere_theme: 'light' }, 'light'],
      [{ tallowmere_theme: 'dark' }, 'dark'],
      [{ tallowmere_theme: 'blue' }, 'dark'],
      [{ tallowmere_theme: 'LIGHT' }, 'dark'],
      [undefined, 'dark'],
    ];
    // The first case at the page's start (the page's storage holds it); the others through the
    // start-up's step that applies the stored theme, on the same page.
    assert.equal(cases[0][0].tallowmere_theme, START.tallowmere_theme);
    for (const [storage, want] of cases) {
      if (storage !== cases[0][0]) await startUpStepWith(page, storage, '/core/theme.js', 'initTheme');
      assert.equal(await page.getAttribute('html', 'data-theme'), want, JSON.stringify(storage));
      assert.equal(await css(page, '--bg'), want === 'dark' ? '#0c0f0e' : '#f4f6f3');
    }
    await startUpStepWith(page, undefined, '/core/theme.js', 'initTheme');
    const toggle = async () => {
      await page.click('#home-theme-toggle');
      return page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        stored: localStorage.getItem('tallowmere_theme'),
        title: document.getElementById('home-theme-toggle').title,
        label: document.getElementById('home-theme-toggle').getAttribute('aria-label'),
        sun: !document.querySelector('[data-theme-icon="light"]').classList.contains('hidden'),
        moon: !document.querySelector('[data-theme-icon="dark"]').classList.contains('hidden'),
      }));
    };
    assert.deepEqual(await toggle(), { theme: 'light', stored: 'light', title: 'Switch to dark theme', label: 'Switch to dark theme', sun: true, moon: false });
    assert.equal(await css(page, '--accent'), '#84cc16');
    assert.deepEqual(await toggle(), { theme: 'dark', stored: 'dark', title: 'Switch to light theme', label: 'Switch to light theme', sun: false, moon: true });
    assert.equal(await css(page, '--accent'), '#a3e635');
  });

  await t.test('stored sidebar width: whole numbers from 180 to 420 apply, others are ignored', async () => {
    // The ignored ones first: a stored width that applies stays for the page's life, so those
    // run through the start-up's step on one page (the first at the page's start: the page's
    // storage holds it, and the theme's row changed no width); a restart then shows a whole
    // number applied at the start.
    const cases = [['500', 264], ['100', 264], ['179', 264], ['abc', 264], ['250.5', 264], ['', 264], ['-300', 264], ['300', 300], ['180', 180], ['420', 420]];
    assert.equal(cases[0][0], START['tallowmere.sidebarW']);
    const width = async () => {
      await settled(page);
      return page.evaluate(() => document.getElementById('tabs').getBoundingClientRect().width);
    };
    for (const [stored, want] of cases) {
      if (stored !== cases[0][0]) await startUpStepWith(page, { 'tallowmere.sidebarW': stored }, '/core/sidebar.js', 'initSidebarWidth');
      assert.equal(await width(), want, `stored ${JSON.stringify(stored)}`);
    }
    await reloadWith(page, { 'tallowmere.sidebarW': '300' });
    assert.equal(await width(), 300, 'stored "300", at a start');
  });

  await t.test('reduced motion shortens every animation to 1 ms; `hidden` beats component display rules', async () => {
    const probe = (page) => page.evaluate(() => {
      window.TM.toast('x');
      return {
        screen: getComputedStyle(document.getElementById('screen-upload')).animationDuration,
        toast: getComputedStyle(document.querySelector('.toast-item')).transitionDuration,
      };
    });
    // The preference changes in place, from the reduced motion the page was opened with.
    assert.deepEqual(await probe(page), { screen: '0.001s', toast: '0.001s' });
    await page.emulateMedia({ reducedMotion: 'no-preference' });
    assert.deepEqual(await probe(page), { screen: '0.2s', toast: '0.18s, 0.18s' });

    const display = await page.evaluate(() => {
      const pane = document.querySelector('.d-hero-pane.is-active');
      const before = getComputedStyle(pane).display;
      pane.classList.add('hidden');
      return [before, getComputedStyle(pane).display];
    });
    assert.deepEqual(display, ['flex', 'none']);
  });
});

test('theme and width with unusable storage: dark, default width, nothing thrown', async (t) => {
  const { page, errors } = await env.open(t, {
    beforeLoad: (p) => p.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
    }),
  });
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.click('#home-theme-toggle');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  await settled(page);
  assert.equal(await page.evaluate(() => document.getElementById('tabs').getBoundingClientRect().width), 264);
  assert.deepEqual(errors, []);
});
