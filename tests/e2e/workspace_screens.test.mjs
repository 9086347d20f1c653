// The workspace screens in the real web view, signed in against the stand-in: every frame
// loads without a console error, the Credits screen shows the stand-in's packs, balance and
// finished recordings, follows the stand-in's error and empty answers, opens the billing
// portal in the browser, and is kept as screenshots in both themes at 1100x760 and 600x480.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { CAPTURE, openScreen, pageErrors, screenshot, setWindowSize, sleep, useApp, useTheme, waitUntil } from './lib/app.mjs';

const SCREENS = ['sources', 'activity', 'usage', 'trash', 'notifications', 'support', 'tools', 'credits', 'apis'];

const { app, standin, opened } = useApp({
  // The page's console on the application's standard output, so errors show in its log.
  env: { TALLOWMERE_WEB_CONSOLE: '1' },
  recordUrls: true,
  signIn: true,
});

// Sets the stand-in's answers for the Credits screen's sources.
async function variants(v) {
  const r = await fetch(`${standin.url}/_control/credits`, { method: 'POST', body: JSON.stringify(v) });
  assert.equal(r.status, 200, await r.text());
}

// Console errors that WebKit wrote to the application's output.
const logErrors = () => app.log.join('').split('\n').filter((l) => /CONSOLE .*ERROR/i.test(l));


const creditsText = (d) =>
  d.executeScript(`
    const root = document.getElementById('credits-root');
    const t = (sel) => [...root.querySelectorAll(sel)].map((e) => e.textContent);
    return {
      figure: t('.cr-figure')[0] || null,
      balanceError: t('.cr-balance .tm-error-text')[0] || null,
      prices: t('.cr-pack-price'),
      packLines: t('.cr-pack-line'),
      jobs: [...root.querySelectorAll('.cr-job')].map((b) => [b.querySelector('.cr-job-title').textContent, b.querySelector('.cr-job-min').textContent]),
      recentEmpty: t('.cr-recent .tm-empty')[0] || null,
      recentError: t('.cr-recent .tm-error-text')[0] || null,
      billingNote: t('.cr-billing-note')[0] || '',
    };`);

test('every workspace frame loads in the web view without a console error', { timeout: 120000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  const logBefore = logErrors().length;
  for (const name of SCREENS) {
    await openScreen(d, name);
    const root = await d.executeScript(
      `const r = document.getElementById(arguments[0] + '-root');
       return { cls: r.className, title: document.querySelector('#screen-' + arguments[0] + ' .topbar-title').textContent,
                back: !!document.querySelector('#screen-' + arguments[0] + ' [data-back]'), filled: r.children.length > 0 };`,
      name,
    );
    assert.equal(root.cls, 'tm-screen', name);
    assert.ok(root.back && root.filled, `${name}: ${JSON.stringify(root)}`);
    if (name === 'credits') {
      await waitUntil(() => d.executeScript("return !!document.querySelector('#credits-root .cr-figure')"), { what: 'the balance' });
    }
    await sleep(200);
  }
  assert.deepEqual(await pageErrors(d), []);
  assert.deepEqual(logErrors().slice(logBefore), []);
});

test('Credits shows the stand-in\'s packs, balance and finished recordings; its error and empty answers; the billing portal', { timeout: 120000 }, async () => {
  const d = app.driver;
  await d.executeScript(CAPTURE);
  await variants({ skus: 'catalogue', recent: 'default', portal: 'paddle' });
  await openScreen(d, 'credits');
  await waitUntil(async () => (await creditsText(d)).prices.join() === '$9,$15,$30', { timeout: 20000, what: 'the catalogue prices' });
  await waitUntil(async () => (await creditsText(d)).jobs.length > 0, { what: 'the recent transcripts' });
  // The balance is read on its own and may come last.
  await waitUntil(async () => (await creditsText(d)).figure !== null, { what: 'the balance' });
  let c = await creditsText(d);
  assert.equal(c.figure, '135 min'); // the demo account's 2.25 hours
  assert.deepEqual(c.packLines, ['1,200 minutes · $0.0075 per minute', '2,400 minutes · $0.0063 per minute', '6,000 minutes · $0.005 per minute']);
  assert.deepEqual(c.jobs, [
    ['Customer interview — Maya R.m4a', '45 min'],
    ['Design review: onboarding flow', '25 min'],
    ['Voice memo 14.wav', '1 min'],
    ['Quarterly all-hands.mp4', '99 min'],
    ['Team meeting.m4a', '31 min'],
    ['Interview.mp3', '11 min'],
  ]);

  // The billing portal opens in the browser.
  const billing = await d.findElement(By.css('#credits-root .cr-billing button'));
  await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", billing);
  await billing.click();
  await waitUntil(() => opened.urls().some((u) => u.startsWith('https://sandbox-customer-portal.paddle.com/')), {
    what: `the billing portal (opened: ${JSON.stringify(opened.urls())})`,
  });

  // The stand-in's failures: default tiles, the service's sentence, the portal's note.
  await variants({ skus: 'error', recent: 'error', portal: 'no_customer' });
  await openScreen(d, 'credits');
  await waitUntil(async () => (await creditsText(d)).recentError !== null, { timeout: 20000, what: 'the recent transcripts error' });
  await sleep(500); // the failed catalogue keeps the default tiles
  c = await creditsText(d);
  assert.deepEqual(c.prices, ['$8', '$12', '$24']);
  assert.equal(c.recentError, 'Could not load recent transcripts. Job history is unavailable right now.');
  const billingAgain = await d.findElement(By.css('#credits-root .cr-billing button'));
  await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", billingAgain);
  await billingAgain.click();
  await waitUntil(async () => (await creditsText(d)).billingNote !== '', { what: 'the billing note' });
  assert.equal((await creditsText(d)).billingNote, 'No card payments on this account yet. Receipts for earlier orders are in your email.');

  // Empty answers.
  await variants({ skus: 'empty', recent: 'empty', portal: 'offsite' });
  await openScreen(d, 'credits');
  await waitUntil(async () => (await creditsText(d)).recentEmpty !== null, { timeout: 20000, what: 'the empty list' });
  c = await creditsText(d);
  assert.equal(c.recentEmpty, 'Nothing transcribed yet.');
  assert.deepEqual(c.prices, ['$8', '$12', '$24']);
  const before = opened.urls().length;
  const billingThird = await d.findElement(By.css('#credits-root .cr-billing button'));
  await d.executeScript("arguments[0].scrollIntoView({ block: 'center' })", billingThird);
  await billingThird.click();
  await waitUntil(async () => (await creditsText(d)).billingNote !== '', { what: 'the billing note' });
  assert.equal((await creditsText(d)).billingNote, 'Could not open the billing portal right now. Try again in a minute.');
  assert.equal(opened.urls().length, before, 'a portal off the payment provider\'s domain is not opened');

  await variants({ skus: 'catalogue', recent: 'default', portal: 'paddle' });
  assert.deepEqual(await pageErrors(d), []);
});


const painted = (d) =>
  d.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);


test('Credits in both themes at 1100x760 and 600x480 (screenshots)', { timeout: 120000 }, async () => {
  const d = app.driver;
  await variants({ skus: 'catalogue', recent: 'default', portal: 'paddle' });
  for (const [w, h] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, w, h);
    for (const theme of ['light', 'dark']) {
      await useTheme(d, theme);
      await openScreen(d, 'credits');
      await waitUntil(async () => {
        const c = await creditsText(d);
        return c.figure && c.prices[0] === '$9' && c.jobs.length > 0;
      }, { timeout: 20000, what: 'the Credits screen filled' });
      const box = await d.executeScript(`
        const root = document.getElementById('credits-root').getBoundingClientRect();
        const tiles = [...document.querySelectorAll('#credits-root .cr-pack')].map((e) => e.getBoundingClientRect());
        return { rootRight: root.right, docW: document.documentElement.scrollWidth,
                 tilesRight: Math.max(...tiles.map((r) => r.right)), tileW: Math.min(...tiles.map((r) => r.width)) };`);
      assert.ok(box.docW <= w, `no sideways overflow at ${w}x${h}: ${JSON.stringify(box)}`);
      assert.ok(box.tilesRight <= box.rootRight + 0.5, `the tiles stay in the screen: ${JSON.stringify(box)}`);
      assert.ok(box.tileW >= 140, `tiles stay readable: ${JSON.stringify(box)}`);
      await painted(d);
      await sleep(200);
      await screenshot(d, `credits-${theme}-${w}x${h}`);
    }
  }
  await setWindowSize(d, 1100, 760);
});
