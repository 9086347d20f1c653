// Long work in the page goes in slices, and the engine draws between them. A chain of timer
// tasks does not let it: WebKitGTK runs the tasks that are due before it draws, so a frame
// would wait for every slice queued before it. So once SLICE_BUDGET_MS have passed since
// the last frame a slice waited for (the slices' own time and whatever else the page did
// meanwhile), the next slice waits for a frame.

// The bridge script's long answers (ui/core/shell_bridge.js, TAKE_BUDGET_MS) wait for a frame
// after 12 ms: an answer is taken whole, and two of a listing's usual size fit between two
// frames. These slices are small and many, so a frame comes sooner at no cost.
const SLICE_BUDGET_MS = 8;
// How long a wait for a frame lasts when none comes.
const FRAME_WAIT_MS = 100;

// When the slices' turn began: the end of the last frame one of them waited for.
let turnBegan = -Infinity;

function task() {
  return new Promise((resolve) => { setTimeout(resolve, 0); });
}

// Resolves in a task after `frames` animation frames from now: after one, what the current
// task changed has been painted; after two, that frame was presented and the next begun.
// After FRAME_WAIT_MS when no frame comes (a hidden window draws none).
export function afterFrames(frames = 1) {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      resolve();
    };
    setTimeout(go, FRAME_WAIT_MS);
    if (typeof requestAnimationFrame !== 'function') return;
    const frame = (left) => requestAnimationFrame(() => {
      if (left > 1) frame(left - 1);
      else setTimeout(go, 0);
    });
    frame(frames);
  });
}

// Resolves when the next slice of long work may run: in a task of its own, and after a
// frame once the budget has passed since the last frame a slice waited for. A hidden page
// draws nothing, so its slices only take turns with its other tasks.
export async function nextSlice() {
  const hidden = typeof document !== 'undefined' && document.hidden;
  if (hidden || performance.now() - turnBegan < SLICE_BUDGET_MS) {
    await task();
    return;
  }
  await afterFrames(1);
  turnBegan = performance.now();
}
