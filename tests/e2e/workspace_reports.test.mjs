// Activity, Trash, Notifications and the Usage report in the real web view, signed in
// against the stand-in: the tabs and pages of a busy account and the quiet re-read when
// its recordings finish, restoring and emptying the trash, the sidebar badge before and
// after Mark all as read, every span of the usage report with its charts, and screenshots
// of all four in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { CAPTURE, openScreen, pageErrors, screenshot, setWindowSize, sleep, useApp, useTheme, waitUntil } from './lib/app.mjs';


async function control(path, body) {
  const r = await fetch(`${standin.url}/_control/${path}`, { method: 'POST', body: JSON.stringify(body) });
  const text = await r.text();
  assert.equal(r.status, 200, text);
  return JSON.parse(text);
}

const { app, standin } = useApp({
  beforeStart: () => control('activity', { preset: 'busy' }),
  env: { TALLOWMERE_WEB_CONSOLE: '1' },
  signIn: true,
});



// Clicks from a timer of the page (a click inside a WebDriver command can wait on work the
// click starts).
const press = (d, selector) => d.executeScript(`setTimeout(() => document.querySelector(arguments[0]).click(), 0);`, selector);

const activity = (d) => d.executeScript(`
  const root = document.getElementById('activity-root');
  return {
    rows: [...root.querySelectorAll('.ac-row:not(.ac-skel)')].map((r) => [r.querySelector('.ac-label').textContent, r.querySelector('.ac-pill').textContent]),
    pager: root.querySelector('.ac-pager-text')?.textContent || null,
  };`);

test('Activity: tabs and pages of a busy account; the quiet re-read shows recordings that finished', { timeout: 180000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await openScreen(d, 'activity');
  await waitUntil(async () => (await activity(d)).pager, { timeout: 20000, what: 'the job list' });
  let a = await activity(d);
  const total = Number(/^(\d+) results/.exec(a.pager)[1]);
  assert.ok(total >= 40, a.pager);
  assert.equal(a.rows.length, 20);
  assert.equal(a.pager, `${total} results · Page 1 of ${Math.ceil(total / 20)}`);
  assert.ok(a.rows.some(([label, pill]) => label === 'Conference keynote.mp4' && pill === '5 of 30 min ready'), JSON.stringify(a.rows));
  assert.ok(a.rows.some(([label, pill]) => label === 'All-hands April.mp4' && pill === 'Transcribing 42%'));
  assert.ok(a.rows.some(([label, pill]) => label === 'media.example.invalid · episode-52.mp3' && pill === 'Fetching 30%'));
  assert.ok(a.rows.some(([label, pill]) => label === 'videos.example.invalid · dQw4w9WgXcQ' && pill === 'Ready'), JSON.stringify(a.rows));
  assert.ok(a.rows.some(([label, pill]) => label === 'Pocket recording.m4a' && pill === 'Mostly silent'));
  assert.ok(a.rows.some(([label, pill]) => label === 'Noisy cafe interview.m4a' && pill === 'Reprocessing soon'));
  await press(d, '#activity-root [data-act="next"]');
  await waitUntil(async () => (await activity(d)).pager?.includes('Page 2'), { what: 'page 2' });
  assert.equal((await activity(d)).rows.length, 20);

  // In progress: the processing jobs, then the queued ones.
  await press(d, '#activity-root .ac-tab[data-tab="running"]');
  await waitUntil(async () => /^\d+ results · Page 1 of 1$/.test((await activity(d)).pager || '') && !(await activity(d)).pager.startsWith(String(total)), { what: 'the In-progress tab' });
  a = await activity(d);
  const pills = a.rows.map(([, pill]) => pill);
  assert.equal(a.pager, `${a.rows.length} results · Page 1 of 1`);
  assert.deepEqual(pills.slice(-2), ['Queued', 'Queued']);
  assert.ok(pills.slice(0, -2).every((p) => p !== 'Queued'), JSON.stringify(pills));
  await press(d, '#activity-root .ac-tab[data-tab="failed"]');
  await waitUntil(async () => (await activity(d)).rows.length > 0 && (await activity(d)).rows.every(([, p]) => p === 'Failed'), { what: 'the failed tab' });
  assert.ok((await activity(d)).rows.length >= 2);

  // Back on In progress, the recordings finish; the next quiet re-read (6 s) shows it.
  await press(d, '#activity-root .ac-tab[data-tab="running"]');
  await waitUntil(async () => (await activity(d)).rows.some(([, p]) => p === 'Queued'), { what: 'the In-progress tab again' });
  await control('activity', { finish: true });
  await waitUntil(async () => (await activity(d)).pager === '0 results · Page 1 of 1', { timeout: 15000, what: 'the quiet re-read' });
  assert.equal(await d.executeScript("return document.querySelector('#activity-root .tm-empty').textContent"), 'Nothing in this state.');
  await press(d, '#activity-root .ac-tab[data-tab="all"]');
  await waitUntil(async () => (await activity(d)).rows.length === 20, { what: 'the All tab' });
  assert.deepEqual(await pageErrors(d), []);
});

const trashRows = (d) => d.executeScript(`return [...document.querySelectorAll('#trash-root .tr-row:not(.tr-skel)')]
  .map((r) => [r.querySelector('.tr-label').textContent, r.querySelector('.tr-folder').textContent]);`);

test('Trash: the stand-in\'s entries, Restore, and Empty trash through its dialog', { timeout: 120000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await control('trash', { reset: true, fail: null });
  await openScreen(d, 'trash');
  await waitUntil(async () => (await trashRows(d)).length === 5, { timeout: 20000, what: 'the trash' });
  assert.deepEqual(await trashRows(d), [
    ['Team meeting.m4a', 'from Clients'],
    ['Interview.mp3', 'from Research interviews'],
    ['https://videos.example.invalid/watch?v=a1B2c3D4e5F', 'from Research interviews'],
    ['Old sprint notes', 'from a removed folder'],
    ['Untitled', 'from Clients'],
  ]);
  await press(d, '#trash-root .tr-restore');
  await waitUntil(async () => (await trashRows(d)).length === 4, { what: 'the restored entry gone' });
  await press(d, '#trash-root [data-act="empty"]');
  await waitUntil(() => d.executeScript("return document.activeElement && document.activeElement.classList.contains('tr-dialog-cancel')"), { what: 'the dialog' });
  await screenshotNow(d, 'trash-dialog');
  await press(d, '.tr-dialog-yes');
  await waitUntil(() => d.executeScript("return document.querySelector('#trash-root .tm-empty')?.textContent === 'Trash is empty.'"), { what: 'the empty trash' });
  await control('trash', { reset: true });
  assert.deepEqual(await pageErrors(d), []);
});

const badge = (d) => d.executeScript(`const b = document.getElementById('sidebar-notif-badge');
  return [b.textContent, b.classList.contains('hidden'), document.querySelector('.sidebar [data-tab="notifications"]').getAttribute('aria-label')];`);

test('Notifications: the badge from sign-in, "9+", a read mark, and Mark all as read on the service', { timeout: 120000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  // Fetched at sign-in, with the screen never opened.
  await waitUntil(async () => (await badge(d))[0] === '3', { timeout: 20000, what: 'the badge at sign-in' });
  assert.deepEqual(await badge(d), ['3', false, 'Notifications 3 unread']);
  await control('notifications', { add_unread: 9 });
  await openScreen(d, 'home');
  // Opening the screen within a minute of the last fetch asks nothing; Try the tick instead:
  // the visibility listener and the 5-minute tick are covered by the page tests, so read it
  // again through the screen after a minute has passed on the page's own clock.
  await d.executeScript(`window.__realNow = Date.now; const skew = 61000; Date.now = () => window.__realNow() + skew;`);
  await openScreen(d, 'notifications');
  await waitUntil(async () => (await badge(d))[0] === '9+', { timeout: 20000, what: 'the 9+ badge' });
  assert.deepEqual(await badge(d), ['9+', false, 'Notifications 9+ unread (12)']);
  const cards = await d.executeScript("return [...document.querySelectorAll('#notifications-root .nt-card')].map((c) => c.querySelector('.nt-title').textContent)");
  assert.equal(cards.length, 16);
  assert.equal(cards[0], '<img src=x onerror=alert(1)> **not bold** & more', 'a hostile title stays text');
  assert.equal(await d.executeScript("return document.querySelectorAll('#notifications-root img, #notifications-root script').length"), 0);
  await screenshotNow(d, 'notifications-unread');

  await press(d, '#notifications-root .nt-card.is-unread');
  await waitUntil(async () => (await badge(d))[2] === 'Notifications 9+ unread (11)', { what: 'one read' });
  await press(d, '#notifications-root [data-act="read-all"]');
  await waitUntil(async () => (await badge(d))[1] === true, { what: 'the badge hidden' });
  assert.deepEqual(await badge(d), ['', true, 'Notifications']);
  // The service kept the marks: a fresh list agrees. The marks are sent without waiting
  // (the badge follows at once), so they may still be on their way when the badge hides.
  const stored = () => fetch(`${standin.url}/_control/notifications`).then((r) => r.json());
  await waitUntil(async () => (await stored()).unread === 0, { timeout: 15000, what: 'the marks on the stand-in' });
  await d.executeScript('Date.now = () => window.__realNow() + 200000;');
  await openScreen(d, 'home');
  await openScreen(d, 'notifications');
  await sleep(1500);
  assert.deepEqual(await badge(d), ['', true, 'Notifications']);
  assert.equal(await d.executeScript("return document.querySelectorAll('#notifications-root .nt-card.is-unread').length"), 0);
  await d.executeScript('Date.now = window.__realNow;');
  await control('notifications', { reset: true });
  assert.deepEqual(await pageErrors(d), []);
});

const usage = (d) => d.executeScript(`
  const root = document.getElementById('usage-root');
  return {
    span: root.querySelector('.us-span-select')?.value || null,
    kpis: root.querySelectorAll('.us-kpi').length,
    // Bars drawn as paths: one closed sub-path each.
    bars: [...root.querySelectorAll('.us-chart-activity path.us-bars')].reduce((n, p) => n + (p.getAttribute('d').match(/z/g) || []).length, 0),
    stops: root.querySelectorAll('.us-chart-activity[tabindex], .us-chart-activity [tabindex]').length,
    detail: root.querySelector('#us-activity-detail')?.textContent || null,
    picked: root.querySelector('.us-chart-activity .us-bar-mark.is-picked')?.getAttribute('x') || null,
    cells: root.querySelectorAll('.us-chart-heat .us-cell').length,
    arcs: root.querySelectorAll('.us-donut .us-arc').length,
    failed: root.querySelector('.us-failed p')?.textContent || null,
    nothing: root.querySelector('.us-nothing p')?.textContent || null,
  };`);

test('Usage report: every span from the stand-in with its charts; the failed and empty answers', { timeout: 180000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await control('usage', { mode: 'default' });
  await openScreen(d, 'usage');
  const expected = { '7d': 7, '30d': 30, '90d': 13, week: 7, all: 14 };
  for (const [span, bars] of Object.entries(expected)) {
    await d.executeScript(`const s = document.querySelector('#usage-root .us-span-select');
      s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`, span);
    await waitUntil(async () => {
      const u = await usage(d);
      return u.span === span && u.bars === bars;
    }, { timeout: 20000, what: `the ${span} report` });
    const u = await usage(d);
    assert.equal(u.kpis, 6, span);
    assert.equal(u.cells, 42, span);
    assert.equal(u.stops, 1, span);
    assert.ok(u.arcs >= 1, `${span}: ${JSON.stringify(u)}`);
  }
  // The activity chart is one tab stop whose arrow keys pick its bars.
  await d.executeScript("document.querySelector('#usage-root .us-chart-activity').focus();");
  await d.actions().sendKeys(Key.END).perform();
  const last = await usage(d);
  await d.actions().sendKeys(Key.HOME).perform();
  const first = await usage(d);
  await d.actions().sendKeys(Key.ARROW_RIGHT).perform();
  const second = await usage(d);
  assert.match(first.detail, /^\w{3} \d+.*: \d+ transcriptions?, /, JSON.stringify(first));
  for (const u of [last, second]) assert.ok(u.detail !== first.detail && u.picked !== null && Number(u.picked) > Number(first.picked), JSON.stringify(u));
  assert.ok(Number(last.picked) > Number(second.picked));
  await control('usage', { mode: 'error' });
  await openScreen(d, 'home');
  await openScreen(d, 'usage');
  await waitUntil(async () => (await usage(d)).failed, { timeout: 20000, what: 'the failure' });
  assert.equal((await usage(d)).failed, 'Your usage did not load (The usage report is being rebuilt.). Your recordings are safe; only this page did not load.');
  await control('usage', { mode: 'empty' });
  await press(d, '#usage-root .us-failed button');
  await waitUntil(async () => (await usage(d)).nothing, { timeout: 20000, what: 'the empty report' });
  assert.equal((await usage(d)).nothing, 'Nothing transcribed so far. Pick a longer span to see your trend.');
  await control('usage', { mode: 'default' });
  assert.deepEqual(await pageErrors(d), []);
});

async function screenshotNow(d, name) {
  await d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  await sleep(150);
  await screenshot(d, `reports-${name}`);
}



test('the four screens in both themes at 1100x760 and the report at 600x480 (screenshots)', { timeout: 240000 }, async () => {
  const d = app.driver;
  await control('trash', { reset: true });
  const ready = {
    activity: "return !!document.querySelector('#activity-root .ac-pager')",
    trash: "return !!document.querySelector('#trash-root .tr-notice')",
    notifications: "return !!document.querySelector('#notifications-root .nt-card')",
    usage: "return !!document.querySelector('#usage-root .us-chart-heat svg')",
  };
  for (const [w, h] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, w, h);
    for (const theme of ['light', 'dark']) {
      await useTheme(d, theme);
      for (const name of w === 1100 ? ['activity', 'trash', 'notifications', 'usage'] : ['activity', 'usage']) {
        await openScreen(d, name);
        if (name === 'usage') {
          await d.executeScript(`const s = document.querySelector('#usage-root .us-span-select');
            if (s && s.value !== '30d') { s.value = '30d'; s.dispatchEvent(new Event('change', { bubbles: true })); }`);
        }
        await waitUntil(() => d.executeScript(ready[name]), { timeout: 20000, what: `${name} filled` });
        const overflow = await d.executeScript('return document.documentElement.scrollWidth <= window.innerWidth;');
        assert.ok(overflow, `${name}: no sideways overflow at ${w}x${h}`);
        await screenshotNow(d, `${name}-${theme}-${w}x${h}`);
        if (name === 'usage' && w === 1100) {
          await d.executeScript("document.getElementById('usage-root').scrollTop = 820;");
          await screenshotNow(d, `${name}-${theme}-${w}x${h}-lower`);
          await d.executeScript("document.getElementById('usage-root').scrollTop = 0;");
        }
      }
    }
  }
  await setWindowSize(d, 1100, 760);
});
