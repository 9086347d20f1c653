// When the service cannot be reached or refuses the session: the local transcripts still
// show on Home and in the Library, the failed cloud listing says so where the list is
// (the screen frame's error state, with its retry), a refused session takes the signed-out
// path; and failures reach the user as plain sentences without addresses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, answersIn, bridgeError, deferred, homeAsFresh } from './lib/harness.mjs';

const env = pageEnv();

const OFFLINE = 'http: error sending request for url (http://127.0.0.1:41234/v1/jobs?limit=50&token=abc): Failed to connect to 127.0.0.1 port 41234 after 0 ms: Couldn\'t connect to server';
const CANT_REACH = "Can't reach Tallowmere. Check your connection and try again.";
const LIST_FAILED = `Couldn't load your cloud transcripts. ${CANT_REACH}`;

const local = (id, title, created_at) => ({
  id, title, created_at, source_path: null, source: 'file', model_id: null, duration_seconds: 42, size_bytes: 100, preview: '',
});
const LOCAL = [local('local_a', 'Standup notes', 3000), local('local_b', 'Budget call', 2000)];
const SIGNED_IN = { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } };

const homeTitles = (page) => page.$$eval('#home-recent-row .home-card--item', (cs) => cs.map((c) => c.dataset.title));
const libraryTitles = (page) => page.$$eval('#library-rows .library-card', (cs) => cs.map((c) => c.dataset.id));
const errorBox = (page, slot) => page.evaluate((id) => {
  const box = document.querySelector(`#${id} .tm-error`);
  return box ? { text: box.querySelector('.tm-error-text').textContent, retry: box.querySelector('.tm-error-retry')?.textContent ?? null } : null;
}, slot);

// What the Home row shows, its generated content included.
const homeRowShows = (page) => page.evaluate(() => {
  const row = document.getElementById('home-recent-row');
  const generated = getComputedStyle(row, '::before').content;
  return `${generated === 'none' || generated === 'normal' ? '' : generated.replace(/^"|"$/g, '')}${row.textContent}`;
});

// The commands the rows of the shared page answer, as a fresh page has them (the double's
// own answer, or none).
const ROW_ANSWERS = { list_local_transcripts: [], list_jobs: undefined, file_size_bytes: undefined, transcribe_file_cloud: undefined };

// On the shared page: what a fresh page shows at its start (homeAsFresh once the listings
// before it ended, neither list's failure shown), the answers of a fresh page with `answers`
// over them, the calls so far forgotten, then the start-up's listing of the Home row run
// again on those answers.
async function offlineAgain(o, answers = {}) {
  await homeAsFresh(o, { answers: { ...ROW_ANSWERS, ...SIGNED_IN, ...answers }, quiet: ['list_local_transcripts', 'list_jobs'] });
  await o.page.evaluate(async () => {
    for (const id of ['home-recent-cloud-state', 'library-cloud-state']) document.getElementById(id)?.replaceChildren();
    await (await import('/app.js')).refreshHomeRecent();
  });
}

// Home's row and the Library while the service cannot be reached, the update download's
// sentences and an unreachable file transcription share one page. The first row reads the
// start's listing; each later row first puts back what a fresh page shows, the start-up's
// listing run again on its own answers (offlineAgain).
test('the lists offline, the update download\'s sentences and an unreachable file transcription on one page', async (t) => {
  let cloud = () => Promise.reject(OFFLINE);
  const o = await env.open(t, {
    answers: { ...SIGNED_IN, list_local_transcripts: LOCAL, list_jobs: () => cloud() },
  });
  const { page, bridge, errors } = o;
  await t.test('offline: Home and the Library keep the local transcripts and show the failed cloud list with a retry that recovers', async () => {
    await page.waitForSelector('#home-recent-cloud-state .tm-error');
    assert.deepEqual(await homeTitles(page), ['Standup notes', 'Budget call']);
    assert.deepEqual(await errorBox(page, 'home-recent-cloud-state'), { text: LIST_FAILED, retry: 'Try again' });
    assert.equal(await page.$('#home-recent-row .home-row-empty'), null, 'never "No transcripts yet" while the list is incomplete');

    await page.evaluate(() => window.TM.showScreen('library'));
    await page.click('.sb-link[data-tab="library"]');
    await page.waitForSelector('#library-cloud-state .tm-error');
    assert.deepEqual(await libraryTitles(page), ['local_a', 'local_b']);
    assert.deepEqual(await errorBox(page, 'library-cloud-state'), { text: LIST_FAILED, retry: 'Try again' });
    const shown = await page.textContent('#screen-library');
    assert.ok(!shown.includes('127.0.0.1') && !shown.includes('token'), shown);

    // The service is back: the retry loads the cloud list and the failure goes.
    cloud = () => ({ jobs: [{ job_id: 'job-9', filename: 'Cloud only.m4a', created_at: 4000, status: 'done' }] });
    const calls = bridge.invokes('list_jobs').length;
    await page.click('#library-cloud-state .tm-error-retry');
    await page.waitForFunction(() => !document.querySelector('#library-cloud-state .tm-error'));
    assert.ok(bridge.invokes('list_jobs').length > calls);
    assert.deepEqual(await libraryTitles(page), ['job-9', 'local_a', 'local_b']);

    // Home's own retry.
    cloud = () => Promise.reject(OFFLINE);
    await page.evaluate(async () => (await import('/app.js')).refreshHomeRecent());
    await page.waitForSelector('#home-recent-cloud-state .tm-error', { state: 'attached' });
    cloud = () => ({ jobs: [] });
    await page.evaluate(() => document.querySelector('#home-recent-cloud-state .tm-error-retry').click());
    await page.waitForFunction(() => !document.querySelector('#home-recent-cloud-state .tm-error'));
    assert.equal(bridge.invokes('sign_out').length, 0, 'an unreachable service never signs anyone out');
    assert.deepEqual(errors, []);
  });

  await t.test('offline, or the sign-in service down, with nothing on this computer: the failure, and Home says its row lists only this computer\'s transcripts', async () => {
    const failures = [
      // [the cloud list's failure, what the failure above the row says]
      [OFFLINE, LIST_FAILED],
      ['auth: unavailable: the identity provider answered 503', "Couldn't load your cloud transcripts. The Tallowmere sign-in service isn’t answering"],
    ];
    for (const [failure, sentence] of failures) {
      await offlineAgain(o, { list_local_transcripts: [], list_jobs: bridgeError(failure) });
      await page.waitForSelector('#home-recent-cloud-state .tm-error');
      const said = (await errorBox(page, 'home-recent-cloud-state')).text;
      assert.ok(said.startsWith(sentence), `${failure}: ${said}`);
      assert.equal(await homeRowShows(page), 'Showing only this computer’s transcripts — none yet.', failure);
      await page.click('.sb-link[data-tab="library"]');
      await page.waitForSelector('#library-cloud-state .tm-error');
      assert.equal(await page.textContent('#library-rows'), '', failure);
      assert.equal(await page.$('#library-rows .library-empty'), null, failure);
    }
  });

  // (The sentence of every failure text is in the one table of failure_kinds.test.mjs.)
  await t.test('error sentences: update downloads', async () => {
    const UNSIGNED = "version 2.5.0 isn't signed with Tallowmere's key, so it was not installed.";
    const downloads = [
      ['download failed: bad signature: the package was signed with key 0A1B2C3D4E5F6071, not with the trusted key 1122334455667788', UNSIGNED],
      ["download failed: bad signature: the package's signature does not match", UNSIGNED],
      ["install failed: bad signature: the signature's trusted comment does not match", UNSIGNED],
      // Words of a signature in another failure's text (a path, the update host's answer).
      ['download failed: create /tmp/signature keys/tallowmere-update-Ab12: Permission denied (os error 13)',
        'version 2.5.0 — create /tmp/signature keys/tallowmere-update-Ab12: Permission denied (os error 13)'],
      ['download failed: Download request failed with status: 403 (minisign trusted key)',
        'version 2.5.0 — download request failed with status: 403 (minisign trusted key)'],
      ['download failed: http: error sending request for url (http://127.0.0.1:5/pkg.tar.gz): Couldn\'t connect to server',
        "version 2.5.0 — can't reach Tallowmere. Check your connection and try again."],
    ];
    const gotDownloads = await page.evaluate(async (cs) => {
      const m = await import('/core/errors.js');
      return cs.map(([text]) => m.updateDownloadText('2.5.0', text));
    }, downloads);
    assert.deepEqual(gotDownloads, downloads.map((c) => c[1]));
  });

  await t.test('a file transcription that cannot reach the service says so in plain words', async () => {
    await offlineAgain(o, { file_size_bytes: 10, transcribe_file_cloud: bridgeError(OFFLINE) });
    const outcome = await page.evaluate(async () => (await import('/app.js')).handleFilePath('/media/one.wav'));
    assert.deepEqual(outcome, { ok: false, reason: `Transcription failed: ${CANT_REACH}` });
    assert.equal(await page.textContent('#status-text'), `Transcription failed: ${CANT_REACH}`);
  });
});

test('a refused session takes the signed-out path once, and the local transcripts stay', async (t) => {
  const cases = [
    'unauthorized',
    'auth: not signed in',
  ];
  // Each a page of its own (the sign-out is for good), a subtest's, so the next takes a new
  // page in the context the last one used.
  for (const refusal of cases) {
    await t.test(refusal, async (st) => {
      const me = deferred();
      const { page, bridge } = await env.open(st, {
        answers: { ...SIGNED_IN, get_me: () => me.promise, list_local_transcripts: LOCAL, list_jobs: bridgeError(refusal) },
      });
      await page.waitForSelector('#auth-gate:not(.hidden)');
      await page.waitForSelector('.toast-item');
      assert.equal(await page.textContent('#status-text'), 'Tallowmere session expired — sign in again to continue using Cloud.', refusal);
      assert.equal(await page.textContent('.toast-item'), 'Your Tallowmere session expired. Sign in again to continue using Cloud.', refusal);
      assert.equal(bridge.invokes('sign_out').length, 1, refusal);
      assert.equal(await page.evaluate(() => window.TM.isSignedIn()), false, refusal);
      assert.equal(await page.$('#home-recent-cloud-state .tm-error'), null, 'a refused session is not an unreachable service');
      assert.deepEqual(await homeTitles(page), ['Standup notes', 'Budget call'], refusal);
      // The account answer that comes late changes nothing.
      me.reject('unauthorized');
      await answersIn({ page, bridge }, ['get_me']);
      assert.equal(bridge.invokes('sign_out').length, 1, refusal);
    });
  }
});

test('a manual update check whose download is refused names the version once', async (t) => {
  // A still clock: the start-up's own check, 4 s after the start, cannot start its download
  // over the refusal on a slow machine.
  const { page } = await env.open(t, {
    clock: true,
    answers: {
      check_for_updates: { available: true, version: '2.5.0', current_version: '2.4.1', notes: '', required: false, ready: false },
      download_update: bridgeError('download failed: bad signature: the package was signed with key 0A1B2C3D4E5F6071, not with the trusted key 1122334455667788'),
    },
  });
  await page.evaluate(async () => (await import('/updates.js')).checkForUpdates({ silent: false }));
  await page.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Download failed'));
  assert.equal(await page.textContent('#update-status'),
    "Download failed: version 2.5.0 isn't signed with Tallowmere's key, so it was not installed.");
});

test('a session restored at start: the Home row, first listed before the page knew, lists the cloud rows once it does', async (t) => {
  // The keyring's answer comes after Home's first listing, as in the application, where
  // no sign-in event follows a restored session.
  const status = deferred();
  const { page, bridge } = await env.open(t, {
    answers: {
      ...SIGNED_IN,
      auth_status: () => status.promise,
      list_local_transcripts: LOCAL,
      list_jobs: { jobs: [{ job_id: 'job-9', filename: 'Cloud only.m4a', created_at: 4000, status: 'done' }] },
    },
  });
  await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 2);
  assert.equal(bridge.invokes('list_jobs').length, 0, 'signed out as far as the page knows');
  status.resolve(true);
  await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 3);
  assert.deepEqual(await homeTitles(page), ['Cloud only.m4a', 'Standup notes', 'Budget call']);
});
