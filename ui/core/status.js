// The status line under the Home stage: a message and, while work goes on, the spinner.
// A failure is written with setStatusError, so it reads as an error; every other message
// puts the line back to its neutral look.

import { $ } from './dom.js';
import { invoke } from './bridge.js';

const statusText = $('status-text');
const spinner = $('spinner');

export function setStatus(message, loading = false) {
  if (statusText) {
    statusText.textContent = message == null ? '' : String(message);
    statusText.classList.remove('is-error');
  }
  if (spinner) spinner.classList.toggle('hidden', loading !== true);
}

// A failure in the status line (no spinner).
export function setStatusError(message) {
  setStatus(message);
  if (statusText && statusText.textContent) statusText.classList.add('is-error');
}

export const PAGE_RELOADED_TEXT = "The window's page stopped and was reloaded";

// Why the window loaded the page again, asked for once in the start-up steps: after its
// process ended (a crash, a kill, the out-of-memory killer) the status line says so; after
// the restart the page asked for (Ctrl+R) nothing is said. Answers the notice ({reason} or
// {restarted, screen}), or null for neither.
export async function tellPageReloaded() {
  const notice = await invoke('take_page_reload_notice');
  if (notice?.reason) setStatus(PAGE_RELOADED_TEXT);
  return notice?.reason || notice?.restarted ? notice : null;
}
