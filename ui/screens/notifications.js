// Workspace screen "notifications": the notes the service's staff post to the account,
// newest first, with read marks kept on the service. Unlike the other screens it works
// whether or not it was ever opened: it waits for the page's bridge by itself, fetches at
// sign-in and every 5 minutes while the page is visible, and keeps the unread badge of the
// sidebar's Notifications entry. Read marks apply at once and roll back when the service
// refuses them.

import F from './frame.js';

const h = F.h;

const LIST_PATH = '/v1/me/notifications';
const TICK_MS = 300000;
const FRESH_MS = 60000;
const SIGN_OUT_HOLD_MS = 600;
const LOAD_FAILED = "We couldn't load your notifications. Check your connection and try again.";

const st = {
  signedIn: false,
  list: null, // {notifications, unread}
  error: null,
  inFlight: null,
  timer: null,
  lastFetch: 0,
  open: false,
  signOutTimer: null,
  root: null,
  wired: false,
};

const tm = () => F.tm();

function track(event, props) {
  const t = tm();
  if (t && typeof t.track === 'function') {
    try { t.track(event, props); } catch { /* ignored */ }
  }
}

// ---- rules ------------------------------------------------------------------------------

// The failure of the list request as a person's sentence.
function serverSentence(r) {
  if (r.failed) return LOAD_FAILED;
  const d = r.data || {};
  let v = typeof d.detail === 'string' ? d.detail : typeof d.error === 'string' ? d.error : d.message;
  v = typeof v === 'string' ? v.trim() : '';
  return v || LOAD_FAILED;
}

// The service's web-site host, from the page's deployment setting.
function siteHost() {
  const t = tm();
  if (!t || typeof t.siteUrl !== 'function') return '';
  try { return new URL(t.siteUrl('/')).hostname; } catch { return ''; }
}

// The normalised URL when it is https on the service's web site (or a subdomain), else null.
function safeUrl(raw) {
  const host = siteHost();
  if (!host) return null;
  const u = F.safeUrl(raw, { https: true, host });
  return u ? u.href : null;
}

// Escapes text for markup (ampersand, angle brackets and both quotes).
function esc(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// The body's light mark-up on the escaped text: **bold**, [label](url) when the url passes
// the link check, line breaks.
function renderBody(body) {
  let s = esc(typeof body === 'string' ? body : '');
  s = s.replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
  s = s.replace(/\[([^\]\n]+)\]\(([^)\s]+)\)/g, (all, label, url) => {
    const ok = safeUrl(url.replace(/&amp;/g, '&'));
    if (!ok) return all;
    return `<a href="${esc(ok)}" class="nt-link" title="Opens in your browser">${label}</a>`;
  });
  return s.replace(/\r?\n/g, '<br>');
}

function ago(createdAt, now = Date.now()) {
  const d = F.time(createdAt);
  if (!d) return '';
  const s = Math.max(0, Math.floor((now - d.getTime()) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) {
    const hr = Math.floor(s / 3600);
    return hr === 1 ? '1 hour ago' : `${hr} hours ago`;
  }
  const days = Math.floor(s / 86400);
  if (days === 1) return 'yesterday';
  if (days < 7) return `${days} days ago`;
  const opts = { day: 'numeric', month: 'short' };
  if (days > 300) opts.year = 'numeric';
  try { return d.toLocaleDateString(undefined, opts); } catch { return d.toDateString(); }
}

// ---- fetching ---------------------------------------------------------------------------

function fetchNotifications() {
  if (st.inFlight) return st.inFlight;
  if (!st.signedIn) return Promise.resolve();
  const p = F.api('GET', LIST_PATH).then((r) => {
    if (!st.signedIn) return;
    if (r.ok) {
      const d = r.data;
      st.list = {
        notifications: Array.isArray(d.notifications) ? d.notifications.filter((n) => n && typeof n === 'object') : [],
        unread: typeof d.unread === 'number' && Number.isFinite(d.unread) ? d.unread : 0,
      };
      st.error = null;
      st.lastFetch = Date.now();
    } else {
      st.error = serverSentence(r);
    }
  }).finally(() => {
    st.inFlight = null;
    paintAll();
  });
  st.inFlight = p;
  return p;
}

// ---- painting ---------------------------------------------------------------------------

function unreadCount() {
  return st.signedIn && st.list ? Math.max(0, F.num(st.list.unread)) : 0;
}

function paintBadge() {
  const n = unreadCount();
  const badge = document.getElementById('sidebar-notif-badge');
  if (badge) {
    badge.textContent = n > 9 ? '9+' : n ? String(n) : '';
    badge.classList.toggle('hidden', n === 0);
  }
  const entry = document.querySelector('.sidebar [data-tab="notifications"]') || (badge && badge.closest('[data-tab]'));
  // The name starts with what the entry shows ("Notifications 3"), then says what it counts.
  if (entry) entry.setAttribute('aria-label', !n ? 'Notifications' : n > 9 ? `Notifications 9+ unread (${n})` : `Notifications ${n} unread`);
}

function card(n) {
  const unread = n.read_at == null || n.read_at === 0 || n.read_at === '';
  const created = F.time(n.created_at);
  const body = h('div', { class: 'nt-body' });
  body.innerHTML = renderBody(n.body);
  const cta = typeof n.cta_label === 'string' && n.cta_label.trim() !== '' ? safeUrl(n.cta_url) : null;
  return h('article', {
    class: ['nt-card', unread ? 'is-unread' : 'is-read'],
    tabindex: unread ? '0' : null,
    title: unread ? 'Mark as read' : null,
    data: { id: n.id != null ? String(n.id) : '' },
  },
  h('div', { class: 'nt-card-head' },
    unread ? h('span', { class: 'nt-dot', role: 'img', 'aria-label': 'Unread' }) : null,
    h('h2', { class: 'nt-title' }, typeof n.title === 'string' ? n.title : ''),
    created ? h('time', { class: 'nt-time', datetime: created.toISOString() }, ago(n.created_at)) : null),
  body,
  cta ? h('a', { class: 'nt-cta', href: cta, data: { cta: '1' } },
    h('span', { class: 'nt-cta-label' }, n.cta_label), h('span', { class: 'nt-cta-note' }, 'Opens in your browser')) : null);
}

function paint() {
  const root = st.root;
  if (!st.open || !root) return;
  const focusedId = document.activeElement && root.contains(document.activeElement) && document.activeElement.dataset
    ? document.activeElement.dataset.id : null;
  if (!st.signedIn) {
    root.replaceChildren(h('div', { class: 'tm-page nt-page' }, F.signedOut('Sign in to see your notifications.')));
    return;
  }
  const n = unreadCount();
  const head = h('div', { class: ['nt-head', n === 0 && 'is-quiet'] },
    h('p', { class: 'nt-count', role: 'status', 'aria-live': 'polite' }, n > 0 ? `${n} unread` : ''),
    h('button', { type: 'button', class: 'btn-sm btn-ghost nt-readall', data: { act: 'read-all' }, hidden: n === 0 }, 'Mark all as read'));
  let body;
  if (!st.list && st.error) {
    body = h('div', { class: 'nt-state nt-error' },
      h('p', { class: 'nt-error-text', role: 'alert' }, st.error),
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'retry' } }, 'Try again'));
  } else if (!st.list) {
    body = h('div', { class: 'nt-loading', role: 'status', 'aria-label': 'Loading notifications' },
      h('span', { class: 'nt-pulse' }), h('span', { class: 'nt-pulse' }), h('span', { class: 'nt-pulse' }));
  } else if (!st.list.notifications.length) {
    body = h('div', { class: 'nt-state nt-empty' }, h('p', {}, "No notifications yet. We'll post updates about your recordings here."));
  } else {
    body = h('div', { class: 'nt-list' }, st.list.notifications.map(card));
  }
  root.replaceChildren(h('div', { class: 'tm-page nt-page' }, head, body));
  if (focusedId) {
    const again = [...root.querySelectorAll('.nt-card')].find((c) => c.dataset.id === focusedId);
    if (again && again.tabIndex >= 0) again.focus();
  }
}

function paintAll() {
  paintBadge();
  paint();
}

// ---- read marks -------------------------------------------------------------------------

// Posts a read mark without waiting; when the service refuses it and the list is still
// the one the mark was put on, the mark is taken back.
function post(path, undo) {
  const list = st.list;
  F.api('POST', path).then((r) => {
    if (r.ok || st.list !== list) return;
    undo();
    paintAll();
  });
}

function markRead(id) {
  if (!st.list) return;
  const n = st.list.notifications.find((x) => x.id != null && String(x.id) === id);
  if (!n || n.read_at != null) return;
  const at = Math.floor(Date.now() / 1000);
  n.read_at = at;
  st.list.unread = Math.max(0, F.num(st.list.unread) - 1);
  paintAll();
  post(`${LIST_PATH}/${F.seg(id)}/read`, () => {
    if (n.read_at !== at) return;
    n.read_at = null;
    st.list.unread = F.num(st.list.unread) + 1;
  });
}

function markAll() {
  if (!st.list || !(F.num(st.list.unread) > 0)) return;
  const at = Math.floor(Date.now() / 1000);
  const changed = st.list.notifications.filter((n) => n.read_at == null);
  const before = st.list.unread;
  for (const n of changed) n.read_at = at;
  st.list.unread = 0;
  paintAll();
  post(`${LIST_PATH}/read-all`, () => {
    for (const n of changed) if (n.read_at === at) n.read_at = null;
    st.list.unread = before;
  });
}

// ---- events -----------------------------------------------------------------------------

function onClick(e) {
  const root = st.root;
  if (!root) return;
  const target = e.target && e.target.closest ? e.target : null;
  if (!target) return;
  const act = target.closest('[data-act]');
  if (act && root.contains(act)) {
    e.preventDefault();
    if (act.dataset.act === 'read-all') markAll();
    else if (act.dataset.act === 'retry') {
      st.error = null;
      paint();
      fetchNotifications();
    }
    return;
  }
  const link = target.closest('a');
  const c = target.closest('.nt-card');
  if (link && root.contains(link)) {
    e.preventDefault();
    if (link.dataset.cta && c) {
      const n = st.list && st.list.notifications.find((x) => String(x.id) === c.dataset.id);
      track('notification_cta_clicked', { id: c.dataset.id, kind: n && typeof n.kind === 'string' ? n.kind : null, via: 'desktop' });
    }
    const url = safeUrl(link.getAttribute('href'));
    const t = tm();
    if (url && t && typeof t.openExternal === 'function') {
      try { Promise.resolve(t.openExternal(url)).catch(() => {}); } catch { /* ignored */ }
    }
  }
  if (c && c.classList.contains('is-unread')) markRead(c.dataset.id);
}

function onKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  const c = e.target && e.target.classList && e.target.classList.contains('nt-card') ? e.target : null;
  if (!c || !c.classList.contains('is-unread')) return;
  e.preventDefault();
  markRead(c.dataset.id);
}

function onAuth(flag) {
  if (flag !== true) {
    if (!st.signedIn || st.signOutTimer) return;
    st.signOutTimer = setTimeout(() => {
      st.signOutTimer = null;
      st.signedIn = false;
      st.list = null;
      st.error = null;
      if (st.timer) clearInterval(st.timer);
      st.timer = null;
      paintAll();
    }, SIGN_OUT_HOLD_MS);
    return;
  }
  if (st.signOutTimer) {
    clearTimeout(st.signOutTimer);
    st.signOutTimer = null;
  }
  const was = st.signedIn;
  st.signedIn = true;
  if (!was) {
    st.list = null;
    st.error = null;
    fetchNotifications();
  }
  if (!st.timer) {
    st.timer = setInterval(() => {
      if (document.visibilityState === 'visible') fetchNotifications();
    }, TICK_MS);
  }
  paintAll();
}

// Registers the screen in window.TMScreens (app.js calls this at start-up).
// The badge follows the sign-in state from start-up on (window.TM is set by then).
export function wireNotificationsScreen() {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && st.signedIn && Date.now() - st.lastFetch > FRESH_MS) fetchNotifications();
  });
  const t = window.TM;
  if (t && typeof t.onAuth === 'function') t.onAuth(onAuth);

  window.TMScreens = window.TMScreens || {};
  window.TMScreens.notifications = {
    load() {
      st.root = document.getElementById('notifications-root');
      st.open = true;
      if (st.root && !st.root.dataset.tmWired) {
        st.root.dataset.tmWired = '1';
        st.root.addEventListener('click', onClick);
        st.root.addEventListener('keydown', onKey);
      }
      paint();
      const opened = () => {
        if (st.list) track('notifications_opened', { unread: unreadCount(), total: st.list.notifications.length, via: 'desktop' });
      };
      if (st.signedIn && (!st.list || Date.now() - st.lastFetch > FRESH_MS)) return fetchNotifications().then(opened);
      if (st.signedIn && st.list) opened();
      return Promise.resolve();
    },
    unload() {
      st.open = false;
    },
    // The rules, for the page tests.
    _rules: { renderBody, ago, safeUrl, serverSentence },
  };
}
