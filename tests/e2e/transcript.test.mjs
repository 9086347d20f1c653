// The transcript view end to end: a local WAV plays under the transcript, the active row
// follows the playhead, and exports land where the (automation-answered) save panel points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { painted, screenshot, useApp, waitUntil } from './lib/app.mjs';
import { writeWav } from './lib/wav.mjs';

// The automation build's save panel answers files in the scratch folder.
const { app, scratch: saveDir } = useApp({
  signIn: true,
  scratch: 'tm-e2e-exports-',
  env: ({ scratch }) => ({ TALLOWMERE_AUTOMATION_SAVE_DIR: scratch }),
});

const SEGMENTS = [
  { start: 0, end: 1, speaker: 'Ana', text: 'Hello from the first second.' },
  { start: 1, end: 2, speaker: 'Ben', text: 'Fish & chips <today>.' },
  { start: 2, end: 3, speaker: 'Ana', text: 'And the last words.' },
];

// The active row's id, or null.
const activeRow = (d) =>
  d.executeScript("const r = document.querySelectorAll('#result-body .seg-row.active'); return r.length === 1 ? r[0].dataset.id : (r.length ? 'many' : null);");

test('a transcript with a local WAV plays, follows the playhead and exports SRT and DOCX', { timeout: 60000 }, async () => {
  const d = app.driver;
  const wav = writeWav(path.join(app.dataRoot, 'meeting 1.wav'), { seconds: 3 });

  // Open it the way the library does with the command's answer: source_path is the media.
  const opened = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const m = await import('/app.js');
       const answer = { job_id: 'local_e2e1', filename: 'meeting 1.wav', result: { segments: arguments[1] }, source_path: arguments[0] };
       m.setCurrentJob(answer);
       m.initTranscriptState(answer, answer.source_path);
       m.showScreen('home');
       m.renderResult();
       await m.bodyComplete();
       // The player gives the element its file once the sound server has answered.
       let media = document.querySelector('#player-host .media-player');
       while (media && !media.hasAttribute('src')) {
         await new Promise((r) => setTimeout(r, 20));
         media = document.querySelector('#player-host .media-player');
       }
       return { tag: media && media.tagName, src: media && media.src, rows: document.querySelectorAll('#result-body .seg-row').length };
     })().then(done, (e) => done({ error: String(e && e.stack || e) }));`,
    wav,
    SEGMENTS,
  );
  assert.equal(opened.error, undefined, opened.error);
  assert.equal(opened.tag, 'AUDIO');
  assert.equal(opened.src, await d.executeScript('return window.shellBridge.fileUrl(arguments[0])', wav));
  assert.match(opened.src, /^file:\/\/.*meeting%201\.wav$/);
  assert.equal(opened.rows, 3);

  await waitUntil(async () => (await d.executeScript("return document.querySelector('#player-host .media-player').readyState")) >= 1, {
    timeout: 15000,
    what: 'the media metadata through fileUrl',
  });
  const duration = await d.executeScript("return document.querySelector('#player-host .media-player').duration");
  assert.ok(Math.abs(duration - 3) < 0.05, `duration ${duration}`);
  assert.equal(await activeRow(d), null);

  // Play for a moment (muted): where the sandbox has no audio output the element may not
  // advance, so the rest of the test moves the playhead with seekTo.
  const played = await d.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const el = document.querySelector('#player-host .media-player');
     el.muted = true;
     const finish = () => { const t = el.currentTime; el.pause(); done({ t }); };
     el.play().then(() => setTimeout(finish, 1200), (e) => done({ t: el.currentTime, error: String(e) }));`,
  );
  if (played.t > 0 && !played.error) {
    console.log(`# played to ${played.t}s`);
    await waitUntil(async () => (await activeRow(d)) === (played.t >= 2 ? 'seg-2' : played.t >= 1 ? 'seg-1' : 'seg-0'), {
      what: 'the active row after playing',
    });
  } else {
    console.log(`# playback did not advance here (${JSON.stringify(played)}); following checked by seeking`);
  }

  // Each seek moves the playhead (and plays); the view's timeupdate handler, registered
  // before ours, has moved the active row by the time ours runs, where we pause.
  for (const [t, want] of [[2.2, 'seg-2'], [0.3, 'seg-0'], [1.5, 'seg-1']]) {
    const r = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       (async () => {
         const player = await import('/player.js');
         const el = player.currentMedia();
         el.pause();
         const row = () => { const r = document.querySelectorAll('#result-body .seg-row.active'); return r.length === 1 ? r[0].dataset.id : r.length; };
         let seen = null;
         const heard = new Promise((resolve) => el.addEventListener('timeupdate', () => { el.pause(); seen = { now: el.currentTime, row: row() }; resolve(); }, { once: true }));
         player.seekTo(arguments[0]);
         const at = el.currentTime;
         await Promise.race([heard, new Promise((resolve) => setTimeout(resolve, 2000))]);
         if (!seen) { el.pause(); el.dispatchEvent(new Event('timeupdate')); }
         return { at, seen, now: el.currentTime, row: row() };
       })().then(done, (e) => done({ error: String(e) }));`,
      t,
    );
    assert.ok(Math.abs(r.at - t) < 0.05, `currentTime after seekTo(${t}): ${JSON.stringify(r)}`);
    assert.ok(Math.abs(r.now - t) < 0.3, `still near ${t}: ${JSON.stringify(r)}`);
    assert.equal(r.row, want, JSON.stringify(r));
  }
  await screenshot(d, 'transcript-view');

  // Export through the menu; the save panel answers saveDir joined with the default name.
  const exportVia = async (fmt) => {
    await d.executeScript("document.getElementById('export-btn').click()");
    await waitUntil(
      async () => d.executeScript("return !document.getElementById('export-menu').classList.contains('hidden')"),
      { what: 'the export menu' },
    );
    const clicked = await d.executeScript(
      `const b = document.querySelector('#export-menu .export-item[data-fmt="' + arguments[0] + '"]');
       if (!b) return false; b.click(); return true;`,
      fmt,
    );
    assert.ok(clicked, `the ${fmt} item in the export menu`);
    const file = path.join(saveDir, `meeting 1.${fmt}`);
    await waitUntil(async () => fs.existsSync(file) && fs.statSync(file).size > 0, { timeout: 15000, what: `${file}` });
    return file;
  };

  const srtFile = await exportVia('srt');
  const srt = fs.readFileSync(srtFile, 'utf8');
  assert.match(srt, /^1\r?\n00:00:00,000 --> 00:00:01,000\r?\n/);
  assert.equal(srt.split(/\r?\n/).filter((l) => l.includes(' --> ')).length, 3);
  assert.match(srt, /Fish & chips <today>\./);

  const docxFile = await exportVia('docx');
  const unzip = spawnSync('unzip', ['-p', docxFile, 'word/document.xml'], { encoding: 'utf8' });
  assert.equal(unzip.status, 0, unzip.stderr);
  assert.match(unzip.stdout, /Hello from the first second\./);
  assert.match(unzip.stdout, /Fish &amp; chips &lt;today&gt;\./);
  assert.match(unzip.stdout, /Ben/);

  // Home's status line is hidden under the open view: the message shows as a toast over
  // the view, on top of it.
  await waitUntil(
    async () => d.executeScript(`return [...document.querySelectorAll('.toast-item.on')].some((t) => {
      const r = t.getBoundingClientRect();
      return /^Exported to .*meeting 1\\.docx$/.test(t.textContent) && getComputedStyle(t).opacity === '1'
        && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === t;
    });`),
    { what: 'the export message over the view' },
  );
  await painted(d);
  await screenshot(d, 'transcript-exported');
  assert.deepEqual(fs.readdirSync(saveDir).sort(), ['meeting 1.docx', 'meeting 1.srt']);
});
