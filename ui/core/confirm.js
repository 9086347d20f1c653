// The in-app confirm dialog (the page never uses the global confirm). Answers a promise of
// true (confirmed) or false.

export function appConfirm(options = {}) {
  const o = options || {};
  const title = o.title == null ? 'Confirm' : String(o.title);
  const body = o.body == null ? '' : String(o.body);
  const okLabel = o.confirmLabel == null ? 'OK' : String(o.confirmLabel);
  const cancelLabel = o.cancelLabel == null ? 'Cancel' : String(o.cancelLabel);
  return new Promise((resolve) => {
    const previousFocus = document.activeElement;
    const backdrop = document.createElement('div');
    backdrop.className = 'app-confirm-backdrop';
    const card = document.createElement('div');
    card.className = 'app-confirm-card';
    card.setAttribute('role', 'alertdialog');
    card.setAttribute('aria-modal', 'true');
    card.setAttribute('aria-labelledby', 'app-confirm-title');
    const h = document.createElement('h2');
    h.className = 'app-confirm-title';
    h.id = 'app-confirm-title';
    h.textContent = title;
    const p = document.createElement('p');
    p.className = 'app-confirm-body';
    p.textContent = body;
    const actions = document.createElement('div');
    actions.className = 'app-confirm-actions';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn-sm btn-ghost app-confirm-cancel';
    cancel.textContent = cancelLabel;
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'btn-sm app-confirm-ok' + (o.danger ? ' app-confirm-danger' : '');
    ok.textContent = okLabel;
    actions.append(cancel, ok);
    card.append(h, p, actions);
    backdrop.append(card);

    let settled = false;
    const finish = (answer) => {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onKey, true);
      backdrop.remove();
      if (previousFocus && previousFocus.isConnected && typeof previousFocus.focus === 'function') {
        try { previousFocus.focus({ preventScroll: true }); } catch { /* ignore */ }
      }
      resolve(answer);
    };
    const onKey = (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        finish(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        finish(false);
      }
    };
    ok.addEventListener('click', () => finish(true));
    cancel.addEventListener('click', () => finish(false));
    backdrop.addEventListener('click', (e) => { if (e.target === backdrop) finish(false); });
    document.addEventListener('keydown', onKey, true);
    document.body.append(backdrop);
    setTimeout(() => { if (!settled) ok.focus(); }, 0);
  });
}
