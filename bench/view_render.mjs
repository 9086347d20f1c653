// Benchmark: the transcript view with a 4-hour, 5,000-segment transcript in chromium.
// Reports the time from renderResult() to the first paint of the view and the time of one
// speaker rename to its paint (and, for information, until every row is in the page and
// painted), against a 50-segment reference run in
// the same page. Goals: 300 ms and 50 ms.
//
//   node bench/view_render.mjs [runs]
import { startServer } from '../tests/page/lib/server.mjs';
import { launchChromium } from '../tests/page/lib/browser.mjs';
import { installBridge } from '../tests/page/lib/bridge.mjs';
import { longAnswer } from '../tests/page/lib/viewer_fixture.mjs';

const RUNS = Number(process.argv[2] || 7);

const server = await startServer();
const chrome = await launchChromium();
try {
  const context = await chrome.browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  await installBridge(page, {});
  await page.goto(server.url('/index.html'));
  await page.waitForFunction('window.TM');

  const measure = (answer) => page.evaluate(async ([a, runs]) => {
    const app = await import('/app.js');
    // Resolves with the time at which the next frame has its style and layout done (the
    // paint itself follows at once); later tasks of the page are not counted.
    const painted = () => new Promise((r) => requestAnimationFrame(() => {
      document.getElementById('result-body').getBoundingClientRect();
      r(performance.now());
    }));
    const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
    const render = [];
    const rename = [];
    const complete = [];
    for (let i = 0; i < runs; i += 1) {
      app.closeResult();
      await painted();
      app.setCurrentJob(a);
      app.initTranscriptState(a, null);
      app.showScreen('home');
      let t0 = performance.now();
      app.renderResult();
      render.push((await painted()) - t0);
      await app.bodyComplete();
      complete.push((await painted()) - t0);
      await painted();
      t0 = performance.now();
      app.commitSpeakerRename('SPEAKER_01', `Guest ${i}`);
      rename.push((await painted()) - t0);
      app.cancelAutoSave();
    }
    // Follow to 3 h in: where the active row lands once the scroll has settled.
    app.renderResult();
    await app.bodyComplete();
    await painted();
    app.handleTimeUpdate(3 * 3600);
    const body = document.getElementById('result-body');
    let last = -1;
    for (let still = 0; still < 10; ) {
      await painted();
      still = body.scrollTop === last ? still + 1 : 0;
      last = body.scrollTop;
    }
    const row = body.querySelector('.seg-row.active');
    const followTop = row ? row.getBoundingClientRect().top - body.getBoundingClientRect().top : null;
    const rowH = row ? row.getBoundingClientRect().height : null;
    app.closeResult();
    return {
      followTop,
      rowH,
      segments: a.result.transcript.segments.length,
      render: median(render),
      rename: median(rename),
      complete: median(complete),
    };
  }, [answer, RUNS]);

  const ref = await measure(longAnswer(50, 4 / 100));
  const big = await measure(longAnswer(5000, 4));
  const fmt = (x) => x.toFixed(1).padStart(7);
  console.log(`transcript view, chromium, median of ${RUNS} runs`);
  console.log(`  ${'segments'.padEnd(10)} ${'render→paint ms'.padStart(16)} ${'all rows→paint ms'.padStart(18)} ${'rename→paint ms'.padStart(16)}`);
  for (const r of [ref, big]) console.log(`  ${String(r.segments).padEnd(10)} ${fmt(r.render).padStart(16)} ${fmt(r.complete).padStart(18)} ${fmt(r.rename).padStart(16)}`);
  console.log(`  ratio 5000/50: render ${(big.render / ref.render).toFixed(1)}x, rename ${(big.rename / ref.rename).toFixed(1)}x`);
  console.log(`  follow to 3 h: active row ${big.followTop?.toFixed(0)} px below the top (row ${big.rowH?.toFixed(0)} px; aim: two rows)`);
  console.log(`  goals: render < 300 ms ${big.render < 300 ? 'met' : 'MISSED'}, rename < 50 ms ${big.rename < 50 ? 'met' : 'MISSED'}`);
  await context.close();
} finally {
  await chrome.close();
  await server.close();
}
