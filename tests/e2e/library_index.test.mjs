// A large library between two launches, on the build users run: the first launch lists it
// (Home does at every start) and keeps its index; the files change while the application
// is not running; the next launch's listing, as the page takes it, shows the files as they
// are, and its index follows them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { appId, useApp, waitUntil } from './lib/app.mjs';

const COUNT = 300;

function writeTranscript(dir, id, title, createdAt, text = 'Words of the meeting.') {
  const doc = {
    id, title, created_at: createdAt, source: 'local', duration_seconds: 30,
    segments: [{ start: 0, end: 30, speaker: 'Ana', text }],
  };
  fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(doc));
}

const { launch, scratch } = useApp({ standin: false, start: false, scratch: 'tallowmere-index-' });

const transcriptsOf = (app) => path.join(app.dirs.XDG_DATA_HOME, appId, 'transcripts');

// The listing as the page takes it (in slices), newest first: "id=title" each.
async function pageListing(app) {
  const rows = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    import('/library/listing.js').then((m) => m.listLocalRows()).then(
      (list) => done(list.map((r) => r.id + '=' + r.title)), (e) => done(String(e)));`);
  assert.ok(Array.isArray(rows), String(rows));
  return rows;
}

test('the next launch lists the files as they are, not as the index kept them', { timeout: 120000 }, async () => {
  const kept = path.join(scratch, 'transcripts');
  const first = await launch({
    prepare(dirs) {
      const dir = path.join(dirs.XDG_DATA_HOME, appId, 'transcripts');
      fs.mkdirSync(dir, { recursive: true });
      for (let i = 0; i < COUNT; i += 1) writeTranscript(dir, `t${i}`, `Meeting ${i}`, 1700000000 + i);
    },
  });
  const index = path.join(transcriptsOf(first), '.listing-index');
  await waitUntil(() => fs.existsSync(index), { timeout: 30000, what: 'the listing index' });
  const before = await pageListing(first);
  assert.equal(before.length, COUNT);
  // Taken out before the application ends (its data folders go with it).
  fs.renameSync(transcriptsOf(first), kept);
  await first.stop();

  // Changed while no application ran: a title rewritten, a file removed, one added.
  writeTranscript(kept, 't5', 'Renamed meanwhile', 1700000005);
  fs.unlinkSync(path.join(kept, 't7.json'));
  writeTranscript(kept, 'new', 'Added meanwhile', 1800000000);

  const next = await launch({
    prepare(dirs) {
      fs.mkdirSync(path.join(dirs.XDG_DATA_HOME, appId), { recursive: true });
      fs.renameSync(kept, path.join(dirs.XDG_DATA_HOME, appId, 'transcripts'));
    },
  });
  const want = ['new=Added meanwhile',
    ...before.filter((r) => !r.startsWith('t7=')).map((r) => (r.startsWith('t5=') ? 't5=Renamed meanwhile' : r))];
  assert.deepEqual(await pageListing(next), want);

  // The index is written again to match the files.
  const names = () => {
    try {
      return JSON.parse(fs.readFileSync(path.join(transcriptsOf(next), '.listing-index'), 'utf8')).files
        .map((f) => `${f.id}=${f.title}`).sort();
    } catch {
      return [];
    }
  };
  await waitUntil(() => JSON.stringify(names()) === JSON.stringify(want.slice().sort()),
    { timeout: 30000, what: 'the index to follow the files' });
});
