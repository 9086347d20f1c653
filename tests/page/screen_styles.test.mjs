// The screens' look as computed by the browser at the window widths the breakpoints name
// (1100, 900, 720 and 600 px) in both themes: the workspace frame and Credits on the real
// screen, and the rules of Home, the transcript view, the library, Record and Settings on a
// small fixture of their markup (their screens build it at run time).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, settled } from './lib/harness.mjs';

const env = pageEnv();

// Markup of the screens whose rules the shared stylesheets in styles/ hold, as their scripts build it, placed
// beside the main pane at its width (invisible, but laid out).
const FIXTURE = `
<div class="home-topbar"><label class="home-topbar-search"><input type="search"></label></div>
<div class="d-hero-tabs"><button class="d-hero-tab is-active" id="fx-hero-tab"><span class="lbl">Upload</span></button></div>
<div class="status-bar"><div class="status-progress" id="fx-progress"><span class="status-progress-fill"></span></div></div>
<div class="home-row-track is-list" id="fx-list">
  <div class="home-card-wrap"><div class="home-card home-card--item" role="button" tabindex="0"><span class="home-card-play"></span><span class="home-card-body"><span class="home-card-title">T</span><span class="home-card-meta">M</span></span><span class="home-card-preview">P</span></div></div>
  <div class="home-card is-active" id="fx-inflight"><span class="home-card-pill">Transcribing</span></div>
</div>
<div class="home-row-track is-cards" id="fx-cards"><div class="home-card-wrap"><button class="home-card"></button></div></div>
<div class="result-panel" id="fx-panel" style="height:600px">
  <div class="result-tabs"><button class="result-tab active" id="fx-tab">Transcript</button><button class="result-tab is-locked" id="fx-locked">Summary</button></div>
  <div class="result-tabpanel active" data-result-panel="summary"><div class="ov"><div class="ov-grid" id="fx-ov-grid"><div class="ov-lane">a</div><div class="ov-lane">b</div></div></div></div>
  <div class="result-tabpanel active" data-result-panel="chat" id="fx-chat"><div class="result-chat"><div id="result-chat-transcript"></div><div class="result-chat-side"></div></div></div>
  <div class="seg-row active" id="fx-seg"><span class="seg-time">0:00</span><span class="seg-text">x</span></div>
  <div class="cloud-tab-lock" id="fx-lock"><div class="cloud-tab-lock-sub">Sign in</div></div>
</div>
<div class="library-list"><div class="library-head"><label class="library-search" id="fx-lib-search"><input></label></div>
  <div class="library-row is-selected"><div class="library-check"><input type="checkbox" checked id="fx-check"></div><div class="library-card" id="fx-lib-card"></div></div>
  <div class="library-empty" id="fx-lib-empty">No transcripts</div>
  <button class="fd-row" id="fx-fd"><span class="fd-icon"></span></button></div>
<div class="record-stage"><div class="record-card"><div class="record-sources"><button class="source-btn active" id="fx-source">Mic</button></div>
  <div class="record-meter" id="fx-meter"><span class="meter-fill"></span></div>
  <button class="btn-primary recording" id="record-toggle"><span class="rec-dot on"></span>Stop</button></div></div>
<div class="settings-layout" id="fx-settings"><nav class="settings-nav"><button class="settings-nav-item active" id="fx-nav-item">Account</button></nav>
  <div class="settings-pane"><section class="settings-section" id="settings-section-cloud"></section></div></div>
`;

async function addFixture(page) {
  await page.evaluate((html) => {
    const box = document.createElement('div');
    box.id = 'style-fixture';
    box.style.cssText = 'position:fixed;top:0;left:var(--sidebar-w);right:0;height:100vh;overflow:hidden;opacity:0;pointer-events:none;z-index:-1;display:flex;flex-direction:column';
    box.innerHTML = html;
    document.body.append(box);
  }, FIXTURE);
}

const L = (light, dark) => (theme) => (theme === 'light' ? light : dark);
const W = (fn) => (theme, width) => fn(width, theme);

// [what, selector, what to read, expected (a value, or a function of theme and width)].
// What to read: a CSS property, or '@tracks' (the number of grid columns), '@size' (the
// laid-out box "WxH"), '@after:prop' (of the ::after box), '@pair:a,b' (two properties).
const CHECKS = [
  // Workspace frame and Credits (the real screen)
  ['screen root scrolls with its padding', '#credits-root', 'overflow-y', 'auto'],
  ['screen root padding', '#credits-root', 'padding', '10px 14px 18px'],
  ['top bar title', '#screen-credits .topbar-title', 'font-size', W((w) => (w <= 600 ? '18px' : '22px'))],
  ['panel ground', '#credits-root .tm-panel:not(.cr-balance)', 'background-color', L('rgb(255, 255, 255)', 'rgb(22, 27, 25)')],
  ['panel corners', '#credits-root .tm-panel', 'border-radius', '12px'],
  ['section label', '#credits-root .tm-panel-head .tm-label', 'color', L('rgb(122, 132, 126)', 'rgb(134, 145, 137)')],
  ['section label case', '#credits-root .tm-panel-head .tm-label', 'text-transform', 'uppercase'],
  ['packs in three columns, one when narrow', '#credits-root .cr-packs', '@tracks', W((w) => (w <= 720 ? 1 : 3))],
  ['running-low panel ground', '#credits-root .cr-balance.is-low', 'background-color', L('rgb(254, 242, 242)', 'rgb(58, 31, 31)')],
  ['running-low figure', '#credits-root .cr-balance.is-low .cr-figure-num', 'color', L('rgb(185, 28, 28)', 'rgb(252, 165, 165)')],
  ['figure digits', '#credits-root .cr-figure-num', 'font-variant-numeric', 'tabular-nums'],
  ['tagged pack outline', '#credits-root .cr-pack.is-tagged', 'border-top-color', L('rgb(132, 204, 22)', 'rgb(163, 230, 53)')],
  ['browser note', '#credits-root .tm-out-note', 'font-size', '10.5px'],
  ['plan offer ground', '#credits-root .cr-plan', 'background-color', L('rgb(244, 249, 232)', 'rgb(28, 58, 40)')],
  ['error text', '#credits-root .cr-recent .tm-error-text', 'color', L('rgb(185, 28, 28)', 'rgb(252, 165, 165)')],
  // Home
  ['home top bar', '#style-fixture .home-topbar', 'padding', W((w) => (w <= 900 ? '10px 14px' : '12px 24px'))],
  ['hero tab labels', '#fx-hero-tab .lbl', 'display', W((w) => (w <= 720 ? 'none' : 'block'))],
  ['active hero tab', '#fx-hero-tab', 'color', L('rgb(77, 124, 15)', 'rgb(163, 230, 53)')],
  ['progress strip', '#fx-progress', '@pair:height,max-width', '4px 320px'],
  ['list card', '#fx-list .home-card--item', 'padding', '8px 12px'],
  ['play square', '#fx-list .home-card-play', 'color', L('rgb(77, 124, 15)', 'rgb(163, 230, 53)')],
  ['card size', '#fx-cards .home-card', '@size', '300x210'],
  ['in-flight row', '#fx-inflight', 'border-top-color', 'rgba(132, 204, 22, 0.5)'],
  ['in-flight pill ink', '#fx-inflight .home-card-pill', 'color', 'rgb(77, 124, 15)'],
  // Transcript view
  ['active tab', '#fx-tab', 'color', L('rgb(77, 124, 15)', 'rgb(217, 249, 157)')],
  ['active tab rule', '#fx-tab', 'border-bottom-color', L('rgb(132, 204, 22)', 'rgb(163, 230, 53)')],
  ['locked tab', '#fx-locked', 'color', L('rgb(122, 132, 126)', 'rgb(134, 145, 137)')],
  ['locked tab glyph', '#fx-locked', '@after:content', '"🔒"'],
  ['brief lanes', '#fx-ov-grid', '@tracks', W((w) => (w <= 900 ? 1 : 2))],
  ['chat columns', '#fx-chat .result-chat', '@tracks', W((w) => (w <= 720 ? 1 : 2))],
  ['active segment', '#fx-seg', 'background-color', L('rgba(132, 204, 22, 0.15)', 'rgba(163, 230, 53, 0.2)')],
  ['sign-in lock backdrop', '#fx-lock', 'background-color', L('rgba(0, 0, 0, 0.4)', 'rgba(0, 0, 0, 0.62)')],
  ['sign-in lock padding', '#fx-lock', 'padding', W((w) => (w <= 600 ? '12px' : '18px'))],
  ['sign-in lock stacking', '#fx-lock', 'z-index', '50'],
  // Library and folders
  ['library search width', '#fx-lib-search', 'max-width', W((w) => (w <= 720 ? '200px' : '320px'))],
  ['library search height', '#fx-lib-search', 'height', '28px'],
  ['checked box', '#fx-check', 'background-color', L('rgb(132, 204, 22)', 'rgb(163, 230, 53)')],
  ['library card', '#fx-lib-card', 'border-radius', '12px'],
  ['library card width', '#fx-lib-card', 'max-width', 'none'],
  ['empty state', '#fx-lib-empty', '@pair:padding,color', L('24px 12px rgb(122, 132, 126)', '24px 12px rgb(134, 145, 137)')],
  ['folder row', '#fx-fd', 'border-radius', '10px'],
  // Record
  ['source button, chosen', '#fx-source', 'border-top-color', L('rgb(132, 204, 22)', 'rgb(163, 230, 53)')],
  ['level meter', '#fx-meter', 'height', '8px'],
  ['record button while recording', '#record-toggle.recording', 'background-color', L('rgb(220, 38, 38)', 'rgb(248, 113, 113)')],
  // Settings
  ['settings navigation beside the pane, above it when narrow', '#fx-settings', 'flex-direction', W((w) => (w <= 720 ? 'column' : 'row'))],
  ['settings navigation edge', '#fx-settings .settings-nav', '@pair:border-right-width,border-bottom-width', W((w) => (w <= 720 ? '0px 1px' : '1px 0px'))],
  ['settings pane padding', '#fx-settings .settings-pane', 'padding', W((w) => (w <= 600 ? '4px 12px 24px' : w <= 900 ? '4px 18px 24px' : '4px 32px 32px'))],
  ['settings item, current', '#fx-nav-item', 'color', L('rgb(77, 124, 15)', 'rgb(217, 249, 157)')],
  ['account section ground', '#settings-section-cloud', 'background-color', L('rgb(237, 240, 236)', 'rgb(17, 21, 20)')],
];

async function measure(page) {
  return page.evaluate((checks) => {
    const cols = (el) => {
      const v = getComputedStyle(el).gridTemplateColumns;
      return v === 'none' ? [] : v.trim().split(/\s+(?![^(]*\))/);
    };
    const out = {};
    for (const [what, sel, read] of checks) {
      const el = document.querySelector(sel);
      const cs = el && getComputedStyle(el);
      if (!el) out[what] = 'missing';
      else if (read === '@tracks') out[what] = cols(el).length;
      else if (read === '@size') out[what] = `${el.getBoundingClientRect().width}x${el.getBoundingClientRect().height}`;
      else if (read.startsWith('@after:')) out[what] = getComputedStyle(el, '::after').getPropertyValue(read.slice(7));
      else if (read.startsWith('@pair:')) out[what] = read.slice(6).split(',').map((p) => cs.getPropertyValue(p)).join(' ');
      else out[what] = cs.getPropertyValue(read);
    }
    return out;
  }, CHECKS.map(([what, sel, read]) => [what, sel, read]));
}

test('screen styles at 1100, 900, 720 and 600 px in both themes', async (t) => {
  const { page, errors } = await env.open(t, {
    answers: {
      get_me: { email: 'ada@example.test' },
      get_credits: { payg_hours_remaining: 0.5 },
      api_request: { ok: false, status: 503, data: { detail: 'Job history is unavailable right now.' }, text: null },
    },
  });
  await page.waitForFunction(() => window.TM.isSignedIn());
  await page.evaluate(async () => (await import('/app.js')).showScreen('credits'));
  await page.waitForSelector('#credits-root .cr-balance.is-low');
  await page.waitForSelector('#credits-root .cr-recent .tm-error');
  await addFixture(page);
  const failures = [];
  for (const width of [1100, 900, 720, 600]) {
    await page.setViewportSize({ width, height: width === 600 ? 480 : 760 });
    for (const theme of ['light', 'dark']) {
      await page.evaluate((th) => { document.documentElement.dataset.theme = th; }, theme);
      await settled(page);
      const got = await measure(page);
      for (const [what, , , expected] of CHECKS) {
        const want = typeof expected === 'function' ? expected(theme, width) : expected;
        const have = got[what];
        if (JSON.stringify(have) !== JSON.stringify(want)) failures.push(`${width}px ${theme}: ${what}: got ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
      }
    }
  }
  assert.deepEqual(failures, []);
  assert.deepEqual(errors, []);
});

test('wide windows: library cards at most 720 px from 1280 px and 840 px from 1600 px', async (t) => {
  const { page } = await env.open(t);
  await addFixture(page);
  for (const [width, want] of [[1279, 'none'], [1280, '720px'], [1599, '720px'], [1600, '840px']]) {
    await page.setViewportSize({ width, height: 800 });
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('fx-lib-card')).maxWidth), want, `${width}px`);
  }
});
