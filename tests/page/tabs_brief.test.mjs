// Transcript tabs, Summary: the waiting rules of the brief (5 s) and of the questions
// (8 s) on a fake clock, late answers applied only to the open transcript, the empty
// states, the rendered brief, generated text that tries to be markup, clicks and copies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, answersIn, homeAsFresh, rowAnswers, bridgeError, deferred, TEST_SITE_ORIGIN } from './lib/harness.mjs';
import { localAnswer, cloudAnswer, openInView, pageErrors } from './lib/viewer_fixture.mjs';
import { openTabsPage, signIn, signOut, briefDoc, faqDoc, readBrief, recordSeeks } from './lib/tabs_fixture.mjs';

const env = pageEnv();

const WRITING = 'Writing the brief from the whole recording…';
const RESTING = 'The thesis, the takeaways, chapters and the questions this recording answers — written from the whole recording.';
const WRITE = { label: 'Write the brief', disabled: false };

// Waits until an element of the brief has lost `hidden` (its tab need not be active).
const shown = (page, sel) => page.waitForSelector(`${sel}:not(.hidden)`, { state: 'attached' });

// Lets calls started by the fake clock reach the test double (and their answers return).
const drain = () => new Promise((r) => setTimeout(r, 150));

// Answers that play a script per job id: each call takes the next entry (the last repeats).
function scripted(plans) {
  const seen = {};
  return (args) => {
    const plan = plans[args.jobId] ?? [null];
    const i = seen[args.jobId] = (seen[args.jobId] ?? -1) + 1;
    return plan[Math.min(i, plan.length - 1)];
  };
}

// The commands the brief's rows answer; a row's answers replace them all (null where it gives
// none, as a fresh page answers a command it was given no answer for).
const BRIEF_COMMANDS = ['get_job_notes', 'get_job_overview', 'get_job_faq', 'write_clipboard'];

// On the shared page, what a fresh one shows at a row's start: signed in, Home as a fresh page
// shows it (homeAsFresh: no transcript open, the view closed, its Transcript tab chosen again,
// the player gone); the row's answers in place, the calls and page errors so far forgotten.
// A brief still asked again for a transcript an earlier row opened asks nothing more: its
// transcript is no longer the open one. Answers the page's handle, as openTabsPage did.
async function briefAgain(o, { answers = {} } = {}) {
  if (!o.auth.signedIn) await signIn(o);
  await homeAsFresh(o, { answers: rowAnswers(BRIEF_COMMANDS, answers) });
  o.errors.splice(0);
  return o;
}

// Every row on one page, on a still clock (the waiting rules and the Copied label move it; a
// row that does not move it waits for no timer of the page's), each from briefAgain: no row
// depends on another's order.
test('the Summary tab on one page, on a still clock', async (t) => {
  const o = await openTabsPage(env, t, { clock: true });

  await t.test('a pending brief is asked again every 5 s without waiting; pending questions every 8 s; both stop once answered', async () => {
    const { page, bridge, errors } = await briefAgain(o, {
      answers: {
        get_job_notes: { text: '' },
        get_job_overview: scripted({ job_7f3a: [{ pending: true }, { pending: true }, briefDoc()] }),
        get_job_faq: scripted({ job_7f3a: [{ pending: true }, { pending: true }, faqDoc()] }),
      },
    });
    await openInView(page, cloudAnswer());
    await page.click('.result-tab[data-result-tab="summary"]');
    await bridge.waitForInvoke('get_job_overview');
    await page.waitForFunction((w) => document.getElementById('result-summary-sub').textContent === w, WRITING);
    assert.deepEqual(await readBrief(page), { empty: WRITING, button: null, content: false, cards: [] });

    const overviews = () => bridge.invokes('get_job_overview').length;
    const faqs = () => bridge.invokes('get_job_faq').length;
    await page.clock.runFor(4999);
    await drain();
    assert.equal(overviews(), 1);
    await page.clock.runFor(1);
    await bridge.waitForInvoke('get_job_overview', { count: 2 });
    await page.clock.runFor(5000);
    await bridge.waitForInvoke('get_job_overview', { count: 3 });
    await shown(page, '#result-summary-content');
    assert.deepEqual(bridge.invokes('get_job_overview'), Array(3).fill({ jobId: 'job_7f3a', wait: false }));

    // The questions: asked once the brief is shown, again 8 s after each pending answer.
    await bridge.waitForInvoke('get_job_faq');
    await page.clock.runFor(7999);
    await drain();
    assert.equal(faqs(), 1);
    assert.equal(await page.isVisible('#ov-faq'), false);
    await page.clock.runFor(1);
    await bridge.waitForInvoke('get_job_faq', { count: 2 });
    await page.clock.runFor(8000);
    await bridge.waitForInvoke('get_job_faq', { count: 3 });
    await shown(page, '#ov-faq');
    assert.deepEqual(bridge.invokes('get_job_faq'), Array(3).fill({ jobId: 'job_7f3a', wait: false }));

    // Nothing more is asked.
    await page.clock.runFor(60_000);
    await drain();
    assert.deepEqual([overviews(), faqs()], [3, 3]);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('late answers are applied only to the transcript that is open; re-asks of a closed one stop', async () => {
    const held = { overview: deferred(), faq: deferred(), notes: deferred() };
    const { page, bridge, errors } = await briefAgain(o, {
      answers: {
        get_job_notes: (a) => (a.jobId === 'job_a' ? held.notes.promise : { text: 'Notes of B' }),
        get_job_overview: (a) => ({
          job_e: held.overview.promise,
          job_b: briefDoc({ thesis: 'Thesis of B', chapters: [] }),
          job_c: { pending: true },
          job_d: briefDoc({ thesis: 'Thesis of D' }),
        }[a.jobId]),
        get_job_faq: (a) => ({
          job_b: faqDoc([{ question: 'Question of B', answer: 'b', start: 0 }]),
          job_c: faqDoc([{ question: 'Question of C', answer: 'c', start: 0 }]),
          job_d: held.faq.promise,
        }[a.jobId]),
      },
    });
    const thesis = () => page.textContent('#ov-thesis');
    const questions = () => page.$$eval('#ov-faq-list summary', (s) => s.map((x) => x.textContent));

    // A's notes and brief are still on their way when B opens.
    await openInView(page, cloudAnswer('job_a'));
    await bridge.waitForInvoke('get_job_notes');
    await openInView(page, cloudAnswer('job_b'));
    await page.waitForFunction(() => document.getElementById('ov-thesis').textContent === 'Thesis of B');
    await shown(page, '#ov-faq');
    held.notes.resolve({ text: 'Notes of A' });
    await drain();
    assert.equal(bridge.invokes('get_job_overview').filter((a) => a.jobId === 'job_a').length, 0, 'A never got to its brief');
    assert.equal(await page.inputValue('#result-notes-input'), 'Notes of B');
    assert.equal(await page.textContent('#result-notes-status'), 'Saved.');

    // A brief that is still being written: opening another transcript ends the re-asking.
    await openInView(page, cloudAnswer('job_c'));
    await bridge.until((b) => b.invokes('get_job_overview').some((a) => a.jobId === 'job_c'));
    await page.waitForFunction((w) => document.getElementById('result-summary-sub').textContent === w, WRITING);
    await openInView(page, cloudAnswer('job_d'));
    await page.waitForFunction(() => document.getElementById('ov-thesis').textContent === 'Thesis of D');
    await page.clock.runFor(20_000);
    await drain();
    assert.equal(bridge.invokes('get_job_overview').filter((a) => a.jobId === 'job_c').length, 1);

    // D's questions answer after B is open again; B's own brief and questions stay.
    await openInView(page, cloudAnswer('job_b'));
    await page.waitForFunction(() => document.getElementById('ov-thesis').textContent === 'Thesis of B');
    await shown(page, '#ov-faq');
    held.faq.resolve(faqDoc([{ question: 'Question of D', answer: 'd', start: 0 }]));
    await drain();
    assert.deepEqual(await questions(), ['Question of B']);

    // E's brief answers after B is open again; B's brief stays.
    await openInView(page, cloudAnswer('job_e'));
    await bridge.until((b) => b.invokes('get_job_overview').some((a) => a.jobId === 'job_e'));
    await openInView(page, cloudAnswer('job_b'));
    await page.waitForFunction(() => document.getElementById('ov-thesis').textContent === 'Thesis of B');
    held.overview.resolve(briefDoc({ thesis: 'Thesis of E' }));
    await drain();
    assert.equal(await thesis(), 'Thesis of B');
    await page.click('#result-close');
    assert.equal(await page.isVisible('#result-panel'), false);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('empty states: not done, failures with "Try again", written on demand, nothing written, local and signed out', async () => {
    const overview = { answer: null };
    const ctx = await briefAgain(o, {
      answers: {
        get_job_notes: { text: '' },
        get_job_overview: (a) => (a.wait ? overview.onWait : overview.answer),
        get_job_faq: faqDoc(),
      },
    });
    const { page, bridge, errors } = ctx;
    const cases = [
      ['not found', bridgeError('not found'), { empty: 'The brief is written once the transcript is done.', button: null }],
      ['a 404 in the text', bridgeError('server 404: {"detail":"Job Not Found"}'), { empty: 'The brief is written once the transcript is done.', button: null }],
      ['another failure', bridgeError('http: connection refused'), { empty: 'The brief could not be loaded. Try again.', button: { label: 'Try again', disabled: false } }],
      ['written on demand', { pending: false, on_demand: true }, { empty: RESTING, button: WRITE }],
      ['no document', null, { empty: 'No brief for this recording yet.', button: WRITE }],
      ['nothing in it', { thesis: '  ', takeaways: [{ line: 'no title' }], chapters: [] }, { empty: 'No brief for this recording yet.', button: WRITE }],
    ];
    let n = 0;
    for (const [name, answer, want] of cases) {
      overview.answer = answer;
      const before = bridge.invokes('get_job_overview').length;
      await openInView(page, cloudAnswer(`job_${n += 1}`));
      await bridge.waitForInvoke('get_job_overview', { count: before + 1 });
      await page.waitForFunction((w) => document.getElementById('result-summary-sub').textContent === w, want.empty);
      assert.deepEqual(await readBrief(page), { ...want, content: false, cards: [] }, name);
    }

    // "Try again" and "Write the brief" ask the service to write it and wait; meanwhile the
    // writing state shows without a button.
    for (const [answer, label] of [[bridgeError('server 500: boom'), 'Try again'], [{ pending: false, on_demand: true }, 'Write the brief']]) {
      overview.answer = answer;
      const hold = deferred();
      overview.onWait = hold.promise;
      await openInView(page, cloudAnswer(`job_${n += 1}`));
      await page.waitForFunction((l) => document.getElementById('summary-generate-btn').textContent === l
        && !document.getElementById('summary-generate-btn').classList.contains('hidden'), label);
      await page.evaluate(() => document.getElementById('summary-generate-btn').click());
      assert.deepEqual(await readBrief(page), { empty: WRITING, button: null, content: false, cards: [] });
      assert.deepEqual(bridge.invokes('get_job_overview').at(-1), { jobId: `job_${n}`, wait: true });
      hold.resolve(briefDoc());
      await shown(page, '#result-summary-content');
    }

    // "Write the brief" stops a waiting re-ask before it asks.
    overview.answer = { pending: true };
    overview.onWait = briefDoc();
    await openInView(page, cloudAnswer('job_pending'));
    await page.waitForFunction((w) => document.getElementById('result-summary-sub').textContent === w, WRITING);
    await page.evaluate(async () => (await import('/app.js')).loadOverviewPanel('job_pending', { generate: true }));
    await shown(page, '#result-summary-content');
    await page.clock.runFor(15_000);
    await drain();
    assert.deepEqual(bridge.invokes('get_job_overview').filter((a) => a.jobId === 'job_pending'), [
      { jobId: 'job_pending', wait: false }, { jobId: 'job_pending', wait: true },
    ]);

    // A local-only transcript asks nothing; "Write the brief" says what is needed.
    const asked = bridge.invokes('get_job_overview').length;
    await openInView(page, localAnswer());
    assert.deepEqual(await readBrief(page), { empty: RESTING, button: WRITE, content: false, cards: [] });
    await page.evaluate(() => document.getElementById('summary-generate-btn').click());
    assert.deepEqual(await readBrief(page), { empty: 'Sign in and transcribe on the server to get a brief.', button: null, content: false, cards: [] });
    assert.equal(await page.textContent('#result-notes-status'), 'Sign in & sync this transcript to the cloud to keep notes.');
    await drain();
    assert.equal(bridge.invokes('get_job_overview').length, asked);

    // Signed out, a cloud transcript asks nothing either.
    await signOut(ctx);
    await openInView(page, cloudAnswer('job_signed_out'));
    assert.deepEqual(await readBrief(page), { empty: RESTING, button: WRITE, content: false, cards: [] });
    await page.evaluate(() => document.getElementById('summary-generate-btn').click());
    assert.equal((await readBrief(page)).empty, 'Sign in and transcribe on the server to get a brief.');
    assert.equal(await page.textContent('#result-notes-status'), '');
    await drain();
    assert.equal(bridge.invokes('get_job_overview').length, asked);
    assert.deepEqual(bridge.invokes('get_job_notes').filter((a) => a.jobId === 'job_signed_out'), []);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('a rendered brief: meta line, takeaways, chapters, 24 chips in order, questions and the plan lock', async () => {
    const docs = {};
    const faqs = {};
    const { page, bridge, errors } = await briefAgain(o, {
      answers: {
        get_job_notes: { text: '' },
        get_job_overview: (a) => docs[a.jobId],
        get_job_faq: (a) => faqs[a.jobId] ?? bridgeError('not found'),
      },
    });
    const show = async (id, doc, faq, answer = cloudAnswer(id)) => {
      docs[id] = doc;
      faqs[id] = faq;
      const before = bridge.invokes('get_job_faq').length;
      await openInView(page, answer);
      await shown(page, '#result-summary-content');
      await bridge.waitForInvoke('get_job_faq', { count: before + 1 });
      await answersIn({ page, bridge }, ['get_job_faq']);
    };
    const read = () => page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        title: $('ov-title').textContent,
        meta: $('ov-meta').textContent,
        thesis: $('ov-thesis').textContent,
        takeaways: [...$('ov-takeaways').children].map((li) => [...li.children].map((c) => `${c.tagName}:${c.textContent}`)),
        chaptersSub: $('ov-chapters-sub').textContent,
        chapters: [...$('ov-chapters').children].map((b) => [b.tagName, b.dataset.jumpTo, b.dataset.ovChapter, b.textContent]),
        faqSub: $('ov-faq-sub').textContent,
        faq: [...$('ov-faq-list').children].map((d) => [d.tagName, ...[...d.children].map((c) => c.textContent), d.querySelector('.ov-play')?.dataset.jumpTo ?? null]),
      };
    });

    await show('job_1', briefDoc(), faqDoc(), localAnswer('job_1'));
    assert.deepEqual(await read(), {
      title: 'Board meeting.wav',
      meta: '0:31 recording · EN · 3 speakers',
      thesis: 'Growth came from the north.',
      takeaways: [['STRONG:Revenue up', 'SPAN:Eleven percent over plan.'], ['STRONG:Hiring next']],
      chaptersSub: '3 chapters — tap one to play from there',
      chapters: [
        ['BUTTON', '0', '0', '0:00Figures' + 'The quarter in numbers.'],
        ['BUTTON', '65', '1', '1:05The north' + 'Distributors and prices.'],
        ['BUTTON', '0', '2', '0:00Hiring'],
      ],
      faqSub: '2 questions, each answered where it is said',
      faq: [
        ['DETAILS', 'What drove the north?', 'Two new distributors.', 'Play from 1:15', '75'],
        ['DETAILS', 'Who reports next?', 'Ana.', null],
      ],
    });
    assert.deepEqual((await readBrief(page)).cards, ['ov-brief', 'ov-faq', 'ov-chapters-card', 'ov-entities-card']);

    // No thesis, no takeaways, one chapter; one speaker; a sample of questions; no language.
    await show('job_2', { chapters: [{ start: 5, title: 'Only' }], speakers: ['x'], title: 'From the service' },
      faqDoc([{ question: 'q', answer: 'a', start: 3 }], true), { job_id: 'job_2', filename: '', result: {} });
    const two = await read();
    assert.deepEqual([two.title, two.meta, two.chaptersSub, two.faqSub], ['transcript', '1 speaker', '1 chapter — tap one to play from there', 'Sample']);
    assert.deepEqual((await readBrief(page)).cards, ['ov-faq', 'ov-chapters-card']);

    // 30 names, numbers and dates: 24 chips, people first, then organizations, numbers, dates.
    const many = (p, n) => Array.from({ length: n }, (_, i) => `${p}${i}`);
    await show('job_3', briefDoc({ entities: { dates: many('d', 8), numbers: many('n', 8), organizations: many('o', 8), people: many('p', 6) } }),
      faqDoc([]));
    const chips = await page.$$eval('#ov-entities .ov-chip', (cs) => cs.map((c) => `${c.className}|${c.textContent}|${c.dataset.ovFind}`));
    assert.equal(chips.length, 24);
    assert.deepEqual(chips.slice(0, 7), [...many('p', 6).map((v) => `ov-chip person|${v}|${v}`), 'ov-chip org|o0|o0']);
    assert.deepEqual(chips.slice(14, 17), ['ov-chip num|n0|n0', 'ov-chip num|n1|n1', 'ov-chip num|n2|n2']);
    assert.deepEqual(chips.slice(-2), ['ov-chip date|d0|d0', 'ov-chip date|d1|d1']);
    assert.equal((await readBrief(page)).cards.includes('ov-faq'), false, 'no questions: the card stays hidden');

    // The plan lock: entitled false or a sample; the brief still renders.
    for (const [id, doc, locked] of [['job_4', briefDoc({ entitled: false }), true], ['job_5', briefDoc({ sample: true }), true],
      ['job_6', briefDoc({ entitled: undefined }), false]]) {
      await show(id, doc, faqDoc());
      const cards = (await readBrief(page)).cards;
      assert.equal(cards.includes('ov-lock'), locked, id);
      assert.ok(cards.includes('ov-brief') && cards.includes('ov-chapters-card'), id);
    }
    assert.equal((await page.textContent('#ov-lock')).replace(/\s+/g, ' ').trim(),
      'Chapters, names and questions are generated for accounts with credits. Choose a plan');
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('generated text that looks like markup is shown as text', async () => {
    const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"><script>window.__pwned='s'</script>&amp; "q" 'a'`;
    const doc = {
      title: evil('title'),
      thesis: evil('thesis'),
      takeaways: [{ title: evil('tt'), line: evil('tl') }],
      chapters: [{ start: 1, title: evil('ct'), line: evil('cl') }],
      entities: { people: [evil('p')], organizations: [`" onclick="window.__pwned='o'`], numbers: [42], dates: [{ x: 1 }, null, ''] },
      speakers: [evil('s')],
      language: evil('lang'),
    };
    const { page, errors } = await briefAgain(o, {
      answers: {
        get_job_notes: { text: evil('notes') },
        get_job_overview: doc,
        get_job_faq: faqDoc([{ question: evil('q'), answer: evil('a'), start: 2 }]),
      },
    });
    await openInView(page, { job_id: 'job_x', filename: evil('title'), result: {} });
    await shown(page, '#ov-faq');
    const seen = await page.evaluate(() => {
      const c = document.getElementById('result-summary-content');
      return {
        injected: c.querySelectorAll('img, script').length,
        title: document.getElementById('ov-title').textContent,
        thesis: document.getElementById('ov-thesis').textContent,
        lang: document.getElementById('ov-meta').textContent,
        chips: [...c.querySelectorAll('.ov-chip')].map((b) => [b.textContent, b.dataset.ovFind, b.getAttribute('onclick')]),
        question: c.querySelector('#ov-faq-list summary').textContent,
        notes: document.getElementById('result-notes-input').value,
      };
    });
    assert.deepEqual(seen, {
      injected: 0,
      title: evil('title'),
      thesis: evil('thesis'),
      lang: `${evil('lang').toUpperCase()} · 1 speaker`,
      chips: [[evil('p'), evil('p'), null], [`" onclick="window.__pwned='o'`, `" onclick="window.__pwned='o'`, null], ['42', '42', null]],
      question: evil('q'),
      notes: evil('notes'),
    });
    await page.click('.result-tab[data-result-tab="summary"]');
    await page.click('.ov-chip.org');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(pageErrors(errors), []);
  });

  await t.test('clicks in the brief: chapters, questions and chips play from their place; actions switch tabs; copies; the plan page', async () => {
    const clipboard = { fail: false };
    const { page, bridge, errors } = await briefAgain(o, {
      answers: {
        get_job_notes: { text: '' },
        get_job_overview: briefDoc({ entitled: false }),
        get_job_faq: faqDoc(),
        write_clipboard: () => (clipboard.fail ? bridgeError('no clipboard') : null),
      },
    });
    await openInView(page, localAnswer('job_clicks'));
    await page.click('.result-tab[data-result-tab="summary"]');
    await shown(page, '#ov-faq');
    await recordSeeks(page);
    await page.click('.ov-chapter[data-ov-chapter="1"]');
    await page.click('#ov-faq-list details summary');
    await page.click('.ov-play');
    await page.click('.ov-chip.num'); // "eleven percent": said at 4.2 s
    await page.click('.ov-chip.org'); // "Northwind": never said, nothing happens
    assert.deepEqual(await page.evaluate(() => window.__seeks), [65, 75, 4.2]);

    const copy = async (kind) => {
      const before = bridge.invokes('write_clipboard').length;
      await page.click(`[data-ov-copy="${kind}"]`);
      await bridge.waitForInvoke('write_clipboard', { count: before + 1 });
      return bridge.invokes('write_clipboard').at(-1).text;
    };
    assert.equal(await copy('chapters'), '0:00  Figures — The quarter in numbers.\n1:05  The north — Distributors and prices.\n0:00  Hiring');
    await page.waitForFunction(() => document.querySelector('[data-ov-copy="chapters"]').textContent === 'Copied');
    await page.clock.runFor(1500);
    assert.equal(await page.textContent('[data-ov-copy="chapters"]'), 'Copy');
    assert.equal(await copy('brief'), 'Growth came from the north.\n1. Revenue up — Eleven percent over plan.\n2. Hiring next');
    clipboard.fail = true;
    await page.clock.runFor(1500);
    await copy('brief');
    await drain();
    assert.equal(await page.textContent('[data-ov-copy="brief"]'), 'Copy', 'a failed copy keeps the label');

    await page.click('[data-ov-act="ask"]');
    assert.equal(await page.getAttribute('.result-tab[data-result-tab="chat"]', 'aria-selected'), 'true');
    await page.click('.result-tab[data-result-tab="summary"]');
    await page.click('[data-ov-act="go-transcript"]');
    assert.equal(await page.getAttribute('.result-tab[data-result-tab="transcript"]', 'aria-selected'), 'true');

    await page.click('.result-tab[data-result-tab="summary"]');
    await page.click('#ov-plan-btn');
    assert.deepEqual(await bridge.waitForInvoke('open_external'), [{ url: `${TEST_SITE_ORIGIN}/pricing` }]);
    assert.deepEqual(pageErrors(errors), []);
  });

  // The transcript not done yet is the service's 404 alone ("not found", the whole text).
  await t.test('a brief that cannot be had: "not done" only for the service\'s 404, any other failure offers another try', async () => {
    const NOT_DONE = 'The brief is written once the transcript is done.';
    const FAILED = 'The brief could not be loaded. Try again.';
    const cases = [
      // [error text, the line, the button]
      ['not found', NOT_DONE, null],
      ['server 500: {"detail":"overview 404 not found upstream"}', FAILED, 'Try again'],
      ['server 403: {"detail":"not found in plan"}', FAILED, 'Try again'],
      ['http: error sending request for url (http://127.0.0.1:9/jobs/job_404/overview): timed out', FAILED, 'Try again'],
    ];
    let failure = null;
    const { page } = await briefAgain(o, {
      answers: { get_job_notes: { text: '' }, get_job_overview: () => Promise.reject(failure), get_job_faq: { pending: true } },
    });
    let n = 0;
    for (const [text, line, button] of cases) {
      failure = text;
      n += 1;
      await openInView(page, cloudAnswer(`job_${n}`));
      await page.click('.result-tab[data-result-tab="summary"]');
      await page.waitForFunction((w) => document.getElementById('result-summary-sub').textContent === w, line);
      const b = await readBrief(page);
      assert.equal(b.empty, line, text);
      assert.equal(b.button?.label ?? null, button, text);
      await page.click('.result-tab[data-result-tab="transcript"]');
    }
  });
});
