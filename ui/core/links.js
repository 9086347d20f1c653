// Links that leave the application: opened in the system browser (http, https and mailto
// only), a path being taken on the service's web site.

import { invoke, errText, siteUrl } from './bridge.js';
import { setStatusError } from './status.js';

const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:']);

// Opens a link in the system browser (http, https and mailto only; a path is taken on the
// service's web site). Answers true when the native side opened it.
export function openCloudUrl(url) {
  let target = String(url ?? '').trim();
  let parsed = null;
  try {
    parsed = target.startsWith('/') ? new URL(siteUrl(target)) : new URL(target);
    if (target.startsWith('/')) target = parsed.href;
  } catch {
    parsed = null;
  }
  if (!parsed || !OPENABLE_SCHEMES.has(parsed.protocol)) {
    setStatusError("Couldn't open: only web and e-mail links can be opened");
    return Promise.resolve(false);
  }
  return invoke('open_external', { url: target }).then(
    () => true,
    (e) => {
      setStatusError("Couldn't open: " + errText(e));
      return false;
    },
  );
}

// Elements with data-href (a path on the service's web site, or a full URL).
export function wireDataHrefLinks() {
  for (const el of document.querySelectorAll('[data-href]')) {
    el.addEventListener('click', (e) => {
      e.preventDefault();
      const href = el.getAttribute('data-href') || '';
      const url = href.startsWith('/') ? siteUrl(href) : href;
      let scheme = '';
      try { scheme = new URL(url).protocol; } catch { return; }
      if (!OPENABLE_SCHEMES.has(scheme)) return;
      invoke('open_external', { url }).catch(() => {});
    });
  }
}
