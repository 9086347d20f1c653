// The Settings screen: its sections and navigation, the storage figures with the recordings
// folder and the clearing of temporary files, the Privacy toggle and the deletion of the
// account with its typed confirmation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, answersIn, homeAsFresh, rowAnswers, settled, bridgeError, deferred } from './lib/harness.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');

const KB = 1024;
const MB = 1024 * KB;

const STATS = {
  data_dir: '/home/ada/.local/share/com.brastane.tallowmere',
  models_bytes: 2 * MB,
  recordings_bytes: 3 * MB,
  recordings_dir: '/tmp/tallowmere-recordings',
  recordings_is_default: true,
  tmp_bytes: 512 * KB,
  total_bytes: 10 * MB,
  transcripts_bytes: 4.5 * MB,
  transcripts_dir: '/home/ada/.local/share/com.brastane.tallowmere/transcripts',
};

async function openSettings(t, answers = {}, opts = {}) {
  const o = await env.open(t, { answers: { app_data_stats: STATS, get_me: { email: 'ada@example.test' }, ...answers }, ...opts });
  o.fresh = await controlsOf(o.page);
  // As the sidebar entry opens it (the sign-in gate would cover the entry while signed out).
  await o.page.evaluate(() => window.TM.showScreen('settings'));
  await o.page.waitForSelector('#screen-settings:not(.hidden)');
  return o;
}

// The commands the rows of the shared page answer: a row finds none of them answered but
// those openSettings answers.
const ROW_COMMANDS = ['app_data_stats', 'get_me', 'get_credits', 'telemetry_consent_state', 'telemetry_set_consent',
  'telemetry_anon_id', 'open_external', 'pick_folder', 'set_recordings_dir', 'clear_temp', 'api_request'];

// The screen's controls a row may change, kept as a fresh page has them before Settings first
// shows (openSettings keeps them in `fresh`): classes, text, value and whether disabled; and
// which navigation items are marked.
const CONTROLS = ['storage-transcripts', 'storage-tmp', 'storage-total', 'storage-recordings-size', 'storage-recordings-path',
  'storage-recordings-note', 'storage-reset', 'storage-status', 'storage-clear-temp',
  'acct-del-start', 'acct-del-confirm', 'acct-del-word', 'acct-del-go', 'acct-del-msg'];

function controlsOf(page) {
  return page.evaluate((ids) => ({
    controls: ids.map((id) => {
      const el = document.getElementById(id);
      return { id, className: el.className, text: el.children.length ? null : el.textContent, value: el.value ?? null, disabled: el.disabled ?? null };
    }),
    active: [...document.querySelectorAll('#settings-nav-list .settings-nav-item')].map((el) => el.classList.contains('active')),
  }), CONTROLS);
}

// The start-up's steps that read the account and the usage-data choice, in the order app.js
// runs them: a row whose answers a fresh page reads at its start runs them again in place.
const ACCOUNT_STEPS = [['/account.js', 'refreshCloudAccount'], ['/consent.js', 'maybeShowConsent'], ['/consent.js', 'refreshTelemetryUI']];

// On a page openSettings opened, what a fresh page shows before Settings opens: Home as a
// fresh page shows it (homeAsFresh), the controls and the navigation's marks as `fresh` holds
// them, no search, the pane at its top; then openSettings' answers again (`answers` over
// them, the rows' other commands unanswered), the calls so far forgotten, with `startUp` the
// start-up's account steps run again on those answers, and Settings shown again.
async function showSettingsAgain(o, answers = {}, { startUp = false } = {}) {
  const { page, bridge, fresh } = o;
  await homeAsFresh(o, {
    answers: rowAnswers(ROW_COMMANDS, { app_data_stats: STATS, get_me: { email: 'ada@example.test' }, ...answers }),
  });
  await page.evaluate(async ({ controls, active }) => {
    for (const { id, className, text, value, disabled } of controls) {
      const el = document.getElementById(id);
      el.className = className;
      if (text !== null) el.textContent = text;
      if (value !== null) el.value = value;
      if (disabled !== null) el.disabled = disabled;
    }
    document.getElementById('settings-search').value = '';
    (await import('/app.js')).applySettingsSearch('');
    for (const [i, el] of [...document.querySelectorAll('#settings-nav-list .settings-nav-item')].entries()) {
      el.classList.toggle('active', active[i]);
      el.removeAttribute('aria-current');
    }
    document.getElementById('settings-pane').scrollTo(0, 0);
  }, fresh);
  bridge.clear();
  if (startUp) {
    await page.evaluate(async (steps) => {
      for (const [module, step] of steps) await (await import(module))[step]();
    }, ACCOUNT_STEPS);
  }
  await page.evaluate(() => window.TM.showScreen('settings'));
  await page.waitForSelector('#screen-settings:not(.hidden)');
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).classList.contains('hidden'), id);

// The screen's rows share one page, each first putting back what a fresh page shows before
// Settings opens (showSettingsAgain), the start-up's account steps run again for a row that
// reads what they read. Signing out, and the deletion that signs out, keep pages of their own.
test('the Settings screen\'s rows on one page: figures, storage, privacy, navigation and the deletion card', async (t) => {
  const o = await openSettings(t);
  const { page, bridge, errors } = o;
  await t.test('the screen: heading, navigation groups, sections in order, texts; storage filled on entry', async () => {
    // The anonymous id is read by the start-up's steps: they run again with this row's answer.
    await showSettingsAgain(o, { telemetry_anon_id: 'anon-123' }, { startUp: true });
    await bridge.waitForInvoke('app_data_stats');
    // The sidebar entry reads the figures again each time.
    await page.click('#tabs .tab[data-tab="settings"]');
    await bridge.waitForInvoke('app_data_stats', { count: 2 });
    await page.waitForFunction(() => document.getElementById('storage-total').textContent !== '—');
    const s = await page.evaluate(() => ({
      heading: document.querySelector('#screen-settings .topbar-title').textContent,
      search: document.getElementById('settings-search').placeholder,
      nav: [...document.querySelectorAll('#settings-nav-list > :not(input)')].map((el) => (el.classList.contains('settings-nav-group')
        ? `[${el.textContent}]` : `${el.textContent}>${el.dataset.target}${el.classList.contains('active') ? '*' : ''}`)),
      sections: [...document.querySelectorAll('#settings-pane > section')].map((el) => el.id),
      cloudHelp: document.querySelector('#settings-section-cloud .settings-help').textContent,
      email: document.getElementById('cloud-email').textContent,
      signedInShown: !document.getElementById('cloud-signed-in').classList.contains('hidden'),
      figures: ['storage-transcripts', 'storage-tmp', 'storage-total', 'storage-recordings-path', 'storage-recordings-size']
        .map((id) => document.getElementById(id).textContent),
      labels: [...document.querySelectorAll('#settings-section-storage .storage-row > :first-child')].map((el) => el.textContent),
      help: document.querySelector('#settings-section-storage .settings-help').textContent,
      clears: document.querySelector('#settings-section-storage .storage-clears').textContent,
      clearTip: document.getElementById('storage-clear-temp').title,
      privacy: document.querySelector('#settings-section-privacy .settings-help').textContent,
      toggleLabel: document.getElementById('telemetry-toggle').closest('label').textContent,
      anon: document.getElementById('telemetry-anon-id').textContent,
      privacyLink: document.querySelector('#settings-section-privacy [data-href]').getAttribute('data-href'),
      version: document.getElementById('app-version').textContent,
      update: [document.getElementById('update-check-btn').textContent, document.getElementById('update-install-btn').textContent,
        document.getElementById('update-install-btn').classList.contains('hidden')],
      del: [document.getElementById('acct-del-start').textContent, document.querySelector('#acct-del-confirm label').innerHTML,
        document.getElementById('acct-del-word').placeholder, document.getElementById('acct-del-word').spellcheck,
        document.getElementById('acct-del-go').disabled, document.getElementById('acct-del-msg').classList.contains('hidden')],
    }));
    assert.deepEqual(s, {
      heading: 'Settings',
      search: 'Search settings…',
      nav: ['[Account]', 'Account>settings-section-cloud*', 'Delete my account>settings-section-delete',
        '[System]', 'Storage>settings-section-storage', 'Privacy>settings-section-privacy', 'About & updates>settings-section-about'],
      sections: ['settings-section-cloud', 'settings-section-storage', 'settings-section-privacy', 'settings-section-about', 'settings-section-delete'],
      cloudHelp: "Your sign-in, and deleting the account. Transcripts are made on TallowMere and use your account's balance.",
      email: 'ada@example.test',
      signedInShown: true,
      // Temporary files: tmp + models (what the clearing empties); the recordings folder
      // beside its path.
      figures: ['4.5 MB', '2.5 MB', '10.0 MB', '/tmp/tallowmere-recordings', '3.0 MB'],
      labels: ['Transcripts on this computer', 'Temporary files (unfinished recordings, old on-device models)', 'Total', 'Recordings & audio folder'],
      help: `All app data lives in ${STATS.data_dir}`,
      clears: `Clears ${STATS.data_dir}/tmp, /recordings and /models. Saved transcripts are untouched.`,
      clearTip: 'Deletes unfinished recordings and upload scratch files. Saved transcripts are not touched.',
      privacy: 'Usage data helps us improve the app; it never includes filenames, audio or transcript content.',
      toggleLabel: 'Send anonymous usage data',
      anon: 'anon-123',
      privacyLink: '/privacy',
      version: '2.4.1',
      update: ['Check for updates', 'Install & restart', true],
      del: ['Delete my account', 'Type <b>DELETE</b> to confirm', 'DELETE', false, true, true],
    });
    assert.deepEqual(errors, []);
  });

  await t.test('fmtBytes: 1024-based, one decimal for KB and MB, two for GB, "—" when missing', async () => {
    const got = await page.evaluate(async () => {
      const { fmtBytes } = await import('/app.js');
      return [undefined, null, 'x', NaN, 0, 1023, 1024, 1536, 1048575, 1048576, 5.5 * 1048576, 1073741824, 1.234 * 1073741824]
        .map((v) => fmtBytes(v));
    });
    assert.deepEqual(got, ['—', '—', '—', '—', '0 B', '1023 B', '1.0 KB', '1.5 KB', '1024.0 KB', '1.0 MB', '5.5 MB', '1.00 GB', '1.23 GB']);
  });

  // Every rule that names one of the screen's own classes or ids, with the sheet it is in and
  // the media condition it sits under. A screen styled from several sheets had the same
  // selectors in each (its layout a grid in one and a flex box in another), so what showed
  // depended on the order of the sheets.
  await t.test('the screen is styled from one stylesheet that names each selector once per window width', async () => {
    await showSettingsAgain(o);
    const rules = await page.evaluate(() => {
      const own = /[.#](settings|storage|account|acct-del)-/;
      const out = [];
      const walk = (list, sheet, media) => {
        for (const r of list) {
          if (r.cssRules && r.media) walk(r.cssRules, sheet, r.media.mediaText);
          else if (r.selectorText && own.test(r.selectorText)) out.push({ sheet, media, selector: r.selectorText });
        }
      };
      for (const s of document.styleSheets) walk(s.cssRules, s.href ? new URL(s.href).pathname : 'a style element', '');
      return out;
    });
    assert.ok(rules.length > 40, `${rules.length} rules`);
    assert.deepEqual([...new Set(rules.map((r) => r.sheet))], ['/screens/settings.css']);
    const seen = new Set();
    const twice = [];
    for (const r of rules) {
      for (const one of r.selector.split(',').map((x) => x.trim())) {
        const key = `${r.media} ${one}`;
        if (seen.has(key)) twice.push(key);
        seen.add(key);
      }
    }
    assert.deepEqual(twice, []);
  });

  await t.test('the recordings folder: the temporary-folder note for the default one, "Reset to default" for any other', async () => {
    const cases = [
      ['no flag counts as the default', { recordings_is_default: undefined }, { note: true, reset: false }],
      ['default', { recordings_is_default: true }, { note: true, reset: false }],
      ['chosen folder', { recordings_is_default: false, recordings_dir: '/srv/rec' }, { note: false, reset: true }],
    ];
    await showSettingsAgain(o);
    for (const [name, change, want] of cases) {
      const stats = { ...STATS, ...change };
      if (change.recordings_is_default === undefined) delete stats.recordings_is_default;
      bridge.answer('app_data_stats', stats);
      await page.evaluate(async () => (await import('/app.js')).refreshStorageStats());
      assert.deepEqual({ note: !(await isHidden(page, 'storage-recordings-note')), reset: !(await isHidden(page, 'storage-reset')) }, want, name);
      assert.equal(await text(page, '#storage-recordings-path'), stats.recordings_dir, name);
    }
    assert.equal(await text(page, '#storage-recordings-note'),
      'Temporary system folder — the system may clear it between sessions. Choose a folder to keep your recordings permanently.');
  });

  await t.test('"Open folder" opens the recordings folder as a file URL with its segments encoded', async () => {
    const dir = '/home/ada/Rec #1/50% done?';
    await showSettingsAgain(o, { app_data_stats: { ...STATS, recordings_dir: dir } });
    await page.waitForFunction((d) => document.getElementById('storage-recordings-path').textContent === d, dir);
    await page.click('#storage-reveal');
    assert.deepEqual(await bridge.waitForInvoke('open_external'), [{ url: 'file:///home/ada/Rec%20%231/50%25%20done%3F' }]);

    bridge.answer('open_external', bridgeError('no handler for file URLs'));
    await page.click('#storage-reveal');
    await page.waitForFunction(() => document.getElementById('storage-status').textContent === "Couldn't open folder: no handler for file URLs");
  });

  await t.test('storage that cannot be read says so and leaves the figures; a later good read clears the message', async () => {
    await showSettingsAgain(o, { app_data_stats: bridgeError('unknown command app_data_stats') });
    await page.waitForFunction(() => document.getElementById('storage-status').textContent !== '');
    assert.equal(await text(page, '#storage-status'), "Couldn't read storage: unknown command app_data_stats");
    assert.equal(await page.getAttribute('#storage-status', 'class'), 'settings-status err');
    assert.deepEqual(await page.evaluate(() => ['storage-transcripts', 'storage-tmp', 'storage-total', 'storage-recordings-path']
      .map((id) => document.getElementById(id).textContent)), ['—', '—', '—', '—']);

    bridge.answer('app_data_stats', STATS);
    await page.click('#storage-refresh');
    await page.waitForFunction(() => document.getElementById('storage-total').textContent === '10.0 MB');
    assert.equal(await text(page, '#storage-status'), '');
  });

  await t.test('clearing temporary files: it opens on Cancel, and Enter declines and runs nothing; confirming disables the button, clears, reports and refreshes', async () => {
    await showSettingsAgain(o);
    await bridge.waitForInvoke('app_data_stats');

    await page.click('#storage-clear-temp');
    await page.waitForSelector('.app-confirm-card');
    assert.equal(await text(page, '.app-confirm-title'), 'Clear temporary files?');
    assert.equal(await text(page, '.app-confirm-body'),
      'This removes decoded-audio caches and any unfinished recordings still in the working directory.');
    // It cannot be undone: the question opens on Cancel, so Enter declines.
    assert.match(await page.evaluate(() => document.activeElement.className), /app-confirm-cancel/);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.app-confirm-card', { state: 'detached' });
    assert.equal(bridge.invokes('clear_temp').length, 0);

    const held = deferred();
    bridge.answer('clear_temp', () => held.promise);
    const reads = bridge.invokes('app_data_stats').length;
    await page.click('#storage-clear-temp');
    await page.click('.app-confirm-ok');
    await bridge.waitForInvoke('clear_temp');
    assert.equal(await page.$eval('#storage-clear-temp', (b) => b.disabled), true);
    held.resolve(1536);
    await page.waitForFunction(() => document.getElementById('storage-status').textContent === 'Cleared 1.5 KB.');
    await page.waitForFunction(() => !document.getElementById('storage-clear-temp').disabled);
    await bridge.waitForInvoke('app_data_stats', { count: reads + 1 });

    bridge.answer('clear_temp', bridgeError('app_data_dir: no home folder'));
    await page.click('#storage-clear-temp');
    await page.click('.app-confirm-ok');
    await page.waitForFunction(() => document.getElementById('storage-status').textContent.startsWith('Clear failed'));
    assert.equal(await text(page, '#storage-status'), 'Clear failed: app_data_dir: no home folder');
    assert.equal(await page.$eval('#storage-clear-temp', (b) => b.disabled), false);
  });

  await t.test('the recordings folder changes through its own command: the page never reads or writes the whole settings', async () => {
    await showSettingsAgain(o, {
      pick_folder: null,
      set_recordings_dir: (args) => args.path,
    });
    await bridge.waitForInvoke('app_data_stats');

    // Cancelled: nothing saved.
    await page.click('#storage-change');
    await bridge.waitForInvoke('pick_folder');
    await answersIn({ page, bridge }, ['pick_folder']);
    assert.equal(bridge.invokes('set_recordings_dir').length, 0);

    bridge.answer('pick_folder', '/home/ada/My Recordings');
    const reads = bridge.invokes('app_data_stats').length;
    await page.click('#storage-change');
    assert.deepEqual(await bridge.waitForInvoke('set_recordings_dir'), [{ path: '/home/ada/My Recordings' }]);
    await page.waitForFunction(() => document.getElementById('storage-status').textContent === 'Recordings folder updated.');
    await bridge.waitForInvoke('app_data_stats', { count: reads + 1 });

    bridge.answer('app_data_stats', { ...STATS, recordings_dir: '/srv/rec', recordings_is_default: false });
    await page.click('#storage-refresh');
    await page.waitForSelector('#storage-reset:not(.hidden)');
    await page.click('#storage-reset');
    await bridge.waitForInvoke('set_recordings_dir', { count: 2 });
    assert.deepEqual(bridge.invokes('set_recordings_dir')[1], { path: null });
    await page.waitForFunction(() => document.getElementById('storage-status').textContent === 'Reset to the default folder.');

    // Failures at either step.
    bridge.answer('set_recordings_dir', bridgeError('invalid args `path` for command `set_recordings_dir`: invalid value: a relative path, expected an absolute folder path'));
    await page.click('#storage-change');
    await page.waitForFunction(() => document.getElementById('storage-status').textContent.startsWith("Couldn't change folder: invalid args"));
    await page.click('#storage-reset');
    await page.waitForFunction(() => document.getElementById('storage-status').textContent.startsWith("Couldn't reset folder: invalid args"));
    bridge.answer('pick_folder', bridgeError('dialog join: cancelled'));
    await page.click('#storage-change');
    await page.waitForFunction(() => document.getElementById('storage-status').textContent === "Couldn't change folder: dialog join: cancelled");

    assert.equal(bridge.invokes('get_settings').length, 0);
    assert.equal(bridge.invokes('set_settings').length, 0);
  });

  await t.test('a folder whose name is not UTF-8 travels as its handle: sent back as chosen, shown readable, opened as it is', async () => {
    const handle = 'file:///home/ada/Aufnahmen%FF%FE';
    await showSettingsAgain(o, {
      pick_folder: handle,
      set_recordings_dir: (args) => args.path,
      app_data_stats: { ...STATS, recordings_dir: handle, recordings_is_default: false },
    });
    await page.waitForFunction(() => document.getElementById('storage-recordings-path').textContent === '/home/ada/Aufnahmen\uFFFD\uFFFD');
    await page.click('#storage-change');
    assert.deepEqual(await bridge.waitForInvoke('set_recordings_dir'), [{ path: handle }]);
    await page.waitForFunction(() => document.getElementById('storage-status').textContent === 'Recordings folder updated.');
    await page.click('#storage-reveal');
    assert.deepEqual(await bridge.waitForInvoke('open_external'), [{ url: handle }]);
  });

  await t.test('the Privacy toggle saves every change and shows what is stored', async () => {
    const stored = { decided_at: 1, opted_in: false };
    // The consent state is read by the start-up's steps: they run again with this row's answers.
    await showSettingsAgain(o, {
      telemetry_consent_state: () => ({ ...stored }),
      telemetry_set_consent: (args) => { stored.opted_in = args.optedIn; return null; },
      telemetry_anon_id: '',
    }, { startUp: true });
    await bridge.waitForInvoke('telemetry_anon_id');
    assert.equal(await page.isChecked('#telemetry-toggle'), false);
    assert.equal(await text(page, '#telemetry-anon-id'), '—');
    for (const want of [true, false]) {
      await page.click('#telemetry-toggle');
      await bridge.until(() => stored.opted_in === want, { what: `consent ${want}` });
      await page.waitForFunction((w) => document.getElementById('telemetry-toggle').checked === w, want);
    }
    assert.deepEqual(bridge.invokes('telemetry_set_consent'), [{ optedIn: true }, { optedIn: false }]);
    assert.equal(await isHidden(page, 'consent-modal'), true);
  });

  await t.test('navigation: a click marks its item and brings its section up; the search filters items and group labels', async () => {
    await showSettingsAgain(o);
    await page.setViewportSize({ width: 1100, height: 500 });
    await page.click('.settings-nav-item[data-target="settings-section-about"]');
    await page.waitForFunction(() => {
      const pane = document.getElementById('settings-pane');
      const sec = document.getElementById('settings-section-about');
      return Math.abs(sec.getBoundingClientRect().top - pane.getBoundingClientRect().top) < 40
        || pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 1;
    });
    const active = () => page.$$eval('.settings-nav-item.active', (els) => els.map((el) => el.dataset.target));
    assert.deepEqual(await active(), ['settings-section-about']);

    const cases = [
      ['  ANONYMOUS ', ['[System]', 'Privacy'], 'settings-section-privacy'],
      // The one search fold: a soft hyphen pasted inside the word is no character of it.
      ['anony\u00admous', ['[System]', 'Privacy'], 'settings-section-privacy'],
      ['sign-in', ['[Account]', 'Account', 'Delete my account'], 'settings-section-cloud'],
      ['folder', ['[System]', 'Storage'], 'settings-section-storage'],
      ['nothing like this', [], null],
      ['', ['[Account]', 'Account', 'Delete my account', '[System]', 'Storage', 'Privacy', 'About & updates'], null],
    ];
    for (const [q, want, first] of cases) {
      await page.fill('#settings-search', q);
      const labelled = await page.evaluate(() => [...document.querySelectorAll('#settings-nav-list > :not(input)')]
        .filter((el) => getComputedStyle(el).display !== 'none')
        .map((el) => (el.classList.contains('settings-nav-group') ? `[${el.textContent}]` : el.textContent)));
      assert.deepEqual(labelled, want, JSON.stringify(q));
      if (first) assert.deepEqual(await active(), [first], JSON.stringify(q));
    }
  });

  await t.test('the deletion confirmation: opening focuses the word, the word arms the button, Escape and Keep close it', async () => {
    await showSettingsAgain(o);
    await page.waitForSelector('#settings-section-delete:not(.hidden)');
    await page.click('.settings-nav-item[data-target="settings-section-delete"]');
    await page.click('#acct-del-start');
    assert.equal(await isHidden(page, 'acct-del-confirm'), false);
    assert.equal(await isHidden(page, 'acct-del-start'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acct-del-word');

    const armed = () => page.$eval('#acct-del-go', (b) => !b.disabled);
    for (const [word, want] of [['DEL', false], ['delete ', true], ['  Delete', true], ['DELETED', false], ['DELETE', true]]) {
      await page.fill('#acct-del-word', word);
      assert.equal(await armed(), want, JSON.stringify(word));
    }

    await page.keyboard.press('Escape');
    assert.equal(await isHidden(page, 'acct-del-confirm'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acct-del-start');
    assert.equal(await page.$eval('#acct-del-word', (el) => el.value), '');
    assert.equal(await armed(), false);

    await page.click('#acct-del-start');
    await page.fill('#acct-del-word', 'DELETE');
    await page.click('#acct-del-cancel');
    assert.equal(await isHidden(page, 'acct-del-confirm'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'acct-del-start');

    // Enter does nothing until the word fits.
    await page.click('#acct-del-start');
    await page.fill('#acct-del-word', 'DELET');
    await page.keyboard.press('Enter');
    await answersIn({ page, bridge });
    assert.equal(bridge.invokes('api_request').filter((a) => a.path === '/v1/me').length, 0);
  });

  await t.test('a refused deletion shows the service\'s sentence, or the fallback for a machine token; the button re-arms', async () => {
    const FALLBACK = 'Could not delete the account. Please try again.';
    const cases = [
      ['detail is a machine token', { ok: false, status: 400, data: { detail: 'confirm_required' } }, FALLBACK],
      ['detail.message', { ok: false, status: 409, data: { detail: { message: 'Cancel your subscription first.', error: 'has_subscription' } } }, 'Cancel your subscription first.'],
      ['detail.error sentence', { ok: false, status: 409, data: { detail: { error: 'Try again later.' } } }, 'Try again later.'],
      ['detail sentence', { ok: false, status: 400, data: { detail: 'Account is locked.' } }, 'Account is locked.'],
      ['data.message', { ok: false, status: 500, data: { message: 'Server is busy.', error: 'busy' } }, 'Server is busy.'],
      ['data.error token', { ok: false, status: 500, data: { error: 'internal_error' } }, FALLBACK],
      ['markup stays text', { ok: false, status: 400, data: { detail: '<img src=x onerror=alert(1)>' } }, '<img src=x onerror=alert(1)>'],
      ['no data', { ok: false, status: 502, data: null }, FALLBACK],
      ['the call fails', bridgeError('http: connection refused'), FALLBACK],
    ];
    await showSettingsAgain(o);
    await page.waitForSelector('#settings-section-delete:not(.hidden)');
    await page.click('#acct-del-start');
    await page.fill('#acct-del-word', 'DELETE');
    for (const [i, [name, answer, want]] of cases.entries()) {
      bridge.answer('api_request', (args) => (args.path === '/v1/me' ? answer : null));
      if (i % 2) await page.click('#acct-del-go');
      else await page.press('#acct-del-word', 'Enter');
      await page.waitForFunction((n) => document.getElementById('acct-del-msg').classList.contains('err')
        && !document.getElementById('acct-del-go').disabled && window.__n !== n, i);
      assert.equal(await text(page, '#acct-del-msg'), want, name);
      assert.equal(await page.$eval('#acct-del-msg', (el) => el.children.length), 0, name);
      await page.evaluate((n) => { window.__n = n; }, i);
    }
    const deletes = bridge.invokes('api_request').filter((a) => a.path === '/v1/me');
    assert.equal(deletes.length, cases.length);
    assert.deepEqual(deletes[0], { method: 'DELETE', path: '/v1/me', body: { confirm: 'DELETE' }, auth: true });
    assert.equal(bridge.invokes('sign_out').length, 0);

    // A refusal after the word was changed leaves the button disabled.
    const held = deferred();
    bridge.answer('api_request', () => held.promise);
    await page.click('#acct-del-go');
    await page.waitForFunction(() => document.getElementById('acct-del-msg').textContent === 'Deleting your account…');
    assert.equal(await page.$eval('#acct-del-go', (b) => b.disabled), true);
    await page.fill('#acct-del-word', 'DELET');
    held.resolve({ ok: false, status: 400, data: {} });
    await page.waitForFunction((f) => document.getElementById('acct-del-msg').textContent === f, FALLBACK);
    assert.equal(await page.$eval('#acct-del-go', (b) => b.disabled), true);
  });

  await t.test('screenshots of the Settings screen in both themes', async (st) => {
    // Both themes on one page: the theme changes in place, as the appearance setting changes it.
    fs.mkdirSync(OUT, { recursive: true });
    // The balance and the consent are read by the start-up's steps: they run again with these.
    await showSettingsAgain(o, {
      telemetry_consent_state: { decided_at: 1, opted_in: true },
      telemetry_anon_id: '5f0c2d1e-7a44-4b1b-9d3e-1f2a3b4c5d6e',
      get_credits: { payg_hours_remaining: 3.5 },
    }, { startUp: true });
    for (const theme of ['dark', 'light']) {
      await st.test(`screenshot of the Settings screen in the ${theme} theme`, async () => {
        await page.evaluate(async (th) => (await import('/core/theme.js')).applyTheme(th), theme);
        await page.waitForFunction(() => document.getElementById('storage-total').textContent !== '—');
        // The deletion card open: the first theme opens it, the second finds it open (a click
        // on the hidden button would wait out the page's 30-s limit).
        if (await isHidden(page, 'acct-del-confirm')) await page.click('#acct-del-start');
        await page.evaluate(() => document.getElementById('settings-pane').scrollTo(0, 0));
        await page.evaluate(() => document.fonts.ready);
        await settled(page);
        await page.screenshot({ path: path.join(OUT, `settings-${theme}.png`) });
        await page.evaluate(() => {
          const pane = document.getElementById('settings-pane');
          pane.scrollTo(0, pane.scrollHeight);
        });
        await settled(page);
        await page.screenshot({ path: path.join(OUT, `settings-${theme}-end.png`) });
        assert.deepEqual(errors, []);
      });
    }
  });
});

test('signed out, the deletion card and its navigation item hide, also from the search', async (t) => {
  const { page } = await openSettings(t, { auth_status: false });
  assert.equal(await isHidden(page, 'settings-section-delete'), true);
  assert.equal(await isHidden(page, 'settings-nav-delete'), true);
  assert.equal(await isHidden(page, 'cloud-signed-in'), true);
  await page.evaluate(async () => (await import('/app.js')).applySettingsSearch('delete'));
  assert.equal(await page.$eval('#settings-nav-delete', (el) => getComputedStyle(el).display), 'none');
});

test('a successful deletion says so, waits 1.4 s, then signs out in order, shows the toast and resets the card', async (t) => {
  const { page, bridge } = await openSettings(t, {
    api_request: (args) => (args.path === '/v1/me' ? { ok: true, status: 200, data: { deleted: true } } : null),
    sign_out: bridgeError('keychain: locked'),
  }, { clock: true });
  await page.clock.runFor(100);
  await page.waitForSelector('#settings-section-delete:not(.hidden)');
  await page.click('#acct-del-start');
  await page.fill('#acct-del-word', 'delete');
  await page.click('#acct-del-go');
  await page.waitForFunction(() => document.getElementById('acct-del-msg').classList.contains('ok'));
  assert.equal(await text(page, '#acct-del-msg'), 'Your account and files are deleted. Signing you out…');
  await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'account_deleted'), { what: 'the analytics event' });
  const ev = bridge.invokes('telemetry_track').find((a) => a.event === 'account_deleted');
  assert.deepEqual(ev.props, { platform: 'desktop' });

  // A signed-out report during the wait does not reset the card.
  await page.evaluate(async () => (await import('/app.js')).notifyAuthSubscribers());
  const order = () => bridge.calls.filter((c) => c.kind === 'invoke'
    && ['cancel_in_flight_cloud_requests', 'sign_out', 'telemetry_clear_identity'].includes(c.name)).map((c) => c.name);
  const before = order().length;
  await page.clock.runFor(1300);
  assert.equal(order().length, before);
  assert.equal(await text(page, '#acct-del-msg'), 'Your account and files are deleted. Signing you out…');
  await page.clock.runFor(200);
  await bridge.until(() => order().length >= before + 3, { what: 'the sign-out steps' });
  assert.deepEqual(order().slice(before), ['cancel_in_flight_cloud_requests', 'sign_out', 'telemetry_clear_identity']);
  await page.waitForFunction(() => [...document.querySelectorAll('#toast-stack *')].some((el) => el.textContent === 'Your account and files are deleted.'));
  await page.waitForFunction(() => document.getElementById('acct-del-msg').classList.contains('hidden'));
  assert.equal(await isHidden(page, 'acct-del-confirm'), true);
  assert.equal(await page.$eval('#acct-del-word', (el) => el.value), '');
});
