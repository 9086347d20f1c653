// Failures: uncaught errors and unhandled rejections go to the native side; work started
// in the background has its failure dropped on purpose.

import { invoke } from './bridge.js';
import { trackEvent } from './track.js';

// Runs fn (which may answer a promise); neither a throw nor a rejection escapes.
export function inBackground(fn) {
  try { Promise.resolve(fn()).catch(() => {}); } catch { /* ignored */ }
}

const REPORT_MESSAGE_MAX = 300;
const REPORT_STACK_MAX = 800;

function safeText(fn) {
  try {
    const v = fn();
    return v == null ? '' : String(v);
  } catch {
    return '';
  }
}

function onWindowError(ev) {
  try {
    const err = ev.error;
    const message = (safeText(() => ev.message) || safeText(() => err && err.message) || 'error').slice(0, REPORT_MESSAGE_MAX);
    const file = safeText(() => ev.filename);
    const source = file ? file.split('/').pop() : '';
    const stack = safeText(() => err && err.stack).slice(0, REPORT_STACK_MAX);
    trackEvent('js_error', { message, source, line: ev.lineno, col: ev.colno, stack });
    invoke('report_error', { message, stack, source }).catch(() => {});
  } catch { /* never rethrow */ }
}

function onUnhandledRejection(ev) {
  try {
    const reason = ev.reason;
    const why = safeText(() => reason && reason.message) || safeText(() => reason);
    const message = `unhandledrejection: ${why}`.slice(0, REPORT_MESSAGE_MAX);
    const stack = safeText(() => reason && reason.stack).slice(0, REPORT_STACK_MAX);
    trackEvent('js_error', { message, stack });
    invoke('report_error', { message, stack, source: 'promise' }).catch(() => {});
  } catch { /* never rethrow */ }
}

export function wireErrorReports() {
  window.addEventListener('error', onWindowError);
  window.addEventListener('unhandledrejection', onUnhandledRejection);
}
