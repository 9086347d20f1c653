// A long library listing on the build users run: the answer (long enough to be fetched from
// the application's scheme rather than sent in the bridge message's reply) reaches the page
// whole, and the answer kept between listings follows every change of the files, made by
// the store or from outside. Many long answers in flight at once all reach their calls,
// handed over in memory by our module in the web process and, without it, fetched; without
// the module in the web process at all, the short answers come as script text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { appId, invoke, useApp } from './lib/app.mjs';

let dir;

const COUNT = 2000;
const ODD_TITLE = 'Café ☕ 𝄞 "quoted" \\ </script> \u2028 line';

function writeTranscript(id, title, createdAt, text = 'A few words about the budget.') {
  const doc = {
    id, title, created_at: createdAt, source: 'local', duration_seconds: 12.5,
    segments: [{ start: 0, end: 12.5, speaker: 'Ana', text }],
  };
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(doc));
}

const { app, restart } = useApp({
  standin: false,
  prepare(dirs) {
    dir = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
    fs.mkdirSync(dir, { recursive: true });
    for (let i = 0; i < COUNT; i += 1) writeTranscript(`t${i}`, `Meeting ${i}`, 1700000000 + i);
    writeTranscript('odd', ODD_TITLE, 1600000000, 'Ünïcödé text ✓');
  },
});

// The listing as the page gets it.
async function listing() {
  const r = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.shellBridge.invoke('list_local_transcripts').then(
      (rows) => done({ rows, text: JSON.stringify(rows).length }),
      (error) => done({ error: String(error) }));`);
  assert.equal(r.error, undefined, r.error);
  return r;
}

const titles = (rows) => new Map(rows.map((row) => [row.id, row.title]));

test('a long listing reaches the page whole, and the kept answer follows the files', { timeout: 120000 }, async () => {
  const first = await listing();
  assert.equal(first.rows.length, COUNT + 1);
  assert.ok(first.text > 256 * 1024, `long enough to be fetched: ${first.text} bytes`);
  assert.deepEqual(first.rows[0], {
    id: `t${COUNT - 1}`, title: `Meeting ${COUNT - 1}`, created_at: 1700000000 + COUNT - 1, source_path: null,
    source: 'local', model_id: null, duration_seconds: 12.5, size_bytes: fs.statSync(path.join(dir, `t${COUNT - 1}.json`)).size,
    preview: 'A few words about the budget.',
  });
  const odd = first.rows[first.rows.length - 1];
  assert.equal(odd.title, ODD_TITLE);
  assert.equal(odd.preview, 'Ünïcödé text ✓');

  // A path of the answers that waits for no fetch answers nothing.
  const none = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    fetch('/.answer/0123').then((r) => done(r.status), (e) => done(String(e)));`);
  assert.equal(none, 404);

  // Repeated: the same rows.
  const second = await listing();
  assert.deepEqual(second.rows, first.rows);

  // Changed from outside: a title rewritten, a file removed, one added; each shows.
  writeTranscript('t5', 'Renamed outside', 1700000005);
  fs.unlinkSync(path.join(dir, 't7.json'));
  writeTranscript('new', 'Added outside', 1800000000);
  const third = await listing();
  const t3 = titles(third.rows);
  assert.equal(third.rows.length, COUNT + 1);
  assert.equal(t3.get('t5'), 'Renamed outside');
  assert.equal(t3.has('t7'), false);
  assert.equal(third.rows[0].title, 'Added outside');

  // Changed by the store: a save shows at the next listing.
  const saved = await invoke(app.driver, 'update_local_transcript', { id: 't9', title: 'Saved here', segments: [] });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const fourth = await listing();
  assert.equal(titles(fourth.rows).get('t9'), 'Saved here');
  assert.equal(fourth.rows.find((row) => row.id === 't9').preview, '');

  // And nothing changed: the same rows once more.
  assert.deepEqual((await listing()).rows, fourth.rows);
});

// `n` listings called at once: each call's row count, or its error.
async function listingsAtOnce(n) {
  await app.driver.manage().setTimeouts({ script: 120000 });
  return app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const calls = Array.from({ length: arguments[0] }, () =>
      window.shellBridge.invoke('list_local_transcripts').then(
        (rows) => ({ rows: rows.length, first: rows[0].id }),
        (error) => ({ error: String(error) })));
    Promise.all(calls).then(done);`, n);
}

test('32 long listings at once all answer, in memory and fetched, with our module and without', { timeout: 360000 }, async () => {
  // Without the handover in memory, every answer waits in the application for its fetch.
  // Without our module in the web process, the envelopes come as script text as well.
  const ways = [
    ['in memory', null],
    ['fetched', { TALLOWMERE_ANSWER_IN_MEMORY: '0' }],
    ['without our module', { TALLOWMERE_WEB_PROCESS_MODULE: '0' }],
  ];
  for (const [way, env] of ways) {
    if (env) await restart({ env });
    const results = await listingsAtOnce(32);
    assert.equal(results.length, 32);
    assert.deepEqual(results.filter((r) => r.error !== undefined), [], way);
    for (const r of results) assert.equal(r.rows, COUNT + 1, way);
  }
  // And a short answer and an error, without the module.
  assert.deepEqual(await invoke(app.driver, 'file_size_bytes', { path: '/nonexistent/x.wav' }), {
    ok: false, error: 'file gone: /nonexistent/x.wav', type: 'string',
  });
  assert.equal((await invoke(app.driver, 'get_settings', {})).ok, true);
});
