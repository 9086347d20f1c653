// The page-test frame itself: server, chromium, the bridge double.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { pageEnv, bridgeError, deferred, TEST_SITE_ORIGIN } from './lib/harness.mjs';

const env = pageEnv();

// The double's answers and its events share one page: the events' row reads only the
// listener it adds and the events it sends, none of the answers the first row gave the page.
test('one page: the double answers, records and delivers events', async (t) => {
  const gate = deferred();
  const { page, bridge } = await env.open(t, {
    answers: {
      get_me: { email: 'a@b.test' },
      sign_out: bridgeError('keychain: locked'),
      echo: (args) => ({ got: args }),
      held: () => gate.promise,
    },
  });

  await t.test('the double is a frozen shellBridge that records and answers per test', async () => {
    const r = await page.evaluate(async () => {
      const b = window.shellBridge;
      const out = { frozen: Object.isFrozen(b), origin: b.siteOrigin };
      out.me = await b.invoke('get_me', {});
      out.echo = await b.invoke('echo', { x: 1 });
      out.missing = await b.invoke('nothing_here');
      try { await b.invoke('sign_out', {}); } catch (e) { out.err = e; }
      out.version = await b.getVersion();
      out.url = b.fileUrl('/tmp/a b/#c.wav');
      return out;
    });
    assert.equal(r.frozen, true);
    assert.equal(r.origin, TEST_SITE_ORIGIN);
    assert.deepEqual(r.me, { email: 'a@b.test' });
    assert.deepEqual(r.echo, { got: { x: 1 } });
    assert.equal(r.missing, null);
    assert.equal(r.err, 'keychain: locked');
    assert.equal(r.version, '2.4.1');
    assert.equal(r.url, 'file:///tmp/a%20b/%23c.wav');
    assert.deepEqual(bridge.invokes('echo'), [{ x: 1 }]);

    // A held answer settles when the test releases it.
    const p = page.evaluate(() => window.shellBridge.invoke('held', {}));
    await bridge.waitForInvoke('held');
    gate.resolve(42);
    assert.equal(await p, 42);
  });

  await t.test('the test emits events and file drops to the page listeners', async () => {
    bridge.clear();
    const before = await bridge.listenerCount('file-drop');
    await page.evaluate(() => {
      window.__got = [];
      window.shellBridge.listen('file-drop', (e) => window.__got.push(e.payload));
    });
    assert.equal(await bridge.listenerCount('file-drop'), before + 1);
    await bridge.drop(['/tmp/x.wav']);
    assert.deepEqual(await page.evaluate(() => window.__got), [{ paths: ['/tmp/x.wav'] }]);
  });
});

test('strict mode refuses unknown commands; the server serves scripts as text/javascript', async (t) => {
  const { page } = await env.open(t, { strict: true });
  const err = await page.evaluate(() => window.shellBridge.invoke('nope', {}).catch((e) => e));
  assert.equal(err, 'unknown command nope');
  const res = await fetch(env.server.url('/app.js'));
  assert.equal(res.headers.get('content-type'), 'text/javascript; charset=utf-8');
  assert.equal((await fetch(env.server.url('/APP.JS'))).status, 404);
  assert.equal((await fetch(env.server.url('/../package.json'))).status, 404);
});

test('a page in a context an earlier test used starts as in a fresh one: its own local storage only, kept over a reload', async (t) => {
  const read = (page) => page.evaluate(() => ({
    left: localStorage.getItem('left'), seeded: localStorage.getItem('seeded'), mine: localStorage.getItem('mine'), tab: sessionStorage.getItem('tab'),
  }));
  let first = null;
  await t.test('a test stores in both storages', async (st) => {
    const { page, context } = await env.open(st);
    first = context;
    await page.evaluate(() => { localStorage.setItem('left', 'behind'); sessionStorage.setItem('tab', 'x'); });
  });
  await t.test('the next test takes the same context and finds only what it put there', async (st) => {
    const { page, context } = await env.open(st, { storage: { seeded: '1' } });
    assert.equal(context, first);
    assert.deepEqual(await read(page), { left: null, seeded: '1', mine: null, tab: null });
    await page.evaluate(() => localStorage.setItem('mine', '2'));
    await page.reload();
    await page.waitForFunction('window.TM');
    assert.deepEqual(await read(page), { left: null, seeded: '1', mine: '2', tab: null });
  });
  await t.test('a test with a fake clock (the context\'s) gets a context of its own', async (st) => {
    const { context } = await env.open(st, { clock: true });
    assert.notEqual(context, first);
  });
});
