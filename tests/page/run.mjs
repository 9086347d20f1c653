// Runs page test files with node's test runner, every file connecting to one chromium
// started here (a test takes a fresh context of it, as with a chromium of its own), so a
// file does not pay for a browser's start. The arguments go to `node --test` as they are:
//
//   node tests/page/run.mjs tests/page/                                  # every file
//   node tests/page/run.mjs --test-shard=2/4 --test-concurrency=1 tests/page/
//   node tests/page/run.mjs --test-name-pattern='consent' tests/page/consent.test.mjs
//
// Exits with the runner's status.
import { spawn } from 'node:child_process';
import { launchSharedChromium, SHARED_BROWSER_ENV } from './lib/browser.mjs';

const shared = await launchSharedChromium();
const child = spawn(process.execPath, ['--test', ...process.argv.slice(2)], {
  stdio: 'inherit',
  env: { ...process.env, [SHARED_BROWSER_ENV]: shared.wsEndpoint },
});
// Stopped from outside (a timeout of CTest's): the runner and its files stop too.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => child.kill(signal));
}
const status = await new Promise((resolve) => {
  child.on('exit', (code, signal) => resolve(code ?? (signal ? 1 : 0)));
});
await shared.close();
process.exit(status);
