// Workspace screen "apis": the account's API keys (create, rotate with a 24-hour overlap,
// revoke), usage figures of the account, and a three-step quick start in curl and Python.
// A new key's secret exists only as the text of the secret box on screen: it is never
// stored, never logged and kept in no variable that outlives the box. Built on the shared
// frame (screens/frame.js); every service text is set as text.

import F from './frame.js';

const h = F.h;

const KEYS_PATH = '/v1/keys';
const USAGE_PATH = '/v1/usage';
const ACCESS_CODES = new Set(['API_ACCESS_REQUIRED', 'DEPOSIT_REQUIRED']);
const DAY_MS = 24 * 3600 * 1000;
const COPY_RESET_MS = 1800;

const T = {
  heading: 'Business APIs',
  headLine: "Keys for calling TallowMere from your own systems. Every key spends this account's balance and files into this library.",
  reference: 'API reference',
  referenceNote: 'opens in your browser',
  keysTitle: 'API keys',
  nameLabel: 'Name for the new key',
  namePlaceholder: 'Name it — production, staging, ci…',
  create: 'Create key',
  keysNote: 'Rotate creates a replacement now and keeps the old key working for 24 hours, so a deploy never breaks halfway. Revoke stops a key immediately.',
  usageTitle: 'Usage on this account',
  addCredits: 'Add credits',
  usageTail: ' · every key draws on the same balance.',
  quickTitle: 'Your first transcript, in three calls',
  signedOut: 'Sign in to manage your API keys.',
  loading: 'Loading…',
  keysFailedCount: 'Keys could not be loaded',
  keysFailed: 'Could not load your keys. ',
  minuteFallback: 'Try again in a minute.',
  createFailed: 'Could not create a key right now. Try again in a minute.',
  rotateFailed: 'Could not rotate the key right now. Try again in a minute.',
  revokeFailed: 'Could not revoke the key right now. Try again in a minute.',
  access: 'API access comes with the 5,000-minute pack ($24) or the Workspace plan ($19/month). The credit never expires.',
  buyPack: 'Buy 5,000 minutes — $24',
  buyPlan: 'Workspace, $19/month',
  noKeys: 'No keys yet.',
  noKeysText: ' Name one above and it appears here. A key per environment (production, staging, CI) means a leak can be revoked on its own.',
  noActive: 'No active keys. Create one above.',
  secretNote: 'This is the only time this key is shown. TallowMere keeps a salted hash, not the key, so store it in your password manager or secrets store now. If it is ever lost, rotate it.',
  copyKey: 'Copy key',
  saved: "I've saved it",
  usageFailed: 'Usage is not available right now.',
  keyHeader: 'Send the key in the X-API-Key header on every request, and keep it on your server: anyone holding it can spend your balance.',
  refLead: 'Uploads, batches, webhooks and error codes are in the ',
  refTail: ' (opens in your browser).',
};

// ---- state --------------------------------------------------------------------------------

const st = {
  lang: 'curl',
  rot: { old: new Map(), fresh: new Set() }, // survives leaving the screen; cleared on sign-out
  els: {},
  lastAuth: null,
  authSubscribed: false,
  confirm: null, // {box, row, button}
  ctl: null,
};

function track(event) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event); } catch { /* ignored */ }
  }
}
function toast(text) {
  const tm = F.tm();
  if (tm && typeof tm.toast === 'function') {
    try { tm.toast(text); } catch { /* ignored */ }
  }
}
function showScreen(name) {
  const tm = F.tm();
  if (tm && typeof tm.showScreen === 'function') tm.showScreen(name);
}
function apiBase() {
  const tm = F.tm();
  return tm && typeof tm.siteUrl === 'function' ? tm.siteUrl('/api/v1') : '/api/v1';
}

// ---- rules --------------------------------------------------------------------------------

const isText = (v) => typeof v === 'string' && v.trim() !== '';

// The sentence the service wrote for a person (empty when it wrote none).
function serverSentence(data) {
  const d = data && typeof data === 'object' ? data : {};
  const detail = d.detail;
  if (detail && typeof detail === 'object' && !Array.isArray(detail)) {
    if (isText(detail.message)) return detail.message.trim();
    if (isText(detail.error) && !F.isMachineToken(detail.error.trim())) return detail.error.trim();
  } else if (isText(detail) && !F.isMachineToken(detail.trim())) {
    return detail.trim();
  }
  if (isText(d.message)) return d.message.trim();
  if (isText(d.error) && !F.isMachineToken(d.error.trim())) return d.error.trim();
  return '';
}

// The error of a call: {status, code, message}, or null for a success. `needsKey`: an
// answer without the text `key` counts as a bad gateway.
function errorOf(r, needsKey) {
  if (r.failed) return { status: 0, code: '', message: '' };
  if (!r.ok) {
    const d = r.data || {};
    const detail = d.detail && typeof d.detail === 'object' && !Array.isArray(d.detail) ? d.detail : {};
    const code = detail.code != null ? String(detail.code) : d.code != null ? String(d.code) : '';
    return { status: r.status, code, message: serverSentence(d) };
  }
  if (needsKey && typeof r.data.key !== 'string') return { status: 502, code: '', message: '' };
  return null;
}

function friendly(e, fallback) {
  return e.status >= 1 && e.status <= 499 && e.message ? e.message : fallback;
}

// "90" -> "1 h 30 min", "45.4" -> "45 min": rounded first, then split.
function minutesLabel(v) {
  const m = Math.round(F.num(v));
  if (m >= 60) {
    const hrs = Math.floor(m / 60);
    return `${hrs} h ${m - 60 * hrs} min`;
  }
  return `${m} min`;
}

function date(v) {
  const d = F.time(v);
  if (!d) return '';
  try { return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' }); } catch { return ''; }
}

function usedAgo(v) {
  const d = F.time(v);
  if (!d) return 'Never used';
  const s = Math.max(0, (Date.now() - d.getTime()) / 1000);
  if (s < 90) return 'Used just now';
  if (s < 3600) return `Used ${Math.round(s / 60)} min ago`;
  if (s < 86400) return `Used ${Math.round(s / 3600)} h ago`;
  if (s < 30 * 86400) return `Used ${Math.round(s / 86400)} days ago`;
  return `Used ${date(d.getTime())}`;
}

const keyId = (k) => (k && (typeof k.id === 'string' || (typeof k.id === 'number' && Number.isInteger(k.id))) ? String(k.id) : '');

// ---- icons --------------------------------------------------------------------------------

const icon = (paths, size = 16, cls = '') => F.icon(paths, { size, cls });
const KEY = ['M8 14.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z', 'M11.5 11H21', 'M18 11v3', 'M15 11v2'];
const OUT = ['M14 5h5v5', 'M19 5l-8 8', 'M17 14v4a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1h4'];

// ---- painting -----------------------------------------------------------------------------

function put(el, ...children) {
  if (!el) return;
  el.replaceChildren();
  F.append(el, children);
}

function loadingRows() {
  return h('div', { class: 'ap-loading', role: 'status', 'aria-label': T.loading },
    h('span', { class: 'tm-shimmer' }), h('span', { class: 'tm-shimmer' }));
}

function setMessage(...children) {
  const m = st.els.message;
  if (!m) return;
  put(m, ...children);
  m.hidden = m.childNodes.length === 0;
}

function pill(k) {
  const id = keyId(k);
  if (k.is_active !== true) return h('span', { class: 'ap-pill is-revoked' }, 'Revoked');
  if (st.rot.old.has(id)) return h('span', { class: 'ap-pill is-stops' }, `Stops ${date(st.rot.old.get(id))}`);
  if (st.rot.fresh.has(id)) return h('span', { class: 'ap-pill is-new' }, 'New');
  return h('span', { class: 'ap-pill is-active' }, 'Active');
}

function keyRow(k) {
  const id = keyId(k);
  const name = isText(k.name) ? k.name : '';
  const shown = name || 'untitled';
  const forLabel = name || 'key';
  const active = k.is_active === true;
  return h('div', { class: ['ap-row', !active && 'is-revoked'], role: 'row', data: { id } },
    h('div', { class: 'ap-cell ap-name', role: 'cell' }, icon(KEY, 15, 'ap-key-icon'), h('span', { class: 'ap-name-text' }, shown)),
    h('div', { class: 'ap-cell ap-created', role: 'cell' }, date(k.created_at) || '—'),
    h('div', { class: 'ap-cell ap-used', role: 'cell' }, usedAgo(k.last_used_at)),
    h('div', { class: 'ap-cell ap-status', role: 'cell' }, pill(k)),
    h('div', { class: 'ap-cell ap-actions', role: 'cell' }, active ? [
      h('button', { type: 'button', class: 'btn-sm btn-ghost ap-btn', data: { act: 'ask-rotate', id, name }, 'aria-label': `Rotate ${forLabel}` }, 'Rotate'),
      h('button', { type: 'button', class: 'btn-sm btn-ghost ap-btn ap-danger', data: { act: 'ask-revoke', id, name }, 'aria-label': `Revoke ${forLabel}` }, 'Revoke'),
    ] : null));
}

function table(rows, head) {
  return h('div', { class: 'ap-table', role: 'table' },
    head ? h('div', { class: 'ap-row ap-head', role: 'row' },
      ['Key', 'Created', 'Last used', 'Status'].map((t) => h('div', { class: 'ap-cell', role: 'columnheader' }, t)),
      h('div', { class: 'ap-cell', role: 'columnheader' }, h('span', { class: 'visually-hidden' }, 'Actions'))) : null,
    rows);
}

function paintKeys(doc) {
  closeConfirm(false);
  const list = Array.isArray(doc.keys) ? doc.keys.filter((k) => k && typeof k === 'object' && /^\d+$/.test(keyId(k))) : [];
  const active = list.filter((k) => k.is_active === true);
  const revoked = list.filter((k) => k.is_active !== true);
  const a = typeof doc.active === 'number' && Number.isFinite(doc.active) ? doc.active : active.length;
  const m = typeof doc.max_active === 'number' && Number.isFinite(doc.max_active) ? doc.max_active : 10;
  if (st.els.count) st.els.count.textContent = `${a} of ${m} active keys`;
  if (!list.length) {
    put(st.els.keys, h('div', { class: 'ap-empty' }, h('b', {}, T.noKeys), T.noKeysText));
    return;
  }
  put(st.els.keys,
    table(active.length ? active.map(keyRow) : h('div', { class: 'ap-row ap-none', role: 'row' }, h('div', { class: 'ap-cell', role: 'cell' }, T.noActive)), true),
    revoked.length ? h('details', { class: 'ap-revoked' },
      h('summary', {}, `Revoked keys (${revoked.length})`),
      table(revoked.map(keyRow), false)) : null);
}

function loadKeys(ctl, gen, attempt = 0) {
  return F.api('GET', KEYS_PATH).then((r) => {
    if (!ctl.live(gen)) return;
    const tm = F.tm();
    if (!r.failed && r.status === 401 && attempt < 2 && tm && tm.isSignedIn && tm.isSignedIn() === true) {
      ctl.after(attempt === 0 ? 1200 : 2400, () => { if (ctl.live(gen)) loadKeys(ctl, gen, attempt + 1); });
      return;
    }
    const e = errorOf(r, false);
    if (!e) return paintKeys(r.data);
    if (st.els.count) st.els.count.textContent = T.keysFailedCount;
    put(st.els.keys, h('div', { class: 'ap-list-error', role: 'alert' },
      h('p', {}, T.keysFailed + friendly(e, T.minuteFallback)),
      h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'retry-keys' } }, 'Try again')));
  });
}

function reloadKeys(ctl) {
  put(st.els.keys, loadingRows());
  if (st.els.count) st.els.count.textContent = T.loading;
  return loadKeys(ctl, ctl.gen);
}

// ---- usage --------------------------------------------------------------------------------

function tile(name, value, note) {
  return h('div', { class: 'ap-tile' },
    h('div', { class: 'ap-tile-name' }, name),
    h('div', { class: 'ap-tile-value' }, value),
    h('div', { class: 'ap-tile-note' }, note));
}

function loadingTiles() {
  return [0, 1, 2, 3].map(() => h('div', { class: 'ap-tile is-loading', 'aria-hidden': 'true' },
    h('span', { class: 'tm-shimmer' }), h('span', { class: 'tm-shimmer' })));
}

function loadUsage(ctl, gen) {
  return F.api('GET', USAGE_PATH).then((u) => F.call('get_credits').then((c) => [u, c])).then(([u, c]) => {
    if (!ctl.live(gen)) return;
    const box = st.els.tiles;
    if (!box) return;
    if (!u.ok || u.data.scope !== 'account') {
      box.classList.add('is-failed');
      put(box, h('div', { class: 'ap-usage-error' },
        h('p', {}, T.usageFailed),
        h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'retry-usage' } }, 'Try again')));
      return;
    }
    box.classList.remove('is-failed');
    const d = u.data;
    const jobs = Math.round(F.num(d.total_jobs));
    const credits = c.ok && c.value && typeof c.value === 'object' && !Array.isArray(c.value) ? c.value : null;
    let balance = '—';
    if (credits) {
      const hours = F.num(credits.payg_hours_remaining) + (credits.pro_active === true ? F.num(credits.pro_hours_remaining_in_period) : 0);
      balance = `${hours.toFixed(1)} h`;
    }
    const avg = F.num(d.avg_processing_time_seconds);
    const queue = typeof d.queue_depth === 'number' && Number.isFinite(d.queue_depth) ? String(Math.round(d.queue_depth)) : '—';
    put(box,
      tile('Today', minutesLabel(d.today_minutes), 'transcribed today'),
      tile('This month', minutesLabel(d.this_month_minutes), `${F.group(jobs)} ${jobs === 1 ? 'job' : 'jobs'} in total`),
      tile('Balance', balance, 'shared by every key'),
      tile('Queue now', queue, avg !== 0 ? `about ${Math.round(avg)} s per job` : 'jobs waiting'));
  });
}

function reloadUsage(ctl) {
  if (st.els.tiles) {
    st.els.tiles.classList.remove('is-failed');
    put(st.els.tiles, loadingTiles());
  }
  return loadUsage(ctl, ctl.gen);
}

// ---- quick start --------------------------------------------------------------------------

const SAMPLE = 'https://docs.example.com/samples/episode-4417.mp3';

function steps(lang) {
  const api = apiBase();
  const titles = [
    'Submit a link to media you own or have the rights to',
    'Poll the job until its status is done',
    'Download the transcript (txt, json, srt, vtt or docx)',
  ];
  const curl = [
    `curl -X POST ${api}/transcribe/url \\\n  -H "X-API-Key: $TALLOWMERE_KEY" \\\n  -H "Idempotency-Key: episode-4417" \\\n  -H "Content-Type: application/json" \\\n  -d '{"url": "${SAMPLE}", "language": "auto"}'`,
    `curl ${api}/jobs/$JOB_ID \\\n  -H "X-API-Key: $TALLOWMERE_KEY"`,
    `curl "${api}/jobs/$JOB_ID/result?format=srt" \\\n  -H "X-API-Key: $TALLOWMERE_KEY"`,
  ];
  const python = [
    `import os, requests\n\nAPI = "${api}"\nKEY = {"X-API-Key": os.environ["TALLOWMERE_KEY"]}\n\njob = requests.post(\n    f"{API}/transcribe/url",\n    headers={**KEY, "Idempotency-Key": "episode-4417"},\n    json={"url": "${SAMPLE}", "language": "auto"},\n).json()\njob_id = job["job_id"]`,
    'import time\n\nwhile True:\n    status = requests.get(f"{API}/jobs/{job_id}", headers=KEY).json()["status"]\n    if status in ("done", "failed"):\n        break\n    time.sleep(5)',
    'srt = requests.get(\n    f"{API}/jobs/{job_id}/result", headers=KEY, params={"format": "srt"}\n).text',
  ];
  const code = lang === 'python' ? python : curl;
  return titles.map((title, i) => h('div', { class: 'ap-step' },
    h('div', { class: 'ap-step-bar' },
      h('span', { class: 'ap-step-title' }, `${i + 1}. ${title}`),
      h('button', { type: 'button', class: 'btn-sm btn-ghost ap-copy', data: { act: 'copy-step' }, 'aria-label': `Copy step ${i + 1}` }, 'Copy')),
    // A sample wider than the screen scrolls: the keyboard reaches it to scroll it too.
    h('pre', { class: 'ap-code', tabindex: '0', role: 'region', 'aria-label': `Code of step ${i + 1}` }, h('code', {}, code[i]))));
}

function paintSteps() {
  put(st.els.steps, steps(st.lang));
  for (const b of st.els.langs || []) b.setAttribute('aria-pressed', b.dataset.lang === st.lang ? 'true' : 'false');
}

// ---- the secret box -------------------------------------------------------------------------

function secretOpen() {
  return !!(st.els.secret && st.els.secret.childNodes.length);
}

function closeSecret() {
  if (st.els.secret) st.els.secret.replaceChildren();
}

function openSecret(heading, secret) {
  const slot = st.els.secret;
  if (!slot) return;
  const copy = h('button', { type: 'button', class: 'btn-sm ap-copy-key', data: { act: 'copy-key' } }, T.copyKey);
  put(slot, h('div', { class: 'ap-secret', role: 'region', 'aria-label': heading },
    h('p', { class: 'ap-secret-head' }, heading),
    h('div', { class: 'ap-secret-row' },
      h('div', { class: 'ap-secret-key', tabindex: '0', 'aria-label': 'The new key' }, secret),
      copy),
    h('p', { class: 'ap-secret-note' }, T.secretNote),
    h('div', {}, h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'saved' } }, T.saved))));
  copy.focus();
}

function copyText(button, text) {
  if (!button.dataset.label) {
    button.dataset.label = button.textContent;
    button.dataset.aria = button.getAttribute('aria-label') || '';
  }
  F.call('write_clipboard', { text }).then((r) => {
    if (!button.isConnected) return;
    button.textContent = r.ok ? 'Copied' : 'Select and copy';
    button.setAttribute('aria-label', r.ok ? 'Copied to the clipboard' : 'Could not copy. Select the text and copy it.');
    if (button._reset) clearTimeout(button._reset);
    button._reset = setTimeout(() => {
      button.textContent = button.dataset.label;
      if (button.dataset.aria) button.setAttribute('aria-label', button.dataset.aria);
      else button.removeAttribute('aria-label');
    }, COPY_RESET_MS);
  });
}

// ---- key actions --------------------------------------------------------------------------

function accessLine() {
  setMessage(h('span', {}, T.access), ' ',
    h('button', { type: 'button', class: 'btn-sm', data: { act: 'buy' } }, T.buyPack), ' ',
    h('button', { type: 'button', class: 'link-btn ap-plan-link', data: { act: 'buy' } }, T.buyPlan));
}

function create(ctl) {
  const button = st.els.createBtn;
  const input = st.els.name;
  if (!button || button.disabled) return;
  track('api_key_create_clicked');
  const sent = input.value.trim() || 'default';
  ctl.busy(button, true);
  setMessage();
  const gen = ctl.gen;
  const auth = ctl.signedIn;
  F.api('POST', KEYS_PATH, { name: sent }).then((r) => {
    if (button.isConnected) ctl.busy(button, false);
    const e = errorOf(r, true);
    if (!ctl.live(gen)) {
      // A key made while the user looked elsewhere is still shown once, when the page is
      // still there for it: its secret cannot be fetched again. Dropped when the
      // signed-in state changed meanwhile.
      const tm = F.tm();
      const now = !!(tm && typeof tm.isSignedIn === 'function' && tm.isSignedIn() === true);
      if (e || now !== auth || !st.els.secret || !st.els.secret.isConnected) return;
    } else if (e) {
      if (ACCESS_CODES.has(e.code)) accessLine();
      else setMessage(friendly(e, T.createFailed));
      return;
    }
    if (input.isConnected) input.value = '';
    const id = keyId(r.data);
    if (id) st.rot.fresh.add(id);
    const name = isText(r.data.name) ? r.data.name : sent;
    openSecret(`New key \u201c${name}\u201d: copy it now`, r.data.key);
    reloadKeys(ctl);
  });
}

function closeConfirm(refocus) {
  const c = st.confirm;
  st.confirm = null;
  if (!c) return;
  c.box.remove();
  if (refocus && c.button && c.button.isConnected) c.button.focus();
}

function askConfirm(kind, button) {
  closeConfirm(false);
  const row = button.closest('.ap-row');
  if (!row) return;
  const name = button.dataset.name || '';
  const rotate = kind === 'rotate';
  const text = rotate
    ? `A replacement for \u201c${name || 'this key'}\u201d is created now and shown once. The current key keeps working for 24 hours and then stops, so deploy the new one before then.`
    : `\u201c${name || 'This key'}\u201d stops working immediately, and anything still using it starts getting errors. This cannot be undone; create a new key if you need one.`;
  const cancel = h('button', { type: 'button', class: 'btn-sm btn-ghost', data: { act: 'confirm-cancel' } }, 'Cancel');
  const box = h('div', { class: ['ap-confirm', !rotate && 'is-danger'], role: 'group', 'aria-label': rotate ? 'Rotate this key?' : 'Revoke this key?' },
    h('p', { class: 'ap-confirm-title' }, rotate ? 'Rotate this key?' : 'Revoke this key?'),
    h('p', { class: 'ap-confirm-text' }, text),
    h('div', { class: 'ap-confirm-actions' }, cancel,
      h('button', {
        type: 'button', class: rotate ? 'btn-sm' : 'btn-sm ap-danger-solid',
        data: { act: rotate ? 'rotate' : 'revoke', id: button.dataset.id, name },
      }, rotate ? 'Rotate key' : 'Revoke key')));
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeConfirm(true);
    }
  });
  row.after(box);
  st.confirm = { box, row, button };
  cancel.focus();
}

function rowButton(id, act) {
  return st.els.keys ? [...st.els.keys.querySelectorAll(`[data-act="${act}"]`)].find((b) => b.dataset.id === id) : null;
}

function rotate(ctl, id, name) {
  closeConfirm(false);
  const button = rowButton(id, 'ask-rotate');
  ctl.busy(button, true);
  setMessage();
  const gen = ctl.gen;
  F.api('POST', `${KEYS_PATH}/${F.seg(id)}/rotate`, null).then((r) => {
    if (button && button.isConnected) ctl.busy(button, false);
    if (!ctl.live(gen)) return;
    const e = errorOf(r, true);
    if (e) return setMessage(friendly(e, T.rotateFailed));
    const until = F.num(r.data.old_key_active_until);
    st.rot.old.set(id, until > 0 ? until * 1000 : Date.now() + DAY_MS);
    const fresh = keyId(r.data);
    if (fresh) st.rot.fresh.add(fresh);
    openSecret(`Replacement for \u201c${name || 'this key'}\u201d: the old key stops working in 24 hours`, r.data.key);
    reloadKeys(ctl);
  });
}

function revoke(ctl, id) {
  closeConfirm(false);
  const button = rowButton(id, 'ask-revoke');
  ctl.busy(button, true);
  setMessage();
  const gen = ctl.gen;
  F.api('DELETE', `${KEYS_PATH}/${F.seg(id)}`, null).then((r) => {
    const e = errorOf(r, false);
    if (!e) {
      st.rot.old.delete(id);
      st.rot.fresh.delete(id);
      toast('Key revoked.');
      if (!ctl.live(gen)) return;
      reloadKeys(ctl).then(() => { if (st.els.name && ctl.live(gen)) st.els.name.focus(); });
      return;
    }
    if (!ctl.live(gen)) return;
    setMessage(friendly(e, T.revokeFailed));
    if (button && button.isConnected) ctl.busy(button, false);
  });
}

// ---- the page -----------------------------------------------------------------------------

function drawPage(ctl, gen) {
  const els = {};
  els.count = h('p', { class: 'ap-count' }, T.loading);
  els.name = h('input', { type: 'text', id: 'apis-key-name', class: 'ap-name-input', maxlength: '60', placeholder: T.namePlaceholder, autocomplete: 'off', spellcheck: 'false' });
  els.createBtn = h('button', { type: 'submit', class: 'btn-sm' }, T.create);
  els.form = h('form', { class: 'ap-form' },
    h('label', { class: 'visually-hidden', for: 'apis-key-name' }, T.nameLabel), els.name, els.createBtn);
  els.message = h('div', { class: 'ap-message', role: 'alert', hidden: true });
  els.secret = h('div', { class: 'ap-secret-slot' });
  els.keys = h('div', { class: 'ap-keys' }, loadingRows());
  els.tiles = h('div', { class: 'ap-tiles' }, loadingTiles());
  els.langs = [['curl', 'curl'], ['python', 'Python']].map(([lang, label]) =>
    h('button', { type: 'button', class: 'ap-lang', data: { act: 'lang', lang }, 'aria-pressed': lang === st.lang ? 'true' : 'false' }, label));
  els.steps = h('div', { class: 'ap-steps' });
  st.els = els;

  const head = h('div', { class: 'tm-head ap-head' },
    h('h1', { class: 'visually-hidden' }, T.heading),
    h('p', { class: 'tm-head-text' }, T.headLine),
    h('div', { class: 'tm-head-actions' },
      h('button', { type: 'button', class: 'btn-sm btn-ghost ap-ref', data: { act: 'reference' } },
        h('span', { class: 'ap-ref-label' }, T.reference, icon(OUT, 13)),
        h('span', { class: 'ap-ref-note' }, T.referenceNote))));

  ctl.fill(h('div', { class: 'tm-page ap-page' },
    head,
    F.panel({ label: T.keysTitle, labelId: 'apis-keys-label', cls: 'ap-panel' },
      els.count, els.form, els.message, els.secret, els.keys, h('p', { class: 'tm-note' }, T.keysNote)),
    F.panel({ label: T.usageTitle, labelId: 'apis-usage-label', cls: 'ap-panel' },
      els.tiles,
      h('p', { class: 'tm-note ap-usage-line' },
        h('button', { type: 'button', class: 'link-btn', data: { act: 'credits' } }, T.addCredits), T.usageTail)),
    F.panel({ label: T.quickTitle, labelId: 'apis-quick-label', cls: 'ap-panel', actions: [h('div', { class: 'ap-switch', role: 'group', 'aria-label': 'Snippet language' }, els.langs)] },
      h('p', { class: 'ap-quick-line' }, T.keyHeader),
      els.steps,
      h('p', { class: 'tm-note' }, T.refLead,
        h('button', { type: 'button', class: 'link-btn', data: { act: 'reference' } }, T.reference), T.refTail))));
  paintSteps();
  loadKeys(ctl, gen);
  loadUsage(ctl, gen);
}

function show(ctl, gen) {
  closeConfirm(false);
  if (!ctl.signedIn) {
    st.els = {};
    ctl.fill(h('div', { class: 'tm-page ap-page' },
      h('div', { class: 'ap-signed-out' },
        F.signedOut(T.signedOut, { icon: h('span', { class: 'ap-signed-out-icon' }, icon(KEY, 28)) }))));
    return;
  }
  if (secretOpen() && st.els.keys && st.els.keys.isConnected) {
    reloadKeys(ctl);
    reloadUsage(ctl);
    return;
  }
  if (ctl.root) ctl.root.scrollTop = 0;
  drawPage(ctl, gen);
}

// The sign-in state: a signed-out report forgets the rotations and takes the page down
// (with any secret on it); a change empties the secret box.
function onAuth(flag) {
  const now = flag === true;
  const before = st.lastAuth;
  st.lastAuth = now;
  if (!now) {
    st.rot.old.clear();
    st.rot.fresh.clear();
    closeSecret();
    const ctl = st.ctl;
    if (ctl && ctl.root && st.els.keys) {
      st.els = {};
      ctl.root.replaceChildren();
    }
  }
  if (before !== null && before !== now) closeSecret();
}

const actions = {
  'retry-keys': (ctl) => reloadKeys(ctl),
  'retry-usage': (ctl) => reloadUsage(ctl),
  'ask-rotate': (ctl, el) => askConfirm('rotate', el),
  'ask-revoke': (ctl, el) => askConfirm('revoke', el),
  'confirm-cancel': () => closeConfirm(true),
  rotate: (ctl, el) => rotate(ctl, el.dataset.id, el.dataset.name),
  revoke: (ctl, el) => revoke(ctl, el.dataset.id),
  'copy-key': (ctl, el) => {
    const field = st.els.secret && st.els.secret.querySelector('.ap-secret-key');
    if (field) copyText(el, field.textContent);
  },
  'copy-step': (ctl, el) => {
    const code = el.closest('.ap-step')?.querySelector('.ap-code');
    if (code) copyText(el, code.textContent);
  },
  saved: () => {
    closeSecret();
    if (st.els.name) st.els.name.focus();
  },
  lang: (ctl, el) => {
    st.lang = el.dataset.lang === 'python' ? 'python' : 'curl';
    paintSteps();
  },
  reference: () => {
    track('api_reference_opened');
    F.openSite('/apis/reference');
  },
  credits: () => showScreen('credits'),
  buy: () => {
    track('api_key_buy_clicked');
    showScreen('credits');
  },
};

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireApisScreen() {
  st.ctl = F.screen('apis', {
    show,
    actions,
    onLoad(ctl) {
      if (ctl.root && !ctl.root.dataset.apWired) {
        ctl.root.dataset.apWired = '1';
        ctl.root.addEventListener('submit', (e) => {
          if (!e.target.closest || !e.target.closest('.ap-form')) return;
          e.preventDefault();
          create(ctl);
        });
        // A click in the key field selects all of it.
        ctl.root.addEventListener('click', (e) => {
          const field = e.target && e.target.closest ? e.target.closest('.ap-secret-key') : null;
          if (!field) return;
          const sel = window.getSelection();
          const range = document.createRange();
          range.selectNodeContents(field);
          sel.removeAllRanges();
          sel.addRange(range);
        });
      }
      const tm = F.tm();
      if (!st.authSubscribed && tm && typeof tm.onAuth === 'function') {
        st.authSubscribed = true;
        tm.onAuth(onAuth);
      }
    },
    unload() {
      closeConfirm(false);
    },
  });
}
