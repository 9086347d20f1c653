// The consent dialog at start-up: shown only while the user has not decided; either
// button saves the decision through the native side and hides it; a failed save is
// reported in the Home status line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, homeAsFresh, bridgeError, settled } from './lib/harness.mjs';
import { CONSENT_LAYOUT_SCRIPT, assertConsentLayout } from '../support/consent_layout.mjs';

const env = pageEnv();

const modalHidden = (page) => page.evaluate(() => document.getElementById('consent-modal').classList.contains('hidden'));

// A native side that keeps the decision, as the consent file does.
function consentAnswers(initial) {
  const stored = { decided_at: null, opted_in: initial };
  return {
    stored,
    answers: {
      telemetry_consent_state: () => ({ ...stored }),
      telemetry_set_consent: (args) => {
        stored.opted_in = args.optedIn;
        stored.decided_at = 1700000000;
        return null;
      },
      telemetry_anon_id: 'a0b1c2d3-0000-4000-8000-000000000000',
    },
  };
}

// On the undecided page: what a fresh page shows (homeAsFresh, the consent undecided, the
// native side's answers as they were, the calls forgotten), then the start-up's question
// asked again, so the dialog shows as at a start.
async function consentAgain(o, stored, answers) {
  const { page } = o;
  stored.opted_in = null;
  stored.decided_at = null;
  await page.evaluate(() => document.getElementById('consent-modal').classList.add('hidden'));
  await homeAsFresh(o, { answers });
  await page.evaluate(async () => (await import('/consent.js')).maybeShowConsent());
  await page.waitForSelector('#consent-modal:not(.hidden)');
}

// The check the end-to-end test makes too (tests/support/consent_layout.mjs).
const consentLayout = (page) => page.evaluate(`(() => { ${CONSENT_LAYOUT_SCRIPT} })()`);

// Text a fifth larger stands for a wider system face than chromium's (WebKitGTK takes the
// desktop's), where the three no longer fit one row.
const LARGER_TEXT = `:root { --text-base: 15.6px; --text-md: 15px; }`;

// One page that starts undecided. The first row is the start's own question (the start-up
// read the controls once before the choice); each later row puts back what a fresh page
// shows and asks the start-up's question again. The layout row is last: the larger text
// it adds stays in the page.
test('one undecided page: the dialog and either choice, a save that fails, the privacy link, the layout', async (t) => {
  const { stored, answers } = consentAnswers(null);
  const o = await env.open(t, { answers, viewport: { width: 1100, height: 760 } });
  const { page, bridge, errors } = o;

  await t.test('an undecided consent shows the dialog; either button saves that choice and hides it', async () => {
    // After the first choice the consent is undecided again and the start-up's question
    // asked again, so the dialog shows as at a start.
    for (const [button, want, first] of [['consent-accept', true, true], ['consent-decline', false, false]]) {
      if (!first) {
        stored.opted_in = null;
        stored.decided_at = null;
        bridge.clear();
        await page.evaluate(async () => (await import('/consent.js')).maybeShowConsent());
      }
      await page.waitForSelector('#consent-modal:not(.hidden)');
      const texts = await page.evaluate(() => ({
        title: document.querySelector('#consent-modal h2').textContent,
        paragraphs: [...document.querySelectorAll('#consent-modal p')].map((p) => p.textContent),
        accept: document.getElementById('consent-accept').textContent,
        decline: document.getElementById('consent-decline').textContent,
        privacy: document.querySelector('#consent-modal [data-href]').getAttribute('data-href'),
      }));
      assert.deepEqual(texts, {
        title: 'Help improve Tallowmere',
        paragraphs: [
          "To make the app better, we'd like to send usage data: which features you use, transcript lengths, error counts. Never filenames, audio or transcript content.",
          'You can change this anytime in Settings → Privacy.',
        ],
        accept: 'Send anonymous data',
        decline: "Don't send",
        privacy: '/privacy',
      });

      await page.click(`#${button}`);
      const calls = await bridge.waitForInvoke('telemetry_set_consent');
      assert.deepEqual(calls, [{ optedIn: want }], button);
      await page.waitForSelector('#consent-modal.hidden', { state: 'attached' });
      assert.equal(stored.opted_in, want);
      // The controls are read again after the decision (the start-up read them once before).
      const reads = first ? 2 : 1;
      await bridge.until((b) => b.invokes('telemetry_anon_id').length >= reads, { what: 'the refresh after saving' });
      assert.deepEqual(errors, []);
    }
  });

  await t.test('a consent that cannot be saved is reported in the status line; the dialog still hides', async () => {
    await consentAgain(o, stored, {
      ...answers,
      telemetry_set_consent: bridgeError('write: No space left on device (os error 28)'),
    });
    await page.click('#consent-accept');
    await bridge.waitForInvoke('telemetry_set_consent');
    await page.waitForSelector('#consent-modal.hidden', { state: 'attached' });
    await page.waitForFunction(() => document.getElementById('status-text').textContent !== '');
    assert.equal(await page.textContent('#status-text'),
      "Couldn't save consent: write: No space left on device (os error 28)");
  });

  await t.test('the privacy link of the dialog opens the privacy page in the browser', async () => {
    await consentAgain(o, stored, answers);
    await page.click('#consent-modal [data-href]');
    const calls = await bridge.waitForInvoke('open_external');
    assert.equal(calls.length, 1);
    assert.match(calls[0].url, /\/privacy$/);
  });

  await t.test('the consent question keeps each answer on one line, inside its card, at the usual and the smallest window', async () => {
    const out = path.resolve('artifacts/page');
    fs.mkdirSync(out, { recursive: true });
    const cases = [];
    for (const size of [[1100, 760], [600, 480]]) for (const theme of ['dark', 'light']) cases.push([size, theme, '']);
    cases.push([[1100, 760], 'dark', 'larger-text']);
    // The window's size and the theme change in place, the larger text last.
    await consentAgain(o, stored, answers);
    for (const [[width, height], theme, variant] of cases) {
      await page.setViewportSize({ width, height });
      await page.evaluate(async (th) => (await import('/core/theme.js')).applyTheme(th), theme);
      if (variant) await page.addStyleTag({ content: LARGER_TEXT });
      await settled(page);
      assertConsentLayout(await consentLayout(page), `${width}x${height} ${theme} ${variant}`.trim());
      await page.screenshot({ path: path.join(out, `consent-${width}x${height}-${theme}${variant ? '-' + variant : ''}.png`) });
    }
  });
});

// A start with the consent decided (or unreadable) is a start of its own.
test('a decided consent, or one that cannot be read, shows no dialog', async (t) => {
  const cases = [
    ['yes', { decided_at: 1, opted_in: true }],
    ['no', { decided_at: 1, opted_in: false }],
    ['unreadable', bridgeError('read: Permission denied')],
  ];
  // The first case at the page's start; the others on the same page, through the start-up's
  // own steps asked again.
  const { page, bridge } = await env.open(t, { answers: { telemetry_consent_state: cases[0][1] } });
  for (const [name, answer] of cases) {
    if (name !== cases[0][0]) {
      bridge.answer('telemetry_consent_state', answer);
      bridge.clear();
      await page.evaluate(async () => {
        const consent = await import('/consent.js');
        await consent.maybeShowConsent();
        await consent.refreshTelemetryUI();
      });
    }
    await bridge.waitForInvoke('telemetry_consent_state');
    await bridge.until((b) => b.invokes('telemetry_anon_id').length >= 1, { what: 'the telemetry refresh' });
    assert.equal(await modalHidden(page), true, name);
    assert.equal(await page.textContent('#status-text'), '', name);
  }
});
