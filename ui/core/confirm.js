// The in-app confirm dialog, the page's one (the page never uses the global confirm): a
// modal layer (core/modal.js) over everything, so what is behind it is inert and Tab stays
// between its two buttons. Answers a promise of true (confirmed) or false (Cancel, Escape,
// a click on the backdrop, or the caller's signal aborting).
//
// options: title ('Confirm'), body (''), confirmLabel ('OK'), cancelLabel ('Cancel'),
// danger (a red confirm button), focus ('confirm', or 'cancel' to start on Cancel),
// signal (an AbortSignal that closes the dialog as a no), classes ({card, cancel, ok}: class
// names a caller adds to its dialog's parts, for the end-to-end tests that find them).

import { addModalLayer, removeModalLayer } from './modal.js';

// Above the sign-in gate, the consent dialog and the update-required screen.
const CONFIRM_RANK = 10;

function el(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function text(value, fallback) {
  return value == null ? fallback : String(value);
}

// The backdrop with its card: {backdrop, ok, cancel}.
function buildDialog(o) {
  const card = el('div', 'app-confirm-card');
  card.setAttribute('role', 'alertdialog');
  card.setAttribute('aria-modal', 'true');
  card.setAttribute('aria-labelledby', 'app-confirm-title');
  card.setAttribute('aria-describedby', 'app-confirm-body');
  const title = el('h2', 'app-confirm-title', text(o.title, 'Confirm'));
  title.id = 'app-confirm-title';
  const body = el('p', 'app-confirm-body', text(o.body, ''));
  body.id = 'app-confirm-body';
  const actions = el('div', 'app-confirm-actions');
  const cancel = el('button', 'btn-sm btn-ghost app-confirm-cancel', text(o.cancelLabel, 'Cancel'));
  cancel.type = 'button';
  const ok = el('button', 'btn-sm app-confirm-ok' + (o.danger ? ' app-confirm-danger' : ''), text(o.confirmLabel, 'OK'));
  ok.type = 'button';
  actions.append(cancel, ok);
  card.append(title, body, actions);
  const backdrop = el('div', 'app-confirm-backdrop');
  backdrop.append(card);
  const extra = o.classes && typeof o.classes === 'object' ? o.classes : {};
  for (const [node, name] of [[card, extra.card], [cancel, extra.cancel], [ok, extra.ok]]) {
    if (typeof name === 'string' && name) node.classList.add(name);
  }
  return { backdrop, ok, cancel };
}

export function appConfirm(options = {}) {
  const o = options || {};
  return new Promise((resolve) => {
    const previousFocus = document.activeElement;
    const { backdrop, ok, cancel } = buildDialog(o);
    const signal = o.signal && typeof o.signal.addEventListener === 'function' ? o.signal : null;

    let settled = false;
    const finish = (answer) => {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onEnter, true);
      signal?.removeEventListener('abort', onAbort);
      backdrop.remove();
      removeModalLayer(backdrop);
      if (previousFocus && previousFocus.isConnected && typeof previousFocus.focus === 'function') {
        try { previousFocus.focus({ preventScroll: true }); } catch { /* ignore */ }
      }
      resolve(answer);
    };
    // Enter answers for the button that has the focus: Cancel says no, anything else yes.
    function onEnter(e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      e.stopPropagation();
      finish(document.activeElement !== cancel);
    }
    function onAbort() { finish(false); }
    if (signal?.aborted) { resolve(false); return; }

    ok.addEventListener('click', () => finish(true));
    cancel.addEventListener('click', () => finish(false));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) finish(false); });
    document.addEventListener('keydown', onEnter, true);
    signal?.addEventListener('abort', onAbort);
    document.body.append(backdrop);
    // The layer makes the page behind inert, traps Tab and takes Escape.
    addModalLayer(backdrop, { rank: CONFIRM_RANK, onEscape: () => finish(false) });
    (o.focus === 'cancel' ? cancel : ok).focus({ preventScroll: true });
  });
}
