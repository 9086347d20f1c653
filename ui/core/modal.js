// Modal layers: the sign-in gate, the consent dialog, the update-required screen and the
// confirm dialog each cover what is behind them. While one shows, everything outside the topmost is inert (no
// focus, no clicks, nothing read out), the focus moves into it and Tab cycles inside it;
// Escape goes to the layer (its own answer, or nothing) and never to what is behind.
//
// A layer shows while its element lacks the class `hidden`; the layers follow that class
// themselves, so the code that shows and hides them needs to know nothing of this.

const layers = [];        // {el, rank, onEscape}, the higher rank covers the lower
let inerted = [];         // the elements this module made inert
let topLayer = null;
let returnFocus = null;   // where the focus was before the first layer opened

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex], [contenteditable="true"], [contenteditable="plaintext-only"]';

function shown(layer) {
  return layer.el.isConnected && !layer.el.classList.contains('hidden');
}

// The controls of a layer that Tab can reach, in document order.
export function tabbables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => {
    if (el.disabled || el.tabIndex < 0 || el.closest('[inert]')) return false;
    if (el.closest('.hidden, [hidden]')) return false;
    return el.getClientRects().length > 0;
  });
}

// Every element outside `el` that is not one of its ancestors: the siblings of `el` and
// of each ancestor up to the body.
function outside(el) {
  const out = [];
  for (let node = el; node && node !== document.body && node.parentElement; node = node.parentElement) {
    for (const sib of node.parentElement.children) {
      if (sib !== node && !(sib instanceof HTMLScriptElement) && !(sib instanceof HTMLStyleElement)) out.push(sib);
    }
  }
  return out;
}

function focusInto(layer) {
  const el = layer.el;
  if (el.contains(document.activeElement) && document.activeElement !== el) return;
  const first = tabbables(el)[0];
  if (first) {
    first.focus({ preventScroll: true });
  } else {
    if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1');
    el.focus({ preventScroll: true });
  }
}

// Makes the topmost shown layer the only live part of the page.
function sync() {
  const open = layers.filter(shown).sort((a, b) => b.rank - a.rank);
  const top = open[0] || null;
  for (const el of inerted) el.inert = false;
  inerted = [];
  if (top) {
    for (const el of outside(top.el)) {
      if (!el.inert) {
        el.inert = true;
        inerted.push(el);
      }
    }
  }
  if (top === topLayer) return;
  const before = topLayer;
  topLayer = top;
  if (top) {
    if (!before) returnFocus = document.activeElement;
    focusInto(top);
  } else {
    const back = returnFocus;
    returnFocus = null;
    if (back && back.isConnected && back !== document.body && !back.closest('[inert]') && back.getClientRects().length) {
      try { back.focus({ preventScroll: true }); } catch { /* ignored */ }
    } else {
      // Nothing to go back to (the gate at start, a control gone meanwhile): the screen on
      // view takes the focus at its first control, so the keyboard does not start again
      // from the top of the window.
      const screen = document.querySelector('.main-pane > .screen:not(.hidden)');
      const first = screen ? tabbables(screen)[0] : null;
      try { (first || document.getElementById('main-pane'))?.focus({ preventScroll: true }); } catch { /* ignored */ }
    }
  }
}

function onKeyDown(e) {
  if (!topLayer) return;
  if (e.key === 'Escape') {
    // What is behind the layer never hears it.
    e.stopPropagation();
    e.preventDefault();
    if (typeof topLayer.onEscape === 'function') topLayer.onEscape();
    return;
  }
  if (e.key !== 'Tab' || e.ctrlKey || e.altKey || e.metaKey) return;
  const list = tabbables(topLayer.el);
  e.preventDefault();
  if (!list.length) {
    topLayer.el.focus({ preventScroll: true });
    return;
  }
  const at = list.indexOf(document.activeElement);
  const next = e.shiftKey
    ? (at <= 0 ? list[list.length - 1] : list[at - 1])
    : (at < 0 || at === list.length - 1 ? list[0] : list[at + 1]);
  next.focus();
}

// A shortcut that would change what is behind a layer (Ctrl+K, Ctrl+F) does nothing while
// one shows; Ctrl+R (reload) still works.
function onShortcut(e) {
  if (!topLayer) return;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  if ((e.ctrlKey || e.metaKey) && (key === 'k' || key === 'f')) {
    e.stopPropagation();
    e.preventDefault();
  }
}

let wired = false;
const observer = typeof MutationObserver === 'function' ? new MutationObserver(() => sync()) : null;

// Registers a layer: `rank` orders layers shown together; `onEscape` is what Escape does
// inside it (none: Escape does nothing).
export function addModalLayer(el, { rank = 0, onEscape = null } = {}) {
  if (!el) return;
  layers.push({ el, rank, onEscape });
  observer?.observe(el, { attributes: true, attributeFilter: ['class'] });
  if (!wired) {
    wired = true;
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('keydown', onShortcut, true);
  }
  sync();
}

// Unregisters a layer (a dialog that is taken out of the page when it closes); what was
// behind it is live again.
export function removeModalLayer(el) {
  const at = layers.findIndex((l) => l.el === el);
  if (at < 0) return;
  layers.splice(at, 1);
  sync();
}
