// Where the keyboard focus lands after an action takes away the control that held it, and
// what a screen reader hears: after sign-in, an upload, opening from the Library, a rename,
// a delete and the save chooser the focus is where the user looks next (never the page's
// body); a rename and a delete are told in the toast stack's polite region; each row's
// controls carry its title; the Export menu answers the arrow keys; a segment's edit starts
// with the caret after its text; the sidebar's resizer tells its value.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, deferred, homeAsFresh, SIGNED_IN, localRow } from './lib/harness.mjs';
import { localAnswer, openInView } from './lib/viewer_fixture.mjs';

const env = pageEnv();
const local = localRow;

// What has the focus: a row's control as "row TITLE: card" (or its name), else the id, or
// "body".
function describeFocus() {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  const row = a.classList.contains('inline-rename-input') ? null : a.closest('.library-row');
  if (row) {
    const title = row.querySelector('.library-card-title').textContent;
    return `row ${title}: ${a.classList.contains('library-card') ? 'card' : a.getAttribute('aria-label')}`;
  }
  return a.id || a.className;
}
const focused = (page) => page.evaluate(describeFocus);
const waitFocus = (page, want) => page.waitForFunction(`(${describeFocus})() === ${JSON.stringify(want)}`)
  .catch(async () => assert.fail(`focus is on ${await focused(page)}, not ${want}`));
// The polite region's text (the toast stack, which also holds the announcements).
const spoken = (page) => page.evaluate(() => {
  const r = document.getElementById('toast-stack');
  return { live: r.getAttribute('aria-live'), text: [...r.children].map((c) => c.textContent) };
});

// A page whose Library and Home list what the double holds, following what it deletes and
// renames; `o.put(titles)` gives it a new listing (the list the answers read).
async function openListed(t) {
  let rows = [];
  const o = await env.open(t, {
    answers: {
      ...SIGNED_IN,
      list_local_transcripts: () => rows.map((r) => ({ ...r })),
      delete_transcript_cascade: ({ id }) => { rows.splice(rows.findIndex((r) => r.id === id), 1); return null; },
      rename_transcript: ({ id, filename }) => { rows.find((r) => r.id === id).title = filename; return null; },
      open_transcript: ({ id }) => localAnswer(id),
    },
  });
  await o.page.waitForFunction(() => window.TM.isSignedIn());
  o.put = (titles) => {
    rows = titles.map((title, i) => local(`local_${i}`, title, 5000 - i));
    return rows;
  };
  return o;
}

// On the listed page, what a fresh page with `titles` listed shows: Home as a fresh page
// shows it (homeAsFresh) with its row listed again, the calls forgotten. Answers the listing.
async function listAgain(o, titles) {
  const rows = o.put(titles);
  await homeAsFresh(o, { quiet: ['list_local_transcripts', 'list_jobs'] });
  await o.page.evaluate(async () => (await import('/app.js')).refreshHomeRecent());
  o.bridge.clear();
  return rows;
}

// Shows the Library as its sidebar link does, once its rows are listed.
async function showLibrary(page) {
  await page.click('.sb-link[data-tab="library"]');
  await page.waitForSelector('.library-row');
}

// On a page shared by the transcript view's rows: Home as a fresh page shows it
// (homeAsFresh), `answers` given again, the calls forgotten.
function viewFocusAgain(o, answers) {
  return homeAsFresh(o, { answers });
}

// A row's control, for page.focus().
const rowControl = (title, sel) => `.library-row:has(.library-card-title:text-is("${title}")) ${sel}`;

test('sign-in: the gate goes and the focus is on Home\'s first control, not the body', async (t) => {
  let signedIn = false;
  const { page, bridge } = await env.open(t, {
    answers: { ...SIGNED_IN, auth_status: () => signedIn, sign_in_password: null },
  });
  await page.waitForSelector('#auth-gate:not(.hidden)');
  await page.fill('#auth-email', 'ada@example.test');
  await page.fill('#auth-password', 'right pass');
  await page.press('#auth-password', 'Enter');
  await bridge.waitForInvoke('sign_in_password');
  signedIn = true;
  await bridge.emit('auth-changed', { signed_in: true });
  await page.waitForSelector('#auth-gate.hidden', { state: 'attached' });
  await waitFocus(page, 'home-search');
});

// The Library's and Home's rows share one page, each with its own listing (listAgain).
test('Library and Home rows on one page', async (t) => {
  const o = await openListed(t);
  const { page, bridge } = o;
  await t.test('a Library card opened from the keyboard leaves the focus on the transcript\'s first control', async () => {
    await listAgain(o, ['Weekly sync', 'Standup']);
    await showLibrary(page);
    await page.focus(rowControl('Standup', '.library-card'));
    await page.keyboard.press('Enter');
    await bridge.waitForInvoke('open_transcript');
    await page.waitForSelector('#result-panel:not(.hidden)');
    await waitFocus(page, 'result-back');
  });

  await t.test('Library rows: every control named with its transcript; opening, renaming and deleting leave the focus on the next thing to read', async () => {
    await listAgain(o, ['Weekly sync', 'Standup', 'Retro', 'Planning']);
    await showLibrary(page);

    // Names: the title in each row's check box, Rename and Delete.
    const names = await page.$$eval('.library-row', (rows) => rows.map((r) => [
      r.querySelector('.library-check input').getAttribute('aria-label'),
      r.querySelector('.library-rename').getAttribute('aria-label'),
      r.querySelector('.library-delete').getAttribute('aria-label'),
    ]));
    assert.deepEqual(names, [
      ['Select Weekly sync', 'Rename Weekly sync', 'Delete Weekly sync'],
      ['Select Standup', 'Rename Standup', 'Delete Standup'],
      ['Select Retro', 'Rename Retro', 'Delete Retro'],
      ['Select Planning', 'Rename Planning', 'Delete Planning'],
    ]);

    // Rename from the keyboard: Enter saves, the renamed row's card has the focus, the new
    // title is told and its controls carry it. Escape leaves the title and tells nothing.
    await page.focus(rowControl('Standup', '.library-rename'));
    await page.keyboard.press('Enter');
    await waitFocus(page, 'inline-rename-input');
    await page.keyboard.press('Control+a');
    await page.keyboard.type('Stand-up notes');
    await page.keyboard.press('Enter');
    await bridge.waitForInvoke('rename_transcript');
    await waitFocus(page, 'row Stand-up notes: card');
    assert.deepEqual(await spoken(page), { live: 'polite', text: ['Renamed to "Stand-up notes".'] });
    assert.equal(await page.getAttribute(rowControl('Stand-up notes', '.library-delete'), 'aria-label'), 'Delete Stand-up notes');
    await page.focus(rowControl('Retro', '.library-rename'));
    await page.keyboard.press('Enter');
    await waitFocus(page, 'inline-rename-input');
    await page.keyboard.type('x');
    await page.keyboard.press('Escape');
    await waitFocus(page, 'row Retro: card');
    assert.equal(bridge.invokes('rename_transcript').length, 1);
    assert.equal((await spoken(page)).text.length, 1);

    // Deletes, confirmed from the keyboard: the row after the deleted one takes the focus
    // (the one before for the last row; the search field once none is left), and each is told.
    const cases = [
      // [row deleted, where the focus goes]
      ['Weekly sync', 'row Stand-up notes: card'],
      ['Planning', 'row Retro: card'],
      ['Stand-up notes', 'row Retro: card'],
      ['Retro', 'library-search-input'],
    ];
    for (const [title, next] of cases) {
      await page.focus(rowControl(title, '.library-delete'));
      await page.keyboard.press('Enter');
      await waitFocus(page, 'btn-sm btn-ghost app-confirm-cancel');
      await page.keyboard.press('Shift+Tab');
      await waitFocus(page, 'btn-sm app-confirm-ok app-confirm-danger');
      await page.keyboard.press('Enter');
      await page.waitForFunction((t) => ![...document.querySelectorAll('.library-card-title')].some((e) => e.textContent === t), title);
      await waitFocus(page, next);
      assert.ok((await spoken(page)).text.includes(`Deleted "${title}".`), title);
    }
  });

  await t.test('a Home card: Enter and Space open it as a button, and its rename field is never inside a button', async () => {
    const titles = ['Weekly sync', 'Standup'];
    await listAgain(o, titles);
    const card = (title) => `#home-recent-row .home-card--item[data-title="${title}"]`;
    await page.waitForSelector(card('Standup'));
    // Renamed from its menu: the field is in the card, and no button holds it.
    await page.click('[data-card-id="local_1"] .home-card-more');
    await page.click('[data-card-id="local_1"] [data-action="rename"]');
    await page.waitForSelector('#home-recent-row .inline-rename-input');
    assert.equal(await page.evaluate(() => !!document.querySelector('#home-recent-row .inline-rename-input').closest('button, [role="button"]')), false);
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Standup notes');
    await page.keyboard.press('Enter');
    await bridge.waitForInvoke('rename_transcript');
    await page.waitForSelector(card('Standup notes'));
    assert.equal(await page.getAttribute(card('Standup notes'), 'role'), 'button');
    assert.equal(bridge.invokes('open_transcript').length, 0, 'the Enter that saved opened nothing');

    for (const [n, key] of [[1, 'Enter'], [2, 'Space']]) {
      await page.waitForSelector(card('Weekly sync'));
      await page.focus(card('Weekly sync'));
      await page.keyboard.press(key);
      await bridge.waitForInvoke('open_transcript', { count: n });
      await page.waitForSelector('#result-panel:not(.hidden)');
      await waitFocus(page, 'result-back');
      await page.click('#result-back');
      await page.waitForSelector('#result-panel.hidden', { state: 'attached' });
    }
    assert.deepEqual(bridge.invokes('open_transcript').map((a) => a.id), ['local_0', 'local_0']);
  });

  // Home lists again while a title is being renamed (its window came back, an upload ended):
  // the field keeps what was typed, and the new list comes once the rename has ended.
  await t.test('a Home rename outlives a new list: the field stays, the list follows its end, the renamed card has the focus', async () => {
    const rows = await listAgain(o, ['Weekly sync', 'Standup']);
    const card = (title) => `#home-recent-row .home-card--item[data-title="${title}"]`;
    await page.waitForSelector(card('Standup'));
    await page.click('[data-card-id="local_1"] .home-card-more');
    await page.click('[data-card-id="local_1"] [data-action="rename"]');
    await page.waitForSelector('#home-recent-row .inline-rename-input');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('Standup, half');
    // A transcript made meanwhile, and Home lists again.
    rows.push(local('local_2', 'Made meanwhile', 6000));
    const listed = bridge.invokes('list_local_transcripts').length;
    await page.evaluate(async () => (await import('/library/recent.js')).refreshHomeRecent());
    assert.ok(bridge.invokes('list_local_transcripts').length > listed, 'Home listed again');
    assert.equal(await page.inputValue('#home-recent-row .inline-rename-input'), 'Standup, half');
    assert.equal(await page.$(card('Made meanwhile')), null, 'painted over the rename');
    await page.keyboard.type(' done');
    await page.keyboard.press('Enter');
    await bridge.waitForInvoke('rename_transcript');
    assert.equal(bridge.invokes('rename_transcript')[0].filename, 'Standup, half done');
    await page.waitForSelector(card('Made meanwhile'));
    await page.waitForFunction(() => document.activeElement?.closest('[data-card-id]')?.dataset.cardId === 'local_1');
  });
});

// The transcript view's rows share one page, each starting from Home (viewFocusAgain). The
// resizer's row is first: it reads the sidebar's width as the page starts.
test('the transcript view, the Export menu and the sidebar on one page', async (t) => {
  const o = await env.open(t, { answers: SIGNED_IN });
  const { page, bridge } = o;
  await t.test('the sidebar resizer tells its width, its least and its most, from the start and as it moves', async () => {
    const value = () => page.$eval('#sidebar-resizer', (r) => ['aria-valuenow', 'aria-valuemin', 'aria-valuemax'].map((a) => r.getAttribute(a)));
    assert.deepEqual(await value(), ['264', '180', '420']);
    await page.focus('#sidebar-resizer');
    await page.keyboard.press('ArrowRight');
    assert.deepEqual(await value(), ['280', '180', '420']);
  });

  await t.test('an upload from "Choose file" opens its transcript with the focus on the transcript\'s first control', async () => {
    const answer = { job_id: 'job_1', filename: 'one.wav', result: { segments: [{ start: 0, end: 1, text: 'a' }] } };
    await viewFocusAgain(o, { openDialog: '/media/one.wav', file_size_bytes: 10, transcribe_file_cloud: answer });
    await page.focus('[data-action="open-files"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#result-panel:not(.hidden)');
    await waitFocus(page, 'result-back');
  });

  await t.test('the Export menu: arrows move through it, Escape closes it on its button, and the save chooser gives the focus back to Export', async () => {
    const chooser = deferred();
    await viewFocusAgain(o, { saveDialog: () => chooser.promise });
    await openInView(page, localAnswer());
    const item = () => page.evaluate(() => document.activeElement.dataset.fmt || document.activeElement.id);
    const formats = await page.evaluate(async () => (await import('/exports.js')).FORMATS);

    // Enter opens it on its first item; Down and Up go round; Home and End go to the ends.
    await page.focus('#export-btn');
    await page.keyboard.press('Enter');
    const walk = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'Home', 'End', 'ArrowDown']) {
      walk.push(await item());
      await page.keyboard.press(key);
    }
    walk.push(await item());
    const n = formats.length;
    assert.deepEqual(walk, [formats[0], formats[1], formats[2], formats[1], formats[0], formats[n - 1], formats[0], formats[n - 1], formats[0]]);
    await page.keyboard.press('Escape');
    assert.equal(await item(), 'export-btn');
    assert.equal(await page.isVisible('#export-menu'), false);

    // Down on the button opens it too; Enter on an item closes it with the focus on Export,
    // there while the save chooser is open and after it is cancelled.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await item(), formats[1]);
    await page.keyboard.press('Enter');
    await bridge.waitForCall('saveDialog');
    assert.equal(await page.isVisible('#export-menu'), false);
    assert.equal(await item(), 'export-btn');
    chooser.resolve(null);
    await page.waitForFunction(() => !document.getElementById('spinner') || document.getElementById('spinner').classList.contains('hidden'));
    assert.equal(await item(), 'export-btn');
  });

  await t.test('editing a segment puts the caret after its text: the first key typed adds to it', async () => {
    await viewFocusAgain(o, {});
    await openInView(page, localAnswer());
    const row = page.locator('#result-body .seg-row').first();
    const before = await row.locator('.seg-text').textContent();
    await row.hover();
    await row.locator('.edit-btn').click();
    await page.waitForFunction(() => document.activeElement?.isContentEditable);
    await page.keyboard.type(' Thanks.');
    assert.equal(await row.locator('.seg-text').textContent(), `${before} Thanks.`);
  });

  await t.test('the player and its Speed select show the page\'s focus ring, however they took the focus', async () => {
    await viewFocusAgain(o, {});
    await openInView(page, localAnswer(), '/m/a.wav');
    await page.waitForSelector('#speed-select');
    const ring = (sel) => page.$eval(sel, (el) => {
      const s = getComputedStyle(el);
      const probe = document.createElement('i');
      probe.style.color = 'var(--accent)';
      document.body.append(probe);
      const accent = getComputedStyle(probe).color;
      probe.remove();
      return { focused: document.activeElement === el, style: s.outlineStyle, width: s.outlineWidth, accent: s.outlineColor === accent };
    });
    const want = { focused: true, style: 'solid', width: '2px', accent: true };
    // `:focus` holds only in the page that has the browser's focus: with other tests' pages
    // open beside it, this one takes it first.
    await page.bringToFront();
    // Focus given after a pointer press, where the engine draws no ring of its own.
    await page.click('.result-header #result-filename');
    await page.keyboard.press('Escape');
    // The ring is read until it is the page's (the engine restyles a focused media element's
    // controls in a later frame on a busy machine); a ring that never comes fails.
    const ringOf = async (sel) => {
      let last = null;
      for (const end = Date.now() + 10_000; Date.now() < end;) {
        last = await ring(sel);
        if (JSON.stringify(last) === JSON.stringify(want)) break;
        await page.waitForTimeout(50);
      }
      return last;
    };
    await page.$eval('#player-host .media-player', (el) => el.focus());
    assert.deepEqual(await ringOf('#player-host .media-player'), want);
    await page.$eval('#speed-select', (el) => el.focus());
    assert.deepEqual(await ringOf('#speed-select'), want);
  });
});
