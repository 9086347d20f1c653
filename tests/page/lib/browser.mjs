// Launches Debian's chromium through playwright-core (no downloaded browser).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.TALLOWMERE_CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// A browser with a fresh, throwaway profile: playwright starts chromium with a new
// temporary --user-data-dir of its own (it refuses one in `args`) and removes it on close.
// Each test then takes a fresh context from this browser, so local storage never leaks
// from one test into the next.
export async function launchChromium() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tm-page-profile-'));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    // A throwaway HOME too, so chromium's side files (crash dumps, caches) never land in
    // the user's real profile.
    env: { ...process.env, HOME: userDataDir, XDG_CONFIG_HOME: userDataDir, XDG_CACHE_HOME: userDataDir },
    timeout: 60_000,
  });
  return {
    browser,
    userDataDir,
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
