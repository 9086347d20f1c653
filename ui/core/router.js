// The router: one screen of the main pane shown at a time, with a back history of at most
// 12 screens. Workspace screens (TM_SCREENS) are modules under screens/ that register
// {load, unload} in `window.TMScreens`; the router loads the one it shows and unloads the
// one it leaves. Features refresh their screen when it is opened from the sidebar or a Home
// link by registering with onEntry().

import { $ } from './dom.js';
import { trackEvent } from './track.js';
import { inBackground } from './errors.js';
import { focusFell, focusOn, focusFirstIn } from './focus.js';

export const TM_SCREENS = ['sources', 'activity', 'usage', 'trash', 'notifications', 'support', 'tools', 'credits', 'apis'];
const HISTORY_MAX = 12;

let currentScreen = null;
const screenHistory = [];
let _tmActiveScreen = null;
// Screen name -> what runs when it is opened as an entry, in the order registered.
const entryRefreshers = new Map();
// Screen name -> what runs when it is shown again after another screen by anything but an
// entry (Back, a link of another screen), whose own refreshers run instead.
const shownRefreshers = new Map();
let entering = false;
// The screen on view (Back clears `currentScreen` so that nothing is pushed; not this).
let visibleScreen = null;
// The screen on view is kept in the window's session storage, which outlives the page's
// process: a page loaded again after its process ended opens where the user was.
const SCREEN_KEY = 'tallowmere_screen';
let screenOfTheLastPage = null;
// Set in the same storage just before Ctrl+R reloads the page in its own process, where no
// window can restart it: the page it loads keeps the screen too. (A restart by the window
// carries the screen in its notice: the old process's last writes may not outlive it.)
const KEEP_KEY = 'tallowmere_keep_screen';
let keepAsked = false;

export function getCurrentScreen() { return currentScreen; }
export function getScreenHistory() { return screenHistory.slice(); }

function screenElementId(name) {
  return name === 'home' ? 'screen-upload' : `screen-${name}`;
}

function pauseHomePlayer() {
  const media = document.querySelector('#player-host .media-player');
  if (media && !media.paused) {
    try { media.pause(); } catch { /* ignore */ }
  }
}

export function showScreen(name, options = {}) {
  const opts = options || {};
  const target = $(screenElementId(name));
  if (!target || !target.classList.contains('screen')) {
    console.warn('[router] no screen named', name);
    return;
  }
  trackEvent('screen_viewed', { screen: name });
  if (name !== 'home' && currentScreen === 'home') pauseHomePlayer();
  const previous = visibleScreen;
  visibleScreen = name;
  if (currentScreen && currentScreen !== name) {
    screenHistory.push(currentScreen);
    while (screenHistory.length > HISTORY_MAX) screenHistory.shift();
  }
  currentScreen = name;
  try { sessionStorage.setItem(SCREEN_KEY, name); } catch { /* no storage: Home after a reload */ }
  for (const el of document.querySelectorAll('.main-pane > .screen')) {
    el.classList.toggle('hidden', el !== target);
  }
  const screens = window.TMScreens || {};
  if (_tmActiveScreen && _tmActiveScreen !== name) {
    try { screens[_tmActiveScreen]?.unload?.(); } catch { /* ignored */ }
    _tmActiveScreen = null;
  }
  if (TM_SCREENS.includes(name)) {
    _tmActiveScreen = name;
    const screen = screens[name];
    if (screen && typeof screen.load === 'function') {
      try {
        Promise.resolve(screen.load()).catch((e) => console.warn('[screen]', name, e));
      } catch (e) {
        console.warn('[screen]', name, e);
      }
    }
  }
  for (const el of document.querySelectorAll('.tab[data-tab]')) {
    const filter = el.getAttribute('data-history-filter');
    const on = el.dataset.tab === name && (!filter || filter === opts.historyFilter);
    el.classList.toggle('active', on);
    if (el.closest('.sidebar')) {
      if (on) el.setAttribute('aria-current', 'page');
      else el.removeAttribute('aria-current');
    }
  }
  if (previous && previous !== name && !entering) {
    for (const fn of shownRefreshers.get(name) || []) inBackground(fn);
  }
}

export function goBack() {
  const previous = screenHistory.pop() || 'home';
  currentScreen = null;
  showScreen(previous);
}

// Registers `fn` to run whenever screen `name` is opened as an entry (refreshEntry).
export function onEntry(name, fn) {
  if (typeof fn !== 'function') return;
  if (!entryRefreshers.has(name)) entryRefreshers.set(name, []);
  entryRefreshers.get(name).push(fn);
}

// Registers `fn` to run whenever screen `name` is shown again after another screen, other
// than as an entry: Back, or a link of another screen.
export function onShown(name, fn) {
  if (typeof fn !== 'function') return;
  if (!shownRefreshers.has(name)) shownRefreshers.set(name, []);
  shownRefreshers.get(name).push(fn);
}

// Runs what the features registered for screen `name`; a failure of one never stops the next.
export function refreshEntry(name) {
  for (const fn of entryRefreshers.get(name) || []) inBackground(fn);
}

// Shows screen `name` as an entry: its entry refreshers run (and not those of onShown).
export function enterScreen(name, options = {}) {
  entering = true;
  try {
    showScreen(name, options);
  } finally {
    entering = false;
  }
  refreshEntry(name);
}

// When the control that showed a screen went with the screen it left (a Home link, Back),
// the keyboard goes on from the new screen's search field, else its first control: never
// the page's body. A sidebar entry keeps the focus on itself.
function focusShownScreen(name) {
  if (!focusFell()) return;
  const screen = $(screenElementId(name));
  if (!screen) return;
  const search = [...screen.querySelectorAll('input[type="search"]')].find((el) => focusOn(el));
  if (!search) focusFirstIn(screen);
}

// A sidebar entry (or a Home link) clears the history first, so Back from the screen it
// shows leads exactly one step back, then Home.
function onEntryClick(el) {
  const name = el.dataset.tab;
  const filter = el.getAttribute('data-history-filter') || undefined;
  screenHistory.length = 0;
  enterScreen(name, filter ? { historyFilter: filter } : {});
  focusShownScreen(name);
}

// The screen the window's previous page was on when it went (null for the first page).
export function screenOfPreviousPage() { return screenOfTheLastPage; }

// Ctrl+R's reload in the same process: the page loaded next opens on the screen shown now.
export function keepScreenOverReload() {
  try { sessionStorage.setItem(KEEP_KEY, '1'); } catch { /* no storage: Home after the reload */ }
}

// Whether the previous page asked to keep its screen (read once, at the start).
export function screenKeptOverReload() { return keepAsked; }

export function wireRouter() {
  try { screenOfTheLastPage = sessionStorage.getItem(SCREEN_KEY); } catch { screenOfTheLastPage = null; }
  try {
    keepAsked = sessionStorage.getItem(KEEP_KEY) === '1';
    sessionStorage.removeItem(KEEP_KEY);
  } catch { keepAsked = false; }
  for (const el of document.querySelectorAll('.tab[data-tab]')) {
    el.addEventListener('click', () => onEntryClick(el));
  }
  for (const el of document.querySelectorAll('[data-back]')) {
    el.addEventListener('click', () => {
      goBack();
      if (visibleScreen) focusShownScreen(visibleScreen);
    });
  }
}
