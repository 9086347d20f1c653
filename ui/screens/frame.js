// The shared frame of the workspace screens. A module that defines helpers only; it
// touches window.TM (the page's bridge, set by app.js) only when a screen is loaded.
//
// A screen module builds on it like this:
//
//   import F from './frame.js';
//   export function wireTrashScreen() {           // called by app.js at start-up
//     F.screen('trash', {
//       show(ctl, gen) {                          // every load, and every sign-in change
//         if (!ctl.signedIn) return ctl.fill(F.signedOut('Sign in to see your trash.'));
//         ctl.fill(F.loading({ lines: 4, label: 'Loading your trash…' }));
//         F.api('GET', '/v1/library/trash').then((r) => {
//           if (!ctl.live(gen)) return;            // left, or shown again meanwhile
//           if (!r.ok) return ctl.fill(F.error(F.serverSentence(r, 'Something went wrong'), { retry: () => ctl.show() }));
//           ...
//         });
//       },
//       actions: { restore(ctl, button, event) { ... } },   // clicks on [data-act="restore"]
//       unload(ctl) { ... },                      // optional: the screen's own clean-up
//     });
//   }
//
// Everything the helpers put on screen is set as text: no service text ever becomes markup.

import { userErrorText } from '../core/errors.js';

const F = {};

// ---- the page's bridge --------------------------------------------------------------

// window.TM when the page's modules have run and it can call commands; null before.
F.tm = function tm() {
  const t = window.TM;
  return t && typeof t.invoke === 'function' ? t : null;
};

// The text of a failure (the bridge rejects with plain texts, page code with Errors).
F.errorText = function errorText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string') return e.message;
  try { return String(e); } catch { return ''; }
};

// A native command that never rejects: {ok: true, value} or {ok: false, error}.
F.call = function call(cmd, args) {
  const t = F.tm();
  if (!t) return Promise.resolve({ ok: false, error: '', starting: true });
  try {
    return Promise.resolve(t.invoke(cmd, args || {})).then(
      (value) => ({ ok: true, value }),
      (e) => ({ ok: false, error: F.errorText(e) }),
    );
  } catch (e) {
    return Promise.resolve({ ok: false, error: F.errorText(e) });
  }
};

// A REST call of the service through the relay that never rejects. Answers the relay's
// envelope {ok, status, data, text}, with `failed` true (and `error`, the command's error
// text) when there was no HTTP answer at all, and `data` an object ({} when the body was
// empty or not an object).
F.api = function api(method, path, body, options) {
  const t = F.tm();
  const none = (error) => ({ ok: false, status: 0, data: {}, text: '', failed: true, error });
  if (!t || typeof t.api !== 'function') return Promise.resolve(none(''));
  let p;
  try {
    p = Promise.resolve(t.api(method, path, body, options));
  } catch (e) {
    return Promise.resolve(none(F.errorText(e)));
  }
  return p.then((r) => {
    if (!r || typeof r !== 'object') return none('');
    const data = r.data && typeof r.data === 'object' && !Array.isArray(r.data) ? r.data : {};
    return {
      ok: r.ok === true,
      status: typeof r.status === 'number' ? r.status : 0,
      data,
      text: typeof r.text === 'string' ? r.text : '',
      failed: false,
      error: '',
    };
  }, (e) => none(F.errorText(e)));
};

// ---- building elements --------------------------------------------------------------

// F.h('button', {class: 'btn-sm btn-ghost', type: 'button', data: {act: 'retry'}}, 'Try again')
// props: class, text, data (dataset), hidden, disabled, on ({event: fn}); any other key is
// an attribute (null or false leave it out). Children: strings and numbers become text
// nodes, null/false/undefined are skipped, arrays are flattened.
F.h = function h(tag, props, ...children) {
  const el = document.createElement(tag);
  const p = props || {};
  for (const [k, v] of Object.entries(p)) {
    if (v == null || v === false) continue;
    if (k === 'class') el.className = Array.isArray(v) ? v.filter(Boolean).join(' ') : String(v);
    else if (k === 'text') el.textContent = String(v);
    else if (k === 'data') for (const [dk, dv] of Object.entries(v)) { if (dv != null) el.dataset[dk] = String(dv); }
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) el.addEventListener(ev, fn);
    else if (k === 'hidden') el.hidden = true;
    else if (k === 'disabled') el.disabled = true;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  F.append(el, children);
  return el;
};

// A line icon: a 24-unit SVG of stroked paths, hidden from assistive technology.
F.icon = function icon(paths, { size = 16, stroke = '1.8', cls = '' } = {}) {
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  const attrs = {
    class: `icon ${cls}`.trim(), width: String(size), height: String(size), viewBox: '0 0 24 24', fill: 'none',
    stroke: 'currentColor', 'stroke-width': stroke, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
    'aria-hidden': 'true', focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, v);
  for (const d of paths) {
    const p = document.createElementNS(NS, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  return svg;
};

F.append = function append(el, children) {
  for (const c of children) {
    if (c == null || c === false || c === true) continue;
    if (Array.isArray(c)) F.append(el, c);
    else if (c instanceof Node) el.append(c);
    else el.append(document.createTextNode(String(c)));
  }
  return el;
};

// A button that leaves the application: its label over the smaller line "Opens in your
// browser". kind: 'primary' (btn-sm), 'ghost' (btn-sm btn-ghost) or 'big' (btn-primary).
F.outButton = function outButton(label, { kind = 'primary', act, data, cls } = {}) {
  const base = kind === 'big' ? 'btn-primary' : kind === 'ghost' ? 'btn-sm btn-ghost' : 'btn-sm';
  return F.h('button', { type: 'button', class: [base, 'tm-out', cls], data: { ...(data || {}), act } },
    F.h('span', { class: 'tm-out-label' }, label),
    F.h('span', { class: 'tm-out-note' }, 'Opens in your browser'));
};

// ---- the states of a screen ---------------------------------------------------------

// Shimmering placeholder lines; `label` is read by assistive technology only.
F.loading = function loading({ lines = 3, label = 'Loading…', cls } = {}) {
  const bars = [];
  for (let i = 0; i < lines; i += 1) bars.push(F.h('span', { class: 'tm-shimmer', 'aria-hidden': 'true' }));
  return F.h('div', { class: ['tm-loading', cls], role: 'status', 'aria-busy': 'true' },
    F.h('span', { class: 'visually-hidden' }, label), bars);
};

// Placeholder rows of a list screen while it loads: `count` rows with a shimmering title
// and line, classed `{prefix}-row {prefix}-skel` inside `{prefix}-rows`; `label` is read
// by assistive technology only.
F.skeletonRows = function skeletonRows({ prefix, count, label }) {
  const rows = [];
  for (let i = 0; i < count; i += 1) {
    rows.push(F.h('div', { class: `tm-row ${prefix}-row ${prefix}-skel`, 'aria-hidden': 'true' },
      F.h('span', { class: `tm-shimmer ${prefix}-skel-title` }), F.h('span', { class: `tm-shimmer ${prefix}-skel-meta` })));
  }
  return F.h('div', { class: `${prefix}-rows`, role: 'status', 'aria-busy': 'true' },
    F.h('span', { class: 'visually-hidden' }, label), rows);
};

// A quiet empty state, optionally with one button {label, onClick, act, kind}.
F.empty = function empty(text, { action, cls } = {}) {
  return F.h('div', { class: ['tm-empty', cls] },
    F.h('p', { class: 'tm-empty-text' }, text),
    action ? F.h('button', {
      type: 'button',
      class: action.kind === 'ghost' ? 'btn-sm btn-ghost' : 'btn-sm',
      data: { act: action.act },
      on: action.onClick ? { click: action.onClick } : null,
    }, action.label) : null);
};

// A failure: the text in a red-tinted box with a ghost "Try again" (when `retry` is a
// function or `act` names the action).
F.error = function error(text, { retry, act, retryLabel = 'Try again', cls } = {}) {
  const hasRetry = typeof retry === 'function' || act;
  return F.h('div', { class: ['tm-error', cls], role: 'alert' },
    F.h('p', { class: 'tm-error-text' }, text),
    hasRetry ? F.h('button', {
      type: 'button',
      class: 'btn-sm btn-ghost tm-error-retry',
      data: { act },
      on: typeof retry === 'function' ? { click: retry } : null,
    }, retryLabel) : null);
};

// Signed out: the text and a "Sign in" button that starts the sign-in.
F.signedOut = function signedOut(text, { label = 'Sign in', icon, cls } = {}) {
  return F.h('div', { class: ['tm-signed-out', cls] },
    icon || null,
    F.h('p', { class: 'tm-signed-out-text' }, text),
    F.h('button', {
      type: 'button',
      class: 'btn-sm tm-signin',
      on: { click: () => { const t = F.tm(); if (t && typeof t.signIn === 'function') t.signIn(); } },
    }, label));
};

// A section panel: {label, sub, actions: [elements], cls, id}, then its body.
F.panel = function panel({ label, sub, actions, cls, labelId } = {}, ...body) {
  const head = label || sub || (actions && actions.length)
    ? F.h('div', { class: 'tm-panel-head' },
      F.h('div', { class: 'tm-panel-titles' },
        label ? F.h('h2', { class: 'tm-label', id: labelId }, label) : null,
        sub ? F.h('p', { class: 'tm-panel-sub' }, sub) : null),
      actions && actions.length ? F.h('div', { class: 'tm-panel-actions' }, actions) : null)
    : null;
  return F.h('section', { class: ['tm-panel', cls], 'aria-labelledby': labelId }, head, body);
};

// ---- the screen controller ----------------------------------------------------------

// Registers window.TMScreens[name] = {load, unload} and answers the controller:
//   ctl.root      the screen's root (#<name>-root), taken at the first load
//   ctl.active    true between load and unload
//   ctl.gen       the render generation, bumped by every show and by unload
//   ctl.signedIn  the sign-in state the current showing was drawn for
//   ctl.live(gen) true while an answer asked for in showing `gen` may still be applied:
//                 the screen is active, not shown again since, and its root is in the page
//   ctl.show()    draws the screen again (spec.show(ctl, gen))
//   ctl.fill(...) replaces the root's contents
//   ctl.after(ms, fn), ctl.every(ms, fn)  timers stopped by the next show and by unload
//   ctl.busy(button, on)  disables a button while its work runs
// spec: show(ctl, gen) (required); actions {name: (ctl, el, event) => …} for clicks on
// elements with data-act="name" inside the root (disabled ones are ignored); unload(ctl);
// onLoad(ctl) runs at every load before the show.
// load(): takes the root, marks the screen active, wires the root's click handler once
// (a mark on the root), subscribes once to the sign-in state (a later change shows the
// screen again while it is active), then shows it.
F.screen = function screen(name, spec) {
  const seen = { last: null };  // the sign-in state last drawn for (null: none yet)
  const ctl = newController(name, spec, seen);
  const entry = screenEntry(ctl, spec, seen);
  window.TMScreens = window.TMScreens || {};
  window.TMScreens[name] = entry;
  ctl.entry = entry;
  return ctl;
};

// The controller of one screen (see F.screen), with its own timers.
function newController(name, spec, seen) {
  const timers = new Set();
  const ctl = {
    name,
    root: null,
    active: false,
    gen: 0,
    signedIn: false,
    live(gen) {
      return ctl.active && gen === ctl.gen && !!ctl.root && ctl.root.isConnected;
    },
    fill(...nodes) {
      if (!ctl.root) return;
      ctl.root.replaceChildren();
      F.append(ctl.root, nodes);
    },
    after(ms, fn) {
      const id = setTimeout(() => { timers.delete(id); fn(); }, ms);
      timers.add(id);
      return () => { clearTimeout(id); timers.delete(id); };
    },
    every(ms, fn) {
      const id = setInterval(fn, ms);
      timers.add(id);
      return () => { clearInterval(id); timers.delete(id); };
    },
    stopTimers() {
      for (const id of timers) { clearTimeout(id); clearInterval(id); }
      timers.clear();
    },
    busy(button, on) {
      if (!button) return;
      button.disabled = !!on;
      if (on) button.setAttribute('aria-busy', 'true');
      else button.removeAttribute('aria-busy');
    },
    show() {
      ctl.gen += 1;
      ctl.stopTimers();
      const t = window.TM;
      ctl.signedIn = !!(t && typeof t.isSignedIn === 'function' && t.isSignedIn() === true);
      seen.last = ctl.signedIn;
      if (!ctl.root) return;
      return spec.show(ctl, ctl.gen);
    },
  };
  return ctl;
}

// Clicks on [data-act] elements inside the root go to spec.actions (disabled ones do not).
function clickHandler(ctl, spec) {
  return function onClick(event) {
    const el = event.target && event.target.closest ? event.target.closest('[data-act]') : null;
    if (!el || !ctl.root || !ctl.root.contains(el)) return;
    if (el.disabled || el.getAttribute('aria-disabled') === 'true') return;
    const fn = spec.actions && spec.actions[el.dataset.act];
    if (typeof fn !== 'function') return;
    event.preventDefault();
    fn(ctl, el, event);
  };
}

// A change of the sign-in state shows an active screen again.
function authHandler(ctl, seen) {
  return function onAuth(flag) {
    const now = flag === true;
    if (seen.last === null) { seen.last = now; return; }
    if (now === seen.last) return;
    seen.last = now;
    if (ctl.active) ctl.show();
  };
}

// The {load, unload} the router calls.
function screenEntry(ctl, spec, seen) {
  const onClick = clickHandler(ctl, spec);
  const onAuth = authHandler(ctl, seen);
  let subscribed = false;
  return {
    load() {
      ctl.root = document.getElementById(`${ctl.name}-root`);
      ctl.active = true;
      if (ctl.root && !ctl.root.dataset.tmWired) {
        ctl.root.dataset.tmWired = '1';
        ctl.root.addEventListener('click', onClick);
      }
      const t = window.TM;
      if (!subscribed && t && typeof t.onAuth === 'function') {
        subscribed = true;
        t.onAuth(onAuth);
      }
      if (typeof spec.onLoad === 'function') spec.onLoad(ctl);
      return ctl.show();
    },
    unload() {
      ctl.active = false;
      ctl.gen += 1;
      ctl.stopTimers();
      if (typeof spec.unload === 'function') spec.unload(ctl);
    },
  };
}

// ---- numbers, times and texts -------------------------------------------------------

// A finite number, or 0 (absent, text, NaN, infinite).
F.num = function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
};

// A time as the service sends it: an ISO date text, Unix seconds (a number below 10^12)
// or milliseconds. Answers a Date, or null when absent, unparsable, zero or negative.
F.time = function time(v) {
  let ms = NaN;
  if (typeof v === 'number' && Number.isFinite(v)) ms = v < 1e12 ? v * 1000 : v;
  else if (typeof v === 'string' && v.trim() !== '') {
    const t = v.trim();
    if (/^-?\d+(\.\d+)?$/.test(t)) {
      const n = Number(t);
      ms = n < 1e12 ? n * 1000 : n;
    } else {
      ms = Date.parse(t);
    }
  }
  if (!Number.isFinite(ms) || ms <= 0) return null;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? null : d;
};

const two = (n) => String(n).padStart(2, '0');

// "5 Mar 14:05": the local numeric day and short month, a blank, the local two-digit hour
// and minute. Empty for anything F.time refuses.
F.dayTime = function dayTime(v) {
  const d = v instanceof Date ? v : F.time(v);
  if (!d) return '';
  let month = '';
  try { month = d.toLocaleString(undefined, { month: 'short' }); } catch { month = ''; }
  return `${d.getDate()} ${month} ${two(d.getHours())}:${two(d.getMinutes())}`;
};

// A whole number with the locale's digit grouping ("1,000"). A system locale without any
// grouping (C, POSIX) falls back to the page's own language, English.
let grouping = null;
F.group = function group(n) {
  const v = Math.round(F.num(n));
  try {
    if (!grouping) {
      grouping = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
      if (!/\D/.test(grouping.format(1000000))) grouping = new Intl.NumberFormat('en', { maximumFractionDigits: 0 });
    }
    return grouping.format(v);
  } catch {
    return String(v);
  }
};

// Text cut to n characters (code points, never half a surrogate pair).
F.cut = function cut(text, n) {
  const chars = Array.from(String(text ?? ''));
  return chars.length > n ? chars.slice(0, n).join('') : chars.join('');
};

// A machine token: only lower-case letters, digits and "_" ("invalid_token").
F.isMachineToken = function isMachineToken(s) {
  return typeof s === 'string' && /^[a-z0-9_]+$/.test(s);
};

const sentence = (v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : '');

// The plain sentence of a command's failure, as Home and the Library say it: its kind's
// sentence ("Can't reach Tallowmere. …" when the connection failed), or the text without
// addresses. The text as it came goes to the log, tagged `where`.
F.failureSentence = function failureSentence(error, where = 'screens') {
  return userErrorText(error, where);
};

// The failure of a relayed request as the list screens show it: the service's detail or
// message as it is, else the start of the answer's text, else the fallback with the HTTP
// status; a relay command that failed shows the plain sentence of its failure.
F.requestFailureText = function requestFailureText(r, fallback, where = 'screens') {
  if (r.failed) return r.error ? F.failureSentence(r.error, where) : `${fallback} (no answer)`;
  const d = r.data || {};
  if (typeof d.detail === 'string' && d.detail !== '') return d.detail;
  if (d.detail && typeof d.detail === 'object' && typeof d.detail.message === 'string') return d.detail.message;
  if (typeof d.message === 'string' && d.message !== '') return d.message;
  if (r.text) return F.cut(r.text, 240);
  return `${fallback} (${r.status || 'no answer'})`;
};

// The sentence the service wrote for a person, from a relay envelope {status, data}:
// detail.message, else detail.error unless a machine token; detail as text unless a
// machine token; message; error unless a machine token; else the fallback followed by
// " (HTTP {status})" when there was an HTTP status.
F.serverSentence = function serverSentence(answer, fallback) {
  const a = answer && typeof answer === 'object' ? answer : {};
  const d = a.data && typeof a.data === 'object' ? a.data : {};
  const detail = d.detail;
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    const m = sentence(detail.message);
    if (m) return m;
    const e = sentence(detail.error);
    if (e && !F.isMachineToken(e)) return e;
  }
  if (typeof detail === 'string') {
    const t = sentence(detail);
    if (t && !F.isMachineToken(t)) return t;
  }
  const m = sentence(d.message);
  if (m) return m;
  const e = sentence(d.error);
  if (e && !F.isMachineToken(e)) return e;
  return a.status ? `${fallback} (HTTP ${a.status})` : fallback;
};

// ---- paths and links ----------------------------------------------------------------

// One path segment, percent-encoded (A-Z a-z 0-9 - . _ ~ kept).
F.seg = function seg(v) {
  return encodeURIComponent(String(v ?? '')).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
};

// "?a=1&b=x%20y" from [[key, value], ...] in the order given; null values are left out.
F.query = function query(pairs) {
  const parts = [];
  for (const [k, v] of pairs) if (v != null) parts.push(`${F.seg(k)}=${F.seg(v)}`);
  return parts.length ? `?${parts.join('&')}` : '';
};

// The URL when `text` parses as an http or https URL without a user name or password;
// null otherwise. options.https: only https; options.host: a host name the URL's host
// must equal or end in as a subdomain.
F.safeUrl = function safeUrl(text, { https = false, host } = {}) {
  let u;
  try { u = new URL(String(text ?? '')); } catch { return null; }
  if (u.protocol !== 'https:' && (https || u.protocol !== 'http:')) return null;
  if (u.username || u.password) return null;
  if (host) {
    const want = String(host).toLowerCase();
    const got = u.hostname.toLowerCase();
    if (!(got === want || got.endsWith(`.${want}`))) return null;
  }
  return u;
};

// Opens a URL in the system browser through open_external, only when it is http or https.
// Answers true when it was handed over.
F.openUrl = function openUrl(text, options) {
  const u = F.safeUrl(text, options);
  const t = F.tm();
  if (!u || !t || typeof t.openExternal !== 'function') return Promise.resolve(false);
  return Promise.resolve(t.openExternal(u.href)).then((r) => r !== false, () => false);
};

// Opens a page of the service's web site ("/pricing" and a query from F.query pairs).
F.openSite = function openSite(path, pairs) {
  const t = F.tm();
  if (!t || typeof t.siteUrl !== 'function') return Promise.resolve(false);
  return F.openUrl(t.siteUrl(path) + F.query(pairs || []));
};

export default F;
