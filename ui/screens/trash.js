// Workspace screen "trash": folder entries the account removed from its cloud folders,
// each with Restore, and "Empty trash…" behind the page's confirm dialog (focus starts on
// Cancel). Built on the shared frame (screens/frame.js); every service text is set as text.

import F from './frame.js';

const h = F.h;

const TRASH_PATH = '/v1/library/trash';
const FALLBACK = 'Something went wrong';
const T = {
  signedOut: 'Sign in to see your trash.',
  head: 'Folder entries you removed. Restoring puts an entry back in its folder.',
  empty: 'Trash is empty.',
  notice: 'Deleted recordings (from “Delete recording”) are kept separately for a limited recovery window and are not listed here yet.',
  dialogTitle: 'Empty trash?',
  dialogText: 'Every entry in Trash is permanently removed from its folder. The recordings themselves stay on your account.',
};

const text = (v) => (typeof v === 'string' ? v : '');

// The failure of a request as shown (the list, Restore and Empty share it).
const errText = (r, fallback) => F.requestFailureText(r, fallback, 'trash');

function entryLabel(entry) {
  const it = entry.item && typeof entry.item === 'object' ? entry.item : {};
  for (const v of [it.title, it.name, it.url, it.job_id]) {
    if (typeof v === 'string' && v.trim() !== '') return v;
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  }
  return 'Untitled';
}

const st = {
  seq: 0,
  busy: false,
  closeDialog: null,
};

function track(event, props) {
  const tm = F.tm();
  if (tm && typeof tm.track === 'function') {
    try { tm.track(event, props); } catch { /* ignored */ }
  }
}
function toast(msg) {
  const tm = F.tm();
  if (tm && typeof tm.toast === 'function') {
    try { tm.toast(msg); } catch { /* ignored */ }
  }
}

// ---- painting ---------------------------------------------------------------------------

const fileIcon = () => F.icon(['M7 3.5h7l4 4V20a.5.5 0 0 1-.5.5h-10A.5.5 0 0 1 6.5 20V4a.5.5 0 0 1 .5-.5z', 'M14 3.5V8h4']);

const listHead = () => h('div', { class: 'tm-list-head tr-head' }, h('span', {}, 'Entry'), h('span', {}, 'Folder · removed · actions'));

const skeleton = () => [listHead(), F.skeletonRows({ prefix: 'tr', count: 4, label: 'Loading your trash…' })];

function row(entry) {
  const label = entryLabel(entry);
  const it = entry.item && typeof entry.item === 'object' ? entry.item : {};
  const jobId = typeof it.job_id === 'string' && it.job_id !== '' ? it.job_id : (typeof it.job_id === 'number' ? String(it.job_id) : '');
  const folder = text(entry.folder_name).trim() !== '' ? entry.folder_name : 'a removed folder';
  return h('div', { class: 'tm-row tr-row' },
    h('button', {
      type: 'button', class: 'tm-row-title tr-title', disabled: !jobId,
      data: jobId ? { act: 'open', id: jobId, label } : null,
    }, fileIcon(), h('span', { class: 'tr-label' }, label)),
    h('span', { class: 'tr-meta' },
      h('span', { class: 'tr-folder' }, `from ${folder}`),
      h('span', { class: 'tr-when' }, F.dayTime(entry.deleted_at) || '—'),
      h('button', {
        type: 'button', class: 'btn-sm btn-ghost tr-restore',
        data: { act: 'restore', folder: String(entry.folder_id ?? ''), index: String(entry.item_index ?? '') },
      }, 'Restore')));
}

function show(ctl, gen) {
  const head = h('div', { class: 'tm-head tr-top' },
    h('h2', { class: 'visually-hidden' }, 'Trash'),
    h('p', { class: 'tm-head-text' }, T.head),
    ctl.signedIn ? h('div', { class: 'tm-head-actions' },
      h('button', { type: 'button', class: 'btn-sm tr-empty-btn', data: { act: 'empty' }, disabled: st.busy }, 'Empty trash…')) : null);
  if (!ctl.signedIn) {
    ctl.fill(h('div', { class: 'tm-page tr-page' }, head, F.signedOut(T.signedOut)));
    return Promise.resolve();
  }
  const list = h('div', { class: 'tr-list', 'aria-live': 'polite' }, skeleton());
  ctl.fill(h('div', { class: 'tm-page tr-page' }, head, list));
  st.seq += 1;
  const seq = st.seq;
  return F.api('GET', TRASH_PATH).then((r) => {
    if (!ctl.live(gen) || seq !== st.seq) return;
    list.replaceChildren();
    if (!r.ok) {
      F.append(list, [F.error(errText(r, FALLBACK), { act: 'retry', cls: 'tr-error' })]);
      return;
    }
    const items = Array.isArray(r.data.items) ? r.data.items.filter((e) => e && typeof e === 'object') : [];
    F.append(list, [
      listHead(),
      items.length ? h('div', { class: 'tr-rows' }, items.map(row)) : F.empty(T.empty, { cls: 'tr-empty' }),
      h('p', { class: 'tm-note tr-notice' }, T.notice),
    ]);
  });
}

// ---- the Empty-trash dialog -----------------------------------------------------------

// Asks with the page's confirm dialog, focus on Cancel; answers a promise of true (Empty
// trash) or false (Cancel, Escape, a click on the backdrop, or the screen left).
function confirmEmpty() {
  const tm = F.tm();
  if (!tm || typeof tm.confirm !== 'function') return Promise.resolve(false);
  const closer = new AbortController();
  st.closeDialog = () => closer.abort();
  return Promise.resolve(tm.confirm({
    title: T.dialogTitle, body: T.dialogText, confirmLabel: 'Empty trash', danger: true, focus: 'cancel', signal: closer.signal,
    classes: { card: 'tr-dialog', cancel: 'tr-dialog-cancel', ok: 'tr-dialog-yes' },
  })).then((yes) => {
    st.closeDialog = null;
    return yes === true;
  });
}

// ---- actions ----------------------------------------------------------------------------

const actions = {
  retry(ctl) { ctl.show(); },
  open(ctl, el) {
    const tm = F.tm();
    if (!tm || typeof tm.openTranscript !== 'function' || !el.dataset.id) return;
    const label = el.dataset.label || '';
    try { Promise.resolve(tm.openTranscript(el.dataset.id, { title: label, titleHint: label })).catch(() => {}); } catch { /* ignored */ }
  },
  restore(ctl, el) {
    ctl.busy(el, true);
    const path = `/v1/library/folders/${F.seg(el.dataset.folder)}/items/${F.seg(el.dataset.index)}/restore`;
    return F.api('POST', path).then((r) => {
      if (r.ok) {
        track('trash_restore', {});
        toast('Restored.');
        if (ctl.active) ctl.show();
        return;
      }
      if (el.isConnected) ctl.busy(el, false);
      toast(errText(r, FALLBACK));
    });
  },
  empty(ctl, el) {
    if (st.busy || st.closeDialog) return undefined;
    return confirmEmpty().then((yes) => {
      if (!yes || !ctl.active) return undefined;
      st.busy = true;
      ctl.busy(el, true);
      return F.api('DELETE', '/v1/library/trash').then((r) => {
        st.busy = false;
        if (r.ok) {
          const purged = typeof r.data.purged === 'number' && Number.isFinite(r.data.purged) ? r.data.purged : null;
          track('trash_emptied', { purged });
          toast(purged === null ? 'Removed entries.' : `Removed ${purged} ${purged === 1 ? 'entry' : 'entries'}.`);
          if (ctl.active) ctl.show();
          return;
        }
        if (el.isConnected) ctl.busy(el, false);
        toast(errText(r, FALLBACK));
      });
    });
  },
};

// Registers the screen in window.TMScreens (app.js calls this at start-up).
export function wireTrashScreen() {
  F.screen('trash', {
    show,
    actions,
    unload() {
      st.seq += 1;
      if (st.closeDialog) st.closeDialog();
    },
  });
}
