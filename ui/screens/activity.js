// Workspace screen "activity": every recording (service job) on the account by status, in
// four tabs, 20 to a page, read again quietly every 6 seconds while a listed recording is
// still running. A finished recording opens in the transcript view. Built on the shared
// frame (screens/frame.js); every service text is set as text.

import F from './frame.js';

const h = F.h;

const PAGE_SIZE = 20;
const REREAD_MS = 6000;
const TABS = [
  { key: 'all', label: 'All' },
  { key: 'running', label: 'In progress' },
  { key: 'failed', label: 'Needs attention' },
  { key: 'done', label: 'Completed' },
];
const FINISHED = new Set(['done', 'failed', 'missing', 'error']);
const REPROCESS_NOTE = "We'll reprocess the audible parts of this recording soon to improve the transcript. Check back here.";

// ---- rules ------------------------------------------------------------------------------

// A file name that only stands for a link: 8 hex digits, "-", 8 or more hex digits or
// hyphens, ".url".
const LINK_PLACEHOLDER = /^[0-9a-f]{8}-[0-9a-f-]{8,}\.url$/i;

const text = (v) => (typeof v === 'string' ? v : '');

function optionsOf(job) {
  let o = job.options;
  if (typeof o === 'string') {
    try { o = JSON.parse(o); } catch { o = null; }
  }
  return o && typeof o === 'object' && !Array.isArray(o) ? o : {};
}

function jobLabel(job) {
  const name = text(job.filename);
  if (name && !LINK_PLACEHOLDER.test(name) && !/^https?:\/\//i.test(name)) return name;
  const o = optionsOf(job);
  const src = [job.source_url, o.source_url, o.url].map(text).find((v) => v.trim() !== '');
  if (src) {
    let u = null;
    try { u = new URL(src.trim()); } catch { u = null; }
    if (!u || !u.hostname) return src;
    const host = u.hostname.replace(/^www\./i, '');
    if (u.searchParams.has('v')) return `${host} · ${u.searchParams.get('v')}`;
    const segs = u.pathname.split('/').filter((s) => s !== '');
    if (segs.length) {
      let last = segs[segs.length - 1];
      try { last = decodeURIComponent(last); } catch { /* kept as it is */ }
      return `${host} · ${F.cut(last, 60)}`;
    }
    return host;
  }
  return `File ${String(job.job_id ?? '').slice(0, 6)}`;
}

function processingLabel(job) {
  const p = Math.round(F.num(job.progress));
  const stream = job.stream && typeof job.stream === 'object' ? job.stream : {};
  if (F.num(stream.readable_seconds) > 0) {
    const r = Math.max(1, Math.round(F.num(stream.readable_seconds) / 60));
    const t = Math.max(1, Math.round(F.num(stream.total_seconds) / 60));
    return `${r} of ${t} min ready`;
  }
  if (job.stage === 'fetching') {
    return typeof job.stage_pct === 'number' && Number.isFinite(job.stage_pct)
      ? `Fetching ${Math.round(job.stage_pct)}%` : 'Fetching…';
  }
  if (job.stage === 'converting') return 'Preparing audio';
  if (job.stage === 'overview') return 'Preparing overview';
  if (job.stage === 'transcribing') return p !== 0 ? `Transcribing ${p}%` : 'Transcribing';
  return p !== 0 ? `Processing ${p}%` : 'Processing';
}

// {text, cls, tip} of a job's status pill.
function statusPill(job) {
  const status = text(job.status);
  if (status === 'done' && job.reprocess_pending === true) {
    return { text: 'Reprocessing soon', cls: 'is-warn', tip: text(job.reprocess_note) || REPROCESS_NOTE };
  }
  if (status === 'done' && job.low_speech === true) {
    const n = Math.round(F.num(job.speech_seconds));
    return { text: 'Mostly silent', cls: 'is-muted', tip: `Mostly silent — we transcribed the ${n} ${n === 1 ? 'second' : 'seconds'} of speech we found` };
  }
  const cls = status === 'done' ? 'is-ok'
    : status === 'failed' || status === 'missing' ? 'is-bad'
      : status === 'processing' || status === 'queued' || status === 'uploading' ? 'is-warn'
        : 'is-muted';
  const label = {
    done: 'Ready', queued: 'Queued', uploading: 'Uploading', failed: 'Failed', missing: 'Not found',
  }[status] || (status === 'processing' ? processingLabel(job) : status || '—');
  let tip = '';
  if (status === 'processing' && text(job.stage_detail)) tip = job.stage_detail;
  else if (text(job.error)) tip = job.error;
  return { text: label, cls, tip };
}

// "1h 5m", "12 min", "42s"; "—" when absent or not above 0.
function lengthText(v) {
  if (typeof v !== 'number' || !Number.isFinite(v) || !(v > 0)) return '—';
  const all = Math.round(v);
  const hrs = Math.floor(all / 3600);
  const min = Math.floor((all % 3600) / 60);
  const sec = all % 60;
  if (hrs) return `${hrs}h ${min}m`;
  if (min) return `${min} min`;
  return `${sec}s`;
}

const errText = (r, fallback) => F.requestFailureText(r, fallback, 'activity');

// ---- state ------------------------------------------------------------------------------

const st = {
  tab: 'all',
  page: 0,
  jobs: [],
  seq: 0,
  loud: 0, // the sequence number of a loud load in flight (0: none)
  list: null,
};

function track(event, props) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event, props); } catch { /* ignored */ }
  }
}

// ---- painting ---------------------------------------------------------------------------

const ICON_PATHS = {
  file: ['M7 3.5h7l4 4V20a.5.5 0 0 1-.5.5h-10A.5.5 0 0 1 6.5 20V4a.5.5 0 0 1 .5-.5z', 'M14 3.5V8h4'],
  plus: ['M12 5v14', 'M5 12h14'],
};
const icon = (name, size = 16) => F.icon(ICON_PATHS[name], { size });

const listHead = () => h('div', { class: 'tm-list-head ac-head' }, h('span', {}, 'Recording'), h('span', {}, 'Added · length · status'));

const skeleton = () => [listHead(), F.skeletonRows({ prefix: 'ac', count: 6, label: 'Loading your recordings…' })];

function bar(pct) {
  const el = h('span', { class: 'ac-progress-bar' });
  el.style.width = `${pct}%`;
  return el;
}

function row(job) {
  const label = jobLabel(job);
  const ready = job.status === 'done';
  const pill = statusPill(job);
  const progress = job.status === 'processing' && typeof job.progress === 'number' && Number.isFinite(job.progress)
    ? Math.min(100, Math.max(0, Math.round(job.progress))) : null;
  const dur = F.num(job.audio_duration_seconds);
  const title = h('button', {
    type: 'button',
    class: 'tm-row-title ac-title',
    'aria-disabled': ready ? null : 'true',
    title: ready ? null : 'Opens when ready',
    data: ready ? {
      act: 'open', id: String(job.job_id ?? ''), label, dur: dur > 0 ? dur : null, created: createdSeconds(job.created_at),
    } : null,
  }, icon('file'), h('span', { class: 'ac-title-text' },
    h('span', { class: 'ac-label' }, label),
    progress !== null ? h('span', {
      class: 'ac-progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(progress),
      'aria-label': 'Progress',
    }, bar(progress)) : null));
  return h('div', { class: 'tm-row ac-row', data: { status: text(job.status) } },
    title,
    h('span', { class: 'ac-meta' },
      h('span', { class: 'ac-added' }, F.dayTime(job.created_at) || '—'),
      h('span', { class: 'ac-length' }, lengthText(job.audio_duration_seconds)),
      h('span', { class: ['tm-pill', 'ac-pill', pill.cls], title: pill.tip || null }, pill.text)));
}

// The job's time in whole Unix seconds, or null when F.time refuses it.
function createdSeconds(v) {
  const d = F.time(v);
  return d ? Math.floor(d.getTime() / 1000) : null;
}

function pager(total) {
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  return h('div', { class: 'ac-pager' },
    h('span', { class: 'ac-pager-text' }, `${total} ${total === 1 ? 'result' : 'results'} · Page ${st.page + 1} of ${pages}`),
    h('span', { class: 'ac-pager-btns' },
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'prev' }, disabled: st.page <= 0 }, '← Previous'),
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'next' }, disabled: st.page + 1 >= pages }, 'Next →')));
}

function putList(...nodes) {
  if (!st.list) return;
  st.list.replaceChildren();
  F.append(st.list, nodes);
}

// ---- loading ----------------------------------------------------------------------------

function request(status) {
  const path = '/v1/jobs' + F.query([['limit', String(PAGE_SIZE)], ['offset', String(st.page * PAGE_SIZE)], ['status', status]]);
  return F.api('GET', path);
}

const jobsOf = (r) => (Array.isArray(r.data.jobs) ? r.data.jobs.filter((j) => j && typeof j === 'object') : []);

// The current tab and page: {ok, jobs, total} or {ok: false, text}.
function fetchPage() {
  if (st.tab === 'running') {
    return Promise.all([request('processing'), request('queued')]).then(([a, b]) => {
      const bad = [a, b].find((r) => !r.ok);
      if (bad) return { ok: false, text: errText(bad, 'Could not load your recordings') };
      return { ok: true, jobs: jobsOf(a).concat(jobsOf(b)), total: F.num(a.data.total) + F.num(b.data.total) };
    });
  }
  return request(st.tab === 'all' ? null : st.tab).then((r) => {
    if (!r.ok) return { ok: false, text: errText(r, 'Could not load your recordings') };
    const jobs = jobsOf(r);
    const total = typeof r.data.total === 'number' && Number.isFinite(r.data.total) ? r.data.total : jobs.length;
    return { ok: true, jobs, total };
  });
}

function renderJobs(ctl, quiet) {
  const gen = ctl.gen;
  st.seq += 1;
  const seq = st.seq;
  if (!quiet) {
    st.loud = seq;
    putList(...skeleton());
  }
  return fetchPage().then((res) => {
    if (st.loud === seq) st.loud = 0;
    if (!ctl.live(gen) || seq !== st.seq) return;
    if (!res.ok) {
      if (quiet) return;
      st.jobs = [];
      putList(F.error(res.text, { act: 'retry', cls: 'ac-error' }));
      return;
    }
    st.jobs = res.jobs;
    putList(
      listHead(),
      res.jobs.length
        ? h('div', { class: 'ac-rows' }, res.jobs.map(row))
        : F.empty(st.tab === 'all' ? 'Nothing yet.' : 'Nothing in this state.', { cls: 'ac-empty' }),
      pager(res.total));
  });
}

// The quiet re-read: only while a listed recording is unfinished, and never over a loud
// load still in flight.
function reread(ctl) {
  if (!ctl.active || !ctl.signedIn) return;
  if (st.loud) return;
  if (!st.jobs.some((j) => !FINISHED.has(j.status))) return;
  renderJobs(ctl, true);
}

function show(ctl) {
  st.list = null;
  if (!ctl.signedIn) {
    st.jobs = [];
    ctl.fill(h('div', { class: 'tm-page ac-page' },
      h('div', { class: 'tm-head ac-top' },
        h('h2', { class: 'visually-hidden' }, 'Activity'),
        h('p', { class: 'tm-head-text' }, 'Every recording on the account by status.')),
      F.signedOut('Sign in to see your activity.')));
    return;
  }
  st.list = h('div', { class: 'ac-list', 'aria-live': 'polite' });
  const tabs = h('div', { class: 'ac-tabs', role: 'tablist', 'aria-label': 'Status' },
    TABS.map((t) => h('button', {
      type: 'button', role: 'tab', class: ['ac-tab', t.key === st.tab && 'is-on'],
      'aria-selected': t.key === st.tab ? 'true' : 'false', data: { act: 'tab', tab: t.key },
    }, t.label)));
  ctl.fill(h('div', { class: 'tm-page ac-page' },
    h('div', { class: 'tm-head ac-top' },
      h('h2', { class: 'visually-hidden' }, 'Activity'),
      h('p', { class: 'tm-head-text' }, 'Every recording on the account by status.'),
      h('div', { class: 'tm-head-actions' },
        h('button', { type: 'button', class: 'btn-sm', data: { act: 'add' } }, icon('plus', 14), 'Add content'))),
    tabs,
    st.list));
  renderJobs(ctl, false);
  ctl.every(REREAD_MS, () => reread(ctl));
}

const actions = {
  tab(ctl, el) {
    const tab = el.dataset.tab;
    if (!tab || tab === st.tab) return;
    st.tab = tab;
    st.page = 0;
    track('activity_tab', { tab });
    for (const b of ctl.root.querySelectorAll('.ac-tab')) {
      const on = b.dataset.tab === tab;
      b.classList.toggle('is-on', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    renderJobs(ctl, false);
  },
  prev(ctl) {
    st.page = Math.max(0, st.page - 1);
    renderJobs(ctl, false);
  },
  next(ctl) {
    st.page += 1;
    renderJobs(ctl, false);
  },
  retry(ctl) { renderJobs(ctl, false); },
  add() {
    const tm = F.tm();
    if (tm && typeof tm.showScreen === 'function') tm.showScreen('home');
  },
  open(ctl, el) {
    const tm = F.tm();
    if (!tm || typeof tm.openTranscript !== 'function' || !el.dataset.id) return;
    const label = el.dataset.label || '';
    const opts = { title: label, titleHint: label };
    const dur = Number(el.dataset.dur);
    if (dur > 0) opts.durationSeconds = dur;
    // The job's own date: a copy kept here by opening it lists under it.
    const created = Number(el.dataset.created);
    if (created > 0) opts.createdAt = created;
    try { Promise.resolve(tm.openTranscript(el.dataset.id, opts)).catch(() => {}); } catch { /* ignored */ }
  },
};

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireActivityScreen() {
  F.screen('activity', {
    show,
    actions,
    unload() {
      st.seq += 1;
      st.loud = 0;
    },
  });

  // The rules, for the page tests.
  window.TMScreens.activity._rules = { jobLabel, statusPill, processingLabel, lengthText, errText };
}
