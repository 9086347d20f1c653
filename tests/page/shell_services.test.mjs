// The shared page services: appConfirm, toasts, esc and the formats, error reporting,
// openCloudUrl and the window.TM bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, nextFrame, answersIn, bridgeError, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

// Opens appConfirm with options; answers a handle to read its result later.
async function openConfirm(page, options) {
  await page.evaluate((o) => {
    window.__answer = 'pending';
    window.TM.confirm(o).then((v) => { window.__answer = v; });
  }, options);
  await page.waitForSelector('.app-confirm-card');
  return () => page.evaluate(() => window.__answer);
}

const HOSTILE = `"'><img src=x onerror="window.__pwned='img'"><script>window.__pwned='script'</script>&amp;`;

test('one page: confirm, esc and the formats, openCloudUrl, the error reports, and an open question last', async (t) => {
  const { page, bridge } = await env.open(t);
  await t.test('esc, fmtTime and fmtDate tables', async () => {
    const got = await page.evaluate(async () => {
      const { esc, fmtTime, fmtDate } = await import('/app.js');
      return {
        esc: [null, undefined, 0, 'a&b', '<b>', `"q"`, `it's`].map(esc),
        time: [3725, 0, 59.9, 60, null, undefined, 'abc', NaN, Infinity, -5].map(fmtTime),
        date: [0, undefined, null, 'garbage'].map(fmtDate),
        dateSome: fmtDate(1700000000).length > 0,
        same: window.TM.esc === esc && window.TM.fmtTime === fmtTime && window.TM.fmtDate === fmtDate,
      };
    });
    assert.deepEqual(got.esc, ['', '', '0', 'a&amp;b', '&lt;b&gt;', '&quot;q&quot;', 'it&#39;s']);
    assert.deepEqual(got.time, ['62:05', '0:00', '0:59', '1:00', '0:00', '0:00', '0:00', '0:00', '0:00', '0:00']);
    assert.deepEqual(got.date, ['', '', '', '']);
    assert.equal(got.dateSome, true);
    assert.equal(got.same, true);
  });

  await t.test('esc: a hostile string in an attribute and in text runs no script and reads back intact', async () => {
    const out = await page.evaluate(async (h) => {
      const { esc } = await import('/app.js');
      const host = document.createElement('div');
      // Both quote styles of attribute, and text.
      host.innerHTML = `<span id="dq" title="${esc(h)}">${esc(h)}</span><span id="sq" title='${esc(h)}'>${esc(h)}</span>`;
      document.body.append(host);
      await new Promise((r) => setTimeout(r, 50));
      const res = {
        dqTitle: document.getElementById('dq').title,
        sqTitle: document.getElementById('sq').title,
        text: document.getElementById('sq').textContent,
        elements: host.querySelectorAll('img, script').length,
        attrs: [...host.querySelectorAll('span')].map((s) => s.getAttributeNames().join(',')),
        pwned: window.__pwned,
      };
      host.remove();
      return res;
    }, HOSTILE);
    assert.deepEqual(out, { dqTitle: HOSTILE, sqTitle: HOSTILE, text: HOSTILE, elements: 0, attrs: ['id,title', 'id,title'], pwned: undefined });
  });

  await t.test('appConfirm defaults; Enter confirms, Escape and the backdrop cancel', async () => {

    let answer = await openConfirm(page, undefined);
    const texts = await page.evaluate(() => ({
      title: document.querySelector('.app-confirm-title').textContent,
      body: document.querySelector('.app-confirm-body').textContent,
      buttons: [...document.querySelectorAll('.app-confirm-actions button')].map((b) => `${b.className}|${b.textContent}`),
      role: document.querySelector('.app-confirm-card').getAttribute('role'),
    }));
    assert.deepEqual(texts, {
      title: 'Confirm',
      body: '',
      buttons: ['btn-sm btn-ghost app-confirm-cancel|Cancel', 'btn-sm app-confirm-ok|OK'],
      role: 'alertdialog',
    });
    await page.waitForFunction(() => document.activeElement?.classList.contains('app-confirm-ok'));
    // A modal layer: the page behind is inert while it shows, and live again after.
    const behindInert = () => page.evaluate(() => document.querySelector('.app-shell').inert);
    assert.equal(await behindInert(), true);
    await page.keyboard.press('Enter');
    assert.equal(await answer(), true);
    assert.equal(await page.$('.app-confirm-backdrop'), null);
    assert.equal(await behindInert(), false);

    const cases = [
      ['Escape', async () => page.keyboard.press('Escape'), false],
      ['backdrop', async () => page.mouse.click(5, 5), false],
      ['cancel', async () => page.click('.app-confirm-cancel'), false],
      ['ok', async () => page.click('.app-confirm-ok'), true],
    ];
    for (const [name, act, want] of cases) {
      answer = await openConfirm(page, { title: 'Delete?', danger: true });
      // A click inside the card answers nothing.
      await page.click('.app-confirm-title');
      assert.equal(await answer(), 'pending', name);
      await act();
      assert.equal(await answer(), want, name);
      assert.equal(await page.$('.app-confirm-backdrop'), null, name);
    }
  });

  await t.test('appConfirm: the first answer wins and later keys reach the page again', async () => {
    const answer = await openConfirm(page, { confirmLabel: 'Delete', cancelLabel: 'Keep', danger: true });
    assert.equal(await page.getAttribute('.app-confirm-ok', 'class'), 'btn-sm app-confirm-ok app-confirm-danger');
    const settled = await page.evaluate(() => {
      const ok = document.querySelector('.app-confirm-ok');
      const cancel = document.querySelector('.app-confirm-cancel');
      ok.click();
      cancel.click();
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      return true;
    });
    assert.ok(settled);
    assert.equal(await answer(), true);
    // The key listener is gone: Enter in the search box is not swallowed.
    const prevented = await page.evaluate(() => {
      const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
      document.getElementById('home-search').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, false);
  });

  await t.test('openCloudUrl opens http, https and mailto only; paths go to the site origin', async () => {
    bridge.answer('open_external', (args) => (args.url.includes('fail') ? bridgeError('no handler') : null));
    const cases = [
      ['https://example.test/a?b=1', true, 'https://example.test/a?b=1'],
      ['http://example.test/', true, 'http://example.test/'],
      ['mailto:help@example.test', true, 'mailto:help@example.test'],
      ['/pricing', true, `${TEST_SITE_ORIGIN}/pricing`],
      ['javascript:window.__pwned=1', false, null],
      ['file:///etc/passwd', false, null],
      ['tallowmere://oauth/callback?code=x', false, null],
      ['tel:123', false, null],
      ['not a url', false, null],
      ['https://fail.example.test/', false, 'https://fail.example.test/'],
    ];
    for (const [url, ok, sent] of cases) {
      bridge.clear();
      const r = await page.evaluate((u) => window.TM.openExternal(u), url);
      assert.equal(r, ok, url);
      assert.deepEqual(bridge.invokes('open_external'), sent ? [{ url: sent }] : [], url);
      const status = await page.textContent('#status-text');
      if (!ok) assert.match(status, /^Couldn't open: /, url);
      if (sent && !ok) assert.equal(status, "Couldn't open: no handler");
      await page.evaluate(() => window.TM.setStatus(''));
    }
  });

  await t.test('uncaught errors are reported with their message cut to 300 and stack to 800', async () => {
    bridge.clear();
    await page.evaluate(() => {
      const err = new Error('m'.repeat(1000));
      err.stack = 's'.repeat(2000);
      window.dispatchEvent(new ErrorEvent('error', { message: 'm'.repeat(1000), filename: 'tallowmere-app://localhost/screens/usage.js', lineno: 12, colno: 34, error: err }));
      // No message on the event: the error's; neither: "error"; no file name: empty source.
      window.dispatchEvent(new ErrorEvent('error', { error: new Error('from error') }));
      window.dispatchEvent(new ErrorEvent('error', {}));
    });
    const reports = await bridge.waitForInvoke('report_error', { count: 3 });
    assert.deepEqual(reports[0], { message: 'm'.repeat(300), stack: 's'.repeat(800), source: 'usage.js' });
    assert.equal(reports[1].message, 'from error');
    assert.match(reports[1].stack, /from error/);
    assert.deepEqual(reports[2], { message: 'error', stack: '', source: '' });
    const tracked = bridge.invokes('telemetry_track').filter((a) => a.event === 'js_error');
    assert.deepEqual(tracked[0].props, { message: 'm'.repeat(300), source: 'usage.js', line: 12, col: 34, stack: 's'.repeat(800) });

    // A real uncaught exception from a page script.
    await page.addScriptTag({ content: 'setTimeout(() => { throw new Error("boom"); });' });
    const real = await bridge.waitForInvoke('report_error', { count: 4 });
    assert.match(real[3].message, /boom/);
  });

  await t.test('unhandled rejections are reported as "unhandledrejection: ..." with source "promise"', async () => {
    bridge.answer('report_error', bridgeError('crash reporting off'));
    bridge.clear();
    await page.evaluate(() => {
      const e = new Error('y'.repeat(500));
      e.stack = 'z'.repeat(900);
      Promise.reject(e);
      Promise.reject('plain text');
      Promise.reject(undefined);
      const nasty = {};
      Object.defineProperty(nasty, 'message', { get() { throw new Error('getter'); } });
      nasty.toString = () => { throw new Error('toString'); };
      Promise.reject(nasty);
    });
    const reports = await bridge.waitForInvoke('report_error', { count: 4 });
    assert.equal(reports[0].message, ('unhandledrejection: ' + 'y'.repeat(500)).slice(0, 300));
    assert.equal(reports[0].message.length, 300);
    assert.equal(reports[0].stack, 'z'.repeat(800));
    assert.equal(reports[0].source, 'promise');
    assert.deepEqual(reports.slice(1), [
      { message: 'unhandledrejection: plain text', stack: '', source: 'promise' },
      { message: 'unhandledrejection: ', stack: '', source: 'promise' },
      { message: 'unhandledrejection: ', stack: '', source: 'promise' },
    ]);
    const tracked = bridge.invokes('telemetry_track').filter((a) => a.event === 'js_error');
    assert.deepEqual(tracked[1].props, { message: 'unhandledrejection: plain text', stack: '' });
    // The failing report_error itself raises nothing further.
    await answersIn({ page, bridge });
    assert.equal(bridge.invokes('report_error').length, 4);
  });

  await t.test('appConfirm and toasts show markup as text', async () => {
    await openConfirm(page, { title: HOSTILE, body: HOSTILE, confirmLabel: HOSTILE, cancelLabel: HOSTILE });
    await page.evaluate((h) => window.TM.toast(h), HOSTILE);
    const seen = await page.evaluate(() => ({
      title: document.querySelector('.app-confirm-title').textContent,
      body: document.querySelector('.app-confirm-body').textContent,
      ok: document.querySelector('.app-confirm-ok').textContent,
      toast: document.querySelector('.toast-item').textContent,
      imgs: document.querySelectorAll('.app-confirm-card img, .toast-item img').length,
    }));
    assert.deepEqual(seen, { title: HOSTILE, body: HOSTILE, ok: HOSTILE, toast: HOSTILE, imgs: 0 });
    await nextFrame(page);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

test('one page on a still clock: toasts', async (t) => {
  const { page, errors } = await env.open(t, { clock: true });
  await t.test('toasts stack and each leaves 3.2 s after its own start (5 s with duration 5000)', async () => {
    const toasts = () => page.evaluate(() => [...document.querySelectorAll('#toast-stack .toast-item')]
      .map((el) => `${el.textContent}${el.classList.contains('on') ? '+' : '-'}`));
    await page.evaluate(() => window.TM.toast('first'));
    await page.clock.runFor(1000);
    await page.evaluate(() => {
      window.TM.toast('second');
      window.TM.toast('long', { duration: 5000 });
    });
    await page.clock.runFor(50);
    assert.deepEqual(await toasts(), ['first+', 'second+', 'long+']);
    await page.clock.runFor(2150); // t = 3200: the first one fades
    assert.deepEqual(await toasts(), ['first-', 'second+', 'long+']);
    await page.clock.runFor(220); // 220 ms later it is gone
    assert.deepEqual(await toasts(), ['second+', 'long+']);
    await page.clock.runFor(1000); // t = 4420 > 1000 + 3200 + 220
    assert.deepEqual(await toasts(), ['long+']);
    await page.clock.runFor(1500); // t = 5920 < 1000 + 5000
    assert.deepEqual(await toasts(), ['long+']);
    await page.clock.runFor(400); // t = 6320 > 1000 + 5000 + 220
    assert.deepEqual(await toasts(), []);
  });

  await t.test('an actionable toast calls its function once on click, Enter or Space and leaves at once', async () => {
    for (const how of ['click', 'Enter', 'Space']) {
      await page.evaluate(() => {
        window.__acts = 0;
        window.TM.toast('Undo', { duration: 60000, onClick: () => { window.__acts += 1; throw new Error('swallowed'); } });
      });
      await page.clock.runFor(50);
      const el = page.locator('.toast-item').last();
      assert.equal(await el.getAttribute('role'), 'button');
      if (how === 'click') await el.click();
      else { await el.focus(); await page.keyboard.press(how); }
      assert.equal(await page.evaluate(() => window.__acts), 1, how);
      assert.equal(await el.evaluate((e) => e.classList.contains('on')), false, how);
      await page.clock.runFor(220);
      assert.equal(await page.locator('.toast-item').count(), 0, how);
    }
    assert.deepEqual(errors, []);
  });
});

test('window.TM: api envelope, onAuth, accountEmail, track, setStatus', async (t) => {
  const { page, bridge } = await env.open(t, {
    answers: { auth_status: false, api_request: (a) => ({ status: 200, ok: true, data: { echo: a.path }, text: null }) },
  });
  const r = await page.evaluate(async () => {
    const TM = window.TM;
    const out = {};
    out.api = await TM.api('GET', '/v1/jobs?limit=5');
    await TM.api('POST', '/v1/chat', { q: 1 }, { auth: false });
    await TM.api('GET', '/v1/me', undefined, { auth: 0 });
    out.subs = [];
    TM.onAuth(() => { throw new Error('ignored'); });
    TM.onAuth((v) => out.subs.push(v));
    out.signedIn = TM.isSignedIn();
    out.email = TM.accountEmail();
    TM.track('custom', { a: 1 });
    TM.setStatus('Working', true);
    out.spinnerShown = !document.getElementById('spinner').classList.contains('hidden');
    TM.setStatus();
    out.statusAfter = document.getElementById('status-text').textContent;
    out.spinnerAfter = !document.getElementById('spinner').classList.contains('hidden');
    out.siteUrl = TM.siteUrl('/privacy');
    return out;
  });
  assert.deepEqual(r.api, { status: 200, ok: true, data: { echo: '/v1/jobs?limit=5' }, text: null });
  assert.deepEqual(bridge.invokes('api_request'), [
    { method: 'GET', path: '/v1/jobs?limit=5', body: null, auth: true },
    { method: 'POST', path: '/v1/chat', body: { q: 1 }, auth: false },
    { method: 'GET', path: '/v1/me', body: null, auth: true },
  ]);
  assert.deepEqual(r.subs, [false]);
  assert.equal(r.signedIn, false);
  assert.equal(r.email, '');
  await bridge.until((b) => b.invokes('telemetry_track').some((a) => a.event === 'custom'), { what: 'custom event' });
  assert.deepEqual(bridge.invokes('telemetry_track').at(-1), { event: 'custom', props: { a: 1 } });
  assert.equal(r.spinnerShown, true);
  assert.equal(r.statusAfter, '');
  assert.equal(r.spinnerAfter, false);
  assert.equal(r.siteUrl, `${TEST_SITE_ORIGIN}/privacy`);
});
