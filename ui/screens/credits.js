// Workspace screen "credits": the balance in minutes, the credit packs with their prices
// from the site's public catalogue, the minutes that recent transcripts used, the billing
// portal and the Workspace plan. Payment happens on the web site in the system browser;
// after a Buy the screen watches the balance for three minutes and says when credit
// arrives. Built on the shared frame (screens/frame.js); every service text is set as text.

import F from './frame.js';

const h = F.h;

const PACKS = [
  { sku: 'basic-8', name: 'Basic', tag: '', price: 8, minutes: 1000 },
  { sku: 'pro-monthly', name: 'Pro', tag: 'Best value', price: 12, minutes: 2000 },
  { sku: 'team-monthly', name: 'Team', tag: '', price: 24, minutes: 5000 },
];
const PLAN_SKU = 'workspace-monthly';
const TOPUP_SKU = 'basic-8';
const SKUS_PATH = '/pay/tallowmere/skus';
const JOBS_PATH = '/v1/jobs?limit=8&status=done&sort=completed&dir=desc';
const PORTAL_PATH = '/v1/me/billing-portal';
const PORTAL_HOST = 'paddle.com';
const WATCH_EVERY_MS = 5000;
const WATCH_FOR_MS = 180000;

const T = {
  signedOut: 'Sign in to see your credits.',
  head: 'Transcription is charged by audio length, in minutes. Pack credit never expires, and files that fail to process are not charged.',
  loadingBalance: 'Loading your balance…',
  packsNote: 'Checkout opens in your browser, and your balance updates here once the payment clears.',
  watching: 'Checkout is open in your browser. Your balance updates here once the payment clears.',
  added: 'Credits added. Thank you.',
  noPayment: 'No payment yet. If you paid, press Refresh in a minute.',
  recentSub: 'Minutes each recording used.',
  billingSub: 'Invoices, the card on file and past card payments are in the billing portal.',
  noCustomer: 'No card payments on this account yet. Receipts for earlier orders are in your email.',
  portalFailed: 'Could not open the billing portal right now. Try again in a minute.',
  starting: 'The app is still starting.',
  noBalance: 'The server sent no balance.',
  balanceFailed: 'Could not load your balance right now.',
  recentFailed: 'Could not load recent transcripts. ',
  recentFallback: 'Try again in a minute.',
  nothingYet: 'Nothing transcribed yet.',
  offerTitle: 'Workspace · $19 / month',
  offerText: 'Unlimited transcription — files, links, recordings, any length. 100 GB of storage included, then $3 per extra 100 GB a month. Your own API keys, no daily cap. Cancel anytime.',
};

// ---- rules ------------------------------------------------------------------------------

// The total balance in minutes, by the page's one balance rule.
function totalMinutes(doc) {
  const tm = F.tm();
  if (tm && typeof tm.balance === 'function') return tm.balance(doc).minutes;
  return Math.round(F.num(doc && doc.payg_hours_remaining) * 60);
}

function workspaceOf(doc) {
  const w = doc && doc.workspace;
  return w && typeof w === 'object' && !Array.isArray(w) ? w : {};
}

// "$8", "$7.50": whole prices as they are, others with two decimals.
function money(p) {
  return Number.isInteger(p) ? String(p) : p.toFixed(2);
}

// Price per minute with 4 decimals and no trailing zeros (8 / 1000 -> "0.008").
function perMinute(price, minutes) {
  if (!(minutes > 0)) return '0';
  return (price / minutes).toFixed(4).replace(/\.?0+$/, '');
}

// A catalogue entry is usable with hours and a price above 0.
function packFrom(base, entry) {
  if (!entry) return base;
  const hours = F.num(entry.hours);
  const usd = F.num(entry.amount_usd);
  if (!(hours > 0 && usd > 0)) return base;
  return { ...base, price: usd, minutes: Math.round(hours * 60) };
}

// A file name that only stands for a link: 8 hex digits, "-", 8 or more hex digits or
// hyphens, ".url".
const LINK_PLACEHOLDER = /^[0-9a-f]{8}-[0-9a-f-]{8,}\.url$/i;

function jobLabel(job) {
  const name = typeof job.filename === 'string' ? job.filename.trim() : '';
  if (name && !LINK_PLACEHOLDER.test(name) && !/^https?:\/\//i.test(name)) return name;
  for (const v of [job.title, job.source_url]) {
    if (typeof v === 'string' && v.trim()) return v.trim();
  }
  return 'Recording';
}

function jobMinutes(job) {
  return Math.max(1, Math.round(F.num(job.audio_duration_seconds) / 60));
}

// ---- state ------------------------------------------------------------------------------

const st = {
  lastTotal: null, // the last total painted, in minutes
  watch: null, // {id, timer, deadline, baseline, sku, inFlight}
  watchSeq: 0,
  els: {},
};

function stopWatch() {
  if (st.watch && st.watch.stop) st.watch.stop();
  st.watch = null;
}

// ---- painting ---------------------------------------------------------------------------

// Replaces an element's contents (null children are left out).
function put(el, ...children) {
  el.replaceChildren();
  F.append(el, children);
}

function packTile(pack) {
  const tagged = !!pack.tag;
  return h('div', { class: ['cr-pack', tagged && 'is-tagged'], data: { sku: pack.sku } },
    h('div', { class: 'cr-pack-head' },
      h('h3', { class: 'cr-pack-name' }, pack.name),
      tagged ? h('span', { class: 'cr-tag' }, pack.tag) : null),
    h('div', { class: 'cr-pack-price' }, `$${money(pack.price)}`),
    h('p', { class: 'cr-pack-line' }, `${F.group(pack.minutes)} minutes · $${perMinute(pack.price, pack.minutes)} per minute`),
    F.outButton(`Buy ${F.group(pack.minutes)} minutes`, { kind: tagged ? 'primary' : 'ghost', act: 'buy', data: { sku: pack.sku } }));
}

function paintPacks(list) {
  const grid = st.els.packs;
  if (!grid) return;
  put(grid, ...list.map(packTile));
}

function paintOffer() {
  const box = st.els.plan;
  if (!box) return;
  box.classList.remove('is-workspace');
  put(box,
    h('div', { class: 'cr-plan-text' },
      h('h3', { class: 'cr-plan-title' }, T.offerTitle),
      h('p', { class: 'cr-plan-line' }, T.offerText)),
    h('div', { class: 'cr-plan-action' },
      F.outButton('Subscribe →', { kind: 'primary', act: 'buy', data: { sku: PLAN_SKU } })));
}

function paintWorkspace(ws) {
  const box = st.els.plan;
  if (!box) return;
  let line = `${F.group(F.num(ws.period_hours_used) * 60)} min transcribed this period`;
  const cap = F.num(ws.soft_cap_hours);
  if (cap !== 0) line += ` · fair use ${F.group(cap * 60)} min`;
  if (ws.throttled === true) line += ' · past the fair-use mark, uploads are spaced out';
  const renews = F.dayTime(ws.period_end);
  if (renews) line += ` · renews ${renews}`;
  if (ws.status === 'cancelled' || ws.scheduled_change != null) line += ' · ends at the period close';
  box.classList.add('is-workspace');
  put(box,
    h('div', { class: 'cr-plan-text' },
      h('h3', { class: 'cr-plan-title' }, 'Workspace · unlimited transcription'),
      h('p', { class: 'cr-plan-line' }, line)),
    h('div', { class: 'cr-plan-action' },
      F.outButton('Manage plan', { kind: 'ghost', act: 'portal' })));
}

// The balance panel after a successful read.
function paintBalance(doc) {
  const panel = st.els.balance;
  if (!panel) return;
  const total = totalMinutes(doc);
  st.lastTotal = total;
  const ws = workspaceOf(doc);
  const wsActive = ws.active === true;
  const below = total < 0;
  const low = !wsActive && total >= 0 && total < 60;
  const n = F.group(Math.abs(total));

  panel.classList.toggle('is-low', low);
  panel.classList.toggle('is-deficit', below);

  const chip = below ? 'Below zero' : low ? 'Running low' : '';
  const sentence = below
    ? `${n} minutes below zero. Your transcripts are safe, and your next purchase clears this first.`
    : low
      ? `${n} minutes of audio left — the next long recording will need a top-up.`
      : `About ${n} minutes of audio.`;

  let detail = '';
  if (doc.pro_active === true) {
    const plan = typeof doc.pro_plan === 'string' && doc.pro_plan.trim() ? doc.pro_plan.trim() : 'Plan';
    detail = `${plan} plan · ${F.group(F.num(doc.pro_hours_remaining_in_period) * 60)} min left this period`;
    const until = F.dayTime(doc.pro_expires_at);
    if (until) detail += ` · until ${until}`;
    detail += ' · ';
  }
  detail += `${F.group(F.num(doc.hours_used_lifetime) * 60)} min transcribed in total`;

  put(panel,
    h('div', { class: 'cr-balance-head' },
      h('h2', { class: 'tm-label', id: 'credits-balance-label' }, 'Balance'),
      chip ? h('span', { class: 'cr-chip' }, chip) : null),
    h('div', { class: 'cr-figure' },
      h('span', { class: 'cr-figure-num' }, `${below ? '−' : ''}${n}`),
      h('span', { class: 'cr-figure-unit' }, ' min')),
    h('p', { class: 'cr-balance-line' }, sentence),
    h('p', { class: 'cr-balance-detail' }, detail),
    total < 60 && !wsActive
      ? h('div', { class: 'cr-topup' }, F.outButton('Add 1,000 minutes — $8', { kind: 'primary', act: 'buy', data: { sku: TOPUP_SKU } }))
      : null);

  if (wsActive) paintWorkspace(ws);
  else paintOffer();
}

function paintBalanceFailure(text) {
  const panel = st.els.balance;
  if (!panel) return;
  panel.classList.remove('is-low', 'is-deficit');
  put(panel,
    h('div', { class: 'cr-balance-head' }, h('h2', { class: 'tm-label', id: 'credits-balance-label' }, 'Balance')),
    F.error(F.cut(text, 200), { act: 'retry-balance' }));
}

function paintBalanceLoading() {
  const panel = st.els.balance;
  if (!panel) return;
  panel.classList.remove('is-low', 'is-deficit');
  put(panel,
    h('div', { class: 'cr-balance-head' }, h('h2', { class: 'tm-label', id: 'credits-balance-label' }, 'Balance')),
    F.loading({ lines: 3, label: T.loadingBalance, cls: 'cr-balance-loading' }));
}

function setNote(el, text) {
  if (el) el.textContent = text;
}

// ---- loading ----------------------------------------------------------------------------

// Reads the balance: {ok: true, doc} or {ok: false, text} (the failure as shown).
function readBalance() {
  if (!F.tm()) return Promise.resolve({ ok: false, text: T.starting });
  return F.call('get_credits').then((r) => {
    if (r.starting) return { ok: false, text: T.starting };
    if (!r.ok) return { ok: false, text: r.error || T.balanceFailed };
    const v = r.value;
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { ok: false, text: T.noBalance };
    return { ok: true, doc: v };
  });
}

function loadBalance(ctl, gen) {
  return readBalance().then((r) => {
    if (!ctl.live(gen)) return;
    if (r.ok) paintBalance(r.doc);
    else paintBalanceFailure(r.text);
  });
}

function loadPacks(ctl, gen) {
  paintPacks(PACKS);
  return F.call('site_public_json', { path: SKUS_PATH }).then((r) => {
    if (!r.ok || !ctl.live(gen)) return;
    const a = r.value;
    const skus = a && typeof a === 'object' && a.ok === true && a.data && Array.isArray(a.data.skus) ? a.data.skus : null;
    if (!skus) return;
    const bySku = new Map();
    for (const e of skus) {
      if (!e || typeof e !== 'object' || e.kind !== 'credits' || typeof e.sku !== 'string') continue;
      if (!bySku.has(e.sku)) bySku.set(e.sku, e);
    }
    paintPacks(PACKS.map((p) => packFrom(p, bySku.get(p.sku))));
  });
}

function paintRecentLoading() {
  const box = st.els.recent;
  if (box) put(box, F.loading({ lines: 3, label: 'Loading recent transcripts…' }));
}

function loadRecent(ctl, gen) {
  return F.api('GET', JOBS_PATH).then((r) => {
    if (!ctl.live(gen)) return;
    const box = st.els.recent;
    if (!box) return;
    if (!r.ok) {
      const why = r.failed
        ? (F.cut(r.error, 200) || T.recentFallback)
        : F.serverSentence(r, T.recentFallback);
      put(box, F.error(T.recentFailed + why, { act: 'retry-recent' }));
      return;
    }
    const jobs = Array.isArray(r.data.jobs) ? r.data.jobs : [];
    const rows = [];
    for (const job of jobs) {
      if (!job || typeof job !== 'object') continue;
      const id = typeof job.job_id === 'string' || typeof job.job_id === 'number' ? String(job.job_id) : '';
      if (!id) continue;
      const label = jobLabel(job);
      const when = F.dayTime(F.time(job.completed_at) || F.time(job.created_at));
      rows.push(h('button', { type: 'button', class: 'tm-row-btn cr-job', data: { act: 'open-job', id, label } },
        h('span', { class: 'cr-job-main' },
          h('span', { class: 'cr-job-title' }, label),
          when ? h('span', { class: 'cr-job-when' }, when) : null),
        h('span', { class: 'cr-job-min' }, `${F.group(jobMinutes(job))} min`)));
    }
    if (!rows.length) {
      put(box, F.empty(T.nothingYet, { cls: 'cr-empty' }));
      return;
    }
    put(box,
      h('div', { class: 'tm-list-head' }, h('span', {}, 'Recording'), h('span', {}, 'Finished · minutes used')),
      h('div', { class: 'cr-jobs' }, rows));
  });
}

// ---- the page ---------------------------------------------------------------------------

function drawPage(ctl, gen) {
  const els = {};
  els.balance = h('section', { class: 'tm-panel cr-balance', 'aria-labelledby': 'credits-balance-label', 'aria-live': 'polite' });
  els.packs = h('div', { class: 'cr-packs' });
  els.packsNote = h('p', { class: 'tm-note cr-packs-note', role: 'status' }, T.packsNote);
  els.recent = h('div', { class: 'cr-recent' });
  els.billingNote = h('p', { class: 'tm-note cr-billing-note', role: 'status' });
  els.plan = h('div', { class: 'cr-plan' });
  st.els = els;

  const head = h('div', { class: 'tm-head cr-head' },
    h('p', { class: 'tm-head-text' }, T.head),
    h('div', { class: 'tm-head-actions' },
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'refresh' } }, 'Refresh')));

  const page = h('div', { class: 'tm-page cr-page' },
    head,
    els.balance,
    F.panel({ label: 'Add credits', labelId: 'credits-packs-label', cls: 'cr-packs-panel' }, els.packs, els.packsNote),
    F.panel({
      label: 'Recent transcripts',
      labelId: 'credits-recent-label',
      sub: T.recentSub,
      actions: [h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'activity' } }, 'All activity')],
    }, els.recent),
    F.panel({ label: 'Receipts and billing', labelId: 'credits-billing-label', sub: T.billingSub },
      h('div', { class: 'cr-billing' }, F.outButton('Open billing portal ↗', { kind: 'ghost', act: 'portal' })),
      els.billingNote),
    F.panel({ label: 'Plan', labelId: 'credits-plan-label' }, els.plan));

  ctl.fill(page);
  paintBalanceLoading();
  paintRecentLoading();
  paintOffer();
  loadBalance(ctl, gen);
  loadPacks(ctl, gen);
  loadRecent(ctl, gen);
}

function show(ctl, gen) {
  stopWatch();
  st.lastTotal = null;
  if (ctl.root) ctl.root.scrollTop = 0;
  if (!ctl.signedIn) {
    st.els = {};
    ctl.fill(h('div', { class: 'tm-page cr-page' }, F.signedOut(T.signedOut)));
    return;
  }
  drawPage(ctl, gen);
}

// ---- actions ----------------------------------------------------------------------------

function track(event, props) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event, props); } catch { /* ignored */ }
  }
}

function refreshSidebar() {
  const tm = F.tm();
  if (tm && typeof tm.refreshCredits === 'function') {
    try { Promise.resolve(tm.refreshCredits()).catch(() => {}); } catch { /* ignored */ }
  }
}

// Refresh and the balance's Try again.
function reloadBalance(ctl, button, { loading = false } = {}) {
  const gen = ctl.gen;
  ctl.busy(button, true);
  if (loading) paintBalanceLoading();
  return loadBalance(ctl, gen).then(() => {
    refreshSidebar();
    if (button && button.isConnected) ctl.busy(button, false);
  });
}

// The balance watch after a Buy: every 5 s while the screen is current, for 3 minutes.
function startWatch(ctl, sku) {
  stopWatch();
  const gen = ctl.gen;
  st.watchSeq += 1;
  const w = {
    id: st.watchSeq,
    sku,
    baseline: st.lastTotal,
    deadline: Date.now() + WATCH_FOR_MS,
    inFlight: false,
    stop: null,
  };
  const current = () => st.watch === w && ctl.live(gen);
  const finish = (note) => {
    if (st.watch === w) stopWatch();
    setNote(st.els.packsNote, note);
  };
  // A read still running when the next tick comes is not doubled; the deadline is judged
  // when a read ends, so a slow read never outlives the watch.
  const tick = () => {
    if (!current() || w.inFlight) return;
    w.inFlight = true;
    readBalance().then((r) => {
      w.inFlight = false;
      if (!current()) return;
      if (r.ok) {
        const total = totalMinutes(r.doc);
        if (w.baseline === null) {
          w.baseline = total;
        } else if (total > w.baseline) {
          const rise = total - w.baseline;
          paintBalance(r.doc);
          finish(T.added);
          const tm = F.tm();
          if (tm && typeof tm.toast === 'function') tm.toast('Credits added');
          refreshSidebar();
          track('desktop_credits_added', { sku, minutes: rise });
          return;
        }
      }
      if (Date.now() >= w.deadline) finish(T.noPayment);
    });
  };
  w.stop = ctl.every(WATCH_EVERY_MS, tick);
  st.watch = w;
  setNote(st.els.packsNote, T.watching);
}

function buy(ctl, sku) {
  track('workspace_buy_clicked', { sku, surface: 'desktop' });
  F.openSite('/pricing', [['sku', sku], ['source', 'desktop-credits']]);
  startWatch(ctl, sku);
}

function openPortal(ctl, button) {
  const gen = ctl.gen;
  track('billing_portal_opened', { surface: 'desktop' });
  setNote(st.els.billingNote, '');
  ctl.busy(button, true);
  return F.api('GET', PORTAL_PATH).then((r) => {
    const url = r.ok && typeof r.data.url === 'string' ? F.safeUrl(r.data.url, { https: true, host: PORTAL_HOST }) : null;
    if (url) {
      F.openUrl(url.href, { https: true, host: PORTAL_HOST });
    } else if (ctl.live(gen)) {
      const d = r.data || {};
      const code = d.detail && typeof d.detail === 'object' && !Array.isArray(d.detail) && d.detail.code != null ? d.detail.code : d.code;
      setNote(st.els.billingNote, code === 'NO_PADDLE_CUSTOMER' ? T.noCustomer : T.portalFailed);
    }
    if (button && button.isConnected && ctl.live(gen)) ctl.busy(button, false);
  });
}

const actions = {
  refresh: (ctl, el) => reloadBalance(ctl, el),
  'retry-balance': (ctl, el) => reloadBalance(ctl, el, { loading: true }),
  'retry-recent': (ctl) => {
    paintRecentLoading();
    loadRecent(ctl, ctl.gen);
  },
  activity: () => {
    const tm = F.tm();
    if (tm && typeof tm.showScreen === 'function') tm.showScreen('activity');
  },
  'open-job': (ctl, el) => {
    const tm = F.tm();
    if (tm && typeof tm.openTranscript === 'function') {
      try {
        Promise.resolve(tm.openTranscript(el.dataset.id, { titleHint: el.dataset.label })).catch(() => {});
      } catch { /* ignored */ }
    }
  },
  portal: (ctl, el) => openPortal(ctl, el),
  buy: (ctl, el) => buy(ctl, el.dataset.sku),
};

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireCreditsScreen() {
  F.screen('credits', {
    show,
    actions,
    unload() {
      stopWatch();
      st.lastTotal = null;
    },
  });
}
