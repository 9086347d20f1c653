// The usage-data question in the engine users have, WebKitGTK with the desktop's face: at
// the usual 1100x760 and at the 600x480 minimum, in both themes, each answer reads on one
// line inside the card (screenshots kept).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isShown, painted, screenshot, setWindowSize, useApp, waitUntil } from './lib/app.mjs';

const { app } = useApp({ consent: 'ask', signIn: true });

// Per control its text, its lines and its box; and the card's box.
const LAYOUT = `const card = document.querySelector('#consent-modal .modal-card').getBoundingClientRect();
  const controls = ['.consent-privacy', '#consent-decline', '#consent-accept'].map((s) => {
    const el = document.querySelector('#consent-modal ' + s);
    const range = document.createRange();
    range.selectNodeContents(el);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    const b = el.getBoundingClientRect();
    return { text: el.textContent, lines, left: b.left, right: b.right, top: b.top, bottom: b.bottom };
  });
  return { card: { left: card.left, right: card.right, top: card.top, bottom: card.bottom }, controls };`;

test('the consent question at 1100x760 and 600x480, both themes: every answer on one line, inside the card', { timeout: 60000 }, async () => {
  const d = app.driver;
  await waitUntil(() => isShown(d, 'consent-modal'), { what: 'the consent question', timeout: 20000 });
  for (const [width, height] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, width, height);
    for (const theme of ['dark', 'light']) {
      // The page behind the question is inert, so the theme is set as its toggle sets it.
      await d.executeScript('document.documentElement.setAttribute("data-theme", arguments[0]);', theme);
      await painted(d);
      const { card, controls } = await d.executeScript(LAYOUT);
      const where = `${width}x${height} ${theme}`;
      for (const c of controls) {
        assert.equal(c.lines, 1, `${where}: "${c.text}" on one line: ${JSON.stringify(controls)}`);
        assert.ok(c.left >= card.left && c.right <= card.right && c.bottom <= card.bottom, `${where}: "${c.text}" inside the card`);
      }
      for (let i = 1; i < controls.length; i++) {
        const [a, b] = [controls[i - 1], controls[i]];
        assert.ok(a.right <= b.left || a.bottom <= b.top, `${where}: "${a.text}" and "${b.text}" apart`);
      }
      await screenshot(d, `consent-${width}x${height}-${theme}`);
    }
  }
  await setWindowSize(d, 1100, 760);
});
