// The bridge script: not a module of the page. The shell injects it at document start into
// our own top-level page only, as `(this file)(config)`, before any page script runs
// (src/shell/bridge.cpp `bridge_page_script`); it defines `window.shellBridge`, which
// ui/core/bridge.js wraps for the page. How a call is answered, and why that way, is written
// once in docs/architecture.md ("The page bridge's answers").
//
// config: { token, siteOrigin, supportEmail, version, handler, take, deliver, post, reply }:
// the launch's token, the deployment's texts, and the names of the message handler, of our
// web-process module's functions and of this script's delivery and reply functions
// (src/shell/bridge_names.h).
(function (config) {
  'use strict';
  if (window.top !== window || location.protocol !== 'tallowmere-app:') return;
  if (Object.prototype.hasOwnProperty.call(window, 'shellBridge')) return;
  const TOKEN = config.token;
  const VERSION = config.version;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[config.handler];
  if (!channel) return;
  // Our module in the web process hands long answers over in memory (see fetchAnswer), and
  // carries the messages where it runs (see postThroughModule).
  const takeAnswer = typeof window[config.take] === 'function' ? window[config.take] : null;
  delete window[config.take];
  const modulePost = typeof window[config.post] === 'function' ? window[config.post] : null;
  delete window[config.post];
  const fetchPath = window.fetch.bind(window);
  const microtask = window.queueMicrotask.bind(window);
  const asText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  // Long answers are taken (parsed) in turns with the frames: the slices of a long listing
  // arrive together, and taken back to back they held one frame for all of them. Once the
  // answers taken since the last frame have held the page TAKE_BUDGET_MS, the next waits
  // for a frame. A page that draws no frames (hidden, or none come within FRAME_WAIT_MS)
  // takes them as they come.
  // The page's own long work (ui/core/frames.js) waits for a frame after 8 ms: its slices
  // are small and many, so a frame comes sooner at no cost. A long answer is taken whole,
  // and the slices of a listing take several ms each to parse: 12 ms lets two of the usual
  // size go between two frames, where one a frame held the first rows back a frame a slice.
  const TAKE_BUDGET_MS = 12;
  const FRAME_WAIT_MS = 100;
  let heldMs = 0; // the time the answers taken since the last frame have held the page
  let turn = 0; // which frame's turn it is; a frame or its wait running out ends it
  function frameDrawn() {
    return new Promise((resolve) => {
      let done = false;
      const go = () => {
        if (!done) {
          done = true;
          resolve();
        }
      };
      setTimeout(go, FRAME_WAIT_MS);
      requestAnimationFrame(() => setTimeout(go, 0));
    });
  }
  function inTurn(take) {
    const frames = typeof requestAnimationFrame === 'function' && !(document && document.hidden);
    if (!frames) return take();
    if (heldMs >= TAKE_BUDGET_MS) return frameDrawn().then(() => inTurn(take));
    if (heldMs === 0) {
      const mine = ++turn;
      const next = () => {
        if (turn === mine) {
          turn += 1;
          heldMs = 0;
        }
      };
      requestAnimationFrame(next);
      setTimeout(next, FRAME_WAIT_MS);
    }
    const began = performance.now();
    try {
      return take();
    } finally {
      // Never 0 once one was taken: the turn's frame is asked for once.
      heldMs += Math.max(performance.now() - began, 0.001);
    }
  }

  // A long answer waits at a path of our own scheme, to be fetched once. The module takes
  // it parsed from the memory it arrived in, when it did.
  function fetchAnswer(path) {
    if (takeAnswer) {
      return Promise.resolve(inTurn(() => {
        let value;
        try {
          value = takeAnswer(path);
        } catch (_) {
          return Promise.reject('bad answer from the native side');
        }
        return value !== undefined ? value : fetchByPath(path);
      }));
    }
    return fetchByPath(path);
  }

  function fetchByPath(path) {
    return fetchPath(path, { cache: 'no-store' }).then(
      (r) => {
        if (!r.ok) throw 'bad answer from the native side';
        return r.json().catch(() => {
          throw 'bad answer from the native side';
        });
      },
      () => {
        throw 'bad answer from the native side';
      }
    );
  }

  // The calls waiting for their answer, by id. An id is this document's name and a count,
  // so an answer meant for an earlier document never settles a call of this one. The name
  // does not come from `crypto`: the engine starts a thread for it in each document that
  // touches it, and keeps it past the document.
  const calls = new Map();
  const DOCUMENT =
    Math.floor(Math.random() * 0x100000000).toString(36) +
    Math.floor(Math.random() * 0x100000000).toString(36) +
    Date.now().toString(36);
  let nextCall = 1;

  // Settles the call `id` with its envelope, a JSON text or, from a reply, the object it
  // parsed to; an id with no call is ignored.
  function settle(id, envelope) {
    const call = calls.get(id);
    if (!call) return;
    calls.delete(id);
    let env;
    try {
      env = typeof envelope === 'string' ? JSON.parse(envelope) : envelope;
    } catch (_) {
      env = undefined;
    }
    if (!env || typeof env !== 'object') {
      call.reject('bad answer from the native side');
    } else if (env.ok === true && typeof env.fetch === 'string') {
      fetchAnswer(env.fetch).then(call.resolve, call.reject);
    } else if (env.ok === true) {
      call.resolve(env.value === undefined ? null : env.value);
    } else {
      call.reject(typeof env.error === 'string' ? env.error : 'unknown error');
    }
  }

  function settleAll(list) {
    for (const item of list) {
      if (Array.isArray(item)) settle(item[0], item[1]);
    }
  }

  // Our module calls `deliver` and `reply` from outside any task of the page, after which the
  // engine would run the promises' reactions only at its next task; settled in an event
  // listener, they run as the listener returns. (A script context without events settles
  // directly.)
  const settler = typeof EventTarget === 'function' ? new EventTarget() : null;
  let settling = null;
  if (settler) {
    settler.addEventListener('settle', () => {
      const run = settling;
      settling = null;
      run();
    });
  }
  function settleInListener(run) {
    if (!settler) {
      run();
      return;
    }
    settling = run;
    settler.dispatchEvent(new Event('settle'));
  }

  // An event to the page's listeners, its payload a JSON text.
  function deliverEvent(event, payload) {
    const byId = listeners.get(event);
    if (!byId) return;
    let value;
    try {
      value = JSON.parse(payload);
    } catch (_) {
      console.error('[shellBridge] the payload of ' + event + ' does not parse');
      return;
    }
    for (const [id, handler] of Array.from(byId)) {
      try {
        handler({ event: event, id: id, payload: value });
      } catch (e) {
        console.error('[shellBridge] listener of ' + event + ' failed:', e);
      }
    }
  }

  // What the native side sends down together, in the order it left its queue: answers
  // [id, envelope] and events [null, event, payload]. The answers before an event are settled
  // in a listener of their own, so their promises' reactions have run when the event's
  // listeners do; each event, in one of its own, is done with in the same way.
  function deliver(token, list) {
    if (token !== TOKEN || !Array.isArray(list)) return;
    let answers = [];
    for (const item of list) {
      if (!Array.isArray(item)) continue;
      if (item[0] !== null) {
        answers.push(item);
        continue;
      }
      if (answers.length > 0) {
        const ready = answers;
        settleInListener(() => settleAll(ready));
        answers = [];
      }
      settleInListener(() => deliverEvent(item[1], item[2]));
    }
    if (answers.length > 0) settleInListener(() => settleAll(answers));
  }

  // A call goes at once when no message of this document waits for its reply. Otherwise the
  // calls made in one task of the page travel in one message, posted once that task's script
  // is done: a screen's burst of calls is one message, and calls made while answers are on
  // their way go as the next message, so the native side works on one message while the
  // page takes the answers of another. A message is {token, calls: [{op, id, ...}]};
  // its reply carries the answers the native side had at once, as [[id, envelope], ...], or
  // one envelope that answers every call of the message (a message of one call answered at
  // once, or one refused or unreadable); the other calls' answers come by id.
  let outgoing = null;
  let awaiting = 0; // messages posted whose reply has not come

  function failAll(batch, e) {
    for (const item of batch) {
      const call = calls.get(item.id);
      if (call) {
        calls.delete(item.id);
        call.reject(asText(e));
      }
    }
  }

  function answerReply(batch, reply) {
    if (typeof reply !== 'string') return;
    let parsed;
    try {
      parsed = JSON.parse(reply);
    } catch (_) {
      parsed = undefined;
    }
    if (Array.isArray(parsed)) {
      settleAll(parsed);
    } else {
      for (const item of batch) settle(item.id, parsed);
    }
  }

  // A message through our module: it sends the text to the native side as a message of its
  // own and hands the reply to `reply` below with the key given here, so that the native
  // side makes no script value of the message or its reply. A promise of the reply's text.
  const replies = new Map();
  let nextMessage = 1;
  function postThroughModule(text) {
    return new Promise((resolve, reject) => {
      const key = DOCUMENT + ':m' + nextMessage++;
      replies.set(key, { resolve: resolve, reject: reject });
      try {
        modulePost(text, key, TOKEN);
      } catch (e) {
        replies.delete(key);
        reject(e);
      }
    });
  }
  // Settles a message's promise: with the reply's text, or nothing for an empty one (no
  // answer ready at once, as the message handler's reply with nothing), or fails it.
  function settleReply(waiting, text) {
    if (typeof text !== 'string') waiting.reject('the bridge is not available');
    else waiting.resolve(text === '' ? undefined : text);
  }
  // The module's call with the reply to the message `key`: the token and the reply's text,
  // or the token and no text when no reply came (the message's calls then fail). Without
  // the token nothing is settled or failed, whatever the other arguments. Like `answer`,
  // called from outside any task of the page.
  function reply(token, key, text) {
    if (token !== TOKEN) return;
    const waiting = replies.get(key);
    if (!waiting) return;
    replies.delete(key);
    settleInListener(() => settleReply(waiting, text));
  }
  const post = modulePost ? postThroughModule : channel.postMessage.bind(channel);

  // What every message begins with: the launch's token. (Whether our module carries the
  // answers the native side knows from the way the message came.)
  const HEAD = '{"token":' + JSON.stringify(TOKEN) + ',"calls":[';

  function postBatch(batch) {
    let text = HEAD + batch[0].text;
    for (let i = 1; i < batch.length; i += 1) text += ',' + batch[i].text;
    text += ']}';
    let posted;
    try {
      posted = post(text);
    } catch (e) {
      failAll(batch, e);
      return;
    }
    awaiting += 1;
    Promise.resolve(posted).then(
      (reply) => {
        awaiting -= 1;
        answerReply(batch, reply);
      },
      (e) => {
        awaiting -= 1;
        failAll(batch, e);
      }
    );
  }

  function postOutgoing() {
    const batch = outgoing;
    outgoing = null;
    postBatch(batch);
  }

  function send(op, fields) {
    const id = DOCUMENT + ':' + nextCall++;
    fields.op = op;
    fields.id = id;
    let text;
    try {
      text = JSON.stringify(fields);
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return new Promise((resolve, reject) => {
      calls.set(id, { resolve: resolve, reject: reject });
      const item = { id: id, text: text };
      if (outgoing === null && awaiting === 0) {
        postBatch([item]);
        return;
      }
      if (outgoing === null) {
        outgoing = [];
        microtask(postOutgoing);
      }
      outgoing.push(item);
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function listen(event, handler) {
    if (typeof event !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a handler');
    }
    const id = nextId++;
    let byId = listeners.get(event);
    if (!byId) {
      byId = new Map();
      listeners.set(event, byId);
    }
    byId.set(id, handler);
    const unlisten = () => {
      const m = listeners.get(event);
      if (m) m.delete(id);
    };
    return Promise.resolve(unlisten);
  }

  function fileUrl(path) {
    if (typeof path !== 'string' || path === '') throw new TypeError('fileUrl needs a file path');
    // A name that is not valid UTF-8 comes as its handle, already a file URI.
    if (/^file:\/\//i.test(path)) return path;
    const segments = path.split('/').map((s) => encodeURIComponent(s));
    const joined = segments.join('/');
    return 'file://' + (joined.startsWith('/') ? '' : '/') + joined;
  }

  const bridge = Object.freeze({
    invoke: (cmd, args) => send('invoke', { cmd: cmd, args: args === undefined ? {} : args }),
    listen: listen,
    openDialog: (options) => send('open', { options: options || {} }),
    saveDialog: (options) => send('save', { options: options || {} }),
    fileUrl: fileUrl,
    version: VERSION,
    getVersion: () => Promise.resolve(VERSION),
    startDragging: () => send('drag', {}),
    siteOrigin: config.siteOrigin,
    supportEmail: config.supportEmail,
  });
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, config.deliver, Object.assign({ value: deliver }, fixed));
  if (modulePost) Object.defineProperty(window, config.reply, Object.assign({ value: reply }, fixed));
  Object.defineProperty(window, 'shellBridge', Object.assign({ value: bridge }, fixed, { enumerable: true }));

  // The dialog service: alert as a native message box; confirm answers asynchronously
  // and is refused (the page uses its own confirm dialog).
  window.alert = function (message) {
    send('alert', { message: message === undefined ? '' : String(message) }).catch(() => {});
  };
  window.confirm = function (message) {
    return send('confirm', { message: message === undefined ? '' : String(message) });
  };
})
