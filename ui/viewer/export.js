// What leaves the open transcript: Copy (its text to the clipboard) and the Export menu
// (one file per format, written where the save dialog says). Both take the transcript with
// every rename, edit and delete in it.

import { $ } from '../core/dom.js';
import { invoke, errText } from '../core/bridge.js';
import { setStatus } from '../core/status.js';
import { showToast } from '../core/toast.js';
import { focusFell, focusOn } from '../core/focus.js';
import { FORMATS, formatLabel, exportFormat } from '../exports.js';
import { transcriptState, materializeTranscript } from './state.js';
import { resultPanelShown, viewFailure } from './panel.js';

const copyBtn = $('copy-btn');
const exportBtn = $('export-btn');
const exportMenu = $('export-menu');

async function onCopy() {
  const doc = materializeTranscript();
  if (!doc || !copyBtn) return;
  const text = doc.segments.map((s) => s.text).join(' ');
  try {
    await invoke('write_clipboard', { text });
  } catch {
    return;
  }
  copyBtn.textContent = 'Copied!';
  setTimeout(() => { copyBtn.textContent = 'Copy'; }, 1500);
}

function fillExportMenu() {
  if (!exportMenu || exportMenu.childElementCount) return;
  for (const fmt of FORMATS) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'export-item';
    b.dataset.fmt = fmt;
    b.setAttribute('role', 'menuitem');
    b.textContent = formatLabel(fmt);
    exportMenu.append(b);
  }
}

export function hideExportMenu() {
  exportMenu?.classList.add('hidden');
  exportBtn?.setAttribute('aria-expanded', 'false');
}

const exportMenuOpen = () => !!exportMenu && !exportMenu.classList.contains('hidden');

// Escape closes an open menu and goes no further (editors underneath do not hear it); the
// focus returns to the Export button when it was in the menu.
function onEscape(e) {
  if (e.key !== 'Escape' || !exportMenuOpen()) return;
  e.preventDefault();
  e.stopPropagation();
  const hadFocus = exportMenu.contains(document.activeElement);
  hideExportMenu();
  if (hadFocus) exportBtn?.focus();
}

const menuItems = () => (exportMenu ? [...exportMenu.querySelectorAll('.export-item')] : []);

// `focusItem`: which item takes the focus once open ('first', 'last'), none for a click.
function toggleExportMenu(focusItem = null) {
  if (!exportMenu) return;
  fillExportMenu();
  const open = exportMenu.classList.toggle('hidden') === false;
  exportBtn?.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open && focusItem) {
    const items = menuItems();
    (focusItem === 'last' ? items[items.length - 1] : items[0])?.focus();
  }
}

// The arrow keys move through the items (round from the last to the first), Home and End
// go to the ends; Tab walks through them as before.
function onMenuKey(e) {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const items = menuItems();
  const at = items.indexOf(document.activeElement);
  let next = null;
  if (e.key === 'ArrowDown') next = items[(at + 1) % items.length];
  else if (e.key === 'ArrowUp') next = items[(at <= 0 ? items.length : at) - 1];
  else if (e.key === 'Home') next = items[0];
  else if (e.key === 'End') next = items[items.length - 1];
  if (!next) return;
  e.preventDefault();
  next.focus();
}

// The last two components of a path, for "Exported to …".
function shortPath(p) {
  return String(p).split(/[/\\]/).filter((x, i, all) => i >= all.length - 2).join('/');
}

export async function runExport(format) {
  const doc = materializeTranscript();
  if (!doc) return null;
  setStatus(`Exporting ${String(format).toUpperCase()}…`, true);
  // The save chooser takes the window's focus while it is open; once it closes, the
  // control that opened it has the focus again.
  const opener = document.activeElement;
  const backToOpener = () => { if (focusFell()) focusOn(opener); };
  let path;
  try {
    path = await exportFormat(format, doc);
  } catch (e) {
    backToOpener();
    viewFailure('Export failed: ' + errText(e));
    return null;
  }
  backToOpener();
  if (path) {
    const msg = 'Exported to ' + shortPath(path);
    setStatus(msg);
    if (resultPanelShown()) showToast(msg);
  } else {
    setStatus('');
  }
  return path || null;
}

export function wireExport() {
  copyBtn?.addEventListener('click', () => { onCopy(); });
  exportBtn?.addEventListener('click', (e) => {
    e.stopPropagation();
    if (!transcriptState) return;
    // A click from the keyboard (Enter, Space: no pointer, detail 0) goes on into the menu.
    toggleExportMenu(e.detail === 0 ? 'first' : null);
  });
  exportBtn?.addEventListener('keydown', (e) => {
    if ((e.key !== 'ArrowDown' && e.key !== 'ArrowUp') || !transcriptState) return;
    e.preventDefault();
    if (exportMenuOpen()) menuItems()[e.key === 'ArrowUp' ? menuItems().length - 1 : 0]?.focus();
    else toggleExportMenu(e.key === 'ArrowUp' ? 'last' : 'first');
  });
  exportMenu?.addEventListener('keydown', onMenuKey);
  exportMenu?.addEventListener('click', (e) => {
    const item = e.target instanceof Element ? e.target.closest('.export-item') : null;
    if (!item) return;
    e.stopPropagation();
    // The chosen item goes with the menu: the focus is back on Export while the save
    // chooser is open and after it closes.
    const hadFocus = exportMenu.contains(document.activeElement);
    hideExportMenu();
    if (hadFocus) exportBtn?.focus();
    runExport(item.dataset.fmt);
  });
  window.addEventListener('keydown', onEscape, true);
  document.addEventListener('click', (e) => {
    if (!exportMenuOpen()) return;
    const t = e.target instanceof Node ? e.target : null;
    if (t && (exportMenu.contains(t) || exportBtn?.contains(t))) return;
    hideExportMenu();
  });
}
