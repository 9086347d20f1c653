// The usage-data question in the engine users have, WebKitGTK with the desktop's face: at
// the usual 1100x760 and at the 600x480 minimum, in both themes, each answer reads on one
// line inside the card (screenshots kept).
import { test } from 'node:test';
import { isShown, painted, screenshot, setWindowSize, useApp, waitUntil } from './lib/app.mjs';
import { CONSENT_LAYOUT_SCRIPT, assertConsentLayout } from '../support/consent_layout.mjs';

const { app } = useApp({ consent: 'ask', signIn: true });

test('the consent question at 1100x760 and 600x480, both themes: every answer on one line, inside the card', { timeout: 60000 }, async () => {
  const d = app.driver;
  await waitUntil(() => isShown(d, 'consent-modal'), { what: 'the consent question', timeout: 20000 });
  for (const [width, height] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, width, height);
    for (const theme of ['dark', 'light']) {
      // The page behind the question is inert, so the theme is set as its toggle sets it.
      await d.executeScript('document.documentElement.setAttribute("data-theme", arguments[0]);', theme);
      await painted(d);
      assertConsentLayout(await d.executeScript(CONSENT_LAYOUT_SCRIPT), `${width}x${height} ${theme}`);
      await screenshot(d, `consent-${width}x${height}-${theme}`);
    }
  }
  await setWindowSize(d, 1100, 760);
});
