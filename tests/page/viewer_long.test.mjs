// Transcript view, a four-hour transcript: every row is in the page at once, blocks far from
// the view are laid out as they come near it, the line being read stays put when blocks
// above it are laid out, and edits and the follow reach rows that were not laid out yet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv } from './lib/harness.mjs';
import { longAnswer, openInView, app, pageErrors, scrollSettled } from './lib/viewer_fixture.mjs';

const env = pageEnv();

// What the body holds around its view: the far blocks within a screen of it (none expected)
// and the first row in view with its distance from the body's top.
const look = (page) => page.evaluate(() => {
  const b = document.getElementById('result-body');
  const v = b.getBoundingClientRect();
  const near = [...b.querySelectorAll('.speaker-block.far')].filter((x) => {
    const r = x.getBoundingClientRect();
    return r.bottom > v.top - v.height && r.top < v.bottom + v.height;
  }).length;
  const rows = [...b.querySelectorAll('.speaker-block:not(.far) > .seg-row')];
  const first = rows.find((r) => r.getBoundingClientRect().bottom > v.top + 1);
  return {
    near,
    far: b.querySelectorAll('.speaker-block.far').length,
    rows: b.querySelectorAll('.seg-row').length,
    firstId: first?.dataset.id,
    firstTop: first ? Math.round(first.getBoundingClientRect().top - v.top) : null,
  };
});
const frames = (page, n = 3) => page.evaluate((k) => new Promise((r) => {
  const step = (i) => (i ? requestAnimationFrame(() => step(i - 1)) : r());
  step(k);
}), n);

test('a long transcript: all rows in the page, laid out near the view, the read line kept', async (t) => {
  const { page, errors } = await env.open(t);
  await openInView(page, longAnswer(3000, 3));
  await app(page, (a) => a.bodyComplete());
  let seen = await look(page);
  assert.equal(seen.rows, 3000);
  assert.ok(seen.far > 500, JSON.stringify(seen));
  assert.equal(seen.near, 0);

  // A jump to the middle (a scroll bar drag) shows laid-out rows in the frame that scrolled.
  const mid = await page.evaluate(async () => {
    const b = document.getElementById('result-body');
    b.scrollTop = Math.round(b.scrollHeight / 2);
    await new Promise((r) => requestAnimationFrame(() => r()));
    const v = b.getBoundingClientRect();
    const inView = [...b.querySelectorAll('.speaker-block')].filter((x) => {
      const r = x.getBoundingClientRect();
      return r.bottom > v.top && r.top < v.bottom;
    });
    return { inView: inView.length, far: inView.filter((x) => x.classList.contains('far')).length };
  });
  assert.ok(mid.inView > 0 && mid.far === 0, JSON.stringify(mid));
  await frames(page);
  seen = await look(page);
  assert.equal(seen.near, 0);

  // Scrolling up lays out the blocks above; the row being read does not move.
  for (let i = 0; i < 6; i += 1) {
    const before = await look(page);
    await page.evaluate(() => { document.getElementById('result-body').scrollTop -= 500; });
    await frames(page, 2);
    const after = await look(page);
    assert.equal(after.near, 0, JSON.stringify(after));
    // The first row in view after scrolling up 500 px was 500 px above the one before.
    const moved = await page.evaluate(([a, b]) => {
      const body = document.getElementById('result-body');
      const top = (id) => body.querySelector(`.seg-row[data-id="${id}"]`).getBoundingClientRect().top;
      return Math.round(top(b) - top(a));
    }, [after.firstId, before.firstId]);
    assert.ok(Math.abs(moved - (before.firstTop - after.firstTop + 500)) <= 1, JSON.stringify({ before, after, moved }));
  }
  assert.deepEqual(pageErrors(errors), []);
});

test('a long transcript: the follow, a rename and a delete reach rows not laid out yet', async (t) => {
  const { page, errors } = await env.open(t);
  await openInView(page, longAnswer(3000, 3));
  await app(page, (a) => a.bodyComplete());

  // The follow jumps far: the active row ends two lines below the top of the view.
  await app(page, (a) => a.handleTimeUpdate(3 * 3600 - 600));
  await scrollSettled(page);
  const g = await page.evaluate(() => {
    const b = document.getElementById('result-body');
    const row = b.querySelector('.seg-row.active');
    return { id: row.dataset.id, top: row.getBoundingClientRect().top - b.getBoundingClientRect().top, far: !!row.closest('.far') };
  });
  assert.equal(g.far, false);
  assert.ok(g.top > 20 && g.top < 140, JSON.stringify(g));

  // A rename shows at once in the blocks in sight, and in far blocks as they are laid out
  // (the follow left the view near the end; the blocks half way were far).
  const renamed = await page.evaluate(async () => {
    const a = await import('/app.js');
    const b = document.getElementById('result-body');
    const shown = () => [...b.querySelectorAll('.speaker-block:not(.far)[data-speaker="SPEAKER_01"] .speaker-header')]
      .map((h) => `${h.querySelector('.speaker-avatar').textContent} ${h.querySelector('.speaker-name').textContent}`);
    a.commitSpeakerRename('SPEAKER_01', 'Robin');
    const inSight = shown();
    b.scrollTop = b.scrollHeight / 2;
    for (let i = 0; i < 10; i += 1) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const after = shown();
    return { inSight: inSight.length, after: after.length, wrong: [...inSight, ...after].filter((x) => x !== 'RO Robin') };
  });
  assert.ok(renamed.inSight > 0 && renamed.after > renamed.inSight && renamed.wrong.length === 0, JSON.stringify(renamed));

  // A delete of a far row.
  const deleted = await page.evaluate(async () => {
    const a = await import('/app.js');
    a.deleteSegment('seg-2990');
    await a.bodyComplete();
    const b = document.getElementById('result-body');
    return { rows: b.querySelectorAll('.seg-row').length, gone: !b.querySelector('[data-id="seg-2990"]') };
  });
  assert.deepEqual(deleted, { rows: 2999, gone: true });
  assert.deepEqual(pageErrors(errors), []);
});

test('a long transcript: the far rows enter in a few steps after the first paint, never all in one frame, and a rename or a delete meanwhile reaches them', async (t) => {
  const { page, errors } = await env.open(t);
  // Rows in the body at each animation frame from the open until every row is in.
  const seen = await page.evaluate(async (answer) => {
    const a = await import('/app.js');
    const b = document.getElementById('result-body');
    a.setCurrentJob(answer);
    a.initTranscriptState(answer, null);
    a.showScreen('home');
    a.renderResult();
    const counts = [b.querySelectorAll('.seg-row').length];
    let renamed = false;
    let expected = 3000;
    while (counts[counts.length - 1] < expected && counts.length < 200) {
      await new Promise((r) => requestAnimationFrame(() => r()));
      counts.push(b.querySelectorAll('.seg-row').length);
      // After the first step, a rename and the delete of a row not in the page yet.
      if (!renamed && counts[counts.length - 1] > 1000) {
        renamed = true;
        a.commitSpeakerRename('SPEAKER_02', 'Robin');
        a.deleteSegment('seg-2990');
        expected = 2999;
      }
    }
    await a.bodyComplete();
    const far = b.querySelectorAll('.speaker-block.far[data-speaker="SPEAKER_02"]');
    const farBlock = far[far.length - 1];
    b.scrollTop = b.scrollHeight; // lays the last blocks out
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return {
      counts,
      rows: b.querySelectorAll('.seg-row').length,
      gone: !b.querySelector('[data-id="seg-2990"]'),
      lastName: farBlock?.querySelector('.speaker-name')?.textContent,
    };
  }, longAnswer(3000, 3));
  const steps = seen.counts.slice(1).map((n, k) => n - seen.counts[k]);
  assert.ok(seen.counts[0] > 0 && seen.counts[0] < 200, JSON.stringify(seen.counts));
  // Rows are built off the page a few hundred a frame and moved in at most 1,600 (and the
  // rest of a block) at a time: 2,900 far rows take two steps.
  assert.ok(steps.filter((d) => d > 0).length >= 2, `the rows came in steps: ${JSON.stringify(seen.counts)}`);
  assert.ok(Math.max(...steps) <= 1700, `no frame took more than a step: ${JSON.stringify(steps)}`);
  assert.equal(seen.rows, 2999);
  assert.equal(seen.gone, true);
  assert.equal(seen.lastName, 'Robin');
  assert.deepEqual(pageErrors(errors), []);
});
