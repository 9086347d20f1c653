// Long work in slices (ui/core/frames.js): once the slices since the last frame have held
// the page for their budget, the next waits for a frame to be drawn; a hidden page and a
// page whose frames do not come go on without them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';

const env = pageEnv();

// Runs `slices` slices of `busyMs` each through nextSlice() and answers how many ran
// between two animation frames at most, how many ran, and how many frames they asked for.
function runSlices(page, { slices, busyMs, hidden = false, noFrames = false }) {
  return page.evaluate(async ({ slices, busyMs, hidden, noFrames }) => {
    const { nextSlice } = await import('/core/frames.js');
    const raf = window.requestAnimationFrame;
    let asked = 0;
    window.requestAnimationFrame = (cb) => {
      asked += 1;
      return noFrames ? 0 : raf.call(window, cb);
    };
    if (hidden) Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    let frames = 0;
    let live = true;
    const tick = () => { frames += 1; if (live) raf.call(window, tick); };
    raf.call(window, tick);
    const perFrame = new Map();
    let ran = 0;
    try {
      for (let k = 0; k < slices; k += 1) {
        await nextSlice();
        perFrame.set(frames, (perFrame.get(frames) || 0) + 1);
        ran += 1;
        const end = performance.now() + busyMs;
        while (performance.now() < end) { /* a slice's work */ }
      }
    } finally {
      live = false;
      window.requestAnimationFrame = raf;
      if (hidden) delete document.hidden;
    }
    return { most: Math.max(...perFrame.values()), asked, ran };
  }, { slices, busyMs, hidden, noFrames });
}

test('slices of long work take turns with the frames', async (t) => {
  const { page } = await env.open(t);

  await t.test('slices of 5 ms: at most two run before a frame is drawn', async () => {
    const r = await runSlices(page, { slices: 24, busyMs: 5 });
    assert.ok(r.most <= 2, `${r.most} slices ran between two frames`);
  });

  await t.test('a slice longer than the budget is followed by a frame every time', async () => {
    const r = await runSlices(page, { slices: 8, busyMs: 12 });
    assert.equal(r.most, 1);
    assert.ok(r.asked >= 7, `${r.asked} frames asked for 8 slices`);
  });

  await t.test('a hidden page runs its slices without waiting for frames', async () => {
    const r = await runSlices(page, { slices: 8, busyMs: 12, hidden: true });
    assert.equal(r.asked, 0);
  });

  await t.test('a page whose frames do not come still runs every slice', async () => {
    const r = await runSlices(page, { slices: 4, busyMs: 12, noFrames: true });
    assert.equal(r.ran, 4);
    assert.ok(r.asked >= 3, `${r.asked} frames asked`);
  });
});
