// Workspace screen "sources": where the user imports from. Google Drive connections kept
// by the service (connect through Google's consent page in the system browser, after which
// the screen picks the new connection up by itself; disconnect with a confirmation), the
// Local folders panel that points to Home, and the OBS Studio panel with the state the
// service reports and the steps to install its script. Built on the shared frame
// (screens/frame.js); every service text is set as text.

import F from './frame.js';

const h = F.h;

const DRIVE_PATH = '/v1/connectors/drive';
const START_PATH = '/v1/connectors/drive/start';
const OBS_PATH = '/v1/transcribe/obs/me';
const POLL_MS = 3000;
const PENDING_MAX_MS = 120000;
const SURFACE = 'desktop_sources';

const T = {
  heading: 'Sources',
  headLine: 'Accounts and folders you import from. Folders inside the library stay in Library.',
  signedOut: 'Sign in to see your sources.',
  drive: 'Google Drive',
  notConnected: 'Not connected',
  connect: 'Connect Google Drive',
  waitingGoogle: 'Waiting for Google…',
  connectText: 'Google asks which folders TallowMere may read. Files stream through our server to the transcriber; your Drive credentials never reach this app. Google’s sign-in opens in your browser, then this screen picks up the new connection.',
  connectedAccount: 'Connected account',
  importsText: 'Imports are one-time: pick a folder or files and they are transcribed into a same-named library folder. Watching a Drive folder for new files is not available yet.',
  disconnect: 'Disconnect',
  disconnecting: 'Disconnecting…',
  confirmTitle: 'Disconnect Google Drive?',
  confirmText: 'Future imports from this account stop. Transcripts already imported stay in your library.',
  cancel: 'Cancel',
  waiting: 'Finish in your browser. This screen updates by itself when Google is done.',
  stopWaiting: 'Stop waiting',
  noAuthorize: 'Google did not return a sign-in page. Try again.',
  connected: 'Google Drive connected.',
  timedOut: 'Google did not finish connecting. Try again.',
  disconnected: 'Disconnected.',
  localTitle: 'Local folders',
  localLine: 'Drop files or a folder on the Home screen, or pick them there. Nested folders keep their structure as subfolders; there is no background watching of your disk.',
  localButton: 'Add from this computer',
  obs: 'OBS Studio',
  checking: 'Checking…',
  obsNotConnected: 'Install the script once; it shows as connected after your first OBS transcript is opened while signed in.',
  obsIntro: 'Record lectures or streams in OBS. Add Tallowmere once; when you press Stop, send the recording here in one click and the transcript opens in your browser.',
  obsDownload: 'Download for OBS',
  obsDownloadNote: 'The script file downloads through your browser. Works with OBS on Windows and Mac.',
  obsNote: 'Recordings upload as they are; long lectures can take a few minutes on campus Wi-Fi. Open a transcript while signed in and it stays in your library.',
  retry: 'Try again',
  requestFailed: 'The request failed.',
};

// ---- the relay, keeping the answer's own shape (a bare list stays a list) ---------------

function apiRaw(method, path, body) {
  const t = F.tm();
  const none = (error) => ({ ok: false, status: 0, data: null, text: '', failed: true, error });
  if (!t || typeof t.api !== 'function') return Promise.resolve(none(''));
  let p;
  try { p = Promise.resolve(t.api(method, path, body)); } catch (e) { return Promise.resolve(none(F.errorText(e))); }
  return p.then((r) => {
    if (!r || typeof r !== 'object') return none('');
    return {
      ok: r.ok === true,
      status: typeof r.status === 'number' ? r.status : 0,
      data: r.data === undefined ? null : r.data,
      text: typeof r.text === 'string' ? r.text : '',
      failed: false,
      error: '',
    };
  }, (e) => none(F.errorText(e)));
}

const nonEmpty = (v) => typeof v === 'string' && v.trim() !== '';

// The sentence of a failed answer, first that applies.
function serverSentence(r) {
  if (r.failed) return nonEmpty(r.error) ? F.failureSentence(r.error, 'sources') : T.requestFailed;
  const d = r.data && typeof r.data === 'object' && !Array.isArray(r.data) ? r.data : {};
  const detail = d.detail;
  if (nonEmpty(detail)) return detail;
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    for (const k of ['error', 'message', 'code']) if (nonEmpty(detail[k])) return detail[k];
    return `HTTP ${r.status}`;
  }
  if (typeof d.error === 'string') return d.error;
  if (nonEmpty(r.text)) return F.cut(r.text, 240);
  if (r.status === 401) return T.signedOut;
  return `Something went wrong (HTTP ${r.status || '?'}).`;
}

function connectorsOf(data) {
  if (Array.isArray(data)) return data;
  if (data && typeof data === 'object') {
    if (Array.isArray(data.connectors)) return data.connectors;
    if (Array.isArray(data.rows)) return data.rows;
  }
  return [];
}

const idOf = (c) => (c && (typeof c.id === 'string' || typeof c.id === 'number') ? String(c.id) : '');

// ---- dates --------------------------------------------------------------------------------

function day(v) {
  const d = F.time(v);
  if (!d) return '';
  const opts = { month: 'short', day: 'numeric' };
  if (d.getFullYear() !== new Date().getFullYear()) opts.year = 'numeric';
  try { return d.toLocaleDateString(undefined, opts); } catch { return ''; }
}

function fmtAgo(v) {
  const d = F.time(v);
  if (!d) return '';
  const s = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) {
    const n = Math.floor(s / 3600);
    return n === 1 ? '1 hour ago' : `${n} hours ago`;
  }
  if (s < 7 * 86400) {
    const n = Math.floor(s / 86400);
    return n === 1 ? '1 day ago' : `${n} days ago`;
  }
  return day(d.getTime());
}

// ---- state --------------------------------------------------------------------------------

const st = {
  drive: { loading: false, error: '', connectors: null },
  obs: { loading: false, error: '', doc: null },
  confirmId: null,
  busyId: null,
  pending: null, // {start, ids: Set, seq}; survives leaving the screen
  pendingSeq: 0,
  pollSeq: 0,
  stopPoll: null,
  els: {},
  ctl: null,
};

function track(event) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event, { surface: SURFACE }); } catch { /* ignored */ }
  }
}
function toast(text) {
  const tm = F.tm();
  if (tm && typeof tm.toast === 'function') {
    try { tm.toast(text); } catch { /* ignored */ }
  }
}
function openExternal(url) {
  const tm = F.tm();
  if (!tm || typeof tm.openExternal !== 'function') return Promise.resolve(false);
  try { return Promise.resolve(tm.openExternal(url)).catch(() => false); } catch { return Promise.resolve(false); }
}

// The consent page's address: https, or http on the service's own origin (a local
// deployment of the service, as in development).
function authorizeUrl(text) {
  const u = F.safeUrl(text);
  if (!u) return null;
  if (u.protocol === 'https:') return u.href;
  const tm = F.tm();
  let site = '';
  try { site = tm && typeof tm.siteUrl === 'function' ? new URL(tm.siteUrl('/')).origin : ''; } catch { site = ''; }
  return site && u.origin === site ? u.href : null;
}

// ---- icons --------------------------------------------------------------------------------

const icon = (paths, size = 18) => F.icon(paths, { size, stroke: '1.7' });
const ICON_DRIVE = ['M8.5 4h7l5.5 9.5-3.5 6h-11L3 13.5z', 'M8.5 4 14 13.5H3', 'M15.5 4 10 13.5', 'M6.5 19.5 10 13.5h11'];
const ICON_FOLDER = ['M3.5 7.5a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2v7.5a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z'];
const ICON_OBS = ['M12 3.5a8.5 8.5 0 1 0 0 17 8.5 8.5 0 0 0 0-17z', 'M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7z'];

// ---- painting -----------------------------------------------------------------------------

function put(el, ...children) {
  if (!el) return;
  el.replaceChildren();
  F.append(el, children);
}

function panelHead(iconPaths, title, lines, action) {
  return h('div', { class: 'so-head' },
    h('span', { class: 'so-icon', 'aria-hidden': 'true' }, icon(iconPaths)),
    h('div', { class: 'so-titles' },
      h('h2', { class: 'so-title' }, title),
      lines),
    action ? h('div', { class: 'so-action' }, action) : null);
}

function waitingLine() {
  return h('div', { class: 'so-waiting', role: 'status' },
    h('span', { class: 'so-spinner', 'aria-hidden': 'true' }),
    h('span', {}, T.waiting),
    h('button', { type: 'button', class: 'link-btn so-stop', data: { act: 'stop-waiting' } }, T.stopWaiting));
}

function connectorPanel(c) {
  const id = idOf(c);
  const who = nonEmpty(c.email) ? c.email : nonEmpty(c.nickname) ? c.nickname : T.connectedAccount;
  let line = who;
  const since = day(c.created_at);
  if (since) line += ` · connected ${since}`;
  const used = day(c.last_used_at);
  if (used) line += ` · last import ${used}`;
  const confirming = st.confirmId === id;
  const busy = st.busyId === id;
  const action = confirming ? null : h('button', {
    type: 'button', class: 'btn-sm btn-ghost', data: { act: 'disconnect', id }, disabled: busy,
  }, busy ? T.disconnecting : T.disconnect);
  return h('section', { class: 'so-panel', data: { connector: id } },
    panelHead(ICON_DRIVE, T.drive, h('p', { class: 'so-line' }, line), action),
    h('p', { class: 'so-text' }, T.importsText),
    confirming ? h('div', { class: 'so-confirm', role: 'alertdialog', 'aria-label': T.confirmTitle },
      h('div', { class: 'so-confirm-text' },
        h('p', { class: 'so-confirm-title' }, T.confirmTitle),
        h('p', {}, T.confirmText)),
      h('div', { class: 'so-confirm-actions' },
        h('button', { type: 'button', class: 'btn-sm btn-ghost so-cancel', data: { act: 'cancel-disconnect' } }, T.cancel),
        h('button', { type: 'button', class: 'btn-sm btn-ghost so-danger', data: { act: 'confirm-disconnect', id } }, T.disconnect))) : null);
}

function paintDrive() {
  const box = st.els.drive;
  if (!box) return;
  const d = st.drive;
  const list = d.connectors;
  if (d.loading && !list) {
    put(box, h('section', { class: 'so-panel' }, h('div', { class: 'so-placeholder', role: 'status', 'aria-label': 'Loading Google Drive…' },
      h('span', { class: 'so-ph-icon' }), h('span', { class: 'so-ph-lines' }, h('span', {}), h('span', {})))));
    return;
  }
  if (d.error) {
    put(box, h('section', { class: 'so-panel' },
      panelHead(ICON_DRIVE, T.drive, null, null),
      h('div', { class: 'so-error', role: 'alert' },
        h('span', { class: 'so-error-text' }, d.error),
        h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'retry-drive' } }, T.retry))));
    return;
  }
  if (!list || !list.length) {
    const pending = !!st.pending;
    put(box, h('section', { class: 'so-panel' },
      panelHead(ICON_DRIVE, T.drive, h('p', { class: 'so-line' }, T.notConnected),
        h('button', { type: 'button', class: 'btn-sm', data: { act: 'connect' }, disabled: pending }, pending ? T.waitingGoogle : T.connect)),
      h('p', { class: 'so-text' }, T.connectText),
      pending ? waitingLine() : null));
    return;
  }
  put(box, list.map(connectorPanel), st.pending ? h('section', { class: 'so-panel' }, waitingLine()) : null);
}

function paintObs() {
  const box = st.els.obsState;
  if (!box) return;
  const o = st.obs;
  if (o.loading) return put(box, h('p', { class: 'so-line' }, T.checking));
  if (o.error) {
    return put(box, h('div', { class: 'so-error', role: 'alert' },
      h('span', { class: 'so-error-text' }, o.error),
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'retry-obs' } }, T.retry)));
  }
  const doc = o.doc || {};
  if (doc.connected === true) {
    const n = Math.max(0, Math.round(F.num(doc.recordings)));
    let line = `${F.group(n)} ${n === 1 ? 'recording' : 'recordings'} from OBS in your library`;
    const ago = fmtAgo(doc.last_recording_at);
    if (ago) line += ` · last ${ago}`;
    return put(box, h('p', { class: 'so-line' }, h('span', { class: 'tm-pill is-ok' }, 'Connected'), ' ', line));
  }
  return put(box, h('p', { class: 'so-line' }, h('span', { class: 'tm-pill' }, 'Not connected'), ' ', T.obsNotConnected));
}

function obsPanel() {
  st.els.obsState = h('div', { class: 'so-state' });
  const step = (n, title, ...text) => h('li', { class: 'so-step' },
    h('span', { class: 'so-step-n', 'aria-hidden': 'true' }, String(n)),
    h('div', {}, h('p', { class: 'so-step-title' }, title), h('p', { class: 'so-step-text' }, text)));
  return h('section', { class: 'so-panel' },
    panelHead(ICON_OBS, T.obs, st.els.obsState, null),
    h('p', { class: 'so-text' }, T.obsIntro),
    h('ol', { class: 'so-steps' },
      step(1, 'Download the file', 'It lands in your Downloads folder. You don’t need to open it.'),
      step(2, 'Add it in OBS', 'In OBS, open Tools, then Scripts. Click the + button and pick ', h('code', {}, 'tallowmere-obs.lua'), '.'),
      step(3, 'Record as usual', 'When you press Stop, the recording uploads in the background. Open Tools → Scripts → Tallowmere any time to see the status and open your transcripts.')),
    h('div', { class: 'so-download' },
      h('button', { type: 'button', class: 'btn-sm', data: { act: 'obs-download' } }, T.obsDownload),
      h('span', { class: 'so-download-note' }, T.obsDownloadNote)),
    h('p', { class: 'tm-note' }, T.obsNote));
}

function localPanel() {
  return h('section', { class: 'so-panel' },
    panelHead(ICON_FOLDER, T.localTitle, h('p', { class: 'so-line' }, T.localLine),
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'local' } }, T.localButton)));
}

// ---- loading ------------------------------------------------------------------------------

function loadDrive(ctl) {
  const gen = ctl.gen;
  st.drive.loading = true;
  st.drive.error = '';
  paintDrive();
  return apiRaw('GET', DRIVE_PATH).then((r) => {
    if (!ctl.live(gen)) return;
    st.drive.loading = false;
    if (r.ok) {
      st.drive.connectors = connectorsOf(r.data);
    } else {
      st.drive.error = serverSentence(r);
    }
    paintDrive();
  });
}

function loadObs(ctl) {
  const gen = ctl.gen;
  st.obs = { loading: true, error: '', doc: null };
  paintObs();
  return apiRaw('GET', OBS_PATH).then((r) => {
    if (!ctl.live(gen)) return;
    st.obs.loading = false;
    if (r.ok && r.data && typeof r.data === 'object' && !Array.isArray(r.data)) st.obs.doc = r.data;
    else if (r.ok) st.obs.doc = {};
    else st.obs.error = serverSentence(r);
    paintObs();
  });
}

// ---- connecting ---------------------------------------------------------------------------

function stopPolling() {
  st.pollSeq += 1;
  if (st.stopPoll) st.stopPoll();
  st.stopPoll = null;
}

function schedulePoll(ctl) {
  stopPolling();
  const seq = st.pollSeq;
  const pending = st.pending;
  if (!pending) return;
  st.stopPoll = ctl.after(POLL_MS, () => {
    if (seq !== st.pollSeq || st.pending !== pending || !ctl.active) return;
    apiRaw('GET', DRIVE_PATH).then((r) => {
      if (seq !== st.pollSeq || st.pending !== pending || !ctl.active) return;
      const list = r.ok ? connectorsOf(r.data) : null;
      if (list && list.some((c) => idOf(c) && !pending.ids.has(idOf(c)))) {
        st.pending = null;
        stopPolling();
        track('drive_connected');
        toast(T.connected);
        st.drive = { loading: false, error: '', connectors: list };
        paintDrive();
        return;
      }
      if (Date.now() - pending.start > PENDING_MAX_MS) {
        st.pending = null;
        stopPolling();
        paintDrive();
        toast(T.timedOut);
        return;
      }
      schedulePoll(ctl);
    });
  });
}

function connect(ctl) {
  if (st.pending) return;
  track('drive_connect_clicked');
  const ids = new Set((st.drive.connectors || []).map(idOf).filter(Boolean));
  st.pendingSeq += 1;
  const pending = { start: Date.now(), ids, seq: st.pendingSeq };
  st.pending = pending;
  paintDrive();
  apiRaw('POST', START_PATH, { nickname: 'my-drive' }).then((r) => {
    if (st.pending !== pending) return;
    if (!r.ok) {
      st.pending = null;
      paintDrive();
      toast(serverSentence(r));
      return;
    }
    const d = r.data && typeof r.data === 'object' && !Array.isArray(r.data) ? r.data : {};
    const url = typeof d.authorize_url === 'string' ? authorizeUrl(d.authorize_url) : null;
    if (!url) {
      st.pending = null;
      paintDrive();
      toast(T.noAuthorize);
      return;
    }
    openExternal(url);
    if (ctl.active) schedulePoll(ctl);
  });
}

function stopWaiting() {
  st.pending = null;
  stopPolling();
  paintDrive();
}

// ---- disconnecting ------------------------------------------------------------------------

function focusIn(selector) {
  const el = st.els.drive && st.els.drive.querySelector(selector);
  if (el) el.focus();
}

function askDisconnect(id) {
  st.confirmId = id;
  paintDrive();
  focusIn('.so-cancel');
}

function cancelDisconnect() {
  const id = st.confirmId;
  st.confirmId = null;
  paintDrive();
  if (id != null) {
    const btn = [...(st.els.drive ? st.els.drive.querySelectorAll('[data-act="disconnect"]') : [])].find((b) => b.dataset.id === id);
    if (btn) btn.focus();
  }
}

function disconnect(ctl, id) {
  track('drive_disconnected');
  st.confirmId = null;
  st.busyId = id;
  paintDrive();
  const gen = ctl.gen;
  apiRaw('DELETE', `${DRIVE_PATH}/${F.seg(id)}`).then((r) => {
    if (st.busyId === id) st.busyId = null;
    if (!ctl.live(gen)) return;
    if (r.ok) {
      toast(T.disconnected);
      loadDrive(ctl);
    } else {
      paintDrive();
      toast(serverSentence(r));
    }
  });
}

// ---- the screen ---------------------------------------------------------------------------

function obsScriptUrl() {
  const tm = F.tm();
  if (!tm || typeof tm.siteUrl !== 'function') return '';
  let host = '';
  try { host = new URL(tm.siteUrl('/')).hostname; } catch { host = ''; }
  return tm.siteUrl('/api/v1/obs/tallowmere-obs.lua') + F.query([['site', host]]);
}

function show(ctl) {
  stopPolling();
  if (ctl.root) ctl.root.scrollTop = 0;
  st.els = {};
  const head = h('div', { class: 'so-page-head' },
    h('h1', { class: 'so-heading' }, T.heading),
    ctl.signedIn ? h('p', { class: 'so-head-line' }, T.headLine) : null);
  if (!ctl.signedIn) {
    ctl.fill(h('div', { class: 'tm-page so-page' }, head,
      h('div', { class: 'so-signed-out' }, F.signedOut(T.signedOut))));
    return;
  }
  st.els.drive = h('div', { class: 'so-drive' });
  ctl.fill(h('div', { class: 'tm-page so-page' }, head, st.els.drive, localPanel(), obsPanel()));
  loadDrive(ctl);
  loadObs(ctl);
  if (st.pending) schedulePoll(ctl);
}

const actions = {
  connect: (ctl) => connect(ctl),
  'stop-waiting': () => stopWaiting(),
  'retry-drive': (ctl) => loadDrive(ctl),
  'retry-obs': (ctl) => loadObs(ctl),
  disconnect: (ctl, el) => askDisconnect(el.dataset.id),
  'cancel-disconnect': () => cancelDisconnect(),
  'confirm-disconnect': (ctl, el) => disconnect(ctl, el.dataset.id),
  local: () => {
    const tm = F.tm();
    if (tm && typeof tm.showScreen === 'function') tm.showScreen('home');
  },
  'obs-download': () => {
    track('obs_script_download');
    const url = obsScriptUrl();
    if (url) openExternal(url);
  },
};

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireSourcesScreen() {
  st.ctl = F.screen('sources', {
    show,
    actions,
    onLoad(ctl) {
      st.confirmId = null;
      st.busyId = null;
      if (ctl.root && !ctl.root.dataset.soKeys) {
        ctl.root.dataset.soKeys = '1';
        ctl.root.addEventListener('keydown', (e) => {
          if (e.key === 'Escape' && st.confirmId != null) {
            e.preventDefault();
            e.stopPropagation();
            cancelDisconnect();
          }
        });
      }
    },
    unload() {
      stopPolling();
    },
  });
}
