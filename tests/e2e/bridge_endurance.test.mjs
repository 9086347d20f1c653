// The page bridge under load, on the build users run: thousands of mixed commands with
// several in flight at once (synchronous and asynchronous, small and large answers,
// errors), interleaved with native events. The process stays up, and every call is
// answered exactly once with its own answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { activateAction, appId, appIsRunning, invoke, useApp, waitUntil } from './lib/app.mjs';

const BIG_SEGMENTS = 5000;
const CALLS = 3000;
const IN_FLIGHT = 4;
const EVENTS = 150;

function writeTranscript(dir, id, segments) {
  const rows = [];
  for (let i = 0; i < segments; i++) {
    rows.push({ start: i * 3, end: i * 3 + 2.5, speaker: `Speaker ${i % 3}`, text: `Segment ${i} of ${id}: "quoted" & <tagged> é` });
  }
  const doc = {
    id,
    title: `Transcript ${id}`,
    created_at: 1700000000,
    source: 'local',
    duration_seconds: segments * 3,
    segments: rows,
  };
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(doc, null, 2));
}

const { app } = useApp({
  prepare(dirs) {
    const transcripts = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
    fs.mkdirSync(transcripts, { recursive: true });
    writeTranscript(transcripts, 'local_big', BIG_SEGMENTS);
    for (let i = 0; i < 5; i++) writeTranscript(transcripts, `local_small_${i}`, 3);
  },
});

test('thousands of mixed commands and events: every call answered once, the process stays up', { timeout: 1200000 }, async () => {
  const d = app.driver;
  const exportPath = path.join(app.dataRoot, 'endurance-export.txt');
  await d.executeScript(
    `const [calls, inFlight, exportPath, bigSegments] = arguments;
     const kinds = [
       ['get_settings', {}, (v) => v && typeof v === 'object' && 'watch' in v],
       ['get_local_transcript', { id: 'local_big' },
         (v) => v.job_id === 'local_big' && v.result.transcript.segments.length === bigSegments &&
                v.result.transcript.segments[bigSegments - 1].text.startsWith('Segment ' + (bigSegments - 1) + ' ')],
       ['get_local_transcript', { id: 'local_small_2' },
         (v) => v.job_id === 'local_small_2' && v.result.transcript.segments.length === 3],
       ['list_local_transcripts', {}, (v) => Array.isArray(v) && v.length === 6],
       ['auth_status', {}, (v) => v === false],
       ['file_size_bytes', { path: '/nonexistent/endurance.wav' }, null,
         (e) => e === 'file gone: /nonexistent/endurance.wav'],
       ['no_such_command', {}, null, (e) => e === 'command no_such_command not found'],
       ['site_public_json', { path: '/api/region-status' }, (v) => v !== undefined],
       ['export_text_file', { filePath: exportPath, contents: 'endurance' }, () => true],
       ['list_active_jobs', {}, (v) => Array.isArray(v)],
     ];
     // The large answer once in twenty calls; the small ones make up the rest.
     while (kinds.length < 20) kinds.push(kinds[kinds.length % 10 === 1 ? 0 : kinds.length % 10]);
     const state = { done: false, answered: 0, wrong: [], settled: new Uint8Array(calls), twice: 0,
                     events: [], started: Date.now() };
     window.__endurance = state;
     window.shellBridge.listen('queue-update', (e) => {
       const p = e && 'payload' in e ? e.payload : e;
       state.events.push(Array.isArray(p) && p.length ? p[0].seq : -1);
     });
     let next = 0;
     async function worker() {
       while (next < calls) {
         const i = next++;
         const [cmd, args, ok, bad] = kinds[i % kinds.length];
         const settle = (verdict, what) => {
           if (state.settled[i]) { state.twice++; return; }
           state.settled[i] = 1;
           state.answered++;
           if (!verdict && state.wrong.length < 10) state.wrong.push(i + ' ' + cmd + ': ' + what);
         };
         try {
           const v = await window.shellBridge.invoke(cmd, args);
           settle(ok ? ok(v) : false, 'answered ' + JSON.stringify(v).slice(0, 200));
         } catch (e) {
           settle(bad ? bad(e) : false, 'failed ' + String(e).slice(0, 200));
         }
       }
     }
     Promise.all(Array.from({ length: inFlight }, worker)).then(() => { state.ms = Date.now() - state.started; state.done = true; });`,
    CALLS,
    IN_FLIGHT,
    exportPath,
    BIG_SEGMENTS,
  );

  // Native events while the commands run.
  for (let seq = 0; seq < EVENTS; seq++) {
    await activateAction('automation-emit', `[<('queue-update', '[{"seq":${seq}}]')>]`);
  }

  await waitUntil(async () => d.executeScript('return window.__endurance.done;'), {
    timeout: 1100000,
    interval: 500,
    what: 'every command to be answered',
  });
  await waitUntil(async () => (await d.executeScript('return window.__endurance.events.length;')) >= EVENTS, {
    timeout: 20000,
    what: 'every event to arrive',
  });
  const r = await d.executeScript(
    `const s = window.__endurance;
     return { ms: s.ms, answered: s.answered, twice: s.twice, wrong: s.wrong, events: s.events,
              unsettled: s.settled.length - s.settled.reduce((a, b) => a + b, 0) };`,
  );
  console.log(`[endurance] ${CALLS} calls in ${r.ms} ms`);
  assert.deepEqual(r.wrong, []);
  assert.equal(r.answered, CALLS);
  assert.equal(r.unsettled, 0);
  assert.equal(r.twice, 0);
  assert.deepEqual(r.events, Array.from({ length: EVENTS }, (_, i) => i), 'events arrive once each, in order');
  assert.ok(await appIsRunning(), 'the application is still running');
  assert.deepEqual(await invoke(d, 'file_size_bytes', { path: exportPath }), { ok: true, value: 9 });
});
