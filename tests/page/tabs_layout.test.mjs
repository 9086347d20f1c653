// The transcript tabs and Settings at the window widths the layout changes at (1100, 900,
// 720, 600 px) in both themes: the Chat tab's two columns share the panel and each keeps a
// readable width, the Summary's key points never break inside a word, and Settings at the
// smallest window stacks its navigation above its pane beside the page's sidebar.
// Screenshots go to artifacts/page/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, settled } from './lib/harness.mjs';
import { openInView } from './lib/viewer_fixture.mjs';
import { openTabsPage, briefDoc, faqDoc } from './lib/tabs_fixture.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');
const HEIGHT = { 1100: 760, 900: 700, 720: 560, 600: 480 };
const MIN_COLUMN = 200;

const ANSWER = {
  job_id: 'job_layout',
  filename: 'Quarterly planning.m4a',
  result: {
    segments: [
      { start: 0, end: 6, speaker: 'A', text: 'Good morning everyone, the quarterly figures are in and the northern distributors carried most of the growth.' },
      { start: 6, end: 12, speaker: 'B', text: 'Understood. Which recommendations should we prioritise before the reorganisation?' },
    ],
  },
};
const DOC = briefDoc({
  takeaways: [
    { title: 'Canned', line: 'A canned answer from the stand-in service.' },
    { title: 'Internationalisation', line: 'The longest single word a key point is likely to carry.' },
  ],
});

// Words (split at blanks and hyphens) whose letters lie on more than one line.
const brokenWords = (page, selector) => page.evaluate((sel) => {
  const out = [];
  for (const el of document.querySelectorAll(sel)) {
    if (!el.getClientRects().length) continue;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const re = /[^\s\-–—]+/g;
      let m;
      while ((m = re.exec(n.data))) {
        const r = document.createRange();
        r.setStart(n, m.index);
        r.setEnd(n, m.index + m[0].length);
        const lines = new Set([...r.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top)));
        if (lines.size > 1) out.push(m[0]);
      }
    }
  }
  return out;
}, selector);

const width = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().width);
const shot = (page, name) => {
  fs.mkdirSync(OUT, { recursive: true });
  return page.screenshot({ path: path.join(OUT, name) });
};

for (const theme of ['dark', 'light']) {
  test(`transcript tabs at 1100, 900, 720 and 600 px (${theme}): readable columns, no word broken inside`, async (t) => {
    const { page } = await openTabsPage(env, t, {
      viewport: { width: 1100, height: 760 },
      colorScheme: theme,
      storage: { tallowmere_theme: theme },
      answers: { get_job_notes: { text: '' }, get_job_overview: DOC, get_job_faq: faqDoc([]) },
    });
    await openInView(page, ANSWER);
    for (const w of [1100, 900, 720, 600]) {
      await page.setViewportSize({ width: w, height: HEIGHT[w] });
      await page.click('.result-tab[data-result-tab="chat"]');
      await page.waitForSelector('#result-chat-transcript .result-chat-tx-row');
      await settled(page);
      await shot(page, `tabs-chat-${w}-${theme}.png`);
      const panel = await width(page, '#result-panel-chat');
      const chat = await width(page, '#result-panel-chat .result-chat');
      const column = await width(page, '#result-chat-transcript');
      const side = await width(page, '#result-panel-chat .result-chat-side');
      assert.ok(Math.abs(chat - panel) <= 2, `${w}: the chat fills its panel (${chat} of ${panel})`);
      assert.ok(column >= MIN_COLUMN && side >= MIN_COLUMN, `${w}: columns ${column} and ${side}`);
      if (w > 720) assert.ok(Math.abs(column + side - chat) <= 2, `${w}: the two columns share the width`);
      else assert.ok(Math.abs(column - chat) <= 2, `${w}: one column, the question box below`);
      assert.deepEqual(await brokenWords(page, '#result-chat-transcript'), [], `${w}: chat transcript`);

      await page.click('.result-tab[data-result-tab="summary"]');
      await page.waitForSelector('#ov-takeaways .ov-takeaway');
      await settled(page);
      await shot(page, `tabs-summary-${w}-${theme}.png`);
      const label = await page.$eval('#ov-takeaways .ov-takeaway-title', (el) => {
        const r = el.getBoundingClientRect();
        const mark = getComputedStyle(el.parentElement, '::before');
        return { width: r.width, position: mark.position };
      });
      assert.ok(label.width >= 120, `${w}: the key point's label has room (${label.width} px)`);
      assert.equal(label.position, 'static', 'the number keeps its own column');
      assert.deepEqual(await brokenWords(page, '#ov-takeaways, .ov-title, .ov-thesis, .ov-action, .ov-chapter'), [], `${w}: summary`);
    }
  });

  test(`Settings at 1100x760 and 600x480 (${theme}): the navigation stacks above the pane at the smallest window`, async (t) => {
    const { page } = await openTabsPage(env, t, {
      viewport: { width: 1100, height: 760 },
      colorScheme: theme,
      storage: { tallowmere_theme: theme },
      answers: { app_data_stats: { data_dir: '/home/ada/.local/share/com.example.tallowmere', total_bytes: 1024 } },
    });
    await page.click('.sb-link[data-tab="settings"]');
    await page.waitForSelector('#screen-settings:not(.hidden)');
    for (const [w, h] of [[1100, 760], [600, 480]]) {
      await page.setViewportSize({ width: w, height: h });
      await settled(page);
      await shot(page, `settings-${w}x${h}-${theme}.png`);
      const boxes = await page.evaluate(() => {
        const r = (sel) => {
          const b = document.querySelector(sel).getBoundingClientRect();
          return { left: b.left, right: b.right, top: b.top, bottom: b.bottom, width: b.width };
        };
        const nav = document.getElementById('settings-nav-list');
        return {
          sidebar: r('#tabs'), nav: r('#settings-nav-list'), pane: r('#settings-pane'),
          navScrolls: nav.scrollHeight > nav.clientHeight + 1,
        };
      });
      assert.ok(boxes.sidebar.width >= 180 && boxes.sidebar.width <= 420, `${w}: sidebar ${boxes.sidebar.width}`);
      assert.ok(boxes.pane.left >= boxes.sidebar.right - 1, `${w}: the sidebar and the screen stay two columns`);
      if (w <= 720) {
        assert.ok(boxes.nav.bottom <= boxes.pane.top + 1, `${w}: the navigation is above the pane`);
        assert.ok(Math.abs(boxes.nav.width - boxes.pane.width) <= 1, `${w}: both take the screen's width`);
        assert.equal(boxes.navScrolls, false, 'the navigation has no scroll bar of its own');
        assert.ok(boxes.pane.width >= 360, `${w}: the pane is ${boxes.pane.width} px wide`);
      } else {
        assert.ok(boxes.nav.right <= boxes.pane.left + 1, `${w}: the navigation is beside the pane`);
      }
      assert.deepEqual(await brokenWords(page, '#settings-nav-list'), [], `${w}: navigation`);
    }
  });
}
