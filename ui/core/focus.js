// Where the keyboard focus goes after an action takes away the element that held it (a
// hidden screen, a row gone, a closed menu): to where the user looks next, never the body.

import { tabbables } from './modal.js';

// Whether the focus has nowhere useful: on the body, or on an element hidden or made inert.
export function focusFell() {
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement || !a.isConnected) return true;
  if (a.closest('[inert]')) return true;
  return a.getClientRects().length === 0;
}

// Focuses `el` when it is there to take it; answers whether it took it.
export function focusOn(el) {
  if (!el || !el.isConnected || el.closest('[inert]') || el.getClientRects().length === 0) return false;
  el.focus({ preventScroll: false });
  return document.activeElement === el;
}

// Focuses the first control of `root` (the root itself when it has none and is focusable).
export function focusFirstIn(root) {
  if (!root) return false;
  const first = tabbables(root)[0];
  if (first) return focusOn(first);
  return root.hasAttribute('tabindex') ? focusOn(root) : false;
}
