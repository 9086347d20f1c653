// What leaves the open transcript: Copy (its text to the clipboard) and the Export menu
// (one file per format, written where the save dialog says). Both take the transcript with
// every rename, edit and delete in it.

import { $ } from '../core/dom.js';
import { invoke, errText } from '../core/bridge.js';
import { setStatus } from '../core/status.js';
import { showToast } from '../core/toast.js';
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

function toggleExportMenu() {
  if (!exportMenu) return;
  fillExportMenu();
  const open = exportMenu.classList.toggle('hidden') === false;
  exportBtn?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// The last two components of a path, for "Exported to …".
function shortPath(p) {
  return String(p).split(/[/\\]/).filter((x, i, all) => i >= all.length - 2).join('/');
}

export async function runExport(format) {
  const doc = materializeTranscript();
  if (!doc) return null;
  setStatus(`Exporting ${String(format).toUpperCase()}…`, true);
  let path;
  try {
    path = await exportFormat(format, doc);
  } catch (e) {
    viewFailure('Export failed: ' + errText(e));
    return null;
  }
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
    toggleExportMenu();
  });
  exportMenu?.addEventListener('click', (e) => {
    const item = e.target instanceof Element ? e.target.closest('.export-item') : null;
    if (!item) return;
    e.stopPropagation();
    hideExportMenu();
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
