// The page shell as the user sees it: both themes at the normal and the minimum window
// size (screenshots kept in artifacts/), and every sidebar entry with Back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { isShown, screenshot, setWindowSize, signInIfGated, sleep, useApp, waitUntil } from './lib/app.mjs';

// Signed in with the stand-in's demo account (its default options).
const { app } = useApp({ signIn: true });

async function currentTheme(d) {
  return d.executeScript(`
    const t = document.getElementById('home-theme-toggle');
    return {
      theme: document.documentElement.getAttribute('data-theme'),
      stored: localStorage.getItem('tallowmere_theme'),
      label: t ? t.getAttribute('aria-label') : null,
      bg: getComputedStyle(document.body).backgroundColor,
    };`);
}

// Perceived brightness 0..255 of a computed 'rgb(r, g, b)' colour.
function brightness(css) {
  const [r, g, b] = css.match(/\d+(\.\d+)?/g).map(Number);
  return 0.299 * r + 0.587 * g + 0.114 * b;
}


// Two animation frames, so that what was just changed is painted before the screenshot.
const painted = (d) =>
  d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);

test('the shell in the dark and the light theme, at 1100x760 and at the 600x480 minimum', { timeout: 60000 }, async () => {
  const d = app.driver;
  await (await d.findElement(By.css('.sidebar .tab[data-tab="home"]'))).click();
  await waitUntil(() => isShown(d, 'screen-upload'), { what: 'Home' });
  assert.ok(await isShown(d, 'tabs'), 'the sidebar is shown');

  // A fresh profile starts dark.
  const dark = await currentTheme(d);
  assert.deepEqual({ ...dark, bg: undefined }, {
    theme: 'dark', stored: null, label: 'Switch to light theme', bg: undefined,
  });
  assert.ok(brightness(dark.bg) < 80, `dark background ${dark.bg}`);

  const toggle = await d.findElement(By.id('home-theme-toggle'));
  await toggle.click();
  await waitUntil(async () => (await currentTheme(d)).theme === 'light', { what: 'the light theme' });
  const light = await currentTheme(d);
  assert.equal(light.stored, 'light');
  assert.equal(light.label, 'Switch to dark theme');
  assert.ok(brightness(light.bg) > 170, `light background ${light.bg}`);

  // The stored choice holds over a reload.
  await d.navigate().refresh();
  await waitUntil(
    () => d.executeScript("return document.readyState === 'complete' && !!document.querySelector('.main-pane > .screen:not(.hidden)')"),
    { timeout: 20000, what: 'the page after reload' },
  );
  await signInIfGated(d);
  assert.equal((await currentTheme(d)).theme, 'light');

  for (const [w, h] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, w, h);
    for (const theme of ['light', 'dark']) {
      if ((await currentTheme(d)).theme !== theme) {
        await (await d.findElement(By.id('home-theme-toggle'))).click();
        await waitUntil(async () => (await currentTheme(d)).theme === theme, { what: `the ${theme} theme` });
      }
      // The sidebar and the home screen both stay in the window.
      const box = await d.executeScript(`
        const s = document.getElementById('tabs').getBoundingClientRect();
        const m = document.getElementById('screen-upload').getBoundingClientRect();
        return { sidebarW: s.width, mainLeft: m.left, mainW: m.width, docW: document.documentElement.scrollWidth };`);
      assert.ok(box.sidebarW > 0 && box.mainW > 0, JSON.stringify(box));
      assert.ok(box.mainLeft >= box.sidebarW - 1, JSON.stringify(box));
      assert.ok(box.docW <= w, `no sideways overflow at ${w}x${h}: ${JSON.stringify(box)}`);
      await painted(d);
      await sleep(150); // settle the theme transition
      await screenshot(d, `shell-look-${theme}-${w}x${h}`);
    }
  }
  await setWindowSize(d, 1100, 760);
});

test('every sidebar entry shows its screen and Back returns to the one before', { timeout: 60000 }, async () => {
  const d = app.driver;
  const entries = await d.executeScript(
    "return [...document.querySelectorAll('.sidebar .tab[data-tab]')].map((el) => el.dataset.tab);",
  );
  assert.ok(entries.length >= 10, `sidebar entries: ${entries}`);
  const screenId = (name) => (name === 'home' ? 'screen-upload' : `screen-${name}`);
  const shownScreens = () =>
    d.executeScript("return [...document.querySelectorAll('.main-pane > .screen:not(.hidden)')].map((el) => el.id);");
  const clickEntry = async (name) => {
    await (await d.findElement(By.css(`.sidebar .tab[data-tab="${name}"]`))).click();
    await waitUntil(async () => (await shownScreens()).join() === screenId(name), { what: `the ${name} screen` });
    const current = await d.findElement(By.css(`.sidebar .tab[data-tab="${name}"]`));
    assert.equal(await current.getAttribute('aria-current'), 'page', `${name} is marked current`);
  };

  // Each entry from Home, then its Back button returns Home.
  await clickEntry('home');
  for (const name of entries.filter((n) => n !== 'home')) {
    await clickEntry(name);
    const back = await d.findElement(By.css(`#${screenId(name)} [data-back]`));
    await back.click();
    await waitUntil(async () => (await shownScreens()).join() === 'screen-upload', { what: `Back from ${name}` });
  }

  // Entry after entry: Back leads one step back, to the screen the last entry was clicked on.
  await clickEntry('sources');
  await clickEntry('usage');
  await (await d.findElement(By.css('#screen-usage [data-back]'))).click();
  await waitUntil(async () => (await shownScreens()).join() === 'screen-sources', { what: 'Back to Sources' });
  await (await d.findElement(By.css('#screen-sources [data-back]'))).click();
  await waitUntil(async () => (await shownScreens()).join() === 'screen-upload', { what: 'Back to Home' });
  await clickEntry('home');
  await screenshot(d, 'shell-look-after-navigation');
});
