// Transcript view: the export menu end to end with the bridge double (SRT and DOCX
// hand-offs, cancel, failure), copy, and screenshots of the view in both themes. Two pages:
// the export rows and the screenshots on one, each put back to what a fresh page shows
// (exportAgain); copy's "Copied!" on one with a still clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, answersIn, homeAsFresh, rowAnswers, settled, bridgeError } from './lib/harness.mjs';
import { localAnswer, openInView, app, pageErrors, routeMedia, silentWav } from './lib/viewer_fixture.mjs';
import { buildSrt, FORMATS, formatLabel } from '../../ui/exports.js';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');

// The fixture as the view hands it on after renaming SPEAKER_00 to "Maria".
function edited() {
  const a = localAnswer();
  return {
    jobId: a.job_id,
    title: a.filename,
    segments: a.result.transcript.segments.map((s) => ({ ...s, speaker: s.speaker === 'SPEAKER_00' ? 'Maria' : s.speaker })),
  };
}

// The commands the shared page's rows answer; a row's answers replace them all (null where it
// gives none, as a fresh page answers a command it was given no answer for).
const EXPORT_COMMANDS = ['saveDialog', 'export_text_file', 'export_docx', 'update_local_transcript'];

// On the shared page, what a fresh one shows at a row's start: Home as a fresh page shows it
// (homeAsFresh: no save waiting, one a row left dropped, never written; the view closed with
// its menu; the window's default size), local storage as `storage` alone (a fresh page's is
// empty: no export folder kept, the dark theme) and the theme it names applied as the start
// applies it, no hover, no page errors before these steps; `answers` given, the calls
// forgotten.
async function exportAgain(o, { answers = {}, storage = {} } = {}) {
  const { page, bridge, errors } = o;
  errors.length = 0; // those of the steps below count, as a fresh page's start does
  await page.evaluate((entries) => {
    localStorage.clear();
    for (const [k, v] of entries) localStorage.setItem(k, v);
  }, Object.entries(storage));
  await homeAsFresh(o, { answers: rowAnswers(EXPORT_COMMANDS, answers) });
  await page.mouse.move(0, 0); // no hover left on the view's buttons
}

// The export rows and the screenshots share one page, each from what a fresh page shows
// (exportAgain). The page serves the screenshots' media as a fresh one of theirs did.
test('one page: the export menu, the save panel\'s folder, and the view\'s screenshots', async (t) => {
  const o = await env.open(t, { beforeLoad: (p) => routeMedia(p, '**/media/tone.wav', silentWav(40)) });
  const { page, bridge, errors } = o;

  await t.test('export menu: SRT and DOCX land where the save panel points, with every edit', async () => {
    await exportAgain(o, { answers: { saveDialog: (opts) => `/home/u/Exports/${opts.defaultPath.split('/').pop()}` } });
    await openInView(page, localAnswer());
    await app(page, (a) => a.commitSpeakerRename('SPEAKER_00', 'Maria'));

    assert.equal(await page.isVisible('#export-menu'), false);
    await page.click('#export-btn');
    assert.deepEqual(
      await page.$$eval('#export-menu .export-item', (items) => items.map((i) => [i.dataset.fmt, i.textContent])),
      FORMATS.map((f) => [f, formatLabel(f)]),
    );
    assert.equal(await page.getAttribute('#export-btn', 'aria-expanded'), 'true');
    await page.click('.export-item[data-fmt="srt"]');
    assert.equal(await page.isVisible('#export-menu'), false);
    const [srt] = await bridge.waitForInvoke('export_text_file');
    assert.deepEqual(bridge.named('saveDialog').map((c) => c.args), [{
      title: 'Save as SRT',
      defaultPath: 'Board meeting.srt',
      filters: [{ name: 'SRT', extensions: ['srt'] }],
    }]);
    assert.deepEqual(srt, { filePath: '/home/u/Exports/Board meeting.srt', contents: buildSrt(edited()) });
    assert.match(srt.contents, /^1\n00:00:00,000 --> 00:00:04,200\nMaria: Good morning/);
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === 'Exported to Exports/Board meeting.srt'));
    assert.equal(await page.textContent('#status-text'), 'Exported to Exports/Board meeting.srt');
    assert.equal(await page.isVisible('#spinner'), false);

    // The next save panel opens where the last export went.
    await page.click('#export-btn');
    await page.click('.export-item[data-fmt="docx"]');
    const [docx] = await bridge.waitForInvoke('export_docx');
    assert.equal(bridge.named('saveDialog')[1].args.defaultPath, '/home/u/Exports/Board meeting.docx');
    assert.deepEqual(docx, { filePath: '/home/u/Exports/Board meeting.docx', transcript: edited() });
    assert.deepEqual(pageErrors(errors), []);
  });

  // The folder is read from local storage at each export, so a case's stored folder is put
  // in place before it as a restart would find it.
  await t.test('the save panel opens in the folder of the last export that was written, kept across a restart', async () => {
    const cases = [
      // [folder kept before, the panel's answer, whether the write works, the folder kept after]
      [null, '/home/u/Music/a.txt', true, '/home/u/Music'],
      ['/home/u/Music', '/srv/out/a.txt', true, '/srv/out'],
      ['/home/u/Music', '/ro/a.txt', false, '/home/u/Music'],
      ['/home/u/Music', null, true, '/home/u/Music'],
      ['/', '/a.txt', true, '/'],
      ['relative/folder', '/x/a.txt', true, '/x'],
    ];
    for (const [before, chosen, works, after] of cases) {
      await exportAgain(o, {
        storage: before === null ? {} : { 'tallowmere.exportFolder': before },
        answers: { saveDialog: chosen, export_text_file: works ? null : bridgeError('write /ro/a.txt: Permission denied (os error 13)') },
      });
      await openInView(page, localAnswer());
      await page.click('#export-btn');
      await page.click('.export-item[data-fmt="txt"]');
      await bridge.waitForCall('saveDialog');
      await page.waitForFunction(() => !document.getElementById('status-text').textContent.endsWith('…'));
      const asked = bridge.named('saveDialog')[0].args.defaultPath;
      const kept = await page.evaluate(() => localStorage.getItem('tallowmere.exportFolder'));
      const label = `${before} then ${chosen}`;
      // A folder not written as an absolute path names none: the native panel's default.
      assert.equal(asked, before && before.startsWith('/') ? `${before.replace(/\/+$/, '')}/Board meeting.txt` : 'Board meeting.txt', label);
      assert.equal(kept, after, label);
    }
  });

  await t.test('export menu: toggles, closes on an outside click, cancel writes nothing, failures show', async () => {
    const fail = 'write /ro/x.vtt: Permission denied (os error 13)';
    await exportAgain(o, { answers: { saveDialog: null, export_text_file: bridgeError(fail) } });
    // No transcript: nothing opens.
    await page.evaluate(() => {
      document.getElementById('result-panel').classList.remove('hidden');
      document.getElementById('export-btn').click();
    });
    assert.equal(await page.isVisible('#export-menu'), false);
    await openInView(page, localAnswer());
    await page.click('#export-btn');
    await page.click('#export-btn');
    assert.equal(await page.isVisible('#export-menu'), false);
    await page.click('#export-btn');
    await page.click('#result-body');
    assert.equal(await page.isVisible('#export-menu'), false);

    // Cancelled save panel: no command, the status line empty again.
    await page.click('#export-btn');
    await page.click('.export-item[data-fmt="txt"]');
    await bridge.waitForCall('saveDialog');
    await page.waitForFunction(() => document.getElementById('status-text').textContent === '');
    assert.deepEqual(bridge.commands().filter((c) => c.startsWith('export_')), []);

    // A failing write: status and toast carry the error unchanged.
    bridge.answer('saveDialog', '/ro/x.vtt');
    await page.click('#export-btn');
    await page.click('.export-item[data-fmt="vtt"]');
    await page.waitForFunction((m) => [...document.querySelectorAll('.toast-item')].some((e) => e.textContent === m), `Export failed: ${fail}`);
    assert.equal(await page.textContent('#status-text'), `Export failed: ${fail}`);
    assert.deepEqual(pageErrors(errors), []);
  });

  for (const theme of ['dark', 'light']) {
    await t.test(`screenshots of the view in the ${theme} theme`, async () => {
      fs.mkdirSync(OUT, { recursive: true });
      await exportAgain(o, { storage: { tallowmere_theme: theme } });
      await openInView(page, localAnswer(), '/m/Board meeting.wav');
      await page.evaluate(async () => {
        const p = await import('/player.js');
        p.currentMedia().src = '/media/tone.wav';
        await new Promise((r) => p.currentMedia().addEventListener('loadedmetadata', r, { once: true }));
        // The note of the refused file:// URL before the test pointed the player at its media.
        document.querySelector('#player-host .player-error')?.remove();
      });
      await app(page, (a) => a.commitSpeakerRename('Ana', 'Ana Lopez'));
      await app(page, (a) => a.handleTimeUpdate(11));
      await page.evaluate(() => document.fonts.ready);
      await settled(page);
      await page.waitForTimeout(600); // the smooth follow scroll
      await page.screenshot({ path: path.join(OUT, `viewer-${theme}.png`) });

      // Editing a segment and a speaker name.
      await page.click('.seg-row[data-id="seg-3"] .edit-btn');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `viewer-${theme}-editing.png`) });
      await page.keyboard.press('Escape');
      await page.click('.speaker-block[data-speaker="SPEAKER_01"] .speaker-name');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `viewer-${theme}-speaker.png`) });
      await page.keyboard.press('Escape');

      // The export menu open and the pill shown.
      await page.hover('#result-body');
      await page.mouse.wheel(0, -100);
      await page.click('#export-btn');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `viewer-${theme}-menu.png`) });

      // Video at the minimum window size.
      await page.setViewportSize({ width: 600, height: 480 });
      await page.click('#result-close');
      await openInView(page, { ...localAnswer(), filename: 'Interview.MOV' }, '/m/Interview.MOV');
      await settled(page);
      await page.screenshot({ path: path.join(OUT, `viewer-${theme}-600x480.png`) });
      assert.deepEqual(pageErrors(errors), []);
    });
  }
});

test('copy puts the edited texts on the clipboard; a failure leaves "Copy"', async (t) => {
  const { page, bridge } = await env.open(t, { clock: true });
  await openInView(page, localAnswer());
  await page.click('.seg-row[data-id="seg-1"] .del-btn');
  await page.click('#copy-btn');
  const [args] = await bridge.waitForInvoke('write_clipboard');
  const segs = localAnswer().result.transcript.segments.filter((_, i) => i !== 1);
  assert.deepEqual(args, { text: segs.map((s) => s.text).join(' ') });
  await page.waitForFunction(() => document.getElementById('copy-btn').textContent === 'Copied!');
  await page.clock.runFor(1500);
  assert.equal(await page.textContent('#copy-btn'), 'Copy');
  bridge.answer('write_clipboard', bridgeError('clipboard: unavailable'));
  await page.click('#copy-btn');
  await bridge.waitForInvoke('write_clipboard', { count: 2 });
  await answersIn({ page, bridge }, ['write_clipboard']); // the rejection reaches the page
  assert.equal(await page.textContent('#copy-btn'), 'Copy');
});
