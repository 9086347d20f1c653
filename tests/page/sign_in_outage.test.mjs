// An outage of the sign-in service is one state, which the native side's renewal tells
// (`sign-in-service` {answering}): once it answers again, the outage ends on every screen
// that told of it (the Home row, the Library, the sidebar's account lines), without a
// reload or a click on each. Home lists afresh whenever it is
// shown again: by Back, and when the window comes back to the front. The sidebar's line
// says what to do in full at the window's default width.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageEnv, homeAsFresh, rowAnswers, bridgeError, deferred, settled } from './lib/harness.mjs';

const env = pageEnv();
const OUT = path.resolve('artifacts/page');
const OUTAGE = 'auth: unavailable: the identity provider answered 503';
const OUTAGE_LINE = 'Sign-in service not answering — tap to retry';

const local = (id, title, created) => ({
  id, title, created_at: created, source_path: null, source: 'file', model_id: null, duration_seconds: 0, size_bytes: 100, preview: '',
});

// As the native side does: a call with the session renews it, and the renewal tells whether
// the sign-in service answered before the call answers.
const renewed = (answering, answer) => async (args, call, { emit }) => {
  await emit('sign-in-service', { answering });
  return answer;
};

// A service whose sign-in is down until `up()`: every call that needs the session fails
// with the outage meanwhile.
function outageService() {
  let down = true;
  const whileUp = (value) => (args, call, bridge) => renewed(!down, down ? bridgeError(OUTAGE) : value)(args, call, bridge);
  return {
    up() { down = false; },
    answers: {
      auth_status: true,
      get_me: whileUp({ email: 'ada@example.test' }),
      get_credits: whileUp({ payg_hours_remaining: 2 }),
      list_jobs: whileUp({ jobs: [{ job_id: 'job-c', filename: 'Cloud call.mp3', created_at: 3000, status: 'done' }] }),
      list_local_transcripts: [local('local_a', 'Local memo', 1000)],
    },
  };
}

const homeCards = (page) => page.$$eval('#home-recent-row .home-card--item', (cs) => cs.map((c) => c.dataset.title));
const libraryRows = (page) => page.$$eval('#library-rows .library-row', (rs) => rs.map((r) => r.dataset.rowId));
const banner = (page, slot) => page.$eval(`#${slot}`, (s) => s.querySelector('.tm-error-text')?.textContent ?? null).catch(() => null);

// The commands the rows answer; a row's answers replace them all, as a fresh page answers
// a command it was given no answer for where it gives none: signed in, this computer's
// library empty, null otherwise (lib/bridge.mjs).
const ROW_COMMANDS = ['auth_status', 'get_me', 'get_credits', 'list_jobs', 'list_local_transcripts', 'api_request'];
const UNANSWERED = { auth_status: true, list_local_transcripts: [] };

// Reads the account and lists Home as the start does, both waited for.
const readAll = (page) => page.evaluate(async () => {
  const app = await import('/app.js');
  await Promise.all([(await import('/account.js')).refreshCloudAccount(), app.refreshHomeRecent()]);
});

// On the shared page, what a fresh page shows at a row's start: what the row before left
// running ended on its own answers (and an outage it left over), then Home as a fresh page
// shows it (homeAsFresh) with `answers` given, no stored theme, an empty search, the account
// lines as the page's markup has them, no listing's failure told, the Library not built yet
// and the calls forgotten; then the start's account read and Home's listing begin, the
// listing waited for unless the row holds it (`listed: false`).
async function outageAgain(o, answers, { listed = true } = {}) {
  const { page, bridge } = o;
  await page.evaluate(async () => (await import('/app.js')).showScreen('home'));
  await readAll(page);
  if (await page.evaluate(async () => (await import('/core/outage.js')).signInOutage())) {
    await bridge.emit('sign-in-service', { answering: true });
    await readAll(page);
  }
  await page.evaluate(() => localStorage.removeItem('tallowmere_theme'));
  await homeAsFresh(o, { answers: rowAnswers(ROW_COMMANDS, { ...UNANSWERED, ...answers }) });
  await page.evaluate(async () => {
    const search = document.getElementById('home-search');
    if (search.value) {
      search.value = '';
      search.dispatchEvent(new Event('input', { bubbles: true }));
    }
    for (const id of ['sidebar-account-email', 'cloud-email', 'cloud-credits']) document.getElementById(id).textContent = '';
    const line = document.getElementById('sidebar-account-credits');
    line.textContent = 'Loading…';
    line.className = 'sb-credits-line is-loading';
    for (const el of [line, document.getElementById('cloud-credits')]) {
      el.removeAttribute('title');
      el.style.cursor = '';
    }
    document.getElementById('sidebar-account-topup').classList.add('hidden');
    // Home's slots for a listing's failure are made when one is first told.
    for (const slot of document.querySelectorAll('#home-recent-cloud-state, #home-recent-local-state')) slot.remove();
    document.getElementById('library-root').replaceChildren();
  });
  bridge.clear();
  await page.evaluate(async (wait) => {
    const app = await import('/app.js');
    (await import('/account.js')).refreshCloudAccount();
    const listing = app.refreshHomeRecent();
    if (wait) await listing;
  }, listed);
}

// Every row on one signed-in page, each from what a fresh page shows (outageAgain); the
// row that ends with a sign-out is last.
test('the sign-in service\'s outage on one signed-in page', async (t) => {
  const o = await env.open(t, { answers: { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 } } });
  const { page, bridge, errors } = o;

  await t.test('an outage that is over ends everywhere: the Library\'s Try again brings back Home\'s list and the sidebar\'s account lines', async () => {
    const service = outageService();
    const errorsBefore = errors.length;
    await outageAgain(o, service.answers);
    await page.waitForFunction((line) => document.getElementById('sidebar-account-credits').textContent === line, OUTAGE_LINE);
    assert.equal(await page.textContent('#sidebar-account-email'), 'Signed in');
    await page.waitForSelector('#home-recent-cloud-state .tm-error');
    assert.match(await banner(page, 'home-recent-cloud-state'), /sign-in service isn’t answering/);
    assert.deepEqual(await homeCards(page), ['Local memo']);

    await page.evaluate(() => window.TM.showScreen('library'));
    await page.waitForSelector('#library-cloud-state .tm-error');
    assert.deepEqual(await libraryRows(page), ['local_a']);

    service.up();
    await page.click('#library-cloud-state .tm-error-retry');
    await page.waitForFunction(() => document.querySelectorAll('#library-rows .library-row').length === 2);
    assert.deepEqual(await libraryRows(page), ['job-c', 'local_a']);
    assert.equal(await banner(page, 'library-cloud-state'), null);

    // Nothing else is clicked: the account lines and Home's row follow on their own.
    await page.waitForFunction(() => document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '2h available');
    await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 2);
    assert.equal(await banner(page, 'home-recent-cloud-state'), null);

    await page.click('#screen-library [data-back]');
    await page.waitForSelector('#screen-upload:not(.hidden)');
    assert.deepEqual(await homeCards(page), ['Cloud call.mp3', 'Local memo']);
    assert.equal(await banner(page, 'home-recent-cloud-state'), null);
    assert.deepEqual(errors.slice(errorsBefore), []);
  });

  await t.test('an outage that ends while the account is read: the e-mail address is read again, not left as "Signed in"', async () => {
    // The account meets the outage; the renewal of the balance, asked next, is answered.
    let meCalls = 0;
    await outageAgain(o, {
      auth_status: true,
      get_me: (...a) => (++meCalls === 1 ? renewed(false, bridgeError(OUTAGE)) : renewed(true, { email: 'ada@example.test' }))(...a),
      get_credits: renewed(true, { payg_hours_remaining: 2 }),
    });
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '2h available');
    await page.waitForFunction(() => document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
    assert.equal(bridge.invokes('get_me').length, 2);
    assert.equal(await page.evaluate(async () => (await import('/core/outage.js')).signInOutage()), false);
  });

  // The balance met the outage, and the end came (another call's renewal was answered) before
  // its failure did: the account lines are read again once that reading is over, rather than
  // left telling of an outage that is over.
  await t.test('an outage that ends while the balance is read: the balance is read again, not left on the outage line', async () => {
    const credits = deferred();
    let creditCalls = 0;
    await outageAgain(o, {
      auth_status: true,
      get_me: renewed(false, bridgeError(OUTAGE)),
      get_credits: () => (++creditCalls === 1 ? credits.promise : { payg_hours_remaining: 2 }),
      list_jobs: renewed(true, { jobs: [] }),
    });
    await bridge.waitForInvoke('get_credits');
    // Meanwhile another call's renewal is answered, and the call with it.
    await page.evaluate(() => window.TM.invoke('list_jobs', { limit: 1 }));
    bridge.answer('get_me', renewed(true, { email: 'ada@example.test' }));
    credits.resolve(bridgeError(OUTAGE));
    await page.waitForFunction(() => document.getElementById('sidebar-account-credits').textContent === '2h available');
    await page.waitForFunction(() => document.getElementById('sidebar-account-email').textContent === 'ada@example.test');
    assert.equal(bridge.invokes('get_credits').length, 2);
  });

  await t.test('Home lists afresh when shown again: by Back, and when the window comes back to the front', async () => {
    const rows = [local('local_a', 'First memo', 1000)];
    await outageAgain(o, {
      auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: { payg_hours_remaining: 2 }, list_jobs: { jobs: [] },
      list_local_transcripts: () => rows.slice().reverse(),
    });
    await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 1);

    // A transcript made while another screen was shown (the watched folder's, say).
    await page.evaluate(() => window.TM.showScreen('activity'));
    rows.push(local('local_b', 'Watched folder take', 2000));
    await page.click('#screen-activity [data-back]');
    await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 2);
    assert.deepEqual(await homeCards(page), ['Watched folder take', 'First memo']);

    // One made while another window was in front.
    const listings = bridge.invokes('list_local_transcripts').length;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    assert.equal(bridge.invokes('list_local_transcripts').length, listings, 'a focus the window never lost lists nothing');
    rows.push(local('local_c', 'Made meanwhile', 3000));
    await page.evaluate(() => {
      window.dispatchEvent(new Event('blur'));
      window.dispatchEvent(new Event('focus'));
    });
    await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 3);
    assert.deepEqual(await homeCards(page), ['Made meanwhile', 'Watched folder take', 'First memo']);
  });

  // The theme changes in place, as the appearance setting changes it: stored, then applied
  // by the start's own step, with the system's colour scheme to match.
  for (const theme of ['dark', 'light']) {
    await t.test(`the sidebar's outage line is read in full at 1100 px (${theme})`, async () => {
      await outageAgain(o, { auth_status: true, get_me: { email: 'ada@example.test' }, get_credits: bridgeError(OUTAGE) });
      await page.emulateMedia({ colorScheme: theme });
      await page.evaluate(async (th) => {
        localStorage.setItem('tallowmere_theme', th);
        (await import('/core/theme.js')).initTheme();
      }, theme);
      await page.waitForFunction((line) => document.getElementById('sidebar-account-credits').textContent === line, OUTAGE_LINE);
      await settled(page);
      const line = await page.$eval('#sidebar-account-credits', (el) => {
        const card = document.getElementById('sidebar-account-card').getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return {
          cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight + 1,
          inside: r.left >= card.left && r.right <= card.right && r.bottom <= card.bottom,
        };
      });
      assert.deepEqual(line, { cut: false, inside: true });
      fs.mkdirSync(OUT, { recursive: true });
      await page.screenshot({ path: path.join(OUT, `sidebar-outage-line-${theme}.png`), clip: { x: 0, y: 300, width: 320, height: 460 } });
    });
  }

  // Last: it ends with a sign-out.
  await t.test('an outage ends when the native side says the sign-in service answered, not at any answer', async () => {
    const service = outageService();
    await outageAgain(o, { ...service.answers, api_request: { status: 200, ok: true, data: {}, text: '' } });
    await page.waitForSelector('#home-recent-cloud-state .tm-error');
    service.up();
    const outage = () => page.evaluate(async () => (await import('/core/outage.js')).signInOutage());
    assert.equal(await outage(), true);
    // Answers say nothing of the sign-in service: the local list, calls with the session or without.
    await page.evaluate(() => window.TM.invoke('list_local_transcripts', {}));
    await page.evaluate(() => window.TM.api('GET', '/v1/public', null, { auth: false }));
    await page.evaluate(() => window.TM.api('GET', '/v1/me', null));
    assert.equal(await outage(), true);
    // Nor does an event of another kind.
    await bridge.emit('sign-in-service', {});
    assert.equal(await outage(), true);
    // The renewal that the sign-in service answered ends it, and Home lists the cloud again.
    await bridge.emit('sign-in-service', { answering: true });
    assert.equal(await outage(), false);
    await page.waitForFunction(() => document.querySelectorAll('#home-recent-row .home-card--item').length === 2);
    assert.equal(await banner(page, 'home-recent-cloud-state'), null);
    // A sign-out ends one too.
    await bridge.emit('sign-in-service', { answering: false });
    assert.equal(await outage(), true);
    bridge.answer('auth_status', false);
    await bridge.emit('auth-changed', { signed_in: false, cancelled_in_flight: 0 });
    assert.equal(await outage(), false);
  });
});
