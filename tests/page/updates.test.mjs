// Self-update in the page: the silent check at start-up and every hour, the restart
// offer (banner with "Later", sidebar chip, Settings line), the download progress, the
// blocking "Update required" screen, and what a failed check, download or install shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, homeAsFresh, rowAnswers, answersIn, bridgeError, deferred } from './lib/harness.mjs';

const env = pageEnv();

const OFFER = {
  available: true, current_version: '2.4.1', date: '2026-12-01 9:30:00.5 +00:00:00',
  minimum_version: null, notes: 'Faster uploads.', ready: false, required: false, version: '2.5.0',
};

// Real focus changes (other pages under test concurrency) must not start checks behind
// the test's back; the Settings lines the update code writes are put in when the page
// has none of its own yet. The clock stands still unless a test asks otherwise: the
// start-up's own check 4 s in would otherwise come at any moment of a slow run and write
// the Settings line a test reads.
async function open(t, opts = {}) {
  return env.open(t, {
    clock: true,
    ...opts,
    beforeLoad: async (page) => {
      await page.addInitScript(() => {
        window.addEventListener('focus', (e) => { if (e.isTrusted) e.stopImmediatePropagation(); }, true);
        document.addEventListener('DOMContentLoaded', () => {
          for (const [tag, id] of [['p', 'update-status'], ['p', 'update-notes'], ['button', 'update-check-btn'], ['button', 'update-install-btn']]) {
            if (document.getElementById(id)) continue;
            const el = document.createElement(tag);
            el.id = id;
            if (id === 'update-install-btn') el.className = 'hidden';
            document.body.appendChild(el);
          }
        });
      });
      if (opts.beforeLoad) await opts.beforeLoad(page);
    },
  });
}

const call = (page, fn, ...args) => page.evaluate(async ([f, a]) => (await import('/app.js'))[f](...a), [fn, args]);
const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
const shown = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return !!el && !el.classList.contains('hidden') && !el.hidden && getComputedStyle(el).display !== 'none';
}, id);
const tracked = (bridge, name) => bridge.invokes('telemetry_track').filter((a) => a.event === name).map((a) => a.props);

// What the rows read of the page's update lines, as a fresh page shows them.
const FRESH_IDS = ['update-toast', 'update-toast-text', 'sidebar-update-btn', 'sidebar-version', 'update-status',
  'update-notes', 'update-check-btn', 'update-install-btn', 'update-required', 'update-required-status', 'update-required-go'];
const readLines = (page) => page.evaluate((ids) => Object.fromEntries(ids.map((id) => {
  const el = document.getElementById(id);
  return [id, el && {
    className: el.className, hidden: el.hidden, disabled: el.disabled ?? null, title: el.title,
    text: el.children.length ? null : el.textContent,
  }];
})), FRESH_IDS);

// A shared page keeps its fresh look (read once, right after it opened) to put back before
// each row: Home as a fresh page shows it (homeAsFresh), the update lines, the banner, chip
// and blocking screen as a fresh page shows them, no snooze record, nothing the update code
// kept of the checks before (forgetUpdates: no offer held, no version ready), the update
// commands unanswered and then the row's own answers, the calls forgotten.
async function openShared(t, opts) {
  const o = await open(t, opts);
  o.fresh = await readLines(o.page);
  return o;
}
async function updatesAgain(o, answers = {}) {
  await o.page.evaluate(async (lines) => {
    (await import('/updates.js')).forgetUpdates();
    for (const [id, l] of Object.entries(lines)) {
      const el = document.getElementById(id);
      if (!el || !l) continue;
      el.className = l.className;
      el.hidden = l.hidden;
      if (l.disabled !== null) el.disabled = l.disabled;
      el.title = l.title;
      if (l.text !== null) el.textContent = l.text;
    }
    localStorage.removeItem('tallowmere_update_snooze');
  }, o.fresh);
  await homeAsFresh(o, { answers: rowAnswers(['check_for_updates', 'download_update', 'install_update'], answers) });
}

// The start-up's silent check and the hourly one, on a page of its own: its start is what it
// reads.
test('a silent check 4 seconds after start-up and every hour; an offer starts the download', async (t) => {
  const { page, bridge, errors } = await open(t, { answers: { check_for_updates: OFFER, download_update: () => new Promise(() => {}) } });
  await page.clock.runFor(3900);
  assert.equal(bridge.invokes('check_for_updates').length, 0);
  await page.clock.runFor(200);
  await bridge.waitForInvoke('download_update');
  assert.equal(await text(page, 'update-status'), 'Downloading version 2.5.0…', 'even on a silent check');
  assert.equal(await text(page, 'update-notes'), 'Faster uploads.');
  await page.clock.runFor(3_600_000);
  await bridge.until((b) => b.invokes('check_for_updates').length === 2, { what: 'the hourly check' });
  assert.deepEqual(tracked(bridge, 'update_available'), [{ version: '2.5.0', required: false }], 'sent on first sight only');
  assert.deepEqual(errors, []);
});

// The native side refuses to replace a folder that is not the program's own with a
// sentence that names the folder, behind "not updatable: ": the page shows that sentence
// and nothing else decides it (a folder may be called anything).
const REFUSALS = [
  ['not updatable: this copy was built from source in /home/ada/src/tallowmere/build: update it with git and scripts/run.sh',
    'This copy was built from source in /home/ada/src/tallowmere/build: update it with git and scripts/run.sh.'],
  ['not updatable: the folder /home/ada/.local holds more than Tallowmere, or was not made from a release package: install the new version the way this one was installed',
    'The folder /home/ada/.local holds more than Tallowmere, or was not made from a release package: install the new version the way this one was installed.'],
  // A folder whose name holds words another kind is told by.
  ['not updatable: the folder /srv/connection timeout/error sending request for url holds more than Tallowmere, or was not made from a release package: install the new version the way this one was installed',
    'The folder /srv/connection timeout/error sending request for url holds more than Tallowmere, or was not made from a release package: install the new version the way this one was installed.'],
];

// One page, each row put back to what a fresh page shows (updatesAgain), what the update
// code kept of the rows before included: no row depends on the rows before it.
test('one page: failed downloads, progress, the banner, installing, release notes, failure kinds, snooze records, the checks, then a folder not the program\'s own', async (t) => {
  const o = await openShared(t);
  const { page, bridge } = o;
  await t.test('a failed download clears "Downloading version …" on a silent check and reports it on a manual one', async () => {
    let download = deferred();
    await updatesAgain(o, { check_for_updates: OFFER, download_update: () => download.promise });

    await call(page, 'checkForUpdates', { silent: true });
    assert.equal(await text(page, 'update-status'), 'Downloading version 2.5.0…');
    await bridge.emit('update-download-progress', { downloaded: 2, total: 5, version: '2.5.0' });
    assert.equal(await text(page, 'update-status'), 'Downloading version 2.5.0… 40%');
    download.reject('download failed: http: Operation timed out');
    await page.waitForFunction(() => document.getElementById('update-status').textContent === '');

    // A package its signature refuses is refused at every try: said on a silent check too,
    // so the first look at Settings (or a press while that download runs) shows it.
    download = deferred();
    await call(page, 'checkForUpdates', { silent: true });
    download.reject('download failed: bad signature: the package\'s signature does not match');
    await page.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Download failed'));
    assert.equal(await text(page, 'update-status'),
      "Download failed: version 2.5.0 isn't signed with Tallowmere's key, so it was not installed.");

    download = deferred();
    await page.evaluate(() => document.getElementById('update-check-btn').click());
    await bridge.until((b) => b.invokes('download_update').length === 3, { what: 'the manual check\'s download' });
    download.reject('download failed: Download request failed with status: 503');
    await page.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Download failed'));
    assert.equal(await text(page, 'update-status'), 'Download failed: version 2.5.0 — download request failed with status: 503');

    // A silent failure after the line moved on leaves the line alone.
    download = deferred();
    await call(page, 'checkForUpdates', { silent: true });
    await bridge.emit('update-ready', { version: '2.5.0' });
    download.reject('download failed: cancelled');
    await answersIn(o, ['download_update']);
    assert.equal(await text(page, 'update-status'), 'Version 2.5.0 is ready.');
  });
  await t.test('progress shows as a percentage until a version is ready; events without a total change nothing', async () => {
    await updatesAgain(o);
    const cases = [
      [{ downloaded: 5_242_880, total: 10_485_760, version: '2.5.0' }, 'Downloading version 2.5.0… 50%'],
      [{ downloaded: 1, total: 3, version: '2.5.0' }, 'Downloading version 2.5.0… 33%'],
      [{ downloaded: 900, total: null, version: '2.5.0' }, 'Downloading version 2.5.0… 33%'],
      [{ downloaded: 900, total: 0, version: '2.5.0' }, 'Downloading version 2.5.0… 33%'],
      [{ downloaded: 12, total: 10, version: '2.5.0' }, 'Downloading version 2.5.0… 100%'],
      [{ downloaded: 1, total: 2 }, 'Downloading version … 50%'],
    ];
    for (const [payload, want] of cases) {
      await bridge.emit('update-download-progress', payload);
      assert.equal(await text(page, 'update-status'), want, JSON.stringify(payload));
    }
    await bridge.emit('update-ready', { version: '2.5.0' });
    await bridge.emit('update-download-progress', { downloaded: 1, total: 4, version: '2.5.0' });
    assert.equal(await text(page, 'update-status'), 'Version 2.5.0 is ready.');
  });

  await t.test('the banner offers the restart; "Later" keeps it away for that version for a day', async () => {
    await updatesAgain(o);
    await bridge.emit('update-ready', { version: '2.5.0' });
    assert.equal(await shown(page, 'update-toast'), true);
    assert.equal(await text(page, 'update-toast-text'), 'TallowMere 2.5.0 is ready');
    const chip = await page.evaluate(() => {
      const c = document.getElementById('sidebar-update-btn');
      return { text: c.textContent, title: c.title, disabled: c.disabled, hidden: c.classList.contains('hidden'),
        hasUpdate: document.getElementById('sidebar-version').classList.contains('has-update') };
    });
    assert.deepEqual(chip, { text: 'Restart to update', title: 'Restart into TallowMere 2.5.0', disabled: false, hidden: false, hasUpdate: true });
    assert.equal(await text(page, 'update-status'), 'Version 2.5.0 is ready.');
    assert.equal(await shown(page, 'update-install-btn'), true);
    assert.equal(await text(page, 'update-install-btn'), 'Restart to update');

    await page.click('#update-toast-dismiss');
    assert.equal(await shown(page, 'update-toast'), false);
    const now = await page.evaluate(() => Date.now());
    const record = JSON.parse(await page.evaluate(() => localStorage.getItem('tallowmere_update_snooze')));
    assert.deepEqual(record, { version: '2.5.0', until: now + 86_400_000 });
    assert.deepEqual(tracked(bridge, 'update_later_clicked'), [{ version: '2.5.0' }]);

    await bridge.emit('update-ready', { version: '2.5.0' });
    assert.equal(await shown(page, 'update-toast'), false, 'snoozed');
    assert.equal(await shown(page, 'sidebar-update-btn'), true, 'the chip stays');
    await page.clock.runFor(86_400_001);
    await bridge.emit('update-ready', { version: '2.5.0' });
    assert.equal(await shown(page, 'update-toast'), true, 'a day later');

    await page.click('#update-toast-dismiss');
    await bridge.emit('update-ready', { version: '2.5.1' });
    assert.equal(await shown(page, 'update-toast'), true, 'a newer version is not snoozed by an older record');
    assert.equal(await text(page, 'update-toast-text'), 'TallowMere 2.5.1 is ready');
  });

  await t.test('installing from the banner, the chip or Settings; a failure is reported and can be retried', async () => {
    let install = deferred();
    await updatesAgain(o, { install_update: () => install.promise });
    await bridge.emit('update-ready', { version: '2.5.0' });

    await page.click('#sidebar-update-btn');
    await bridge.waitForInvoke('install_update');
    assert.deepEqual(await page.evaluate(() => {
      const c = document.getElementById('sidebar-update-btn');
      return [c.textContent, c.disabled];
    }), ['Restarting…', true]);
    assert.equal(await text(page, 'update-status'), 'Restarting…');
    assert.deepEqual(tracked(bridge, 'update_install_clicked'), [{ version: '2.5.0' }]);
    install.reject('install failed: move the new version into /opt/tallowmere: Permission denied (os error 13)');
    await page.waitForFunction(() => document.getElementById('sidebar-update-btn').textContent === 'Update failed — retry');
    assert.equal(await page.evaluate(() => document.getElementById('sidebar-update-btn').disabled), false);
    assert.equal(await text(page, 'update-status'),
      'Update failed: install failed: move the new version into /opt/tallowmere: Permission denied (os error 13)');

    install = deferred();
    await page.click('#update-toast-install');
    assert.equal(await shown(page, 'update-toast'), false, 'the banner hides at once');
    await bridge.until((b) => b.invokes('install_update').length === 2, { what: 'the banner install' });
    install.resolve(null);

    install = deferred();
    await page.evaluate(() => document.getElementById('update-install-btn').click());
    await bridge.until((b) => b.invokes('install_update').length === 3, { what: 'the Settings install' });
    // A package its signature refused at the install is told as a download's would be.
    install.reject("install failed: bad signature: the signature's trusted comment does not match");
    await page.waitForFunction(() => document.getElementById('update-status').textContent.startsWith('Update failed'));
    assert.equal(await text(page, 'update-status'),
      "Update failed: version 2.5.0 isn't signed with Tallowmere's key, so it was not installed.");
  });

  await t.test('release notes are shown as text, never as markup', async () => {
    const notes = '<img src="x" onerror="window.__pwned = 1"><b>Bold</b> & more';
    await updatesAgain(o, { check_for_updates: { ...OFFER, notes }, download_update: () => new Promise(() => {}) });
    await call(page, 'checkForUpdates', { silent: false });
    assert.equal(await text(page, 'update-notes'), notes);
    assert.deepEqual(await page.evaluate(() => ({
      children: document.getElementById('update-notes').children.length,
      pwned: window.__pwned ?? null,
    })), { children: 0, pwned: null });
  });

  await t.test('only the native side\'s prefixes decide: a refusal and a road that failed are told by where they start', async () => {
    const cases = [
      // [error text, kind]
      [`download failed: ${REFUSALS[0][0]}`, 'not-updatable'],
      [`install failed: ${REFUSALS[1][0]}`, 'not-updatable'],
      [REFUSALS[2][0], 'not-updatable'],
      ['check failed: error sending request for url (https://u.example/updates.json): timed out: less than 1 bytes a second for 30 s', 'offline'],
      ["download failed: bad signature: the package's signature does not match", 'bad-signature'],
      ['install failed: bad signature: the signature is for version 2.4.0, not 2.5.0', 'bad-signature'],
      // Words further in are another party's or a path's.
      ['install failed: unpack /home/ada/not updatable: x', 'other'],
      ['install failed: the package holds bin/not updatable: x, which its list does not name', 'other'],
      ['install failed: unpack /home/ada/bad signature: x', 'other'],
      ['download failed: create /tmp/signature/x: Permission denied (os error 13)', 'other'],
      ['check failed: the update server answered status 504', 'other'],
      ['check failed: the release document is not valid JSON: "connection timeout" at 1:1', 'other'],
    ];
    const got = await page.evaluate(async (cs) => {
      const m = await import('/core/errors.js');
      return cs.map(([t]) => m.failureKind(t));
    }, cases);
    assert.deepEqual(got, cases.map(([, kind]) => kind));
  });

  await t.test('an unreadable or stale snooze record snoozes nothing', async () => {
    await updatesAgain(o);
    const cases = [
      ['not JSON', '{oops'],
      ['another version', JSON.stringify({ version: '2.4.9', until: 8.64e15 })],
      ['expired', JSON.stringify({ version: '2.5.0', until: 1 })],
      ['until as text', JSON.stringify({ version: '2.5.0', until: '9999999999999' })],
    ];
    for (const [name, value] of cases) {
      // The record is read when a version is ready; the banner is hidden as "Later" hides it.
      await page.evaluate((v) => {
        localStorage.setItem('tallowmere_update_snooze', v);
        document.getElementById('update-toast').classList.add('hidden');
      }, value);
      await bridge.emit('update-ready', { version: '2.5.0' });
      assert.equal(await shown(page, 'update-toast'), true, name);
    }
  });

  await t.test('manual and silent checks: up to date, unreachable and other failures', async () => {
    let answer = { available: false };
    await updatesAgain(o, { check_for_updates: () => answer });
    const cases = [
      [{ available: false }, false, 'Up to date.'],
      [{ available: false }, true, ''],
      [bridgeError('check failed: error sending request for url (https://u.example/updates.json): Could not resolve host'), false, "Couldn't reach the update server."],
      [bridgeError('check failed: error sending request for url (https://u.example/updates.json): timed out: less than 1 bytes a second for 30 s'), false, "Couldn't reach the update server."],
      // The words of a failure that reached the server are not read as a road that failed.
      [bridgeError('check failed: the release document is not valid JSON: "connection timeout" at 1:1'), false, `Couldn't check: check failed: the release document is not valid JSON: "connection timeout" at 1:1`],
      [bridgeError('check failed: the update server answered status 504'), false, "Couldn't check: check failed: the update server answered status 504"],
      [bridgeError('updater unavailable: no update public key is configured'), false, "Couldn't check: updater unavailable: no update public key is configured"],
      [bridgeError('check failed: error sending request for url (x)'), true, "Couldn't check: updater unavailable: no update public key is configured"],
    ];
    for (const [a, silent, want] of cases) {
      answer = a;
      await page.evaluate(async (s) => { try { await (await import('/app.js')).checkForUpdates({ silent: s }); } catch {} }, silent);
      assert.equal(await text(page, 'update-status'), want, `${JSON.stringify(a)} silent=${silent}`);
    }
  });

  await t.test('a folder that is not the program\'s own is not updated: Settings gives the native sentence, on silent checks too', async () => {
    for (const [refusal, sentence] of REFUSALS) {
      const required = { ...OFFER, minimum_version: '2.5', required: true, version: '2.6.0' };
      let answer = OFFER;
      // Each refusal from what a fresh page shows, the blocking screen of the one before
      // hidden again.
      await updatesAgain(o, {
        check_for_updates: () => answer,
        download_update: () => bridgeError(`download failed: ${refusal}`),
        install_update: () => bridgeError(`install failed: ${refusal}`),
      });
      for (const silent of [true, false]) {
        await call(page, 'checkForUpdates', { silent });
        await page.waitForFunction(() => !document.getElementById('update-status').textContent.startsWith('Downloading'));
        assert.equal(await text(page, 'update-status'), `Version 2.5.0 is available. ${sentence}`, `silent=${silent}`);
      }
      assert.equal(await shown(page, 'update-install-btn'), false, 'no restart is offered');
      assert.equal(await call(page, 'installPendingUpdate'), false);
      assert.equal(await text(page, 'update-status'), sentence);

      // The update-required screen says it instead of blaming the connection.
      answer = required;
      await call(page, 'checkForUpdates', { silent: true });
      await page.waitForSelector('#update-required:not(.hidden)');
      await page.click('#update-required-go');
      await bridge.until((b) => b.invokes('install_update').length === 2, { what: '"Update now"' });
      await page.waitForFunction(() => !document.getElementById('update-required-go').disabled);
      assert.equal(await text(page, 'update-required-status'), sentence);
    }
  });
});

// A start signed out, where the start-up's own check finds a required version.
test('a required update blocks the window above the sign-in gate and downloads only on "Update now"', async (t) => {
  const required = { ...OFFER, minimum_version: '2.5', required: true, version: '2.6.0' };
  let install = deferred();
  const { page, bridge } = await open(t, {
    clock: true,
    answers: { auth_status: false, check_for_updates: required, install_update: () => install.promise },
  });
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await page.clock.runFor(4100);
  await page.waitForSelector('#update-required:not(.hidden)');
  assert.equal(await text(page, 'update-required-status'), 'Version 2.6.0 is available.');
  const top = await page.evaluate(() => {
    const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return !!el && !!el.closest('#update-required');
  });
  assert.equal(top, true, 'drawn above the sign-in gate');
  assert.deepEqual(await page.evaluate(() => ({
    title: document.getElementById('update-required-title').textContent,
    text: document.querySelector('#update-required .update-required-text').textContent,
    go: document.getElementById('update-required-go').textContent,
  })), {
    title: 'Update required',
    text: 'This version of TallowMere is no longer supported. Update to keep transcribing — it takes a few seconds.',
    go: 'Update now',
  });
  assert.equal(bridge.invokes('download_update').length, 0, 'no download before "Update now"');
  assert.deepEqual(tracked(bridge, 'update_required_shown'), [{ version: '2.6.0', minimum: '2.5' }]);
  assert.deepEqual(tracked(bridge, 'update_available'), [{ version: '2.6.0', required: true }]);

  await page.click('#update-required-go');
  await bridge.waitForInvoke('install_update');
  assert.equal(await page.evaluate(() => document.getElementById('update-required-go').disabled), true);
  assert.equal(await text(page, 'update-required-status'), 'Downloading…');
  await bridge.emit('update-download-progress', { downloaded: 5_242_880, total: 10_485_760, version: '2.6.0' });
  assert.equal(await text(page, 'update-required-status'), 'Downloading… 50%');
  install.reject('install failed: error sending request for url (https://u.example/p.tar.gz)');
  await page.waitForFunction(() => !document.getElementById('update-required-go').disabled);
  assert.equal(await text(page, 'update-required-status'), "Couldn't update — check your connection and try again.");
  assert.equal(await shown(page, 'update-required'), true, 'nothing hides it');
});
