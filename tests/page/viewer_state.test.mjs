// Transcript view: building the state from each result shape, rendering, hostile labels,
// edits and revert, the auto-save rules (local-only vs cloud ids) and the title rename. Two
// pages: the rows that need no fake clock on one, the auto-save's timing on one with a still
// clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, homeAsFresh, rowAnswers, bridgeError, deferred, settled } from './lib/harness.mjs';
import { localAnswer, cloudAnswer, openInView, app, pageErrors } from './lib/viewer_fixture.mjs';

const env = pageEnv();

async function shoot(page, name) {
  const out = path.resolve('artifacts/page');
  fs.mkdirSync(out, { recursive: true });
  await page.screenshot({ path: path.join(out, `${name}.png`) });
}

const bodyRows = (page) => page.$$eval('#result-body .seg-row', (rows) => rows.map((r) => ({
  id: r.dataset.id,
  start: r.dataset.start,
  time: r.querySelector('.seg-time').textContent,
  text: r.querySelector('.seg-text').textContent,
  speaker: r.closest('.speaker-block').querySelector('.speaker-name').textContent,
})));

// The commands the view's rows answer; a row's answers replace them all (null where it gives
// none, as a fresh page answers a command it was given no answer for).
const VIEW_COMMANDS = ['update_local_transcript', 'rename_transcript'];

// On a shared page, what a fresh one shows at a row's start: Home as a fresh page shows it
// (homeAsFresh: no save waiting, one a row left dropped, never written; the transcript view
// closed), `answers` given, the calls forgotten.
function viewStateAgain(o, answers = {}) {
  return homeAsFresh(o, { answers: rowAnswers(VIEW_COMMANDS, answers) });
}

// The rows that need no fake clock share one page, each from what a fresh page shows
// (viewStateAgain).
test('one page: each row opens what it reads, edits a cloud transcript, renames a title', async (t) => {
  const o = await env.open(t);
  const { page, bridge, errors } = o;
  await t.test('speaker monograms', async () => {
    await viewStateAgain(o);
    const table = [['SPEAKER_00', 'S0'], ['Speaker', 'SP'], ['', '?'], ['   ', '?'], [null, '?'], ['ana maria lopez', 'AL'],
      ['__x__', 'X'], ['élan vital', 'ÉV'], ['a', 'A']];
    for (const [name, want] of table) {
      assert.equal(await app(page, (a, n) => a.speakerInitials(n), name), want, String(name));
    }
  });

  await t.test('result shapes: each answer shape opens as the segments it holds', async () => {
    await viewStateAgain(o);
    const cases = [
      ['plain transcript text', { job_id: 'j1', filename: 'a.wav', result: { transcript: '  Just text.  ' } },
        [{ id: 'seg-0', start: '0', time: '0:00', text: 'Just text.', speaker: 'Speaker' }]],
      ['stored local shape', { job_id: 'local_x', filename: 'b', result: { transcript: { segments: [{ start: 61.5, end: 62, speaker: 'Ana', text: 'Hi' }] } } },
        [{ id: 'seg-0', start: '61.5', time: '1:01', text: 'Hi', speaker: 'Ana' }]],
      ['service document', { job_id: 'j2', filename: 'c', result: { segments: [{ start: 1, end: 2, speaker: 'B', text: 'x' }, { start: 3, end: 4, speaker: 'B', text: 'y' }] } },
        [{ id: 'seg-0', start: '1', time: '0:01', text: 'x', speaker: 'B' }, { id: 'seg-1', start: '3', time: '0:03', text: 'y', speaker: 'B' }]],
      ['transcript object without segments falls through to segments', { job_id: 'j3', filename: 'd', result: { transcript: { words: [] }, segments: [{ start: 2, text: 'z' }] } },
        [{ id: 'seg-0', start: '2', time: '0:02', text: 'z', speaker: 'Speaker' }]],
      ['only a non-blank text', { job_id: 'j4', filename: 'e', result: { text: ' Only text ' } },
        [{ id: 'seg-0', start: '0', time: '0:00', text: 'Only text', speaker: 'Speaker' }]],
      ['missing speaker, start not a number, text missing', { job_id: 'j5', filename: 'f', result: { segments: [{ start: '12', end: null, speaker: '' }] } },
        [{ id: 'seg-0', start: '0', time: '0:00', text: '', speaker: 'Speaker' }]],
    ];
    for (const [name, answer, rows] of cases) {
      await openInView(page, answer);
      assert.deepEqual(await bodyRows(page), rows, name);
    }
    for (const result of [{ text: '   ' }, {}, null, { transcript: 5 }]) {
      await openInView(page, { job_id: 'j6', filename: 'g', result });
      assert.equal(await page.textContent('#result-body'), 'No transcript content.', JSON.stringify(result));
    }
    // Title: the answer's filename, else "transcript".
    await openInView(page, { job_id: 'j7', result: { text: 'a' } });
    assert.equal(await page.textContent('#result-filename'), 'transcript');
    assert.equal(await app(page, (a) => a.transcriptState.title), 'transcript');
    // A button that starts its rename, not a field the Tab key edits.
    assert.deepEqual(await page.$eval('#result-filename', (t) => [t.getAttribute('role'), t.tabIndex, t.isContentEditable]), ['button', 0, false]);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('hostile speaker labels and texts are rendered as text', async () => {
    await viewStateAgain(o);
    const evil = '"><img src=x onerror="window.__pwned=1">';
    const evil2 = "<script>window.__pwned=2</script>' &amp;";
    await openInView(page, { job_id: 'local_h', filename: '<b>title</b>', result: { transcript: { segments: [
      { start: 0, end: 1, speaker: evil, text: '<i>x</i> & <svg onload="window.__pwned=3">' },
      { start: 1, end: 2, speaker: evil2, text: 'plain' },
    ] } } });
    const seen = await page.evaluate(() => ({
      names: [...document.querySelectorAll('#result-body .speaker-name')].map((e) => [e.textContent, e.dataset.raw]),
      blocks: [...document.querySelectorAll('#result-body .speaker-block')].map((e) => e.dataset.speaker),
      text: document.querySelector('#result-body .seg-text').textContent,
      elements: document.querySelectorAll('#result-body img, #result-body script, #result-body svg, #result-body i, #result-panel b').length,
      title: document.getElementById('result-filename').textContent,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(seen.names, [[evil, evil], [evil2, evil2]]);
    assert.deepEqual(seen.blocks, [evil, evil2]);
    assert.equal(seen.text, '<i>x</i> & <svg onload="window.__pwned=3">');
    assert.equal(seen.title, '<b>title</b>');
    assert.equal(seen.elements, 0);
    assert.equal(seen.pwned, null);
    // A hostile display name too.
    await app(page, (a, n) => a.commitSpeakerRename('"><img src=x onerror="window.__pwned=1">', n), '<img src=y onerror="window.__pwned=4">');
    const after = await page.evaluate(() => ({
      name: document.querySelector('#result-body .speaker-name').textContent,
      imgs: document.querySelectorAll('#result-body img').length,
      pwned: window.__pwned ?? null,
    }));
    assert.deepEqual(after, { name: '<img src=y onerror="window.__pwned=4">', imgs: 0, pwned: null });
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('opening tracks the source; the panel replaces the home stage', async () => {
    await viewStateAgain(o);
    await openInView(page, localAnswer(), '/media/a.wav');
    await openInView(page, cloudAnswer());
    const opened = bridge.invokes('telemetry_track').filter((a) => a.event === 'transcript_opened').map((a) => a.props);
    assert.deepEqual(opened, [{ source: 'local' }, { source: 'cloud' }]);
    assert.equal(await page.isVisible('#result-panel'), true);
    assert.equal(await page.isVisible('#home-stage'), false);
    await page.click('#result-back');
    assert.equal(await page.isVisible('#result-panel'), false);
    assert.equal(await page.isVisible('#home-stage'), true);
    assert.equal(await app(page, (a) => [a.transcriptState, a.currentJob, a.activeSegmentId]).then(JSON.stringify), '[null,null,null]');
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('edits of a cloud transcript: a quiet line says they are not saved, from the first edit; none for a local-only one', async () => {
    const NOTE = 'Not saved: edits to a cloud transcript change only this view and its exports.';
    const note = (page) => page.evaluate(() => {
      const n = document.getElementById('edit-note');
      return n.checkVisibility() ? n.textContent : null;
    });
    // The theme changes in place.
    await viewStateAgain(o);
    for (const theme of ['dark', 'light']) {
      await page.evaluate(async (th) => (await import('/core/theme.js')).applyTheme(th), theme);
      bridge.clear();
      // Local-only: edits are saved, nothing to say.
      await openInView(page, localAnswer());
      await page.click('.seg-row[data-id="seg-0"] .del-btn');
      assert.equal(await page.isVisible('#revert-btn'), true);
      assert.equal(await note(page), null);
      await bridge.waitForInvoke('update_local_transcript');
      await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Saved ✓');
      await page.click('#result-close');

      // Cloud: nothing on opening, and no Save button; the first edit brings the line, at the
      // end of the action row, beside Export.
      await openInView(page, cloudAnswer('job_7f3a'));
      assert.equal(await note(page), null);
      assert.equal(await page.isVisible('#save-btn'), false);
      await page.click('.seg-row[data-id="seg-1"] .edit-btn');
      await page.keyboard.press('Control+A'); // an edit starts with the caret at the end
      await page.keyboard.type('Hello.');
      await page.keyboard.press('Enter');
      assert.equal(await note(page), NOTE);
      const [noteBox, exportBox, rowBox] = await Promise.all(['#edit-note', '#export-btn', '.result-actions'].map((s) => page.locator(s).boundingBox()));
      assert.ok(exportBox.x + exportBox.width <= noteBox.x && noteBox.y < exportBox.y + exportBox.height, 'beside Export');
      assert.ok(noteBox.x + noteBox.width <= rowBox.x + rowBox.width, 'inside the row');
      await settled(page);
      await shoot(page, `viewer-cloud-edit-note-${theme}`);
      // A speaker rename is an edit too; Revert takes the edits and the line away.
      await page.click('#revert-btn');
      assert.equal(await note(page), null);
      await app(page, (a) => a.commitSpeakerRename('A', 'Ada'));
      assert.equal(await note(page), NOTE);
      // Opening another transcript starts without it.
      await openInView(page, localAnswer('local_other'));
      assert.equal(await note(page), null);
      assert.deepEqual(pageErrors(errors), []);
    }
  });

  await t.test('title rename: stored, put back on failure, stale answers ignored', async () => {
    const pending = [];
    await viewStateAgain(o, {
      rename_transcript: (args) => {
        const d = deferred();
        pending.push({ args, d });
        return d.promise;
      },
    });
    const rename = async (text) => {
      await page.click('#result-filename');
      await page.keyboard.press('Control+A');
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    await openInView(page, cloudAnswer('job_a'));
    // Unchanged or empty: no command; empty puts the old title back.
    await rename('Interview.MOV');
    await rename('   ');
    assert.equal(await page.textContent('#result-filename'), 'Interview.MOV');
    assert.equal(pending.length, 0);

    // Success applies while the same id is open.
    await rename('  Final cut  ');
    await bridge.waitForInvoke('rename_transcript');
    assert.deepEqual(pending[0].args, { id: 'job_a', filename: 'Final cut' });
    assert.equal(await page.textContent('#result-filename'), 'Final cut');
    pending[0].d.resolve({ id: 'job_a', filename: 'Final cut' });
    await page.waitForFunction(async () => (await import('/app.js')).transcriptState.title === 'Final cut');

    // Failure while open: the old title comes back, toast cut to 120 characters.
    await rename('Other');
    await bridge.waitForInvoke('rename_transcript', { count: 2 });
    pending[1].d.reject('server 500: ' + 'x'.repeat(300));
    await page.waitForSelector('.toast-item');
    assert.equal(await page.textContent('.toast-item'), "Couldn't rename: " + ('server 500: ' + 'x'.repeat(300)).slice(0, 120));
    assert.equal(await page.textContent('#result-filename'), 'Final cut');
    assert.equal(await app(page, (a) => a.transcriptState.title), 'Final cut');

    // Stale answers: the rename of A ends after B has opened; B is left alone.
    await rename('A renamed');
    await rename('A again'); // a second rename while the first waits
    await bridge.waitForInvoke('rename_transcript', { count: 4 });
    await openInView(page, localAnswer('local_b'));
    pending[2].d.resolve({});
    pending[3].d.reject('not found');
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === "Couldn't rename: not found"));
    assert.equal(await page.textContent('#result-filename'), 'Board meeting.wav');
    assert.equal(await app(page, (a) => a.transcriptState.title), 'Board meeting.wav');
    assert.deepEqual(pageErrors(errors), []);
  });
});

// The rows of the auto-save's timing share one page on a still clock, each from what a fresh
// page shows (viewStateAgain); the row that ends on a reload (Ctrl+R's flush) is last.
test('one page on a still clock: the auto-save, its failure, edits and read-only cloud ids', async (t) => {
  const o = await env.open(t, { clock: true });
  const { page, bridge, errors } = o;
  await t.test('local-only: three quick edits give one auto-save 800 ms after the last, then no revert', async () => {
    await viewStateAgain(o);
    await openInView(page, localAnswer());
    assert.equal(await page.isVisible('#revert-btn'), false);

    // 1: edit a segment's text.
    await page.click('.seg-row[data-id="seg-1"] .edit-btn');
    assert.equal(await page.getAttribute('.seg-row[data-id="seg-1"]', 'class'), 'seg-row editing');
    await page.keyboard.press('Control+A'); // an edit starts with the caret at the end
    await page.keyboard.type('Revenue rose.');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#revert-btn'), true);
    await page.clock.runFor(500);
    // 2: rename a speaker (every block of that label).
    await page.click('.speaker-block[data-speaker="SPEAKER_00"] .speaker-name');
    await page.keyboard.type('Maria');
    await page.keyboard.press('Enter');
    await page.clock.runFor(500);
    // 3: delete a segment.
    await page.click('.seg-row[data-id="seg-4"] .del-btn');
    await page.clock.runFor(799);
    assert.deepEqual(bridge.invokes('update_local_transcript'), []);
    await page.clock.runFor(1);
    const [args] = await bridge.waitForInvoke('update_local_transcript');
    assert.deepEqual(args, {
      id: 'local_interview',
      title: 'Board meeting.wav',
      segments: [
        { start: 0, end: 4.2, speaker: 'Maria', text: 'Good morning, everyone. Let us begin with the quarterly figures.' },
        { start: 4.2, end: 9.8, speaker: 'Maria', text: 'Revenue rose.' },
        { start: 10.5, end: 15, speaker: 'SPEAKER_01', text: 'That is better than we planned. What drove the north?' },
        { start: 15, end: 22.4, speaker: 'Maria', text: 'Two new distributors, and the price change in March.' },
        { start: 27.5, end: 31, speaker: 'SPEAKER_01', text: 'Please do. Next item: hiring.' },
      ],
    });
    await page.waitForFunction(() => document.getElementById('save-btn').textContent === 'Saved ✓');
    assert.equal(await page.isVisible('#revert-btn'), false);
    assert.equal(await app(page, (a) => a.hasEdits()), false);
    assert.deepEqual(await page.$$eval('.speaker-name', (e) => e.map((x) => x.textContent)), ['Maria', 'SPEAKER_01', 'Maria', 'SPEAKER_01']);
    await page.clock.runFor(1500);
    assert.equal(await page.textContent('#save-btn'), 'Save to Library');
    await page.clock.runFor(5000);
    assert.equal(bridge.invokes('update_local_transcript').length, 1);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('cloud ids are read-only: no Save to Library button, and nothing written', async () => {
    await viewStateAgain(o);
    await openInView(page, cloudAnswer('job_7f3a'));
    assert.equal(await page.isVisible('#save-btn'), false, 'nothing to save offered');
    await page.click('.seg-row[data-id="seg-1"] .edit-btn');
    await page.keyboard.press('Control+A'); // an edit starts with the caret at the end
    await page.keyboard.type('Hello.');
    await page.keyboard.press('Enter');
    await page.clock.runFor(5000);
    assert.equal(await page.isVisible('#save-btn'), false);
    assert.deepEqual(bridge.invokes('update_local_transcript'), []);
    // The edit stays in the open view and in what leaves it.
    assert.equal(await app(page, (a) => a.materializeTranscript().segments[1].text), 'Hello.');
    assert.equal(await page.isVisible('#revert-btn'), true);
    // A local-only transcript opened next offers it again.
    await openInView(page, localAnswer('local_next'));
    assert.equal(await page.isVisible('#save-btn'), true);
    assert.equal(await page.textContent('#save-btn'), 'Save to Library');
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('a failed auto-save keeps the edits and shows the error as status and toast', async () => {
    const err = 'read: No such file or directory (os error 2)';
    await viewStateAgain(o, { update_local_transcript: bridgeError(err) });
    await openInView(page, localAnswer());
    await page.click('.seg-row[data-id="seg-2"] .del-btn');
    await page.clock.runFor(800);
    await bridge.waitForInvoke('update_local_transcript');
    await page.waitForSelector('.toast-item');
    assert.equal(await page.textContent('.toast-item'), `Auto-save failed: ${err}`);
    assert.equal(await page.textContent('#status-text'), `Auto-save failed: ${err}`);
    assert.equal(await page.isVisible('#revert-btn'), true);
    assert.equal(await app(page, (a) => a.hasEdits()), true);
    // Revert brings the snapshot back and schedules a save of it.
    await page.click('#revert-btn');
    assert.equal(await page.isVisible('#revert-btn'), false);
    assert.equal((await bodyRows(page)).length, 6);
    await page.clock.runFor(800);
    await bridge.waitForInvoke('update_local_transcript', { count: 2 });
  });

  await t.test('edits: Escape restores, renaming back to the raw label removes the rename', async () => {
    await viewStateAgain(o);
    await openInView(page, localAnswer());
    await page.click('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name');
    await page.keyboard.type('Bo');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name'), 'SPEAKER_01');
    assert.equal(await page.isVisible('#revert-btn'), false);

    await page.click('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name');
    await page.keyboard.type('Bo');
    await page.keyboard.press('Enter');
    assert.equal(await page.isVisible('#revert-btn'), true);
    assert.equal(await page.textContent('.speaker-block[data-speaker="SPEAKER_01"] .speaker-avatar'), 'BO');
    for (const back of ['  ', 'SPEAKER_01']) {
      await page.click('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name');
      await page.keyboard.type(back);
      await page.keyboard.press('Enter');
      assert.equal(await page.textContent('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name'), 'SPEAKER_01');
      assert.equal(await page.isVisible('#revert-btn'), false, JSON.stringify(back));
      await page.click('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name');
      await page.keyboard.type('Bo');
      await page.keyboard.press('Enter');
    }
    // Segment edit: Escape puts the stored text back; an emptied text stays as an empty segment.
    await page.click('.seg-row[data-id="seg-0"] .edit-btn');
    await page.keyboard.press('Control+A'); // an edit starts with the caret at the end
    await page.keyboard.type('scratch');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('.seg-row[data-id="seg-0"] .seg-text'), 'Good morning, everyone. Let us begin with the quarterly figures.');
    assert.equal(await page.getAttribute('.seg-row[data-id="seg-0"] .seg-text', 'contenteditable'), null);
    await page.click('.seg-row[data-id="seg-0"] .edit-btn');
    await page.keyboard.press('Control+A'); // an edit starts with the caret at the end
    await page.keyboard.press('Delete');
    await page.keyboard.press('Enter');
    assert.equal(await app(page, (a) => a.transcriptState.segments[0].text), '');
    // Deleting renumbers nothing: ids keep their gaps.
    await page.click('.seg-row[data-id="seg-2"] .del-btn');
    assert.deepEqual((await bodyRows(page)).map((r) => r.id), ['seg-0', 'seg-1', 'seg-3', 'seg-4', 'seg-5']);
    await page.clock.runFor(800);
    assert.equal(bridge.invokes('update_local_transcript').length, 1);
  });

  await t.test('a waiting auto-save is written on close and before another transcript opens; a delete drops it', async () => {
    await viewStateAgain(o);
    // Close within 800 ms of an edit.
    await openInView(page, localAnswer('local_a'));
    await page.click('.seg-row[data-id="seg-0"] .del-btn');
    await page.clock.runFor(300);
    await page.click('#result-close');
    const [saved] = await bridge.waitForInvoke('update_local_transcript');
    assert.equal(saved.id, 'local_a');
    assert.equal(saved.segments.length, 5);
    // Opening another transcript writes the first one's edits under its own id.
    await openInView(page, localAnswer('local_b'));
    await app(page, (a) => a.commitSpeakerRename('Ana', 'Ana P.'));
    await openInView(page, localAnswer('local_c'));
    const calls = await bridge.waitForInvoke('update_local_transcript', { count: 2 });
    assert.equal(calls[1].id, 'local_b');
    assert.equal(calls[1].segments[4].speaker, 'Ana P.');
    // Deleted while open: nothing is stored and the view closes.
    await page.click('.seg-row[data-id="seg-0"] .del-btn');
    await app(page, (a) => a.ensureNotEditing(['local_x', 'local_c']));
    assert.equal(await page.isVisible('#result-panel'), false);
    await page.clock.runFor(5000);
    assert.equal(bridge.invokes('update_local_transcript').length, 2);
    // Ctrl+R's flush also writes a waiting save (and nothing when none waits).
    await openInView(page, localAnswer('local_d'));
    await app(page, (a) => a.commitSpeakerRename('Ana', 'Anna'));
    const reloaded = page.waitForEvent('load');
    await page.locator('#result-body').press('Control+r');
    const flushed = await bridge.waitForInvoke('update_local_transcript', { count: 3 });
    assert.equal(flushed[2].id, 'local_d');
    // The page restarts after the write: the test ends on the restarted page, never while it
    // loads (closing a context in the middle of a load has hung chromium).
    await reloaded;
    await page.waitForFunction(() => window.TM);
    assert.deepEqual(pageErrors(errors), []);
  });
});
