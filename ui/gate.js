// The sign-in gate: it covers the window while nobody is signed in. Password sign-in,
// account creation in two steps (a code by e-mail, then code and password), a
// password-reset link, and the hand-off to the system browser. Every step is a native
// command; the native side answers with sentences for people and reports sign-in changes as
// `auth-changed` / `auth-error` (heard by the account module, which drives the gate's
// status through the functions exported here).

import { $ } from './core/dom.js';
import { invoke, errText, siteHost } from './core/bridge.js';
import { cut } from './core/format.js';
import { isSignedIn } from './core/auth.js';
import { addModalLayer } from './core/modal.js';
import { failureKind, FailureKind, KEYRING_FAILED, SIGN_IN_UNAVAILABLE, SIGN_IN_UNREADABLE } from './core/errors.js';

const authGate = $('auth-gate');
const authSub = $('auth-gate-sub');
const authStatus = $('auth-gate-status');
const authRetry = $('auth-gate-retry');
const AUTH_VIEWS = ['signin', 'signup', 'reset'];
const GATE_BUSY_CONTROLS = ['auth-gate-signin', 'auth-gate-signup', 'auth-gate-google', 'auth-gate-google-signup',
  'auth-signup-submit', 'auth-reset-submit', 'auth-gate-retry'];
// Fields that hold secrets: emptied on every sign-in and sign-out, so the next person at
// the machine never finds them filled in.
const GATE_SECRET_FIELDS = ['auth-password', 'auth-signup-code', 'auth-signup-password'];
const HANDOFF_REARM_MS = 8000;

let _authView = 'signin';
let _authSignupStep = 1;
let gateBusy = false;

export function getAuthState() {
  return { signedIn: isSignedIn(), view: _authView, signupStep: _authSignupStep, busy: gateBusy };
}

// In a short window the card is taller than the gate, which then scrolls: a new status
// (and the retry button under it) is brought into view, so an answer is never left below
// the fold.
function revealGateStatus() {
  if (!authGate || authGate.classList.contains('hidden') || !authStatus?.textContent) return;
  authStatus.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  if (authRetry && !authRetry.classList.contains('hidden')) {
    authRetry.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }
}

export function setGateStatus(text, kind = null) {
  if (!authStatus) return;
  authStatus.textContent = text == null ? '' : String(text);
  authStatus.classList.remove('is-waiting', 'is-error', 'is-success');
  if (kind) authStatus.classList.add(`is-${kind}`);
  revealGateStatus();
}

export function setGateBusy(busy) {
  gateBusy = busy === true;
  authGate?.classList.toggle('is-busy', gateBusy);
  for (const id of GATE_BUSY_CONTROLS) {
    const el = $(id);
    if (el) el.disabled = gateBusy;
  }
}

export function showRetry(show) {
  authRetry?.classList.toggle('hidden', !show);
  if (show) revealGateStatus();
}

export function clearSecretFields() {
  for (const id of GATE_SECRET_FIELDS) {
    const el = $(id);
    if (el) el.value = '';
  }
}

function focusLater(id) {
  setTimeout(() => {
    const el = $(id);
    if (el && !authGate?.classList.contains('hidden')) el.focus();
  }, 30);
}

function setSignupStep(step) {
  _authSignupStep = step === 2 ? 2 : 1;
  $('auth-signup-step2')?.classList.toggle('hidden', _authSignupStep !== 2);
  const submit = $('auth-signup-submit');
  if (submit) submit.textContent = _authSignupStep === 2 ? 'Create account' : 'Send me a code';
}

// An empty e-mail field of the sign-up or reset view takes the sign-in view's e-mail.
function carryEmail(id) {
  const field = $(id);
  const from = $('auth-email');
  if (field && from && !field.value) field.value = from.value;
}

export function showAuthView(name) {
  const view = AUTH_VIEWS.includes(name) ? name : 'signin';
  _authView = view;
  for (const form of document.querySelectorAll('[data-auth-view]')) {
    form.classList.toggle('hidden', form.getAttribute('data-auth-view') !== view);
  }
  const site = siteHost();
  if (authSub) {
    authSub.textContent = view === 'signup' ? `One account for the app and ${site}.`
      : view === 'reset' ? 'We’ll email you a link to choose a new password.'
        : `Sign in with the account you use on ${site}.`;
  }
  setGateStatus('');
  showRetry(false);
  if (view === 'signup') {
    setSignupStep(1);
    carryEmail('auth-signup-email');
    focusLater('auth-signup-email');
  } else if (view === 'reset') {
    carryEmail('auth-reset-email');
    focusLater('auth-reset-email');
  } else {
    focusLater('auth-email');
  }
}

// The sentence shown for a failed gate step, by the failure's kind (core/errors.js). The
// native side writes sentences for people, shown as they are; a keyring failure names
// the keyring (its detail is in the native log), a transport failure becomes one plain
// sentence, and an answer that held no sign-in reads as it does everywhere else.
export function authErrorText(error) {
  const text = errText(error).trim();
  if (!text) return 'Something went wrong. Try again.';
  switch (failureKind(text)) {
    case FailureKind.KEYRING: return KEYRING_FAILED;
    case FailureKind.SIGN_IN_UNAVAILABLE: return SIGN_IN_UNAVAILABLE;
    case FailureKind.SIGN_IN_INCOMPLETE: return SIGN_IN_UNREADABLE;
    case FailureKind.OFFLINE:
      return `Could not reach ${siteHost()}. Check your connection and try again.`;
    default: return text;
  }
}

async function onSigninSubmit(e) {
  e.preventDefault();
  if (gateBusy) return;
  const email = $('auth-email')?.value ?? '';
  const password = $('auth-password')?.value ?? '';
  setGateBusy(true);
  setGateStatus('Signing in…', 'waiting');
  try {
    await invoke('sign_in_password', { email, password });
    // Busy until auth-changed arrives (it may already have).
    if (!isSignedIn()) setGateStatus('Signed in — loading your workspace…', 'waiting');
  } catch (err) {
    setGateBusy(false);
    setGateStatus(authErrorText(err), 'error');
    $('auth-password')?.focus();
  }
}

async function onSignupSubmit(e) {
  e.preventDefault();
  if (gateBusy) return;
  const email = $('auth-signup-email')?.value ?? '';
  if (_authSignupStep === 1) {
    setGateBusy(true);
    setGateStatus('Sending your code…', 'waiting');
    try {
      const answer = await invoke('sign_up_start', { email });
      if (answer && typeof answer === 'object' && answer.sent === false && typeof answer.error === 'string') {
        throw answer.error;
      }
      setSignupStep(2);
      setGateStatus('Check your email for a 6-digit code.', 'success');
      setGateBusy(false);
      focusLater('auth-signup-code');
    } catch (err) {
      setGateBusy(false);
      setGateStatus(authErrorText(err), 'error');
    }
    return;
  }
  const code = $('auth-signup-code')?.value ?? '';
  const password = $('auth-signup-password')?.value ?? '';
  setGateBusy(true);
  setGateStatus('Creating your account…', 'waiting');
  try {
    await invoke('sign_up_verify', { email, code, password });
    if (!isSignedIn()) setGateStatus('Signed in — loading your workspace…', 'waiting');
  } catch (err) {
    setGateBusy(false);
    setGateStatus(authErrorText(err), 'error');
  }
}

async function onResetSubmit(e) {
  e.preventDefault();
  if (gateBusy) return;
  const email = $('auth-reset-email')?.value ?? '';
  setGateBusy(true);
  setGateStatus('Sending…', 'waiting');
  try {
    await invoke('send_password_reset', { email });
    setGateStatus('If that address has an account, a reset link is on its way. Open it, choose a password, then sign in here.', 'success');
  } catch (err) {
    setGateStatus(authErrorText(err), 'error');
  }
  setGateBusy(false);
}

// Browser hand-off: the browser comes back through the application's URL scheme and the
// native side reports the outcome. Until then the gate stays busy, for 8 s at most or
// until the window next gains focus.
export async function startAuthGateFlow(intent) {
  const wanted = intent === 'signup' ? 'signup' : 'signin';
  showRetry(false);
  setGateBusy(true);
  setGateStatus('Opening your browser…', 'waiting');
  try {
    await invoke('start_login', { intent: wanted });
  } catch (err) {
    setGateStatus('Couldn’t start sign-in: ' + cut(authErrorText(err), 120), 'error');
    showRetry(true);
    setGateBusy(false);
    return;
  }
  setGateStatus(wanted === 'signup'
    ? 'Finish creating your account in the browser, then return here.'
    : 'Complete sign-in in the browser, then return here.', 'waiting');
  setTimeout(() => {
    if (isSignedIn()) return;
    setGateBusy(false);
    showRetry(true);
    setGateStatus('Didn’t finish? Try sign-in again.');
  }, HANDOFF_REARM_MS);
  window.addEventListener('focus', () => {
    if (!isSignedIn()) setGateBusy(false);
  }, { once: true });
}

// Shows the gate on its sign-in view.
export function startSignin(button) {
  authGate?.classList.remove('hidden');
  showAuthView('signin');
  if (button && 'disabled' in button) button.disabled = false;
}

// Hides or shows the gate.
export function setGateHidden(hidden) {
  authGate?.classList.toggle('hidden', hidden);
}

export function wireGate() {
  // The gate covers the window: nothing behind it takes the focus or a key.
  addModalLayer(authGate, { rank: 2 });
  $('auth-view-signin')?.addEventListener('submit', onSigninSubmit);
  $('auth-view-signup')?.addEventListener('submit', onSignupSubmit);
  $('auth-view-reset')?.addEventListener('submit', onResetSubmit);
  $('auth-gate-signup')?.addEventListener('click', () => showAuthView('signup'));
  $('auth-forgot')?.addEventListener('click', () => showAuthView('reset'));
  for (const el of document.querySelectorAll('[data-auth-go]')) {
    el.addEventListener('click', () => showAuthView(el.getAttribute('data-auth-go')));
  }
  $('auth-gate-google')?.addEventListener('click', () => startAuthGateFlow('signin'));
  $('auth-gate-google-signup')?.addEventListener('click', () => startAuthGateFlow('signup'));
  authRetry?.addEventListener('click', () => startAuthGateFlow(_authView === 'signup' ? 'signup' : 'signin'));
  const signinBtn = $('sidebar-signin');
  signinBtn?.addEventListener('click', () => startSignin(signinBtn));
  showAuthView('signin');
}
