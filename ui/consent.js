// Consent to anonymous usage data: the dialog shown at start-up while the user has not
// decided, and the Privacy controls of the Settings screen (the toggle and the anonymous
// id), filled when that screen's elements are in the page.

import { $ } from './core/dom.js';
import { invoke, errText } from './core/bridge.js';
import { setStatus } from './core/status.js';
import { addModalLayer } from './core/modal.js';

function consentModal() {
  return $('consent-modal');
}

function hideModal() {
  consentModal()?.classList.add('hidden');
}

function setToggle(state) {
  const toggle = $('telemetry-toggle');
  if (toggle) toggle.checked = state?.opted_in === true;
}

// Shows the dialog while the choice is undecided and ticks the toggle exactly when the
// user said yes. Failures (and an answer that is not a consent state) are ignored.
export async function maybeShowConsent() {
  let state;
  try {
    state = await invoke('telemetry_consent_state', {});
  } catch {
    return;
  }
  if (!state || typeof state !== 'object') return;
  if (state.opted_in == null) consentModal()?.classList.remove('hidden');
  setToggle(state);
}

// Fills the toggle and the "Anonymous ID" row from the native side. Failures are ignored.
export async function refreshTelemetryUI() {
  try {
    setToggle(await invoke('telemetry_consent_state', {}));
  } catch { /* ignored */ }
  try {
    const id = await invoke('telemetry_anon_id', {});
    const row = $('telemetry-anon-id');
    if (row) row.textContent = id ? String(id) : '—';
  } catch { /* ignored */ }
}

// Saves the decision. A failure goes to the Home status line; the dialog hides either way
// and the controls show what is stored.
export async function setConsent(optedIn) {
  try {
    await invoke('telemetry_set_consent', { optedIn: optedIn === true });
  } catch (e) {
    setStatus("Couldn't save consent: " + errText(e));
  }
  hideModal();
  await refreshTelemetryUI();
}

export function wireConsent() {
  // The question waits for one of its two answers: Escape does not answer it.
  addModalLayer(consentModal(), { rank: 1 });
  $('consent-accept')?.addEventListener('click', () => { setConsent(true); });
  $('consent-decline')?.addEventListener('click', () => { setConsent(false); });
  const toggle = $('telemetry-toggle');
  toggle?.addEventListener('change', () => { setConsent(toggle.checked); });
}
