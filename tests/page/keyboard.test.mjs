// The page from the keyboard: the hero tabs are one tab stop moved through with the arrow
// keys, Escape closes the export menu, and every control that takes keyboard focus shows a
// ring that stands out from what it is drawn on, in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, settled } from './lib/harness.mjs';
import { localAnswer, openInView, pageErrors } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? el.id || el.className : null;
});

const heroState = (page) => page.evaluate(() => ({
  tabs: [...document.querySelectorAll('[data-hero-tab]')].map((t) => [
    t.dataset.heroTab, t.classList.contains('is-active'), t.getAttribute('aria-selected'), t.tabIndex]),
  pane: [...document.querySelectorAll('#hero-try .d-hero-pane')].filter((p) => !p.hidden && p.classList.contains('is-active')).map((p) => p.id),
}));

const selected = (name) => ({
  tabs: ['file', 'link', 'record'].map((n) => [n, n === name, n === name ? 'true' : 'false', n === name ? 0 : -1]),
  pane: [`hero-pane-${name}`],
});

test('the hero tabs are one tab stop: arrows move the focus (wrapping), Enter and Space choose', async (t) => {
  const { page, errors } = await env.open(t, { answers: SIGNED_IN });
  await page.waitForFunction(() => window.TM.isSignedIn());
  // Tab from the pane's "Choose file" reaches the active tab, and the next Tab leaves the strip.
  await page.focus('#hero-pane-file .d-hero-pane-go');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'hero-tab-file');
  assert.equal(await page.evaluate(() => document.activeElement.matches(':focus-visible')), true);
  await page.keyboard.press('Tab');
  assert.doesNotMatch(String(await focused(page)), /hero-tab/);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'hero-tab-file');

  // An arrow moves the focus only; the choice follows Enter or Space.
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(page), 'hero-tab-link');
  assert.deepEqual(await heroState(page), selected('file'));
  await page.keyboard.press('Enter');
  assert.deepEqual(await heroState(page), selected('link'));
  assert.equal(await focused(page), 'hero-tab-link');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Space');
  assert.deepEqual(await heroState(page), selected('record'));
  // Wrapping both ways.
  await page.keyboard.press('ArrowRight');
  assert.equal(await focused(page), 'hero-tab-file');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focused(page), 'hero-tab-record');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await focused(page), 'hero-tab-link');
  assert.deepEqual(await heroState(page), selected('record'), 'moving the focus chose nothing');
  // The chosen tab is the strip's one stop: leaving and coming back lands on it.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Tab');
  assert.doesNotMatch(String(await focused(page)), /hero-tab/);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'hero-tab-record');
  // Choosing the link tab from the keyboard, then typing a link.
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('Enter');
  assert.deepEqual(await heroState(page), selected('link'));
  await page.focus('#home-url-input');
  await page.keyboard.type('example.com/a.mp3');
  assert.equal(await page.inputValue('#home-url-input'), 'example.com/a.mp3');
  assert.deepEqual(pageErrors(errors), []);
});

test('Escape closes the export menu, goes no further and gives the focus back to Export', async (t) => {
  const { page, errors } = await env.open(t, { answers: SIGNED_IN });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await openInView(page, localAnswer());
  await page.evaluate(() => {
    window.__escapes = 0;
    document.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__escapes += 1; });
  });
  const menu = () => page.evaluate(() => ({
    open: !document.getElementById('export-menu').classList.contains('hidden'),
    expanded: document.getElementById('export-btn').getAttribute('aria-expanded'),
    escapes: window.__escapes,
  }));

  // Opened from the keyboard, the focus moved into the menu.
  await page.focus('#export-btn');
  await page.keyboard.press('Enter');
  assert.deepEqual(await menu(), { open: true, expanded: 'true', escapes: 0 });
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('export-item')), true);
  await page.keyboard.press('Escape');
  assert.deepEqual(await menu(), { open: false, expanded: 'false', escapes: 0 });
  assert.equal(await focused(page), 'export-btn');

  // Opened with the mouse: Escape closes it too; a second Escape is left to the page.
  await page.click('#export-btn');
  assert.equal((await menu()).open, true);
  await page.keyboard.press('Escape');
  assert.deepEqual(await menu(), { open: false, expanded: 'false', escapes: 0 });
  await page.keyboard.press('Escape');
  assert.deepEqual(await menu(), { open: false, expanded: 'false', escapes: 1 });
  assert.equal(await page.isVisible('#result-panel'), true, 'the view stays open');
  assert.deepEqual(pageErrors(errors), []);
});

// Runs in the page: focuses every control that takes keyboard focus (visible, enabled, tab
// index 0 or more) and answers the ones whose ring is missing or melts into its ground. A
// ring is an outline of at least 2 px, or a spread shadow of at least 2 px on the control
// or on the field that wraps it; an outline inside the control is drawn on its own fill,
// one outside on the nearest opaque ground behind it. Gradient grounds are not measured.
async function ringFaults(minRatio) {
  const rgba = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c || '');
    if (!m) return null;
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const x = lum(a);
    const y = lum(b);
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const groundOf = (start) => {
    for (let el = start; el; el = el.parentElement) {
      const cs = getComputedStyle(el);
      const c = rgba(cs.backgroundColor);
      if (c && c.a >= 0.5) return c;
      if (cs.backgroundImage !== 'none') return null;
    }
    return rgba(getComputedStyle(document.documentElement).backgroundColor);
  };
  const spreadRing = (el) => el && /\b0px 0px 0px [2-9](\.\d+)?px/.test(getComputedStyle(el).boxShadow)
    && !/^rgba\(0, 0, 0, 0\)/.test(getComputedStyle(el).boxShadow);
  const name = (el) => (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
  const faults = [];
  let checked = 0;
  const controls = [...document.querySelectorAll('button, a[href], input, select, textarea, [tabindex]')]
    .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0
      && getComputedStyle(el).visibility !== 'hidden');
  for (const el of controls) {
    el.focus();
    if (document.activeElement !== el) continue;
    checked += 1;
    await Promise.all(document.getAnimations()
      .filter((a) => a.effect?.getTiming?.().iterations !== Infinity)
      .map((a) => a.finished.catch(() => {})));
    const cs = getComputedStyle(el);
    const outline = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 2;
    if (!outline) {
      if (!spreadRing(el) && !spreadRing(el.parentElement)) faults.push(`${name(el)}: no ring`);
      continue;
    }
    const ring = rgba(cs.outlineColor);
    const ground = parseFloat(cs.outlineOffset) < 0 ? groundOf(el) : groundOf(el.parentElement);
    if (!ring || ring.a < 0.5) faults.push(`${name(el)}: ring ${cs.outlineColor}`);
    else if (ground && ratio(ring, ground) < minRatio) {
      faults.push(`${name(el)}: ring ${cs.outlineColor} on ${JSON.stringify(ground)} (${ratio(ring, ground).toFixed(2)})`);
    }
  }
  document.activeElement?.blur();
  return { checked, faults };
}

for (const theme of ['dark', 'light']) {
  test(`every control that takes keyboard focus shows a ring that stands out, ${theme} theme`, async (t) => {
    let signedIn = false;
    const { page, errors } = await env.open(t, {
      storage: { tallowmere_theme: theme },
      answers: { ...SIGNED_IN, auth_status: () => signedIn },
    });
    const audit = async (where) => {
      await page.keyboard.press('Shift'); // keyboard modality, as a Tab would leave it
      await settled(page);
      const { checked, faults } = await page.evaluate(ringFaults, 1.5);
      assert.ok(checked > 0, `${where}: nothing took focus`);
      assert.deepEqual(faults, [], where);
    };

    await page.waitForSelector('#auth-gate:not(.hidden)');
    await page.evaluate(() => document.getElementById('auth-gate-retry').classList.remove('hidden'));
    await audit('gate, sign-in view');
    await page.click('#auth-gate-signup');
    // The sign-up view puts the focus on its first field a moment after it opens; the audit
    // starts once it is there, so that focus move cannot land in the middle of it.
    await page.waitForFunction(() => document.activeElement?.id === 'auth-signup-email');
    await audit('gate, sign-up view');

    signedIn = true;
    await page.evaluate(async () => (await import('/app.js')).showCloud(true));
    await page.waitForSelector('#auth-gate.hidden', { state: 'attached' });
    await audit('Home, file pane');
    await page.click('#hero-tab-link');
    await audit('Home, link pane');
    await openInView(page, localAnswer());
    await page.click('#export-btn');
    await audit('transcript view with the export menu open');
    for (const screen of ['library', 'folders', 'record', 'settings', 'credits']) {
      await page.evaluate((s) => window.TM.showScreen(s), screen);
      await audit(screen);
    }

    // "New transcript" is filled with the accent: its ring is drawn in the fill's ink.
    await page.focus('.sb-add');
    const ring = await page.evaluate(() => {
      const cs = getComputedStyle(document.querySelector('.sb-add'));
      return [cs.outlineColor, cs.backgroundColor, parseFloat(cs.outlineOffset) < 0];
    });
    assert.equal(ring[0], 'rgb(26, 46, 5)');
    assert.notEqual(ring[0], ring[1]);
    assert.equal(ring[2], true, 'inside the fill');
    assert.deepEqual(pageErrors(errors), []);
  });
}
