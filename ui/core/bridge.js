// The page's one road to the native side: `window.shellBridge` (injected by the shell
// before any page script) with its commands, events and the service's web-site origin.

export const bridge = window.shellBridge || null;

// Calls a native command; the promise rejects with the command's error text.
export function invoke(cmd, args = {}) {
  try {
    if (!bridge) return Promise.reject('bridge unavailable');
    return Promise.resolve(bridge.invoke(cmd, args));
  } catch (e) {
    return Promise.reject(errText(e));
  }
}

// Listens to a native event; answers a promise of the unlisten function (a no-op when
// listening failed).
export function listen(event, handler) {
  const noop = () => {};
  try {
    if (!bridge) return Promise.resolve(noop);
    return Promise.resolve(bridge.listen(event, handler)).catch(() => noop);
  } catch {
    return Promise.resolve(noop);
  }
}

// The text of a failure: the bridge rejects with plain texts, page code with Errors.
export function errText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  if (typeof e.message === 'string') return e.message;
  try { return String(e); } catch { return ''; }
}

// The service's web-site origin comes from the native side (a deployment setting); the
// page keeps only paths. siteUrl('/pricing') -> 'https://…/pricing'.
export function siteOrigin() {
  const o = bridge && typeof bridge.siteOrigin === 'string' ? bridge.siteOrigin : '';
  return o.replace(/\/+$/, '');
}
export function siteUrl(path = '/') {
  const p = String(path ?? '');
  return siteOrigin() + (p.startsWith('/') ? p : '/' + p);
}

// The service's contact e-mail address (a deployment setting); empty when not given.
export function supportEmail() {
  return bridge && typeof bridge.supportEmail === 'string' ? bridge.supportEmail : '';
}

// The service's web-site host name as the texts write it (no scheme).
export function siteHost() {
  try {
    return new URL(siteOrigin()).host;
  } catch {
    return '';
  }
}
