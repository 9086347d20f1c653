// The transcript view's panel: whether it is shown, and failures reported where they can
// be seen.

import { $ } from '../core/dom.js';
import { setStatusError } from '../core/status.js';
import { showToast } from '../core/toast.js';

const resultPanel = $('result-panel');

export function resultPanelShown() {
  return !!resultPanel && !resultPanel.classList.contains('hidden');
}

// A failure of the view: the status line lies in the hidden home stage while the view is
// open, so it also shows as a toast then.
export function viewFailure(message) {
  setStatusError(message);
  if (resultPanelShown()) showToast(message, { duration: 5000 });
}
