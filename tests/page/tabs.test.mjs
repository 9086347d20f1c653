// Transcript tabs: the strip (selection, keyboard, closing), the sign-in lock over the
// three cloud tabs, and the Chat tab (its transcript column and the question box).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';
import { localAnswer, cloudAnswer, openInView, app, pageErrors } from './lib/viewer_fixture.mjs';
import { openTabsPage, signIn, signOut, recordSeeks } from './lib/tabs_fixture.mjs';

const env = pageEnv();

const strip = (page) => page.$$eval('.result-tab', (tabs) => tabs.map((t) => ({
  name: t.dataset.resultTab,
  active: t.classList.contains('active'),
  selected: t.getAttribute('aria-selected'),
  tabIndex: t.tabIndex,
  locked: t.classList.contains('is-locked'),
})));
const activePanels = (page) => page.$$eval('.result-tabpanel.active', (ps) => ps.map((p) => p.id));
const lockState = (page) => page.evaluate(() => {
  const lock = document.getElementById('cloud-tab-lock');
  return lock.classList.contains('hidden') ? null : document.getElementById('cloud-tab-lock-title').textContent;
});
// The gate covers the window while signed out; the tests reach the view beneath it.
const hideGate = (page) => page.evaluate(() => document.getElementById('auth-gate').classList.add('hidden'));
const clickTab = (page, name) => page.click(`.result-tab[data-result-tab="${name}"]`);

test('the strip: one active tab and panel, arrow keys wrap, Enter and Space choose, closing returns to Transcript', async (t) => {
  const { page, errors } = await openTabsPage(env, t);
  await openInView(page, localAnswer());
  const names = ['transcript', 'summary', 'chat', 'notes'];
  assert.deepEqual(await strip(page), names.map((name, i) => ({
    name, active: i === 0, selected: String(i === 0), tabIndex: i === 0 ? 0 : -1, locked: false,
  })));
  assert.deepEqual(await page.$$eval('.result-tabpanel', (ps) => ps.map((p) => [p.id, p.getAttribute('role'), p.getAttribute('aria-label')])), [
    ['result-panel-transcript', 'tabpanel', 'Transcript'],
    ['result-panel-summary', 'tabpanel', 'Summary'],
    ['result-panel-chat', 'tabpanel', 'Chat with this transcript'],
    ['result-panel-notes', 'tabpanel', 'Notes'],
  ]);
  for (const name of ['notes', 'summary', 'chat', 'transcript']) {
    await clickTab(page, name);
    const s = await strip(page);
    assert.deepEqual(s.filter((x) => x.active).map((x) => [x.name, x.selected, x.tabIndex]), [[name, 'true', 0]]);
    assert.ok(s.filter((x) => !x.active).every((x) => x.selected === 'false' && x.tabIndex === -1));
    assert.deepEqual(await activePanels(page), [`result-panel-${name}`]);
  }

  // Keyboard: Left from the first tab wraps to the last; Right from the last to the first.
  await page.focus('.result-tab[data-result-tab="transcript"]');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.resultTab), 'notes');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.resultTab), 'summary');
  assert.deepEqual(await activePanels(page), ['result-panel-transcript'], 'moving the focus selects nothing');
  await page.keyboard.press('Enter');
  assert.deepEqual(await activePanels(page), ['result-panel-summary']);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press(' ');
  assert.deepEqual(await activePanels(page), ['result-panel-chat']);

  // The active tab survives opening another transcript; closing selects Transcript.
  await openInView(page, cloudAnswer());
  assert.deepEqual(await activePanels(page), ['result-panel-chat']);
  await page.click('#result-close');
  assert.deepEqual(await activePanels(page), ['result-panel-transcript']);
  assert.deepEqual(pageErrors(errors), []);
});

test('signed out: the cloud tabs are locked and show the sign-in prompt instead', async (t) => {
  const ctx = await openTabsPage(env, t, { signedIn: false });
  const { page, bridge, errors } = ctx;
  await hideGate(page);
  await openInView(page, cloudAnswer());
  assert.deepEqual((await strip(page)).map((x) => x.locked), [false, true, true, true]);
  // The lock glyph follows the label.
  assert.equal(await page.$eval('.result-tab[data-result-tab="notes"]', (el) => getComputedStyle(el, '::after').content), '"🔒"');

  for (const [name, label] of [['summary', 'Summary'], ['chat', 'Chat'], ['notes', 'Notes']]) {
    await clickTab(page, name);
    assert.equal(await lockState(page), `Sign in to use ${label}`);
    assert.deepEqual(await activePanels(page), ['result-panel-transcript'], 'the active tab stays');
    // It covers the whole panel, the strip included; × closes it.
    assert.equal(await page.evaluate(() => {
      const r = document.querySelector('.result-tab').getBoundingClientRect();
      return document.elementFromPoint(r.x + 4, r.y + 4).closest('#cloud-tab-lock') != null;
    }), true);
    await page.click('#cloud-tab-lock-close');
    assert.equal(await lockState(page), null);
  }
  // A click on the backdrop closes it, one on its contents does not.
  await clickTab(page, 'chat');
  await page.click('#cloud-tab-lock-title');
  assert.equal(await lockState(page), 'Sign in to use Chat', 'a click on the contents keeps it');
  await page.click('#cloud-tab-lock', { position: { x: 5, y: 5 } });
  assert.equal(await lockState(page), null);

  // Escape closes the prompt and goes no further; without the prompt it is left alone.
  await page.evaluate(() => {
    window.__escapes = 0;
    window.addEventListener('keydown', (e) => { if (e.key === 'Escape') window.__escapes += 1; });
  });
  await clickTab(page, 'notes');
  await page.keyboard.press('Escape');
  assert.equal(await lockState(page), null);
  assert.equal(await page.evaluate(() => window.__escapes), 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__escapes), 1);

  // "Sign in" opens the gate on its sign-in view.
  await clickTab(page, 'summary');
  await page.click('#cloud-tab-lock-signin');
  assert.equal(await page.isVisible('#auth-gate'), true);
  await hideGate(page);

  // Signing in while the prompt shows closes it and unlocks the tabs; nothing was loaded
  // signed out, so the open transcript's notes and brief load now.
  assert.deepEqual(bridge.invokes('get_job_notes'), []);
  await signIn(ctx);
  assert.equal(await lockState(page), null);
  assert.deepEqual((await strip(page)).map((x) => x.locked), [false, false, false, false]);
  await bridge.waitForInvoke('get_job_notes');
  await clickTab(page, 'notes');
  assert.deepEqual(await activePanels(page), ['result-panel-notes']);

  // Signing out on the Notes tab returns to Transcript and locks the three again.
  await signOut(ctx);
  assert.deepEqual(await activePanels(page), ['result-panel-transcript']);
  assert.deepEqual((await strip(page)).map((x) => [x.locked, x.active]), [[false, true], [true, false], [true, false], [true, false]]);
  assert.deepEqual(pageErrors(errors), []);
});

test('chat: the transcript column with display names, rebuilt when chosen; a click plays from the row', async (t) => {
  const { page, errors } = await openTabsPage(env, t);
  await openInView(page, localAnswer());
  const column = () => page.$$eval('#result-chat-transcript .result-chat-tx-row', (rows) => rows.map((r) => [
    r.dataset.start, r.querySelector('.result-chat-tx-meta').textContent, r.querySelector('.result-chat-tx-body').textContent,
  ]));
  await clickTab(page, 'chat');
  const rows = await column();
  assert.equal(rows.length, 6);
  assert.deepEqual(rows[2], ['10.5', 'SPEAKER_01 · 0:10', 'That is better than we planned. What drove the north?']);

  // An edit made meanwhile shows once the tab is chosen again.
  await app(page, (a) => { a.commitSpeakerRename('SPEAKER_01', 'Ben'); a.deleteSegment('seg-0'); });
  assert.equal((await column()).length, 6, 'not rebuilt while the tab stays');
  await clickTab(page, 'transcript');
  await clickTab(page, 'chat');
  const after = await column();
  assert.equal(after.length, 5);
  assert.deepEqual(after[1], ['10.5', 'Ben · 0:10', 'That is better than we planned. What drove the north?']);

  // Rendering another transcript rebuilds it while the tab is active.
  await openInView(page, cloudAnswer());
  assert.deepEqual(await column(), [['0', 'A · 0:00', 'Hello there.'], ['3', 'B · 0:03', 'Hi.']]);

  // A click seeks the player (a stand-in element records it) and leaves follow alone.
  await recordSeeks(page);
  await page.click('#result-chat-transcript .result-chat-tx-row:nth-child(2)');
  const seeks = await page.evaluate(async () => ({ seen: window.__seeks, previewing: (await import('/app.js')).isPreviewing() }));
  assert.deepEqual(seeks, { seen: [3], previewing: false });
  assert.deepEqual(pageErrors(errors), []);
});

test('chat: a question joins the thread as text and a toast says chat is not offered yet', async (t) => {
  const ctx = await openTabsPage(env, t);
  const { page, bridge, errors } = ctx;
  await openInView(page, cloudAnswer());
  await clickTab(page, 'chat');
  const thread = () => page.$$eval('#result-chat-thread > *', (els) => els.map((e) => [e.className, e.textContent]));
  const toasts = () => page.$$eval('.toast-item', (els) => els.map((e) => e.textContent));
  const before = bridge.calls.length;

  // Blank: nothing.
  await page.fill('#result-chat-input', '   \n ');
  await page.click('#result-chat-send');
  assert.deepEqual(await thread(), [['result-chat-empty', 'Ask anything about this transcript — quotes, decisions, follow-ups.']]);
  assert.deepEqual(await toasts(), []);

  // Several lines grow the box, up to 132 px; sending empties and shrinks it.
  await page.fill('#result-chat-input', '<img src=x onerror="window.__pwned=1">\n2\n3\n4\n5\n6\n7\n8\n9');
  const grown = await page.$eval('#result-chat-input', (el) => el.getBoundingClientRect().height);
  assert.ok(grown > 100 && grown <= 132.5, `grown to ${grown}`);
  await page.click('#result-chat-send');
  assert.deepEqual(await thread(), [['result-chat-msg user', '<img src=x onerror="window.__pwned=1">\n2\n3\n4\n5\n6\n7\n8\n9']]);
  assert.equal(await page.$('#result-chat-thread img'), null);
  assert.deepEqual(await toasts(), ['AI Chat — coming soon as a Tallowmere Cloud feature.']);
  assert.deepEqual(await page.$eval('#result-chat-input', (el) => [el.value, el.getBoundingClientRect().height < 60]), ['', true]);

  // Enter sends; the thread outlives the transcript and the view.
  await page.fill('#result-chat-input', 'Second question');
  await page.keyboard.press('Enter');
  await page.click('#result-close');
  await openInView(page, localAnswer());
  assert.deepEqual((await thread()).map((x) => x[1]).slice(1), ['Second question']);
  // No command carries a question.
  const commands = bridge.calls.slice(before).filter((c) => c.kind === 'invoke').map((c) => c.name);
  assert.ok(!commands.some((c) => /chat/i.test(c)), commands.join(', '));
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Signed out the toast asks for a sign-in (the chat form itself is reachable by script).
  await signOut(ctx);
  await page.evaluate(() => {
    document.getElementById('result-chat-input').value = 'Third';
    document.getElementById('result-chat-form').requestSubmit();
  });
  await page.waitForFunction(() => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === 'Sign in to Tallowmere Cloud to use AI Chat.'));
  assert.deepEqual(pageErrors(errors), []);
});
