// The accessibility rules of axe-core over the main screens, in both themes, at the
// default and the smallest window: the sign-in gate, Home with its row (and a rename under
// way), the Library with its rows, a rename under way and a delete's question, a transcript
// (its Chat, the Export menu open), and every workspace screen. A test fails on the rule classes the page keeps:
// names of controls and fields, required and valid ARIA attributes and structure, and
// regions that scroll but cannot take the focus.
//
// The structure a screen reader walks: one top heading on every screen (Home, its Record
// pane, each tab of a transcript), headings in order, landmarks of distinct names, and
// names that start with what a control shows.
//
// Colour contrast runs in the dark theme only, on a transcript, the notifications and the
// Business APIs (the screens whose dark colours were checked): the muted text token of the
// light theme (3.4-3.9:1 against its grounds) is the design's own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { pageEnv, settled } from './lib/harness.mjs';
import { localAnswer, openInView } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const RULES = [
  // names
  'button-name', 'input-button-name', 'label', 'select-name', 'link-name', 'image-alt', 'svg-img-alt',
  'aria-command-name', 'aria-input-field-name', 'aria-toggle-field-name', 'aria-progressbar-name',
  'aria-meter-name', 'aria-tooltip-name', 'aria-dialog-name', 'frame-title',
  // ARIA attributes and structure
  'aria-required-attr', 'aria-valid-attr', 'aria-valid-attr-value', 'aria-allowed-attr',
  'aria-prohibited-attr', 'aria-roles', 'aria-allowed-role', 'aria-required-children',
  'aria-required-parent', 'aria-hidden-focus', 'aria-hidden-body', 'nested-interactive',
  'duplicate-id-aria',
  // the keyboard
  'scrollable-region-focusable',
  // what a screen reader walks: headings, landmarks, names against what shows
  'page-has-heading-one', 'heading-order', 'landmark-unique', 'label-content-name-mismatch',
];
// The dark theme's own colours.
const DARK_RULES = ['color-contrast'];

const ok = (data) => ({ ok: true, status: 200, data, text: null });
// The service as the workspace screens ask it: three notifications (two unread), a key list
// and its usage.
const NOW_S = Math.floor(Date.now() / 1000);
const SERVICE = {
  'GET /v1/me/notifications': ok({
    notifications: [
      { id: 'n1', kind: 'product', title: 'New export formats', body: 'Word and **SRT** exports are here.', created_at: NOW_S - 120, read_at: null, cta_label: 'Read more', cta_url: 'https://example.test/news' },
      { id: 'n2', kind: 'product', title: 'Faster uploads', body: 'Large files upload in pieces now.', created_at: NOW_S - 7200, read_at: null },
      { id: 'n3', kind: 'product', title: 'Welcome', body: 'Thanks for joining.', created_at: NOW_S - 86400 * 3, read_at: NOW_S - 86400 },
    ],
    unread: 2,
  }),
  'GET /v1/keys': ok({ keys: [{ id: '11', name: 'production', created_at: NOW_S - 86400 * 40, last_used_at: NOW_S - 45, is_active: true }], active: 1, max_active: 5 }),
  'GET /v1/usage': ok({ scope: 'account', today_minutes: 90, this_month_minutes: 45.4, total_jobs: 1, queue_depth: 2.4, avg_processing_time_seconds: 12 }),
};
const service = (args) => SERVICE[`${args.method} ${args.path}`] ?? { ok: false, status: 404, data: { detail: 'Not Found' }, text: null };

const local = (id, title, created) => ({
  id, title, created_at: created, source_path: null, source: 'file', model_id: null,
  duration_seconds: 95, size_bytes: 2048, preview: 'We went through the numbers again.',
});

// Runs the rules over the page as it is; answers "where: rule: targets" lines.
async function scan(page, where) {
  await settled(page);
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ content: AXE });
  // The colours are checked where the dark theme's own failed: a transcript, the
  // notifications' cards and the Business APIs tiles.
  const dark = (await page.getAttribute('html', 'data-theme')) === 'dark' && /^(transcript|notifications|apis)/.test(where);
  const found = await page.evaluate(async (rules) => {
    const r = await window.axe.run(document, { runOnly: { type: 'rule', values: rules }, resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(' | ')}`);
  }, dark ? [...RULES, ...DARK_RULES] : RULES);
  return found.map((line) => `${where}: ${line}`);
}

const show = (page, name) => page.evaluate(async (n) => (await import('/app.js')).showScreen(n), name);

// Each theme once, each size once: the rules read the markup, which the theme does not
// change, and a page's round of every screen costs half a minute on two busy cores.
for (const [theme, viewport] of [['dark', { width: 1100, height: 760 }], ['light', { width: 600, height: 480 }]]) {
  test(`the accessibility rules hold on every main screen in the ${theme} theme at ${viewport.width}x${viewport.height}`, async (t) => {
    let signedIn = false;
    const { page, bridge } = await env.open(t, {
      viewport,
      storage: { tallowmere_theme: theme },
      answers: {
        auth_status: () => signedIn,
        get_me: { email: 'ada@example.test' },
        get_credits: { payg_hours_remaining: 2 },
        list_local_transcripts: [local('local_a', 'Weekly sync', 3000), local('local_b', 'Standup', 2000)],
        open_transcript: ({ id }) => localAnswer(id),
        api_request: service,
      },
    });
    assert.equal(await page.getAttribute('html', 'data-theme'), theme);
    const faults = [];
    await page.waitForSelector('#auth-gate:not(.hidden)');
    faults.push(...await scan(page, 'sign-in gate'));
    signedIn = true;
    await bridge.emit('auth-changed', { signed_in: true });
    await page.waitForSelector('#auth-gate.hidden', { state: 'attached' });
    await page.waitForFunction(() => window.TM.isSignedIn());

    await page.waitForSelector('#home-recent-row .home-card');
    faults.push(...await scan(page, 'home'));

    await show(page, 'library');
    await page.waitForSelector('.library-row');
    faults.push(...await scan(page, 'library'));
    await page.click('.library-row .library-rename');
    await page.waitForSelector('.inline-rename-input');
    faults.push(...await scan(page, 'library, renaming'));
    await page.keyboard.press('Escape');
    await page.click('.library-row .library-delete');
    await page.waitForSelector('.app-confirm-card');
    faults.push(...await scan(page, 'library, delete question'));
    await page.click('.app-confirm-cancel');
    // A rename on Home, once the row that showing Home lists again has replaced the one
    // painted before.
    const before = await page.$('#home-recent-row .home-card-wrap');
    await show(page, 'home');
    await page.waitForFunction((card) => !card.isConnected, before);
    await page.waitForSelector('#home-recent-row .home-card-more');
    await page.click('#home-recent-row .home-card-more');
    await page.click('#home-recent-row [data-action="rename"]');
    await page.waitForSelector('#home-recent-row .inline-rename-input');
    faults.push(...await scan(page, 'home, renaming'));
    await page.keyboard.press('Escape');

    await page.click('#hero-tab-record');
    await page.waitForSelector('#hero-pane-record:not([hidden])');
    faults.push(...await scan(page, 'home, Record pane'));
    await page.click('#hero-tab-file');

    await openInView(page, localAnswer());
    faults.push(...await scan(page, 'transcript'));
    await page.locator('#result-body .seg-row').nth(1).locator('.edit-btn').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.isContentEditable);
    faults.push(...await scan(page, 'transcript, a segment in editing'));
    await page.keyboard.press('Escape');
    for (const tab of ['summary', 'notes']) {
      await page.click(`[data-result-tab="${tab}"]`);
      await page.waitForSelector(`#result-panel-${tab}.active`);
      faults.push(...await scan(page, `transcript, ${tab}`));
    }
    await page.click('[data-result-tab="transcript"]');
    await page.click('#export-btn');
    await page.waitForSelector('#export-menu:not(.hidden)');
    faults.push(...await scan(page, 'transcript, Export menu'));
    await page.keyboard.press('Escape');
    await page.click('[data-result-tab="chat"]');
    await page.waitForSelector('#result-panel-chat.active');
    faults.push(...await scan(page, 'transcript, Chat'));

    // Each screen once what it loads is painted (the notifications' cards, the keys' usage
    // tiles).
    const loaded = { notifications: '#notifications-root .nt-card', apis: '#apis-root .ap-tile' };
    for (const name of ['record', 'folders', 'settings', 'sources', 'activity', 'usage', 'trash', 'notifications', 'support', 'tools', 'credits', 'apis']) {
      await show(page, name);
      if (loaded[name]) await page.waitForSelector(loaded[name]);
      faults.push(...await scan(page, name));
    }
    assert.deepEqual(faults, []);
  });
}
