// Keyboard and focus around the modal layers: the sign-in gate and the consent dialog make
// what is behind them inert, take the focus and keep Tab inside; Escape does not answer the
// consent question; and a speaker's name is a button the keyboard can rename.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh } from './lib/harness.mjs';
import { localAnswer, openInView } from './lib/viewer_fixture.mjs';

const env = pageEnv();

// Where the focus is: the id of the focused element, or of the layer that holds it.
const focusState = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return {
    id: a ? a.id : '',
    inGate: !!(a && a.closest('#auth-gate')),
    inConsent: !!(a && a.closest('#consent-modal')),
  };
});
const inert = (page, selectors) => page.evaluate((sels) => sels.map((s) => {
  const el = document.querySelector(s);
  return !!(el && el.closest('[inert]'));
}), selectors);
const currentScreen = (page) => page.evaluate(async () => (await import('/app.js')).getCurrentScreen());

// On the signed-out page, what a fresh one shows at a row's start: Home as a fresh page shows
// it (homeAsFresh) behind the gate shown on its sign-in view, its fields empty, not busy, no
// status, the focus in its e-mail field as the start leaves it; the calls forgotten.
async function gateFocusAgain(o) {
  const { page, bridge } = o;
  await homeAsFresh(o);
  await page.evaluate(async () => {
    const gate = await import('/gate.js');
    for (const el of document.querySelectorAll('#auth-gate input')) el.value = '';
    gate.setGateBusy(false);
    gate.setGateHidden(false);
    gate.showAuthView('signup');
    gate.showAuthView('signin');
  });
  await page.waitForFunction(() => document.activeElement?.id === 'auth-email');
  bridge.clear();
}

// The gate's rows share one signed-out page, each from what a fresh page shows (gateFocusAgain).
// The first reads the gate the start showed; the skip link's is last, as it leaves a
// confirm dialog open.
test('one signed-out page: the gate, its sign-in view from the keyboard, the skip link', async (t) => {
  const o = await env.open(t, { answers: { auth_status: false } });
  const { page, bridge } = o;

  await t.test('the sign-in gate: what is behind it is inert, the focus is inside and Tab never leaves it', async () => {
    await page.waitForSelector('#auth-gate:not(.hidden)');
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#auth-gate'));
    assert.deepEqual(await inert(page, ['#tabs', '#main-pane', '#skip-to-main', '#auth-gate', '#auth-email']), [true, true, true, false, false]);

    // Forwards and backwards through every control, twice round: always inside.
    const seen = new Set();
    for (const key of [...Array(30).fill('Tab'), ...Array(30).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      const f = await focusState(page);
      assert.ok(f.inGate, `${key} left the gate for #${f.id}`);
      seen.add(f.id);
    }
    assert.ok(seen.has('auth-email') && seen.has('auth-password') && seen.has('auth-gate-signin'), [...seen].join(' '));
    // Enter and the shortcuts change nothing behind the gate.
    await page.keyboard.press('Control+k');
    await page.keyboard.press('Escape');
    assert.equal(await currentScreen(page), 'home');
    assert.equal(await page.isVisible('#auth-gate'), true);
    assert.ok((await focusState(page)).inGate);

    // Signed in: the gate hides and the window is live again.
    await page.evaluate(async () => (await import('/gate.js')).setGateHidden(true));
    await page.waitForFunction(() => !document.querySelector('[inert]'));
    await page.keyboard.press('Tab');
    assert.equal((await focusState(page)).inGate, false);
  });

  await t.test('the sign-in view from the keyboard: e-mail, password, Sign in, then "Forgot password?", which stays on the Password line', async () => {
    await gateFocusAgain(o);
    await page.waitForSelector('#auth-gate:not(.hidden)');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'auth-email');
    const order = ['auth-email'];
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press('Tab');
      order.push((await focusState(page)).id);
    }
    assert.deepEqual(order, ['auth-email', 'auth-password', 'auth-gate-signin', 'auth-forgot', 'auth-gate-google', 'auth-gate-signup', 'auth-email']);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focusState(page)).id, 'auth-forgot');
    await page.keyboard.press('Shift+Tab');
    assert.equal((await focusState(page)).id, 'auth-gate-signin');

    // Where it is shown has not moved: at the end of the Password label's line, above the field.
    const box = (sel) => page.locator(sel).boundingBox();
    const [label, link, field, email] = await Promise.all(['label[for="auth-password"]', '#auth-forgot', '#auth-password', '#auth-email'].map(box));
    assert.ok(link.y + link.height <= field.y && link.y >= email.y + email.height, JSON.stringify({ link, field, email }));
    assert.ok(Math.abs((link.y + link.height / 2) - (label.y + label.height / 2)) <= 2, JSON.stringify({ link, label }));
    assert.ok(Math.abs((link.x + link.width) - (field.x + field.width)) <= 1, 'at the right edge of the field');

    // E-mail, Tab, password, Enter signs in (it used to open the reset view, and the typed
    // password was lost).
    await page.focus('#auth-email');
    await page.keyboard.type('ada@example.test');
    await page.keyboard.press('Tab');
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
    const [args] = await bridge.waitForInvoke('sign_in_password');
    assert.deepEqual(args, { email: 'ada@example.test', password: 'correct horse' });
    assert.equal(await page.isVisible('#auth-view-reset'), false);
  });

  await t.test('the skip link is out of reach from the first frame the gate or a dialog covers the window', async () => {
    await gateFocusAgain(o);
    await page.waitForSelector('#auth-gate:not(.hidden)');
    // Behind the gate: not there, inert, and never reached by Tab.
    const skip = () => page.evaluate(() => {
      const s = document.getElementById('skip-to-main');
      return { rendered: s.getClientRects().length > 0, inert: !!s.closest('[inert]') };
    });
    assert.deepEqual(await skip(), { rendered: false, inert: true });
    for (let i = 0; i < 24; i += 1) {
      await page.keyboard.press(i % 5 === 4 ? 'Shift+Tab' : 'Tab');
      assert.notEqual((await focusState(page)).id, 'skip-to-main');
    }
    // The moment a layer shows, before any script has reacted to it: the link cannot take
    // the focus (the page behind is made inert a moment later).
    await page.evaluate(async () => (await import('/gate.js')).setGateHidden(true));
    await page.waitForFunction(() => !document.querySelector('[inert]'));
    assert.deepEqual(await skip(), { rendered: true, inert: false });
    const taken = await page.evaluate(async () => {
      const gateJs = await import('/gate.js');
      const s = document.getElementById('skip-to-main');
      const tryFocus = () => {
        s.focus();
        const got = document.activeElement === s;
        s.blur();
        return got;
      };
      const out = {};
      gateJs.setGateHidden(false);
      out.gate = tryFocus();
      gateJs.setGateHidden(true);
      document.getElementById('consent-modal').classList.remove('hidden');
      out.consent = tryFocus();
      document.getElementById('consent-modal').classList.add('hidden');
      window.TM.confirm({ title: 'Delete transcript?', body: 'This cannot be undone.' });
      out.confirm = tryFocus();
      return out;
    });
    assert.deepEqual(taken, { gate: false, consent: false, confirm: false });
  });
});

// The consent question at the start, then, once it is answered and the window is live
// again as on a fresh page, a speaker's rename from the keyboard on the same page.
test('one page: the consent question at the start, then a speaker renamed from the keyboard', async (t) => {
  const { page, bridge } = await env.open(t, {
    answers: { telemetry_consent_state: { opted_in: null, decided_at: null } },
  });

  await t.test('the consent dialog: inert behind it, focus inside, Tab cycles its three controls, Escape keeps the question open', async () => {
    await page.waitForSelector('#consent-modal:not(.hidden)');
    await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#consent-modal'));
    assert.deepEqual(await inert(page, ['#tabs', '#screen-upload', '#consent-modal', '#consent-accept']), [true, true, false, false]);
    const order = [];
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press('Tab');
      order.push((await focusState(page)).id || 'privacy');
    }
    assert.deepEqual(order.slice(3), order.slice(0, 3), 'Tab cycles');
    assert.deepEqual([...order.slice(0, 3)].sort(), ['consent-accept', 'consent-decline', 'privacy']);
    await page.keyboard.press('Shift+Tab');
    assert.ok((await focusState(page)).inConsent);

    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#consent-modal'), true, 'Escape is no answer');
    assert.equal(bridge.invokes('telemetry_set_consent').length, 0);
    await page.click('#consent-decline');
    await page.waitForSelector('#consent-modal', { state: 'hidden' });
    await page.waitForFunction(() => !document.querySelector('[inert]'));
    assert.deepEqual(bridge.invokes('telemetry_set_consent'), [{ optedIn: false }]);
  });

  await t.test('a speaker is renamed from the keyboard: Tab reaches the name, Enter edits, Escape cancels, Enter keeps', async () => {
    // What a fresh page answers: no consent question to ask.
    bridge.answer('telemetry_consent_state', null);
    await page.evaluate(() => document.activeElement?.blur());
    await openInView(page, localAnswer());
    const name = '.speaker-block[data-speaker="SPEAKER_01"] .speaker-name';
    assert.deepEqual(await page.$eval(name, (el) => ({ role: el.getAttribute('role'), tab: el.tabIndex })), { role: 'button', tab: 0 });
    // Tab walks to it from the name before it.
    await page.focus('.speaker-block[data-speaker="SPEAKER_00"] .speaker-name');
    let hops = 0;
    while (!(await page.$eval(name, (el) => el === document.activeElement)) && hops < 40) {
      await page.keyboard.press('Tab');
      hops += 1;
    }
    assert.ok(hops < 40, 'Tab reaches the second speaker');

    await page.keyboard.press('Enter');
    assert.equal(await page.$eval(name, (el) => el.isContentEditable), true);
    await page.keyboard.type('Bo');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.$eval(name, (el) => [el.textContent, el.isContentEditable, el === document.activeElement]), ['SPEAKER_01', false, true]);
    assert.equal(await page.isVisible('#result-panel'), true, 'Escape cancelled the rename only');

    await page.keyboard.press('Enter');
    await page.keyboard.type('Bo');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.$eval(name, (el) => [el.textContent, el.isContentEditable, el.getAttribute('role')]), ['Bo', false, 'button']);
    assert.equal(await page.isVisible('#revert-btn'), true);
  });
});

// A page of its own: the row reads the two layers the start shows at once.
test('the consent dialog under the gate waits beneath it and takes the focus once the gate hides', async (t) => {
  const { page } = await env.open(t, {
    answers: { auth_status: false, telemetry_consent_state: { opted_in: null, decided_at: null } },
  });
  await page.waitForSelector('#consent-modal:not(.hidden)');
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#auth-gate'));
  assert.deepEqual(await inert(page, ['#consent-accept', '#auth-email']), [true, false]);
  await page.evaluate(async () => (await import('/gate.js')).setGateHidden(true));
  await page.waitForFunction(() => document.activeElement && document.activeElement.closest('#consent-modal'));
  assert.deepEqual(await inert(page, ['#consent-accept', '#tabs']), [false, true]);
});
