// Transcript view: the export menu end to end with the bridge double (SRT and DOCX
// hand-offs, cancel, failure), copy, and screenshots of the view in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, settled, bridgeError } from './lib/harness.mjs';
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

test('export menu: SRT and DOCX land where the save panel points, with every edit', async (t) => {
  const { page, bridge, errors } = await env.open(t, {
    answers: {
      saveDialog: (opts) => `/home/u/Exports/${opts.defaultPath.split('/').pop()}`,
    },
  });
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

test('the save panel opens in the folder of the last export that was written, kept across a restart', async (t) => {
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
    const { page, bridge, context } = await env.open(t, {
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
    await context.close();
  }
});

test('export menu: toggles, closes on an outside click, cancel writes nothing, failures show', async (t) => {
  const fail = 'write /ro/x.vtt: Permission denied (os error 13)';
  const { page, bridge, errors } = await env.open(t, { answers: { saveDialog: null, export_text_file: bridgeError(fail) } });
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
  await new Promise((r) => setTimeout(r, 200)); // the rejection reaches the page
  assert.equal(await page.textContent('#copy-btn'), 'Copy');
});

for (const theme of ['dark', 'light']) {
  test(`screenshots of the view in the ${theme} theme`, async (t) => {
    fs.mkdirSync(OUT, { recursive: true });
    const { page, errors } = await env.open(t, {
      storage: { tallowmere_theme: theme },
      beforeLoad: (p) => routeMedia(p, '**/media/tone.wav', silentWav(40)),
    });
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
