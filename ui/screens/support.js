// Workspace screen "support": the visitor's own conversation with the service's support
// staff. Messages go out through the relay without the account's token; staff replies come
// back by polling every 4 seconds while the screen is open. The last 50 messages stay in
// the page's local storage, so the thread survives a restart; a conversation idle for 7
// days starts fresh. Every text from the service or from staff is set as text; links are
// made from text and open only in the system browser.

import F from './frame.js';

const h = F.h;

const K = {
  session: 'tm_support_session_id',
  cursor: 'tm_support_cursor_ts',
  log: 'tm_support_local_log',
  muted: 'tm_support_muted',
  lastMs: 'tm_support_last_ms',
  internal: 'tmc_internal',
};
const LOG_MAX = 50;
const POLL_MS = 4000;
const EXPIRE_MS = 7 * 24 * 3600 * 1000;
const BOX_MAX_PX = 132;
const PAGE_URL = 'tallowmere-desktop://support';
const MSG_PATH = '/v1/support/messages';
const CONFIG_PATH = '/v1/support/config';

const T = {
  title: 'Tallowmere support',
  line: 'We typically reply in a few minutes.',
  reachLine: 'Here now — reply below, we read it right away.',
  team: 'Team · TallowMere',
  avatar: 'T',
  translated: 'Translated · show original',
  mute: 'Mute sounds',
  unmute: 'Unmute sounds',
  clear: 'Clear chat',
  cleared: 'Chat cleared. Anything you write now starts fresh.',
  placeholder: 'Type your message…',
  boxLabel: 'Your message',
  send: 'Send',
  greeting: 'Hi — what can we help with? Replies stay here even after you close the app.',
  failed: "Couldn't send. Try again or email",
  retry: 'Try again',
  sending: 'Sending…',
  slackLead: 'Prefer Slack? ',
  slackLink: 'Join our workspace →',
  out: 'Opens in your browser',
};

// ---- storage (a failure reads as absent; writes are lost silently) ----------------------

function get(key) {
  try { return window.localStorage.getItem(key); } catch { return null; }
}
function set(key, value) {
  try { window.localStorage.setItem(key, String(value)); } catch { /* lost */ }
}
function del(key) {
  try { window.localStorage.removeItem(key); } catch { /* lost */ }
}

function readLog() {
  const raw = get(K.log);
  if (!raw) return [];
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v.filter((e) => e && typeof e === 'object' && typeof e.text === 'string') : [];
  } catch {
    return [];
  }
}
function writeLog(list) {
  set(K.log, JSON.stringify(list.slice(-LOG_MAX)));
}
function appendLog(entry) {
  const list = readLog();
  list.push(entry);
  writeLog(list);
  set(K.lastMs, Date.now());
}
// Changes the visitor entry with this id in place (nothing when it is gone).
function updateLog(id, change) {
  const list = readLog();
  const e = list.find((x) => x.role === 'user' && x.id === id);
  if (!e) return null;
  change(e);
  writeLog(list);
  return e;
}

const b36 = (n) => Math.floor(n).toString(36);
function randomB36(len) {
  let s = '';
  while (s.length < len) s += Math.random().toString(36).slice(2);
  return s.slice(0, len);
}

function newSessionId() {
  try {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  } catch { /* fall through */ }
  return `tm-${b36(Date.now())}-${randomB36(8)}`;
}

function newMessageId() {
  return `m${b36(Date.now())}${randomB36(4)}`;
}

// ---- state ------------------------------------------------------------------------------

const st = {
  root: null,
  open: false,
  openGen: 0, // bumped by every load and unload: a poll answer applies only in its own
  polling: false,
  timer: null,
  sessionId: '',
  cursor: 0,
  lastActivity: Date.now(),
  slackUrl: '',
  audio: null,
  els: {},
  sending: new Set(), // ids of the visitor messages whose delivery is running
};

// User activity, for the poll's idle time: from the moment the script loads.
for (const ev of ['pointerdown', 'keydown', 'scroll']) {
  document.addEventListener(ev, () => { st.lastActivity = Date.now(); }, { capture: true, passive: true });
}

function track(event) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event, { via: 'desktop' }); } catch { /* ignored */ }
  }
}

function supportEmail() {
  const tm = F.tm();
  if (!tm || typeof tm.supportEmail !== 'function') return '';
  try { return String(tm.supportEmail() || ''); } catch { return ''; }
}

// ---- links and clocks ---------------------------------------------------------------------

const LINK_RE = /https?:\/\/[^\s<>"']*[^\s<>"'.,;:!?)\]]|[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;

// The text as nodes: plain text between matches, a link for each address.
function linkify(text) {
  const out = [];
  let last = 0;
  LINK_RE.lastIndex = 0;
  for (let m = LINK_RE.exec(text); m; m = LINK_RE.exec(text)) {
    if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
    const word = m[0];
    const href = /^https?:\/\//i.test(word) ? word : `mailto:${word}`;
    out.push(h('a', { href, title: T.out, class: 'sp-link', rel: 'noopener noreferrer' }, word));
    last = m.index + word.length;
  }
  if (last < text.length) out.push(document.createTextNode(text.slice(last)));
  return out;
}

function clock(ts) {
  const n = F.num(ts);
  if (!n) return '';
  const d = new Date(n);
  if (Number.isNaN(d.getTime())) return '';
  let time;
  try { time = d.toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' }); } catch { time = ''; }
  const now = new Date();
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) return time;
  let day;
  try { day = d.toLocaleDateString([], { day: 'numeric', month: 'short' }); } catch { day = ''; }
  return `${day}, ${time}`;
}

// ---- rendering ----------------------------------------------------------------------------

function scrollToEnd() {
  const list = st.els.list;
  if (!list) return;
  list.scrollTop = list.scrollHeight;
  requestAnimationFrame(() => { if (list.isConnected) list.scrollTop = list.scrollHeight; });
}

// The meta line under a visitor or staff bubble.
function metaOf(entry, state) {
  if (state === 'sending') return h('div', { class: 'sp-meta' }, T.sending);
  if (state === 'failed') {
    const email = supportEmail();
    return h('div', { class: 'sp-meta sp-meta-failed' },
      h('span', { class: 'sp-fail-text' }, T.failed, email ? ' ' : null, email ? linkify(email) : null),
      h('button', { type: 'button', class: 'sp-retry', data: { act: 'retry' } }, T.retry));
  }
  const c = clock(entry.ts);
  return h('div', { class: 'sp-meta' }, c);
}

function stateOf(entry) {
  if (entry.role !== 'user') return 'done';
  if (entry.id && st.sending.has(entry.id)) return 'sending';
  return entry.failed === true ? 'failed' : 'done';
}

function appendMsg(entry) {
  const list = st.els.list;
  if (!list) return null;
  const role = entry.role === 'user' ? 'user' : entry.role === 'admin' ? 'admin' : 'system';
  const row = h('div', {
    class: ['sp-row', `is-${role}`, entry.reach === true && role === 'admin' && 'is-reach'],
    data: { id: role === 'user' && entry.id ? entry.id : null },
  });
  if (role === 'admin') row.append(h('div', { class: 'sp-author' }, T.team));
  const bubble = h('div', { class: 'sp-bubble', dir: 'auto' }, linkify(String(entry.text)));
  row.append(bubble);
  if (role === 'admin' && typeof entry.text_en === 'string' && entry.text_en !== entry.text) {
    const original = h('div', { class: 'sp-bubble sp-original', dir: 'auto', lang: 'en', hidden: true }, linkify(entry.text_en));
    row.append(h('button', { type: 'button', class: 'sp-translate', 'aria-expanded': 'false', data: { act: 'original' } }, T.translated), original);
  }
  if (role !== 'system') {
    const state = stateOf(entry);
    row.classList.toggle('is-sending', state === 'sending');
    row.classList.toggle('is-failed', state === 'failed');
    row.append(metaOf(entry, state));
  }
  list.append(row);
  scrollToEnd();
  if (role === 'admin' && F.num(entry.ts) > st.cursor) {
    st.cursor = F.num(entry.ts);
    set(K.cursor, st.cursor);
  }
  return row;
}

// Repaints a visitor bubble's state when it is still on screen.
function repaint(id, entry) {
  if (!st.els.list || !st.els.list.isConnected) return;
  const row = [...st.els.list.querySelectorAll('.sp-row.is-user')].find((r) => r.dataset.id === id);
  if (!row) return;
  const state = stateOf(entry);
  row.classList.toggle('is-sending', state === 'sending');
  row.classList.toggle('is-failed', state === 'failed');
  const old = row.querySelector('.sp-meta');
  const meta = metaOf(entry, state);
  if (old) old.replaceWith(meta);
  else row.append(meta);
}

function drawLog() {
  const list = st.els.list;
  if (!list) return;
  list.replaceChildren();
  appendMsg({ role: 'system', text: T.greeting });
  for (const e of readLog()) appendMsg(e);
}

function setHeader(reach) {
  if (st.els.title) st.els.title.textContent = reach ? T.team : T.title;
  if (st.els.line) st.els.line.textContent = reach ? T.reachLine : T.line;
  if (st.els.card) st.els.card.classList.toggle('is-reach', !!reach);
}

function paintMute() {
  const b = st.els.mute;
  if (!b) return;
  const muted = get(K.muted) === '1';
  const label = muted ? T.unmute : T.mute;
  b.setAttribute('aria-pressed', muted ? 'true' : 'false');
  b.setAttribute('aria-label', label);
  b.title = label;
  b.classList.toggle('is-muted', muted);
}

function paintSlack() {
  if (st.els.slack) st.els.slack.hidden = !st.slackUrl;
}

const SVG = 'http://www.w3.org/2000/svg';
function icon(paths) {
  const svg = document.createElementNS(SVG, 'svg');
  for (const [k, v] of Object.entries({ class: 'icon', width: '16', height: '16', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.8', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true', focusable: 'false' })) svg.setAttribute(k, v);
  for (const d of paths) {
    const p = document.createElementNS(SVG, 'path');
    p.setAttribute('d', d);
    svg.append(p);
  }
  return svg;
}
const SPEAKER = 'M4 9.5h3.5L12 5.5v13l-4.5-4H4z';
const WAVES = 'M15.5 9a4 4 0 0 1 0 6M18 6.5a7.5 7.5 0 0 1 0 11';
const CROSS = 'M16 9.5l5 5M21 9.5l-5 5';
const BROOM = 'M5 7h14M9 7V5h6v2M7 7l1 12h8l1-12';

function buildCard() {
  const els = {};
  els.title = h('h2', { class: 'sp-title' }, T.title);
  els.line = h('p', { class: 'sp-line' }, T.line);
  els.mute = h('button', { type: 'button', class: 'sp-icon-btn sp-mute', data: { act: 'mute' } },
    h('span', { class: 'sp-icon-on' }, icon([SPEAKER, WAVES])),
    h('span', { class: 'sp-icon-off' }, icon([SPEAKER, CROSS])));
  const clear = h('button', { type: 'button', class: 'sp-icon-btn sp-clear', data: { act: 'clear' }, 'aria-label': T.clear, title: T.clear }, icon([BROOM]));
  els.list = h('div', { class: 'sp-list', role: 'log', 'aria-live': 'polite', 'aria-label': 'Messages' });
  els.box = h('textarea', { class: 'sp-box', rows: '1', placeholder: T.placeholder, 'aria-label': T.boxLabel });
  els.form = h('form', { class: 'sp-form' }, els.box, h('button', { type: 'submit', class: 'btn-sm sp-send' }, T.send));
  els.slack = h('p', { class: 'sp-slack', hidden: true },
    T.slackLead,
    h('button', { type: 'button', class: 'sp-slack-link', data: { act: 'slack' }, title: T.out }, T.slackLink),
    h('span', { class: 'sp-slack-note' }, T.out));
  els.card = h('section', { class: 'sp-card', 'aria-labelledby': 'support-title' },
    h('header', { class: 'sp-head' },
      h('span', { class: 'sp-avatar', 'aria-hidden': 'true' }, T.avatar),
      h('div', { class: 'sp-titles' }, els.title, els.line),
      h('div', { class: 'sp-tools' }, clear, els.mute)),
    els.list,
    h('footer', { class: 'sp-foot' }, els.form, els.slack));
  els.title.id = 'support-title';

  els.form.addEventListener('submit', (e) => { e.preventDefault(); submit(); });
  els.box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      submit();
    }
  });
  els.box.addEventListener('input', () => grow(els.box));
  st.els = els;
  return els.card;
}

function grow(box) {
  box.style.height = 'auto';
  box.style.height = `${Math.min(box.scrollHeight, BOX_MAX_PX)}px`;
}

// ---- sending ------------------------------------------------------------------------------

function deliver(id, text) {
  st.sending.add(id);
  // Marked failed in the log until the service confirms: a reload meanwhile shows it
  // failed with Try again, never as sent.
  const entry = updateLog(id, (e) => { e.failed = true; });
  if (entry) repaint(id, entry);
  const body = {
    session_id: st.sessionId,
    text,
    page_url: PAGE_URL,
    referrer: null,
    user_agent: navigator.userAgent,
  };
  return F.api('POST', MSG_PATH, body, { auth: false }).then((r) => {
    st.sending.delete(id);
    const ok = r.ok && r.data.ok === true;
    const after = updateLog(id, (e) => {
      if (ok) delete e.failed;
      else e.failed = true;
    });
    if (after) repaint(id, after);
    if (ok) track('support_message_sent');
  });
}

function submit() {
  const box = st.els.box;
  if (!box) return;
  const text = box.value.trim();
  if (!text) return;
  box.value = '';
  box.style.height = '';
  const entry = { id: newMessageId(), role: 'user', text, ts: Date.now() };
  appendLog(entry);
  st.sending.add(entry.id);
  appendMsg(entry);
  deliver(entry.id, text);
}

function retry(row) {
  const id = row && row.dataset.id;
  if (!id || st.sending.has(id)) return;
  const entry = readLog().find((e) => e.role === 'user' && e.id === id);
  if (!entry) return;
  deliver(id, entry.text);
}

// ---- polling ------------------------------------------------------------------------------

function email() {
  const tm = F.tm();
  if (!tm || typeof tm.isSignedIn !== 'function' || tm.isSignedIn() !== true) return null;
  if (get(K.internal) === '1') return null;
  let e = '';
  try { e = typeof tm.accountEmail === 'function' ? String(tm.accountEmail() || '') : ''; } catch { e = ''; }
  return e.indexOf('@') > 0 ? e : null;
}

function pollPath() {
  const idle = Math.max(0, Math.round((Date.now() - st.lastActivity) / 1000));
  const lang = F.cut(navigator.language || 'en', 16);
  return MSG_PATH + F.query([
    ['session_id', st.sessionId],
    ['since', String(st.cursor)],
    ['vis', document.visibilityState === 'visible' ? '1' : '0'],
    ['idle', String(idle)],
    ['email', email()],
    ['page', PAGE_URL],
    ['lang', lang],
  ]);
}

function seenAdmin(log, m) {
  return log.some((e) => e.role === 'admin' && e.ts === m.ts && e.text === m.text);
}

function poll() {
  if (!st.open || st.polling) return;
  st.polling = true;
  const gen = st.openGen;
  const session = st.sessionId;
  F.api('GET', pollPath(), null, { auth: false }).then((r) => {
    st.polling = false;
    if (!st.open || gen !== st.openGen || session !== st.sessionId) return;
    if (!r.ok || r.data.ok !== true || !Array.isArray(r.data.messages)) return;
    let top = st.cursor;
    for (const m of r.data.messages) {
      if (!m || typeof m !== 'object') continue;
      const ts = F.num(m.ts);
      if (ts > top) top = ts;
      if (m.role !== 'admin' || typeof m.text !== 'string') continue;
      const log = readLog();
      if (seenAdmin(log, { ts, text: m.text })) continue;
      const entry = { role: 'admin', text: m.text, ts, author: typeof m.author === 'string' ? m.author : '', reach: m.reach === true };
      if (typeof m.text_en === 'string') entry.text_en = m.text_en;
      appendLog(entry);
      appendMsg(entry);
      if (entry.reach) setHeader(true);
      if (document.visibilityState !== 'visible') chime();
    }
    if (top > st.cursor) {
      st.cursor = top;
      set(K.cursor, top);
    }
  });
}

// ---- the chime ----------------------------------------------------------------------------

function chime() {
  if (get(K.muted) === '1') return;
  try {
    const AC = window.AudioContext || window.webkitAudioContext;
    if (!AC) return;
    if (!st.audio) st.audio = new AC();
    const ctx = st.audio;
    const play = () => {
      const t0 = ctx.currentTime;
      for (const [freq, at] of [[880, 0], [1174.7, 0.16]]) {
        const osc = ctx.createOscillator();
        const gain = ctx.createGain();
        osc.type = 'sine';
        osc.frequency.value = freq;
        const s = t0 + at;
        gain.gain.setValueAtTime(0.0001, s);
        gain.gain.exponentialRampToValueAtTime(0.12, s + 0.02);
        gain.gain.exponentialRampToValueAtTime(0.0001, s + 0.34);
        osc.connect(gain);
        gain.connect(ctx.destination);
        osc.start(s);
        osc.stop(s + 0.36);
      }
    };
    if (ctx.state === 'suspended' && typeof ctx.resume === 'function') {
      Promise.resolve(ctx.resume()).then(play, () => {});
    } else {
      play();
    }
  } catch { /* no sound is never an error */ }
}

// ---- clearing and expiry ----------------------------------------------------------------

function clearHistory(quiet) {
  for (const k of [K.log, K.cursor, K.session, K.lastMs]) del(k);
  st.sessionId = newSessionId();
  set(K.session, st.sessionId);
  st.cursor = 0;
  st.sending.clear();
  drawLog();
  if (!quiet) appendMsg({ role: 'system', text: T.cleared });
}

function expireOld() {
  const last = get(K.lastMs);
  if (last == null) {
    if (readLog().length) set(K.lastMs, Date.now());
    return;
  }
  const n = Number(last);
  if (Number.isFinite(n) && Date.now() - n > EXPIRE_MS) clearHistory(true);
}

// ---- config -------------------------------------------------------------------------------

function loadConfig() {
  if (st.slackUrl) return;
  const gen = st.openGen;
  F.api('GET', CONFIG_PATH, null, { auth: false }).then((r) => {
    const url = r.ok && r.data.ok === true ? r.data.slack_invite_url : null;
    if (typeof url !== 'string' || !url.startsWith('https://') || !F.safeUrl(url, { https: true })) return;
    st.slackUrl = url;
    if (st.open && gen === st.openGen) paintSlack();
  });
}

// ---- clicks -------------------------------------------------------------------------------

function onClick(event) {
  const target = event.target;
  if (!target || !target.closest) return;
  const link = target.closest('a');
  if (link && st.root.contains(link)) {
    event.preventDefault();
    const href = link.getAttribute('href') || '';
    if (/^(https?:\/\/|mailto:)/i.test(href)) {
      const tm = F.tm();
      if (tm && typeof tm.openExternal === 'function') Promise.resolve(tm.openExternal(href)).catch(() => {});
    }
    return;
  }
  const el = target.closest('[data-act]');
  if (!el || !st.root.contains(el)) return;
  event.preventDefault();
  switch (el.dataset.act) {
    case 'clear':
      clearHistory(false);
      break;
    case 'mute':
      set(K.muted, get(K.muted) === '1' ? '0' : '1');
      paintMute();
      break;
    case 'retry':
      retry(el.closest('.sp-row'));
      break;
    case 'original': {
      const orig = el.nextElementSibling;
      if (orig) {
        orig.hidden = !orig.hidden;
        el.setAttribute('aria-expanded', orig.hidden ? 'false' : 'true');
      }
      break;
    }
    case 'slack':
      if (st.slackUrl) {
        const tm = F.tm();
        if (tm && typeof tm.openExternal === 'function') Promise.resolve(tm.openExternal(st.slackUrl)).catch(() => {});
      }
      break;
    default:
      break;
  }
}

// ---- the screen ---------------------------------------------------------------------------

function load() {
  st.root = document.getElementById('support-root');
  if (!st.root) return;
  st.open = true;
  st.openGen += 1;
  const gen = st.openGen;
  if (!st.root.dataset.tmWired) {
    st.root.dataset.tmWired = '1';
    st.root.addEventListener('click', onClick);
  }
  expireOld();
  st.sessionId = get(K.session) || '';
  if (!st.sessionId) {
    st.sessionId = newSessionId();
    set(K.session, st.sessionId);
  }
  const c = Number(get(K.cursor));
  st.cursor = Number.isFinite(c) && c > 0 ? c : 0;
  st.root.replaceChildren(h('div', { class: 'sp-page' }, buildCard()));
  paintMute();
  paintSlack();
  drawLog();
  loadConfig();
  if (st.timer) clearInterval(st.timer);
  poll();
  st.timer = setInterval(poll, POLL_MS);
  track('support_opened');
  setTimeout(() => {
    if (st.open && gen === st.openGen && st.els.box && st.els.box.isConnected) st.els.box.focus();
  }, 60);
}

function unload() {
  st.open = false;
  st.openGen += 1;
  if (st.timer) clearInterval(st.timer);
  st.timer = null;
}

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireSupportScreen() {
  window.TMScreens = window.TMScreens || {};
  window.TMScreens.support = { load, unload };
}
