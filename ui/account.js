// The signed-in account: the page's reaction to sign-in changes reported by the native side
// (`auth-changed`, `auth-error`), the account card in the sidebar and on Settings with the
// balance line, and signing out. showCloud() is the only writer of the sign-in flag.

import { $ } from './core/dom.js';
import { invoke, listen, errText, siteHost } from './core/bridge.js';
import { cut } from './core/format.js';
import { balanceOf } from './core/balance.js';
import { setStatus, setStatusError } from './core/status.js';
import { showToast } from './core/toast.js';
import { appConfirm } from './core/confirm.js';
import { focusOn } from './core/focus.js';
import { openCloudUrl } from './core/links.js';
import { isSignedIn, setSignedIn, setSessionEndedHandler } from './core/auth.js';
import { isSessionEnded, failureKind, FailureKind, serviceStatus, SIGN_IN_UNAVAILABLE, logDetail } from './core/errors.js';
import { setGateStatus, setGateBusy, showRetry, clearSecretFields, setGateHidden, authErrorText } from './gate.js';
import { onSignInOutageEnd } from './core/outage.js';

const CREDITS_TIMEOUT_MS = 15000;
const CREDITS_TIMED_OUT = 'credits timed out';
const OUT_OF_REACH = [502, 503, 504];
const SESSION_EXPIRED_STATUS = 'Tallowmere session expired — sign in again to continue using Cloud.';
const SESSION_EXPIRED_TOAST = 'Your Tallowmere session expired. Sign in again to continue using Cloud.';

let signOutRunning = false;
// The click action of the balance lines (sidebar and Settings); null when they have none.
let balanceAction = null;
// What the Home status line was last told about the session ("session expired", "Sign-in
// failed: …"): a new sign-in takes it away, unless something else has been said since.
let sessionNotice = null;

function showSessionNotice(text) {
  setStatusError(text);
  sessionNotice = text;
}

function clearSessionNotice() {
  if (sessionNotice !== null && $('status-text')?.textContent === sessionNotice) setStatus('');
  sessionNotice = null;
}

function onAuthChanged(e) {
  const payload = (e && e.payload) || {};
  clearSecretFields();
  if (payload.signed_in === true) {
    setGateStatus('Signed in — loading your workspace…', 'waiting');
    Promise.resolve().then(() => refreshCloudAccount()).catch(() => {});
  } else {
    showCloud(false);
    setGateStatus('');
  }
  setGateBusy(false);
  showRetry(false);
}

function onAuthError(e) {
  const payload = (e && e.payload) || {};
  const raw = errText(payload.message) || errText(payload.error) || 'unknown error';
  // A keyring or a connection that failed the browser sign-in is named in the gate's own
  // sentence, shown whole; any other reason is the native side's, shown cut.
  const kind = failureKind(raw);
  const named = kind === FailureKind.KEYRING || kind === FailureKind.OFFLINE ? authErrorText(raw) : null;
  logDetail('auth', raw);
  showSessionNotice(`Sign-in failed: ${named ?? raw}`);
  const signinBtn = $('sidebar-signin');
  if (signinBtn) signinBtn.disabled = false;
  setGateBusy(false);
  setGateStatus(`Sign-in failed — ${named ?? cut(raw, 120)}`, 'error');
  showRetry(true);
  showToast(`Sign-in failed — ${named ?? cut(raw, 80)}`, { duration: 6000 });
}

// Sets the page's sign-in flag (its subscribers hear it) and everything that follows from it.
export function showCloud(signedIn) {
  const was = isSignedIn();
  setSignedIn(signedIn === true);
  const now = isSignedIn();
  setGateHidden(now);
  $('cloud-signed-in')?.classList.toggle('hidden', !now);
  $('sidebar-signin')?.classList.toggle('hidden', now);
  $('sidebar-account-card')?.classList.toggle('hidden', !now);
  if (now && !was) {
    clearSecretFields();
    clearSessionNotice();
  }
  if (was && !now) clearCloudUI();
}

// Blanks every account surface (kept in place so the layout does not move) and removes
// the cloud rows of the Library, so nothing of one account is painted for the next.
export function clearCloudUI() {
  for (const id of ['sidebar-account-email', 'cloud-email']) {
    const el = $(id);
    if (el) el.textContent = '';
  }
  for (const id of ['sidebar-account-credits', 'cloud-credits']) {
    const el = $(id);
    if (!el) continue;
    el.textContent = '';
    el.removeAttribute('title');
    el.style.cursor = '';
    el.classList.remove('is-loading', 'is-zero', 'is-error');
  }
  balanceAction = null;
  $('sidebar-account-topup')?.classList.add('hidden');
  for (const row of document.querySelectorAll('#screen-library [data-cloud="1"]')) row.remove();
  // Signed out, there is no cloud list to have failed.
  for (const slot of document.querySelectorAll('#library-cloud-state, #home-recent-cloud-state')) slot.replaceChildren();
  clearSecretFields();
}

// ---- balance ----

// Hours as the balance line writes them: "0m", "45m", "3h", "2h 15m".
export function formatHours(hours) {
  const h = typeof hours === 'number' && Number.isFinite(hours) ? hours : 0;
  if (h <= 0) return '0m';
  if (h < 1) {
    const m = Math.round(h * 60);
    return m >= 60 ? '1h' : `${m}m`;
  }
  let whole = Math.floor(h);
  let m = Math.round((h - whole) * 60);
  if (m >= 60) {
    whole += 1;
    m = 0;
  }
  return m > 0 ? `${whole}h ${m}m` : `${whole}h`;
}

// The balance as the lines show it: the one rule of core/balance.js (hours and the kind
// of bucket they come from).
export function chooseBalance(credits) {
  const { kind, hours } = balanceOf(credits);
  return { kind, hours };
}

export function balanceText(credits) {
  const { kind, hours } = chooseBalance(credits);
  if (hours <= 0) return `0h — top up at ${siteHost()}`;
  const shown = formatHours(hours);
  if (kind === 'pro') return `${shown} on Pro`;
  if (kind === 'trial') return `Free trial · ${shown}`;
  if (kind === 'bonus') return `Bonus · ${shown}`;
  return `${shown} available`;
}

// A failed balance request, by the failure's kind (core/errors.js) and the status of the
// service's answer, never by words in its body: what the line says, its tooltip and what
// a click on it does ("signout", "site" or "retry"). The service refuses a balance request
// with 400 for an account without a verified e-mail address; 502, 503 and 504 are a
// gateway's answers for a service out of reach.
export function classifyCreditsFailure(error) {
  const text = errText(error);
  const site = siteHost();
  const kind = failureKind(text);
  const status = serviceStatus(text);
  let row;
  if (kind === FailureKind.SESSION_ENDED) {
    row = { text: 'Sign in again ↗', tip: 'Server rejected the token. Click to sign out and sign in again.', action: 'signout', raw: 200 };
  } else if (kind === FailureKind.SIGN_IN_UNAVAILABLE) {
    row = { text: 'Sign-in service not answering — tap to retry', tip: SIGN_IN_UNAVAILABLE, action: 'retry', raw: 200 };
  } else if (status === 400) {
    row = { text: `Open ${site} to set email ↗`, tip: `Account has no verified email yet. Click to open ${site}.`, action: 'site', raw: 200 };
  } else if (kind === FailureKind.OFFLINE || OUT_OF_REACH.includes(status) || text === CREDITS_TIMED_OUT) {
    row = { text: 'Can\'t reach credits — tap to retry', tip: 'Credits service unreachable.', action: 'retry', raw: 200 };
  } else {
    row = { text: 'Credits error — tap to retry', tip: 'Unexpected response from /v1/credits.', action: 'retry', raw: 400 };
  }
  return { text: row.text, tooltip: `${row.tip}\n\nRaw: ${cut(text, row.raw)}`, action: row.action };
}

function balanceLines() {
  return [$('sidebar-account-credits'), $('cloud-credits')].filter(Boolean);
}

// Taken in the capture phase of the document: the Settings card may be painted later, and
// the line's own action runs instead of the Credits card's navigation around it.
function onBalanceClick(e) {
  const line = e.target && e.target.closest ? e.target.closest('#sidebar-account-credits, #cloud-credits') : null;
  if (!line || !balanceAction) return;
  e.preventDefault();
  e.stopPropagation();
  const act = balanceAction;
  try { Promise.resolve(act()).catch(() => {}); } catch { /* ignored */ }
}

function retryBalance() {
  balanceAction = null;
  for (const el of balanceLines()) {
    el.textContent = 'Retrying…';
    el.style.cursor = 'progress';
    el.classList.add('is-loading');
    el.classList.remove('is-zero', 'is-error');
  }
  return refreshCloudAccount();
}

// Signs out at once, without asking: the stored token is dead.
async function signOutNow() {
  await invoke('cancel_in_flight_cloud_requests').catch(() => {});
  await invoke('sign_out').catch(() => {});
  clearCloudUI();
  showCloud(false);
}

// The dead-session path: the stored sign-in is dropped and the user is told once, however
// many answers (the account, the lists, a transcription) met the refusal together.
let expiring = null;
function sessionExpired() {
  if (!expiring && isSignedIn()) {
    expiring = (async () => {
      try {
        await signOutNow();
        showSessionNotice(SESSION_EXPIRED_STATUS);
        showToast(SESSION_EXPIRED_TOAST, { duration: 8000 });
      } finally {
        expiring = null;
      }
    })();
  }
  return expiring || Promise.resolve();
}

function creditsWithTimeout() {
  let timer = null;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(CREDITS_TIMED_OUT), CREDITS_TIMEOUT_MS);
  });
  return Promise.race([invoke('get_credits'), timeout]).finally(() => clearTimeout(timer));
}

// Re-reads the sign-in, the account and the balance.
let accountReads = 0;  // how many of these run
// The sign-in service answered again while one ran: the account is read once more after.
let readAgain = false;
export async function refreshCloudAccount() {
  accountReads += 1;
  try {
    await readAccount();
  } finally {
    accountReads -= 1;
    if (accountReads === 0 && readAgain) {
      readAgain = false;
      refreshCloudAccount().catch(() => {});
    }
  }
}

// The account's e-mail address ("Signed in" when it could not be read, as in an outage of
// the sign-in service), then the balance or why it could not be read.
async function readAccount() {
  const signedIn = await readSignIn();
  showCloud(signedIn);
  if (!signedIn) return;
  let me = null;
  try {
    me = await invoke('get_me');
  } catch (err) {
    if (isSessionEnded(err)) {
      await sessionExpired();
      return;
    }
  }
  const emailText = showAccountEmail(me);
  showBalanceLoading();
  let credits;
  try {
    credits = await creditsWithTimeout();
  } catch (err) {
    showBalanceFailure(err);
    return;
  }
  showBalance(credits, emailText);
}

// The sign-in service answers again: the account lines, which may tell of its outage, are
// read again (after the reading under way, which may have met it).
function onOutageEnd() {
  if (!isSignedIn()) return;
  if (accountReads > 0) {
    readAgain = true;
    return;
  }
  refreshCloudAccount().catch(() => {});
}

async function readSignIn() {
  try {
    return (await invoke('auth_status')) === true;
  } catch {
    return false;
  }
}

// The account's e-mail address on the account card and in the sidebar ("Signed in" when
// the account could not be read), and the analytics identity; answers the text shown.
function showAccountEmail(me) {
  const accountEmail = me && typeof me === 'object' && typeof me.email === 'string' && me.email ? me.email : '';
  const emailText = accountEmail || 'Signed in';
  for (const id of ['cloud-email', 'sidebar-account-email']) {
    const el = $(id);
    if (el) el.textContent = emailText;
  }
  if (accountEmail) {
    invoke('telemetry_identify', {
      id: accountEmail.trim().toLowerCase(),
      props: { email: accountEmail, platform: 'desktop', pro_active: me.pro_active === true },
    }).catch(() => {});
  }
  return emailText;
}

// The balance lines while the balance loads; no top-up offer and no click action meanwhile.
function showBalanceLoading() {
  const sideLine = $('sidebar-account-credits');
  const settingsLine = $('cloud-credits');
  balanceAction = null;
  if (sideLine) {
    sideLine.textContent = 'Loading credits…';
    sideLine.classList.add('is-loading');
    sideLine.classList.remove('is-zero', 'is-error');
    sideLine.style.cursor = '';
  }
  if (settingsLine) {
    settingsLine.textContent = 'Loading…';
    settingsLine.style.cursor = '';
  }
  $('sidebar-account-topup')?.classList.add('hidden');
}

// A balance that could not be read: the failure's text on both lines, which a click acts
// on (sign out, the pricing page, or another try).
function showBalanceFailure(err) {
  const failure = classifyCreditsFailure(err);
  balanceAction = failure.action === 'signout' ? () => signOutNow()
    : failure.action === 'site' ? () => openCloudUrl('/pricing')
      : () => retryBalance();
  for (const el of balanceLines()) {
    el.textContent = failure.text;
    el.title = failure.tooltip;
    el.style.cursor = 'pointer';
  }
  const sideLine = $('sidebar-account-credits');
  if (sideLine) {
    sideLine.classList.remove('is-loading', 'is-zero');
    sideLine.classList.add('is-error');
  }
}

// The balance on both lines, the sidebar's with the raw figures as its tooltip, and the
// top-up offer under an hour.
function showBalance(credits, emailText) {
  const sideLine = $('sidebar-account-credits');
  const settingsLine = $('cloud-credits');
  const choice = chooseBalance(credits);
  const text = balanceText(credits);
  if (settingsLine) {
    settingsLine.textContent = text;
    settingsLine.removeAttribute('title');
    settingsLine.style.cursor = '';
  }
  if (sideLine) {
    sideLine.textContent = text;
    sideLine.classList.remove('is-loading', 'is-error');
    sideLine.classList.toggle('is-zero', choice.hours <= 0);
    sideLine.style.cursor = '';
    if (credits && typeof credits === 'object') {
      const raw = (v) => (v === undefined || v === null ? 0 : v);
      const who = typeof credits.email === 'string' && credits.email ? credits.email : emailText;
      sideLine.title = `${who}\npayg: ${raw(credits.payg_hours_remaining)}h · pro: ${raw(credits.pro_hours_remaining_in_period)}h`
        + (credits.pro_active === true ? ' (active)' : '');
    } else {
      sideLine.title = emailText;
    }
  }
  $('sidebar-account-topup')?.classList.toggle('hidden', !(choice.hours < 1));
}

export async function confirmAndSignOut() {
  if (signOutRunning) return false;
  signOutRunning = true;
  const settingsBtn = $('cloud-signout-btn');
  if (settingsBtn) settingsBtn.disabled = true;
  try {
    const yes = await appConfirm({
      title: 'Sign out of Tallowmere?',
      body: 'You will lose access to Cloud transcribe, Recipes, Workflows, and your remote library until you sign in again.',
      confirmLabel: 'Sign out',
      cancelLabel: 'Stay signed in',
    });
    if (!yes) return false;
    // The sign-in gate comes next and takes the focus; the control that asked is not where
    // the next sign-in goes on from (one more Enter there would sign out again): the gate
    // then gives the focus to the first control of the screen on view.
    const asked = document.activeElement;
    asked?.blur?.();
    // No long wait of a transcription survives the sign-out.
    await invoke('cancel_in_flight_cloud_requests').catch(() => {});
    try {
      await invoke('sign_out');
    } catch (err) {
      setStatusError(`Sign-out failed: ${errText(err)}`);
      focusOn(asked);
      return false;
    }
    invoke('telemetry_clear_identity').catch(() => {});
    clearCloudUI();
    showCloud(false);
    return true;
  } finally {
    signOutRunning = false;
    if (settingsBtn) settingsBtn.disabled = false;
  }
}

export function wireAccount() {
  document.addEventListener('click', onBalanceClick, true);
  $('sidebar-account-topup')?.addEventListener('click', () => { openCloudUrl('/pricing'); });
  $('sidebar-signout')?.addEventListener('click', () => { confirmAndSignOut(); });
  // The Settings card's button (its markup belongs to the Settings screen).
  document.addEventListener('click', (e) => {
    if (e.target && e.target.closest && e.target.closest('#cloud-signout-btn')) confirmAndSignOut();
  });
  setSessionEndedHandler(() => {
    sessionExpired();
    return SESSION_EXPIRED_STATUS;
  });
  listen('auth-changed', onAuthChanged);
  listen('auth-error', onAuthError);
  onSignInOutageEnd(onOutageEnd);
}
