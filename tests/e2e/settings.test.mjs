// The Settings screen in the real web view, signed in against the stand-in: its sections
// render with the account, the version and the deletion card; the Privacy toggle saves the
// consent, which the next launch shows again; the recordings-folder command refuses a
// relative path; screenshots in both themes, at the default size and a narrow window, are
// kept under artifacts/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  DEMO_EMAIL, appId, invoke, isShown, pageErrors, painted, screenshot, setWindowSize, useApp,
  waitUntil,
} from './lib/app.mjs';

const CONSENT_FILE = 'telemetry_consent.json';

// Each launch is signed in and keeps the page's errors.
const { launch } = useApp({ start: false, env: { TALLOWMERE_WEB_CONSOLE: '1' }, signIn: true, capture: true });

async function openSettings(d) {
  const entry = await d.findElement(By.css('.sidebar .tab[data-tab="settings"]'));
  await d.executeScript('arguments[0].scrollIntoView({block: "center"});', entry);
  await entry.click();
  await waitUntil(() => isShown(d, 'screen-settings'), { what: 'the Settings screen' });
}

const toggleState = (d) => d.executeScript("return document.getElementById('telemetry-toggle').checked;");

async function consentOptedIn(d) {
  const r = await invoke(d, 'telemetry_consent_state', {});
  assert.ok(r.ok, JSON.stringify(r));
  return r.value.opted_in;
}

test('Settings renders its sections; the Privacy toggle saves the consent and the next launch shows it', { timeout: 240000 }, async () => {
  const first = await launch({ consent: 'declined' });
  const d = first.driver;
  await openSettings(d);
  await waitUntil(() => d.executeScript("return document.getElementById('cloud-email').textContent !== '';"), { what: 'the account card' });
  // The storage section either shows figures or says why it cannot.
  await waitUntil(() => d.executeScript(`return document.getElementById('storage-total').textContent !== '—'
    || document.getElementById('storage-status').textContent !== '';`), { what: 'the storage section', timeout: 15000 });
  const s = await d.executeScript(`
    const shown = (id) => { const el = document.getElementById(id); return !!el && !el.classList.contains('hidden') && el.getClientRects().length > 0; };
    return {
      heading: document.querySelector('#screen-settings .topbar-title').textContent,
      nav: [...document.querySelectorAll('#settings-nav-list .settings-nav-item')].filter((el) => el.getClientRects().length > 0).map((el) => el.textContent),
      sections: ['settings-section-cloud', 'settings-section-storage', 'settings-section-privacy', 'settings-section-about', 'settings-section-delete'].filter(shown),
      email: document.getElementById('cloud-email').textContent,
      card: shown('cloud-signed-in'),
      version: document.getElementById('app-version').textContent,
      storageStatus: document.getElementById('storage-status').textContent,
      sheets: [...document.styleSheets].map((sheet) => (sheet.href ? new URL(sheet.href).pathname : '')).filter((p) => /settings|account/.test(p)),
    };`);
  assert.equal(s.heading, 'Settings');
  assert.deepEqual(s.nav, ['Account', 'Delete my account', 'Storage', 'Privacy', 'About & updates']);
  assert.deepEqual(s.sections, ['settings-section-cloud', 'settings-section-storage', 'settings-section-privacy', 'settings-section-about', 'settings-section-delete']);
  assert.equal(s.email, DEMO_EMAIL);
  assert.equal(s.card, true);
  assert.match(s.version, /^\d+\.\d+\.\d+/);
  // One stylesheet for the whole screen, the account and deletion cards included.
  assert.deepEqual(s.sheets, ['/screens/settings.css']);
  if (s.storageStatus) assert.match(s.storageStatus, /^Couldn't read storage: /);

  // The recordings folder's own command is in the application and refuses a relative path.
  const refused = await invoke(d, 'set_recordings_dir', { path: 'Music/rec' });
  assert.deepEqual(refused, {
    ok: false,
    type: 'string',
    error: 'invalid args `path` for command `set_recordings_dir`: invalid value: a relative path, expected an absolute folder path',
  });

  // Declined at start; the toggle gives consent.
  assert.equal(await toggleState(d), false);
  assert.equal(await consentOptedIn(d), false);
  await d.executeScript("document.getElementById('settings-section-privacy').scrollIntoView({block: 'center'});");
  await (await d.findElement(By.id('telemetry-toggle'))).click();
  await waitUntil(async () => (await consentOptedIn(d)) === true, { what: 'the consent to be saved' });
  await waitUntil(async () => (await toggleState(d)) === true, { what: 'the toggle to show the consent' });
  await waitUntil(() => d.executeScript("return document.getElementById('telemetry-anon-id').textContent !== '—';"), { what: 'the anonymous id' });

  // The default window and a narrow one, where the section navigation goes above the pane.
  for (const [w, h] of [[1100, 760], [600, 480]]) {
    await setWindowSize(d, w, h);
    const size = w === 1100 ? '' : `-${w}x${h}`;
    for (const theme of ['dark', 'light']) {
      await d.executeScript('document.documentElement.setAttribute("data-theme", arguments[0]);', theme);
      await d.executeScript("document.getElementById('settings-pane').scrollTo(0, 0);");
      await painted(d);
      await screenshot(d, `settings-${theme}${size}`);
      await d.executeScript("const p = document.getElementById('settings-pane'); p.scrollTo(0, p.scrollHeight);");
      await painted(d);
      await screenshot(d, `settings-${theme}${size}-end`);
    }
  }
  await setWindowSize(d, 1100, 760);
  assert.deepEqual(await pageErrors(d), []);

  // The consent file is carried into the next launch's fresh folders.
  const consentFile = path.join(first.dirs.XDG_DATA_HOME, appId, CONSENT_FILE);
  const kept = fs.readFileSync(consentFile);
  await first.stop();

  const second = await launch({ consent: 'ask', files: { [CONSENT_FILE]: kept } });
  const d2 = second.driver;
  assert.equal(await isShown(d2, 'consent-modal'), false);
  await openSettings(d2);
  await waitUntil(async () => (await toggleState(d2)) === true, { what: 'the kept consent on the toggle' });

  // And back off again.
  await d2.executeScript("document.getElementById('settings-section-privacy').scrollIntoView({block: 'center'});");
  await (await d2.findElement(By.id('telemetry-toggle'))).click();
  await waitUntil(async () => (await consentOptedIn(d2)) === false, { what: 'the consent to be withdrawn' });
  assert.equal(await toggleState(d2), false);
  assert.deepEqual(await pageErrors(d2), []);
  await second.stop();
});
