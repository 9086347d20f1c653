// The theme: dark (the default) or light, kept in local storage, switched by the toggle on
// Home.

import { $ } from './dom.js';

const themeToggle = $('home-theme-toggle');

const THEME_KEY = 'tallowmere_theme';

function readStoredTheme() {
  try {
    const v = localStorage.getItem(THEME_KEY);
    return v === 'light' || v === 'dark' ? v : 'dark';
  } catch {
    return 'dark';
  }
}

export function applyTheme(theme) {
  const t = theme === 'light' ? 'light' : 'dark';
  document.documentElement.setAttribute('data-theme', t);
  if (themeToggle) {
    themeToggle.querySelector('[data-theme-icon="light"]')?.classList.toggle('hidden', t !== 'light');
    themeToggle.querySelector('[data-theme-icon="dark"]')?.classList.toggle('hidden', t !== 'dark');
    const label = t === 'dark' ? 'Switch to light theme' : 'Switch to dark theme';
    themeToggle.title = label;
    themeToggle.setAttribute('aria-label', label);
  }
}

function toggleTheme() {
  const next = document.documentElement.getAttribute('data-theme') === 'light' ? 'dark' : 'light';
  try { localStorage.setItem(THEME_KEY, next); } catch { /* ignored */ }
  applyTheme(next);
}

export function wireThemeToggle() {
  themeToggle?.addEventListener('click', toggleTheme);
}

// Applies the stored theme.
export function initTheme() {
  applyTheme(readStoredTheme());
}
