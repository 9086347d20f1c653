// The layout check of the usage-data question, shared by the page test (chromium) and the
// end-to-end test (WebKitGTK): each answer's text on one line, all three inside the card,
// side by side or in rows that do not overlap.
import assert from 'node:assert/strict';

// The body of a script run in the page: per control its text, its lines and its box; and
// the card's box. (Selenium runs it as it is; playwright as the body of a function.)
export const CONSENT_LAYOUT_SCRIPT = `const card = document.querySelector('#consent-modal .modal-card').getBoundingClientRect();
  const controls = ['.consent-privacy', '#consent-decline', '#consent-accept'].map((s) => {
    const el = document.querySelector('#consent-modal ' + s);
    const range = document.createRange();
    range.selectNodeContents(el);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    const b = el.getBoundingClientRect();
    return { text: el.textContent, lines, left: b.left, right: b.right, top: b.top, bottom: b.bottom };
  });
  return { card: { left: card.left, right: card.right, top: card.top, bottom: card.bottom }, controls };`;

// Asserts the layout `CONSENT_LAYOUT_SCRIPT` answered; `where` names the case.
export function assertConsentLayout({ card, controls }, where) {
  for (const c of controls) {
    assert.equal(c.lines, 1, `${where}: "${c.text}" on one line: ${JSON.stringify(controls)}`);
    assert.ok(c.left >= card.left && c.right <= card.right && c.bottom <= card.bottom, `${where}: "${c.text}" inside the card`);
  }
  for (let i = 1; i < controls.length; i++) {
    const [a, b] = [controls[i - 1], controls[i]];
    assert.ok(a.right <= b.left || a.bottom <= b.top, `${where}: "${a.text}" and "${b.text}" apart`);
  }
}
