// Keyboard shortcuts (Ctrl on Linux, Cmd accepted too): Ctrl+R restarts the page once the
// caller's beforeReload work is done (5 s at most): the window loads it in a new process of
// its own (restart_page), so nothing of this document stays in memory; where no window can,
// the page reloads itself. Either way the page comes back on the screen shown. Ctrl+F / Ctrl+K go to the search on
// Home, where its results show (the caller's beforeSearch closes an open transcript), and Space plays or pauses the transcript's media unless a focused control owns it.

import { invoke } from './bridge.js';
import { $ } from './dom.js';
import { showScreen, keepScreenOverReload, getCurrentScreen } from './router.js';

const homeSearch = $('home-search');
let beforeReload = () => {};
let beforeSearch = () => {};

// Focused controls keep their own Space: text fields, buttons, links, media and widgets.
const SPACE_OWNERS = 'input, textarea, select, button, a[href], summary, audio, video, [contenteditable=""], '
  + '[contenteditable="true"], [role="button"], [role="link"], [role="checkbox"], [role="switch"], [role="radio"], '
  + '[role="tab"], [role="menuitem"], [role="option"], [role="slider"], [role="separator"], [role="textbox"], '
  + '[role="combobox"], [role="spinbutton"]';

function ownsSpace(target) {
  if (!target || target.nodeType !== 1) return false;
  if (target.isContentEditable) return true;
  return target.closest(SPACE_OWNERS) != null;
}

function transcriptMedia() {
  return document.querySelector('#player-host .media-player, #result-panel audio, #result-panel video');
}

let reloading = false;

// Ctrl+R: a pending auto-save of the open transcript is written first, then the page restarts.
async function saveThenReload() {
  if (reloading) return;
  reloading = true;
  try {
    await Promise.race([
      Promise.resolve().then(() => beforeReload()).catch(() => {}),
      new Promise((r) => setTimeout(r, 5000)),
    ]);
  } catch { /* the page restarts all the same */ }
  let restarting = null;
  try {
    restarting = await invoke('restart_page', { screen: getCurrentScreen() || '' });
  } catch { /* no window to restart it: the page reloads itself */ }
  if (!restarting?.restarting) {
    keepScreenOverReload();
    location.reload();
  }
}

function onKeyDown(e) {
  const mod = e.metaKey || e.ctrlKey;
  const key = typeof e.key === 'string' ? e.key.toLowerCase() : '';
  if (mod && !e.shiftKey && !e.altKey && key === 'r') {
    e.preventDefault();
    saveThenReload();
    return;
  }
  if (mod && !e.shiftKey && !e.altKey && (key === 'f' || key === 'k')) {
    e.preventDefault();
    try { beforeSearch(); } catch { /* the search is shown all the same */ }
    showScreen('home');
    setTimeout(() => {
      if (!homeSearch) return;
      homeSearch.focus();
      homeSearch.select();
    }, 60);
    return;
  }
  if ((e.key === ' ' || e.code === 'Space') && !mod && !e.altKey && !ownsSpace(e.target)) {
    const media = transcriptMedia();
    if (!media) return;
    e.preventDefault();
    if (media.paused) {
      try { Promise.resolve(media.play()).catch(() => {}); } catch { /* refused */ }
    } else {
      media.pause();
    }
  }
}

export function wireKeys(options = {}) {
  if (typeof options.beforeReload === 'function') beforeReload = options.beforeReload;
  if (typeof options.beforeSearch === 'function') beforeSearch = options.beforeSearch;
  window.addEventListener('keydown', onKeyDown);
}
