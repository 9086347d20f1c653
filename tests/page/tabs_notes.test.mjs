// Transcript tabs, Notes: loading (and the read-only box after a failed load), the save
// 600 ms after the last keystroke, and the save queue: one waiting save per transcript,
// sent at once before another render, one save on its way at a time, newest text last.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, deferred } from './lib/harness.mjs';
import { localAnswer, cloudAnswer, openInView, pageErrors } from './lib/viewer_fixture.mjs';
import { openTabsPage, signIn, signOut } from './lib/tabs_fixture.mjs';

const env = pageEnv();

const drain = () => new Promise((r) => setTimeout(r, 150));

const box = (page) => page.evaluate(() => {
  const el = document.getElementById('result-notes-input');
  return {
    value: el.value,
    disabled: el.disabled,
    readOnly: el.readOnly,
    status: document.getElementById('result-notes-status').textContent,
    retry: !document.getElementById('result-notes-retry').classList.contains('hidden'),
  };
});

// Types into the notes box as the user does (one input event per character).
async function typeNotes(page, text) {
  await page.click('.result-tab[data-result-tab="notes"]');
  await page.focus('#result-notes-input');
  await page.keyboard.type(text);
}

// The put_job_notes calls so far, as [jobId, text].
const puts = (bridge) => bridge.invokes('put_job_notes').map((a) => [a.jobId, a.text]);

test('loading: the stored text, none, local-only, signed out; a failed load leaves the box read-only with a retry', async (t) => {
  const held = deferred();
  let failures = 1;
  const ctx = await openTabsPage(env, t, {
    clock: true,
    answers: {
      get_job_notes: (a) => ({
        job_text: () => ({ job_id: 'job_text', text: 'Kept notes' }),
        job_empty: () => ({ job_id: 'job_empty' }),
        job_held: () => held.promise,
        job_fail: () => (failures-- > 0 ? bridgeError('server 500: boom') : { text: 'Loaded at last' }),
      }[a.jobId]()),
      get_job_overview: { pending: false, on_demand: true },
    },
  });
  const { page, bridge, errors } = ctx;

  await openInView(page, cloudAnswer('job_held'));
  await bridge.waitForInvoke('get_job_notes');
  assert.deepEqual(await box(page), { value: '', disabled: true, readOnly: false, status: 'Loading…', retry: false });
  held.resolve({ text: 'late' });
  await page.waitForFunction(() => document.getElementById('result-notes-input').value === 'late');

  for (const [id, want] of [
    ['job_text', { value: 'Kept notes', disabled: false, readOnly: false, status: 'Saved.', retry: false }],
    ['job_empty', { value: '', disabled: false, readOnly: false, status: 'No notes yet.', retry: false }],
  ]) {
    await openInView(page, cloudAnswer(id));
    await page.waitForFunction((s) => document.getElementById('result-notes-status').textContent === s, want.status);
    assert.deepEqual(await box(page), want, id);
  }

  // A failed load: nothing the user types may replace what the service holds.
  await openInView(page, cloudAnswer('job_fail'));
  await page.waitForFunction(() => document.getElementById('result-notes-status').textContent === 'Couldn’t load notes.');
  assert.deepEqual(await box(page), { value: '', disabled: false, readOnly: true, status: 'Couldn’t load notes.', retry: true });
  await bridge.until((b) => b.invokes('get_job_overview').some((a) => a.jobId === 'job_fail'), { what: 'the brief after the failed notes' });
  await typeNotes(page, 'typed over');
  await page.evaluate(() => {
    const el = document.getElementById('result-notes-input');
    el.value = 'forced';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.clock.runFor(2000);
  await drain();
  assert.deepEqual(puts(bridge), []);
  await page.click('#result-notes-retry');
  await page.waitForFunction(() => document.getElementById('result-notes-input').value === 'Loaded at last');
  assert.deepEqual(await box(page), { value: 'Loaded at last', disabled: false, readOnly: false, status: 'Saved.', retry: false });
  assert.equal(bridge.invokes('get_job_overview').filter((a) => a.jobId === 'job_fail').length, 1, 'a retry loads only the notes');

  // Local-only: no notes are kept, typing sends nothing.
  await openInView(page, localAnswer());
  assert.deepEqual(await box(page), { value: '', disabled: false, readOnly: false, status: 'Sign in & sync this transcript to the cloud to keep notes.', retry: false });
  await typeNotes(page, 'local');
  await page.clock.runFor(2000);

  // Signed out: the box is left empty and quiet.
  await signOut(ctx);
  const loads = bridge.invokes('get_job_notes').length;
  await openInView(page, cloudAnswer('job_text'));
  assert.deepEqual(await box(page), { value: '', disabled: false, readOnly: false, status: '', retry: false });
  await page.evaluate(() => {
    const el = document.getElementById('result-notes-input');
    el.value = 'signed out';
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.clock.runFor(2000);
  await drain();
  assert.equal(bridge.invokes('get_job_notes').length, loads);
  assert.deepEqual(puts(bridge), []);
  assert.deepEqual(pageErrors(errors), []);
});

test('typing saves the whole text once, 600 ms after the last keystroke; a failed save says why and the next keystroke retries', async (t) => {
  let failNext = false;
  const ctx = await openTabsPage(env, t, {
    clock: true,
    answers: {
      get_job_notes: { text: 'Start.' },
      put_job_notes: (a) => (failNext ? (failNext = false, bridgeError(`server 503: ${'x'.repeat(200)}`)) : { job_id: a.jobId, ok: true }),
    },
  });
  const { page, bridge, errors } = ctx;
  await openInView(page, cloudAnswer('job_n'));
  await page.waitForFunction(() => document.getElementById('result-notes-status').textContent === 'Saved.');
  await page.click('.result-tab[data-result-tab="notes"]');
  await page.click('#result-notes-input');
  await page.keyboard.press('End');
  await page.keyboard.type(' One');
  assert.equal((await box(page)).status, 'Saving…');
  await page.clock.runFor(599);
  await drain();
  assert.deepEqual(puts(bridge), []);
  await page.keyboard.type(' two');
  await page.clock.runFor(599);
  await drain();
  assert.deepEqual(puts(bridge), [], 'each keystroke starts the 600 ms again');
  await page.clock.runFor(1);
  await bridge.waitForInvoke('put_job_notes');
  await page.waitForFunction(() => document.getElementById('result-notes-status').textContent === 'Saved.');
  assert.deepEqual(puts(bridge), [['job_n', 'Start. One two']]);

  // A failure: the first 80 characters of the error; the text stays.
  failNext = true;
  await page.keyboard.type('!');
  await page.clock.runFor(600);
  await page.waitForFunction(() => document.getElementById('result-notes-status').textContent.startsWith('Save failed: '));
  assert.equal((await box(page)).status, `Save failed: server 503: ${'x'.repeat(80 - 'server 503: '.length)}`);
  assert.equal((await box(page)).value, 'Start. One two!');
  await page.clock.runFor(5000);
  await drain();
  assert.equal(puts(bridge).length, 2, 'no retry on its own');
  await page.keyboard.press('Backspace');
  await page.clock.runFor(600);
  await bridge.waitForInvoke('put_job_notes', { count: 3 });
  assert.deepEqual(puts(bridge).at(-1), ['job_n', 'Start. One two']);

  // Closing the view does not stop a waiting save.
  await page.keyboard.type('?');
  await page.click('#result-close');
  await page.clock.runFor(600);
  await bridge.waitForInvoke('put_job_notes', { count: 4 });
  assert.deepEqual(puts(bridge).at(-1), ['job_n', 'Start. One two?']);

  // Signing out forgets a waiting save and empties the box; signing in loads it again.
  await openInView(page, cloudAnswer('job_n'));
  await page.waitForFunction(() => !document.getElementById('result-notes-input').disabled);
  await typeNotes(page, ' gone');
  await signOut(ctx);
  await page.clock.runFor(2000);
  await drain();
  assert.equal(puts(bridge).length, 4);
  assert.deepEqual(await box(page), { value: '', disabled: false, readOnly: false, status: '', retry: false });
  const loads = bridge.invokes('get_job_notes').length;
  await signIn(ctx);
  await bridge.waitForInvoke('get_job_notes', { count: loads + 1 });
  await page.waitForFunction(() => document.getElementById('result-notes-input').value === 'Start.');
  assert.deepEqual(pageErrors(errors), []);
});

test('the save queue: one save of a transcript on its way at a time, newest text last; waiting saves go at once when another opens', async (t) => {
  const answers = [];
  const ctx = await openTabsPage(env, t, {
    clock: true,
    answers: {
      get_job_notes: (a) => ({ text: `stored ${a.jobId}` }),
      put_job_notes: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
    },
  });
  const { page, bridge, errors } = ctx;
  const ready = (id) => page.waitForFunction((s) => document.getElementById('result-notes-input').value === s, `stored ${id}`);
  await openInView(page, cloudAnswer('job_a'));
  await ready('job_a');

  // The first save is on its way when the second is due: the second waits for it.
  await typeNotes(page, ' 1');
  await page.clock.runFor(600);
  await bridge.waitForInvoke('put_job_notes');
  await page.keyboard.type(' 2');
  await page.clock.runFor(600);
  await drain();
  assert.deepEqual(puts(bridge), [['job_a', 'stored job_a 1']]);
  answers[0].resolve({});
  await bridge.waitForInvoke('put_job_notes', { count: 2 });
  assert.deepEqual(puts(bridge), [['job_a', 'stored job_a 1'], ['job_a', 'stored job_a 1 2']]);
  assert.equal((await box(page)).status, 'Saving…', 'not "Saved." while newer text is on its way');
  answers[1].resolve({});
  await page.waitForFunction(() => document.getElementById('result-notes-status').textContent === 'Saved.');

  // Typing in A, then opening B within 600 ms: A's text is sent at once, and B's own
  // keystrokes do not replace it.
  await page.keyboard.type(' 3');
  await openInView(page, cloudAnswer('job_b'));
  await bridge.waitForInvoke('put_job_notes', { count: 3 });
  assert.deepEqual(puts(bridge).at(-1), ['job_a', 'stored job_a 1 2 3']);
  await ready('job_b');
  await typeNotes(page, ' b');
  await page.clock.runFor(600);
  await bridge.waitForInvoke('put_job_notes', { count: 4 });
  assert.deepEqual(puts(bridge).slice(2), [['job_a', 'stored job_a 1 2 3'], ['job_b', 'stored job_b b']]);

  // Back to A while its save is still on its way: the load waits for it, so what shows
  // is what the service holds after that save.
  const loadsOfA = () => bridge.invokes('get_job_notes').filter((a) => a.jobId === 'job_a').length;
  const before = loadsOfA();
  await openInView(page, cloudAnswer('job_a'));
  await drain();
  assert.equal(loadsOfA(), before, 'no load while the save is on its way');
  assert.deepEqual(await box(page), { value: '', disabled: true, readOnly: false, status: 'Loading…', retry: false });
  answers[2].resolve({});
  await bridge.until(() => loadsOfA() === before + 1, { what: 'the load after the save' });
  answers[3].resolve({});
  assert.deepEqual(pageErrors(errors), []);
});

test('a save that failed is not lost: reopening shows its text and sends it again', async (t) => {
  const answers = [];
  const { page, bridge, errors } = await openTabsPage(env, t, {
    clock: true,
    answers: {
      get_job_notes: { text: 'older text' },
      put_job_notes: () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      },
    },
  });
  await openInView(page, cloudAnswer('job_f'));
  await page.waitForFunction(() => document.getElementById('result-notes-input').value === 'older text');
  await page.click('.result-tab[data-result-tab="notes"]');
  await page.fill('#result-notes-input', 'newer text');
  await page.clock.runFor(600);
  await bridge.waitForInvoke('put_job_notes');
  await openInView(page, localAnswer());
  answers[0].reject('http: connection reset');
  await drain();

  await openInView(page, cloudAnswer('job_f'));
  await page.waitForFunction(() => document.getElementById('result-notes-input').value === 'newer text');
  assert.equal((await box(page)).status, 'Saving…');
  await bridge.waitForInvoke('put_job_notes', { count: 2 });
  assert.deepEqual(puts(bridge), [['job_f', 'newer text'], ['job_f', 'newer text']]);
  answers[1].resolve({});
  await page.waitForFunction(() => document.getElementById('result-notes-status').textContent === 'Saved.');
  assert.equal(await page.evaluate(async () => (await import('/app.js')).notesPending('job_f')), false);
  assert.deepEqual(pageErrors(errors), []);
});
