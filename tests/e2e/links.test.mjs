// Links to the outside open in the system's default handler; the page never leaves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { By, Key } from 'selenium-webdriver';
import { invoke, useApp, waitUntil, sleep } from './lib/app.mjs';

const { app, opened } = useApp({ recordUrls: true });

// A real click (WebDriver input) on a link made for the test; `ctrl` holds Control.
async function clickLink(attrs, { ctrl = false } = {}) {
  const d = app.driver;
  await d.executeScript(
    `const a = document.createElement('a');
     for (const [k, v] of Object.entries(arguments[0])) a.setAttribute(k, v);
     a.id = 'test-link';
     a.textContent = 'a link for the test';
     // Above the sign-in gate, which covers the window while nobody is signed in.
     a.style.cssText = 'position:fixed;left:40px;top:300px;font-size:24px;display:block;z-index:20000';
     document.body.appendChild(a);`,
    attrs,
  );
  const link = await d.findElement(By.id('test-link'));
  if (ctrl) {
    await d.actions().keyDown(Key.CONTROL).click(link).keyUp(Key.CONTROL).perform();
  } else {
    await link.click();
  }
  await d.executeScript("document.getElementById('test-link').remove();");
}

test('open_external hands the URL to the default handler', { timeout: 60000 }, async () => {
  const url = 'https://example.invalid/pricing?plan=pro';
  assert.deepEqual(await invoke(app.driver, 'open_external', { url }), { ok: true, value: null });
  await waitUntil(() => opened.urls().includes(url), { what: 'the opened URL' });
});

test('new-window and modified clicks open outside; other links and schemes do nothing', { timeout: 60000 }, async () => {
  const cases = [
    [{ href: 'https://example.invalid/blank', target: '_blank' }, {}],
    [{ href: 'mailto:help@example.invalid', target: '_blank' }, {}],
    [{ href: 'https://example.invalid/ctrl' }, { ctrl: true }],
  ];
  for (const [attrs, how] of cases) {
    await clickLink(attrs, how);
    await waitUntil(() => opened.urls().includes(attrs.href), {
      what: `${attrs.href} opened (have ${JSON.stringify(opened.urls())})`,
    });
  }
  // A plain click on an outside link, and a new-window link of another scheme, stay put.
  // (Clicked from the page: WebDriver's own click waits for a navigation that never
  // comes and fails.)
  const count = opened.urls().length;
  for (const attrs of [{ href: 'https://example.invalid/plain' }, { href: 'file:///etc/hostname', target: '_blank' }]) {
    await app.driver.executeScript(
      `const a = document.createElement('a');
       for (const [k, v] of Object.entries(arguments[0])) a.setAttribute(k, v);
       document.body.appendChild(a);
       a.click();
       a.remove();`,
      attrs,
    );
  }
  await sleep(800);
  assert.equal(opened.urls().length, count, JSON.stringify(opened.urls()));
  assert.equal(await app.driver.getCurrentUrl(), 'tallowmere-app://localhost/index.html');
  assert.equal(await app.driver.executeScript('return typeof window.shellBridge'), 'object');
});
