// Toasts: short messages in the toast stack, optionally with an action on click.

import { $ } from './dom.js';

const toastStack = $('toast-stack');

export function showToast(message, options = {}) {
  const opts = options || {};
  const duration = typeof opts.duration === 'number' && Number.isFinite(opts.duration) ? opts.duration : 3200;
  const el = document.createElement('div');
  el.className = 'toast-item';
  el.textContent = message == null ? '' : String(message);
  let gone = false;
  let timer = null;
  const hide = () => {
    if (gone) return;
    gone = true;
    clearTimeout(timer);
    el.classList.remove('on');
    setTimeout(() => el.remove(), 220);
  };
  if (typeof opts.onClick === 'function') {
    el.classList.add('is-action');
    el.setAttribute('role', 'button');
    el.tabIndex = 0;
    const act = () => {
      if (gone) return;
      try { opts.onClick(); } catch { /* swallowed */ }
      hide();
    };
    el.addEventListener('click', act);
    el.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        e.stopPropagation();
        act();
      }
    });
  }
  toastStack?.appendChild(el);
  requestAnimationFrame(() => { if (!gone) el.classList.add('on'); });
  timer = setTimeout(hide, duration);
  return hide;
}

// Tells a screen reader of an outcome that shows no toast (a row renamed or gone): the text
// goes into the toast stack's polite live region, visually hidden, and leaves after a while.
export function announce(message) {
  if (!toastStack || message == null || message === '') return;
  const el = document.createElement('div');
  el.className = 'visually-hidden toast-announce';
  el.textContent = String(message);
  toastStack.appendChild(el);
  setTimeout(() => el.remove(), 7000);
}
