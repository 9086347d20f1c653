// The status line under the Home stage: a message and, while work goes on, the spinner.

import { $ } from './dom.js';

const statusText = $('status-text');
const spinner = $('spinner');

export function setStatus(message, loading = false) {
  if (statusText) statusText.textContent = message == null ? '' : String(message);
  if (spinner) spinner.classList.toggle('hidden', loading !== true);
}
