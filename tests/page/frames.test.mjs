// Long work in slices (ui/core/frames.js), on a clock of the test's own: once the slices
// since the last frame have held the page for their budget, the next waits for a frame to
// be drawn; a hidden page, and a page whose frames do not come, go on without them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setImmediate as realTurn } from 'node:timers/promises';
import { nextSlice, afterFrames } from '../../ui/core/frames.js';

const FRAME_MS = 16;

// The page's timers, animation frames and clock, run by hand: time moves only when a slice
// works or when the page waits for its next timer or frame.
// Each page's clock starts far past the last one's, as a page's clock only goes on.
let pages = 0;
function fakePage({ hidden = false, drawing = true } = {}) {
  pages += 1;
  const page = { now: pages * 1e6, lastFrame: -Infinity, timers: [], frameCallbacks: [], frames: 0, asked: 0 };
  const saved = {};
  for (const name of ['setTimeout', 'requestAnimationFrame', 'performance', 'document']) {
    saved[name] = Object.getOwnPropertyDescriptor(globalThis, name);
  }
  const define = (name, value) => Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  define('setTimeout', (cb, ms = 0) => page.timers.push({ cb, at: page.now + ms }));
  define('requestAnimationFrame', (cb) => { page.asked += 1; page.frameCallbacks.push(cb); });
  define('performance', { now: () => page.now });
  define('document', { hidden });
  page.restore = () => {
    for (const [name, d] of Object.entries(saved)) {
      if (d) Object.defineProperty(globalThis, name, d);
      else delete globalThis[name];
    }
  };
  // Runs the next thing due: a timer, else a frame (when the page draws and one is asked
  // for), at the time it is due. False when nothing is left.
  page.step = () => {
    const nextFrame = Math.max(page.lastFrame + FRAME_MS, Math.ceil(page.now / FRAME_MS) * FRAME_MS);
    const timer = page.timers.reduce((a, t) => (!a || t.at < a.at ? t : a), null);
    const frame = drawing && page.frameCallbacks.length > 0;
    if (timer && (!frame || timer.at <= nextFrame)) {
      page.timers.splice(page.timers.indexOf(timer), 1);
      page.now = Math.max(page.now, timer.at);
      timer.cb();
      return true;
    }
    if (!frame) return false;
    page.now = nextFrame;
    page.lastFrame = nextFrame;
    page.frames += 1;
    const cbs = page.frameCallbacks;
    page.frameCallbacks = [];
    for (const cb of cbs) cb();
    return true;
  };
  return page;
}

// Runs `slices` slices of `workMs` each through nextSlice() on a fake page: how many ran
// between two frames at most, how many ran, and how many frames they asked for.
async function runSlices({ slices, workMs, ...pageOptions }) {
  const page = fakePage(pageOptions);
  try {
    const perFrame = new Map();
    let ran = 0;
    const chain = (async () => {
      for (let k = 0; k < slices; k += 1) {
        await nextSlice();
        perFrame.set(page.frames, (perFrame.get(page.frames) || 0) + 1);
        ran += 1;
        page.now += workMs;
      }
    })();
    let done = false;
    chain.then(() => { done = true; });
    for (let turns = 0; !done && turns < 10000; turns += 1) {
      await realTurn(); // the promise reactions of the last step run
      if (!done && !page.step()) await realTurn();
    }
    await chain;
    return { most: Math.max(...perFrame.values()), ran, asked: page.asked };
  } finally {
    page.restore();
  }
}

test('slices of long work take turns with the frames', async (t) => {
  await t.test('slices of 5 ms: at most two run before a frame is drawn', async () => {
    const r = await runSlices({ slices: 24, workMs: 5 });
    assert.equal(r.ran, 24);
    assert.equal(r.most, 2);
  });

  await t.test('short slices share a frame up to the budget', async () => {
    const r = await runSlices({ slices: 40, workMs: 1 });
    assert.equal(r.ran, 40);
    assert.ok(r.most >= 8 && r.most <= 9, `${r.most} slices of 1 ms between two frames`);
  });

  await t.test('a slice longer than the budget is followed by a frame every time', async () => {
    const r = await runSlices({ slices: 8, workMs: 12 });
    assert.equal(r.most, 1);
    assert.equal(r.asked, 8);
  });

  await t.test('a hidden page runs its slices without waiting for frames', async () => {
    const r = await runSlices({ slices: 8, workMs: 12, hidden: true });
    assert.equal(r.ran, 8);
    assert.equal(r.asked, 0);
  });

  await t.test('a page whose frames do not come still runs every slice', async () => {
    const r = await runSlices({ slices: 4, workMs: 12, drawing: false });
    assert.equal(r.ran, 4);
    assert.equal(r.asked, 4);
  });
});

test('afterFrames(2) resolves after the second frame, or after its wait when none comes', async () => {
  for (const drawing of [true, false]) {
    const page = fakePage({ drawing });
    try {
      let resolved = false;
      afterFrames(2).then(() => { resolved = true; });
      for (let turns = 0; !resolved && turns < 100; turns += 1) {
        await realTurn();
        if (!resolved && !page.step()) await realTurn();
      }
      assert.ok(resolved);
      if (drawing) assert.equal(page.frames, 2);
      else assert.equal(page.now, pages * 1e6 + 100);
    } finally {
      page.restore();
    }
  }
});
