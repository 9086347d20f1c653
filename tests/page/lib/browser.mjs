// Launches Debian's chromium through playwright-core (no downloaded browser).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TALLOWMERE_CHROMIUM || '/usr/bin/chromium';

// Set by tests/page/run.mjs: the browser server its test files share (a websocket URL).
export const SHARED_BROWSER_ENV = 'TALLOWMERE_PAGE_BROWSER';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// What chromium is started with: a throwaway HOME too, so its side files (crash dumps,
// caches) never land in the user's real profile.
function launchOptions(userDataDir) {
  return {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    env: { ...process.env, HOME: userDataDir, XDG_CONFIG_HOME: userDataDir, XDG_CACHE_HOME: userDataDir },
    timeout: 60_000,
  };
}

// A browser with a fresh, throwaway profile: playwright starts chromium with a new
// temporary --user-data-dir of its own (it refuses one in `args`) and removes it on close.
// Each test then takes a fresh context from this browser, so local storage never leaks
// from one test into the next.
// Under tests/page/run.mjs the browser is the one its files share: `close()` then ends this
// file's connection (and every context it made), not the browser.
export async function launchChromium() {
  const shared = process.env[SHARED_BROWSER_ENV];
  if (shared) {
    const browser = await chromium.connect(shared, { timeout: 60_000 });
    return {
      browser,
      userDataDir: null,
      async close() {
        await browser.close().catch(() => {});
      },
    };
  }
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tm-page-profile-'));
  const browser = await chromium.launch(launchOptions(userDataDir));
  return {
    browser,
    userDataDir,
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// One chromium for several test files: a browser server the files connect to with
// `launchChromium()` when SHARED_BROWSER_ENV holds its `wsEndpoint`. Answers
// {wsEndpoint, close()}.
export async function launchSharedChromium() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tm-page-profile-'));
  const server = await chromium.launchServer(launchOptions(userDataDir));
  return {
    wsEndpoint: server.wsEndpoint(),
    async close() {
      await server.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
