// Test double of the page bridge `shellBridge` that the native shell injects before the
// page's own scripts. Same API as the real one; every call is recorded on the test side
// (so the record survives page reloads) and answered per test.
//
// Answers: a map from a command name (for invoke) or an operation name ("openDialog",
// "saveDialog", "getVersion", "startDragging") to
//   - a JSON value: the promise resolves with it;
//   - bridgeError('text'): the promise rejects with that plain text, as the real bridge does;
//   - a function (args, call, {emit}) => value | Promise: its value (a throw rejects with its
//     message); `emit(event, payload)` delivers an event before the answer, as the native
//     side emits events on the way through the queue its answers take.
// Commands without an answer resolve with null (or reject "unknown command" in strict mode).

export const BRIDGE_VERSION = '2.4.1';
export const TEST_SITE_ORIGIN = 'https://site.tallowmere.test';
export const TEST_SUPPORT_EMAIL = 'help@site.tallowmere.test';

const ERROR = Symbol('bridgeError');
export function bridgeError(text) {
  return { [ERROR]: String(text) };
}

// A promise with its resolve/reject outside, for answers a test releases later.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

// Runs in the page before any page script.
function pageSide(cfg) {
  const call = window.__tmBridgeCall;
  const listeners = new Map(); // event -> Map(id -> handler)
  let nextId = 1;
  function send(kind, name, args) {
    return call({ kind, name, args: args === undefined ? null : args }).then((r) => {
      if (r && r.ok === false) throw r.error;
      if (r && typeof r.json === 'string') return JSON.parse(r.json);
      return r ? r.value : null;
    });
  }
  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return 0;
    let n = 0;
    for (const [id, handler] of [...set]) {
      n += 1;
      try {
        handler({ event, id, payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
    return n;
  }
  const bridge = {
    siteOrigin: cfg.siteOrigin,
    supportEmail: cfg.supportEmail,
    version: cfg.version,
    invoke(cmd, args) {
      return send('invoke', String(cmd), args === undefined ? {} : args);
    },
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      call({ kind: 'listen', name: String(event), args: null });
      return Promise.resolve(() => {
        listeners.get(event)?.delete(id);
        call({ kind: 'unlisten', name: String(event), args: null });
      });
    },
    openDialog(options) { return send('openDialog', 'openDialog', options ?? {}); },
    saveDialog(options) { return send('saveDialog', 'saveDialog', options ?? {}); },
    fileUrl(p) {
      call({ kind: 'fileUrl', name: 'fileUrl', args: { path: String(p) } });
      if (/^file:\/\//i.test(String(p))) return String(p);
      return 'file://' + String(p).split('/').map(encodeURIComponent).join('/');
    },
    getVersion() { return send('getVersion', 'getVersion', null); },
    startDragging() { return send('startDragging', 'startDragging', null); },
  };
  Object.defineProperty(window, 'shellBridge', { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: true });
  // The test's handle on the page side: emit events, list live listeners.
  Object.defineProperty(window, '__tmBridgeTest', {
    value: Object.freeze({
      emit,
      listenerCount: (event) => (listeners.get(event)?.size ?? 0),
    }),
  });
}

// The page opens signed in unless a test answers auth_status otherwise, so the sign-in
// gate does not cover the screens a test is about; the library on this computer is empty
// (the native side answers a list, never null).
const DEFAULTS = {
  auth_status: true,
  list_local_transcripts: [],
  getVersion: BRIDGE_VERSION,
  openDialog: null,
  saveDialog: null,
  startDragging: null,
};

// An answer as JSON text, or null when JSON would not carry it exactly (undefined, a number
// that is not finite or is -0, a Date or any object that is neither an array nor a plain
// object): those go as playwright's own serialized value, as before. A text crosses to the
// page as one string; playwright's value serialization builds a node per value on both
// sides, about four times as slow for a slice of 2,500 rows (0.35 s against 0.09 s).
function asJson(value) {
  let exact = true;
  const text = JSON.stringify(value, function replacer(key, v) {
    const raw = this[key];
    if (raw !== v) exact = false; // a toJSON() changed it
    if (v === null || typeof v === 'string' || typeof v === 'boolean') return v;
    if (typeof v === 'number') {
      if (!Number.isFinite(v) || Object.is(v, -0)) exact = false;
      return v;
    }
    if (Array.isArray(v)) return v;
    if (typeof v === 'object') {
      const proto = Object.getPrototypeOf(v);
      if (proto !== Object.prototype && proto !== null) exact = false;
      return v;
    }
    exact = false; // undefined, a function, a symbol
    return v;
  });
  return exact && typeof text === 'string' ? text : null;
}

// Installs the double on a page (before navigation). Answers the test's handle.
export async function installBridge(page, { answers = {}, strict = false, siteOrigin = TEST_SITE_ORIGIN, version = BRIDGE_VERSION, supportEmail = TEST_SUPPORT_EMAIL } = {}) {
  const table = new Map(Object.entries({ ...DEFAULTS, getVersion: version, ...answers }));
  const calls = [];
  // The calls whose answer has not been handed back yet (kept over clear()).
  const unanswered = new Set();
  const emit = (event, payload) => page.evaluate(([e, p]) => window.__tmBridgeTest.emit(e, p), [event, payload]);
  await page.exposeFunction('__tmBridgeCall', async (msg) => {
    const rec = { kind: msg.kind, name: msg.name, args: msg.args, at: calls.length };
    calls.push(rec);
    if (msg.kind === 'listen' || msg.kind === 'unlisten' || msg.kind === 'fileUrl') return { ok: true, value: null };
    unanswered.add(rec);
    try {
      return await answerOf(msg, rec);
    } finally {
      unanswered.delete(rec);
    }
  });
  async function answerOf(msg, rec) {
    if (!table.has(msg.name)) {
      if (strict && msg.kind === 'invoke') return { ok: false, error: `unknown command ${msg.name}` };
      return { ok: true, value: null };
    }
    let answer = table.get(msg.name);
    try {
      if (typeof answer === 'function') answer = await answer(msg.args, rec, { emit });
      if (answer && typeof answer === 'object' && ERROR in answer) return { ok: false, error: answer[ERROR] };
      if (answer === undefined || answer === null) return { ok: true, value: null };
      const json = typeof answer === 'object' ? asJson(answer) : null;
      return json === null ? { ok: true, value: answer } : { ok: true, json };
    } catch (e) {
      return { ok: false, error: e && e.message ? e.message : String(e) };
    }
  }
  await page.addInitScript(pageSide, { siteOrigin, version, supportEmail });

  return {
    calls,
    // Every recorded call of one kind/name, e.g. invokes('report_error') -> [args, ...].
    invokes(cmd) { return calls.filter((c) => c.kind === 'invoke' && c.name === cmd).map((c) => c.args); },
    named(name) { return calls.filter((c) => c.name === name); },
    commands() { return calls.filter((c) => c.kind === 'invoke').map((c) => c.name); },
    clear() { calls.length = 0; },
    answer(name, value) { table.set(name, value); },
    // Delivers an event to the page's listeners; answers how many handlers got it.
    emit,
    // The shell's file drop.
    drop(paths) { return this.emit('file-drop', { paths }); },
    listenerCount(event) {
      return page.evaluate((e) => window.__tmBridgeTest.listenerCount(e), event);
    },
    // Calls reach the test asynchronously (a fire-and-forget call may land after the
    // page.evaluate that caused it returned): wait for what you expect before asserting.
    // The limit is wide for a loaded two-core machine; it only costs time when a call never comes.
    async until(predicate, { timeout = 15_000, what = 'condition' } = {}) {
      const end = Date.now() + timeout;
      while (!predicate(this)) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}; saw: ${this.commands().join(', ')}`);
        await new Promise((r) => setTimeout(r, 10));
      }
    },
    // True while a call of one of `names` (every call: none given) waits for its answer; with
    // `forgotten`, also one that clear() forgot.
    awaiting(names = null, { forgotten = false } = {}) {
      return [...unanswered].some((c) => (!names || names.includes(c.name)) && (forgotten || calls.includes(c)));
    },
    // Waits until a command has been invoked `count` times; answers its argument list.
    waitForInvoke(cmd, opts) { return this.waitForCall(cmd, opts, 'invoke'); },
    // Same for any operation by name (startDragging, openDialog, listen:<event>, ...).
    async waitForCall(name, { count = 1, timeout = 15_000 } = {}, kind = null) {
      const end = Date.now() + timeout;
      const cmd = name;
      for (;;) {
        const got = calls.filter((c) => c.name === name && (!kind || c.kind === kind)).map((c) => c.args);
        if (got.length >= count) return got;
        if (Date.now() > end) throw new Error(`timed out waiting for ${count} x ${cmd}; saw: ${this.commands().join(', ')}`);
        await new Promise((r) => setTimeout(r, 10));
      }
    },
  };
}
