// Telemetry end to end, on the build users run, against the stand-in's analytics and
// crash-report endpoints:
//   - consent given in the page: the next launch's "app_launch" reaches the analytics
//     endpoint under the anonymous id, and a page error reaches the crash-report address;
//   - consent declined: nothing reaches either endpoint, in that run or the next;
//   - a native crash (a fatal signal, raised through the automation build's hook) leaves a
//     marker that the next start sends to the crash-report address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { activateAction, appId, appIsRunning, invoke, sleep, useApp, waitUntil } from './lib/app.mjs';
import { APP_VERSION } from './lib/version.mjs';

const step = (what) => process.stderr.write(`[e2e telemetry] ${what}\n`);

// Each test launches its applications, with the telemetry question undecided.
const { standin, launch } = useApp({ start: false, consent: 'ask' });

function dataDir(app) {
  return path.join(app.dirs.XDG_DATA_HOME, appId);
}

// The application's telemetry files, to carry into the next launch's fresh folders.
function keepFiles(app, names) {
  const kept = {};
  for (const name of names) {
    const file = path.join(dataDir(app), name);
    if (fs.existsSync(file)) kept[name] = fs.readFileSync(file);
  }
  return kept;
}

// A control read of the stand-in. A kept-alive connection that the stand-in closed while
// idle fails the first request on it, so a failed request is made once more.
async function control(route) {
  let res;
  try {
    res = await fetch(`${standin.url}${route}`);
  } catch {
    res = await fetch(`${standin.url}${route}`);
  }
  assert.equal(res.status, 200);
  return res.json();
}

async function batches() {
  return (await control('/analytics/_control/batches')).batches;
}

async function reports() {
  return (await control('/crash/_control/reports')).reports;
}

const events = (list) => list.flatMap((b) => b.batch);

async function call(app, cmd, args = {}) {
  const r = await invoke(app.driver, cmd, args);
  assert.ok(r.ok, `${cmd}: ${r.error}`);
  return r.value;
}

// The consent dialog the page shows at start-up while nobody has decided.
async function consentDialogShown(app) {
  return app.driver.executeScript("return !document.getElementById('consent-modal').classList.contains('hidden');");
}

// Answers the dialog with one of its buttons. The sign-in gate lies over it while signed
// out, so the page's own click is used rather than a pointer click.
async function answerConsent(app, button) {
  await waitUntil(() => consentDialogShown(app), { what: 'the consent dialog' });
  await app.driver.executeScript(`setTimeout(() => document.getElementById('${button}').click(), 0);`);
  await waitUntil(async () => !(await consentDialogShown(app)), { what: 'the consent dialog to close' });
}

test('with consent given in the page, "app_launch" reaches the analytics endpoint', { timeout: 180000 }, async () => {
  const before = events(await batches()).length;

  step('First launch: nobody has decided yet.');
  const first = await launch();
  assert.deepEqual(await call(first, 'telemetry_consent_state'), { decided_at: null, opted_in: null });

  step('The page gives consent through its dialog.');
  await answerConsent(first, 'consent-accept');
  assert.equal((await call(first, 'telemetry_consent_state')).opted_in, true);
  const anon = await call(first, 'telemetry_anon_id');
  assert.match(anon, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(await call(first, 'telemetry_flush'), null);
  await waitUntil(async () => events(await batches()).some((e) => e.event === 'telemetry_opt_in'), {
    what: 'telemetry_opt_in at the analytics endpoint',
  });
  // This launch happened before the decision: its "app_launch" was dropped.
  assert.ok(!events(await batches()).slice(before).some((e) => e.event === 'app_launch'));
  const carry = keepFiles(first, ['telemetry_consent.json', 'anon_id']);
  await first.stop();

  step('Second launch with the consent kept.');
  const second = await launch({ files: carry });
  assert.equal((await call(second, 'telemetry_consent_state')).opted_in, true);
  await sleep(500);
  assert.equal(await consentDialogShown(second), false, 'a decided consent is not asked again');
  await call(second, 'telemetry_flush');
  const launchEvent = await waitUntil(
    async () => events(await batches()).slice(before).find((e) => e.event === 'app_launch'),
    { what: 'app_launch at the analytics endpoint' },
  );
  assert.equal(launchEvent.properties.distinct_id, anon);
  assert.equal(launchEvent.properties.os, 'linux');
  assert.equal(launchEvent.properties.platform, 'linux');
  assert.equal(launchEvent.properties.$lib, 'tallowmere-desktop');
  assert.equal(launchEvent.properties.app_version, APP_VERSION);
  assert.match(launchEvent.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$/);

  // (A rejection rather than a throw: WebKit hides the details of an error thrown by a
  // script that the WebDriver session evaluated, as "Script error.".)
  step('An unhandled page rejection reaches the crash-report address, tagged as the web view\'s.');
  const reportsBefore = (await reports()).length;
  await second.driver.executeScript("setTimeout(() => { Promise.reject(new Error('e2e page failure')); }, 0);");
  const report = await waitUntil(
    async () => (await reports()).slice(reportsBefore).find((r) => /e2e page failure/.test(r.event.message?.formatted || '')),
    { what: 'the page error at the crash-report address' },
  );
  assert.equal(report.event.message.formatted, 'unhandledrejection: e2e page failure');
  assert.equal(report.event.level, 'error');
  assert.equal(report.event.release, APP_VERSION);
  assert.equal(report.event.tags.origin, 'webview');
  assert.equal(report.event.tags.source, 'promise');
  assert.match(report.event.extra.stack, /\S/);

  step('What leaves the machine carries no home folder, file name, e-mail address, key or password.');
  const home = second.dirs.HOME;
  const secret = `open ${home}/Clients/Acme/board-interview.m4a: denied for ada.lovelace@example.com with key=sk_live_51Habcdef`
    + '; pw: hunter6; secret: s3cr3t value';
  await second.driver.executeScript(`setTimeout(() => { Promise.reject(new Error(${JSON.stringify(secret)})); }, 0);`);
  const said = 'open ~/\u2026/<file>: denied for <email> with key=<token>; pw: <token>; secret: <token>';
  const scrubbed = await waitUntil(
    async () => (await reports()).slice(reportsBefore).find((r) => /Clients|<file>/.test(JSON.stringify(r))),
    { what: 'the scrubbed page error at the crash-report address' },
  );
  assert.equal(scrubbed.event.message.formatted, `unhandledrejection: ${said}`);
  // The same error as an analytics event.
  await call(second, 'telemetry_flush');
  const tracked = await waitUntil(
    async () => events(await batches()).slice(before).find((e) => e.event === 'js_error' && /<file>/.test(e.properties.message)),
    { what: 'the scrubbed page error at the analytics endpoint' },
  );
  assert.equal(tracked.properties.message, `unhandledrejection: ${said}`);
  for (const sent of [JSON.stringify(scrubbed), JSON.stringify(tracked)]) {
    for (const leak of [home, 'board-interview', 'ada.lovelace', 'sk_live_51Habcdef', 'hunter6', 's3cr3t']) {
      assert.ok(!sent.includes(leak), `${leak} left the machine: ${sent.slice(0, 600)}`);
    }
  }
  await second.stop();
});

test('without consent nothing reaches the analytics or crash-report endpoints', { timeout: 180000 }, async () => {
  const batchesBefore = (await batches()).length;
  const reportsBefore = (await reports()).length;

  step('Undecided: the page tracks and flushes; nothing is sent.');
  const first = await launch();
  await first.driver.executeScript("window.TM.track('undecided_event', {a: 1});");
  await call(first, 'telemetry_flush');
  await call(first, 'report_error', { message: 'undecided report' });

  step('The page declines through its dialog.');
  await answerConsent(first, 'consent-decline');
  assert.equal((await call(first, 'telemetry_consent_state')).opted_in, false);
  await first.driver.executeScript("window.TM.track('declined_event', {});");
  await call(first, 'telemetry_flush');
  await call(first, 'report_error', { message: 'declined report' });
  const carry = keepFiles(first, ['telemetry_consent.json', 'anon_id']);
  await sleep(1500);
  await first.stop();

  step('The next launch, still declined.');
  const second = await launch({ files: carry });
  await call(second, 'telemetry_flush');
  await second.driver.executeScript("setTimeout(() => { Promise.reject(new Error('declined page failure')); }, 0);");
  await sleep(1500);
  await second.stop();

  assert.equal((await batches()).length, batchesBefore, 'no analytics batch arrived');
  assert.equal((await reports()).length, reportsBefore, 'no crash report arrived');
});

test('a fatal signal leaves a marker that the next start sends to the crash-report address', { timeout: 180000 }, async () => {
  const consent = { 'telemetry_consent.json': '{\n  "opted_in": true,\n  "decided_at": 1700000000\n}' };
  const reportsBefore = (await reports()).length;

  step('A launch with consent crashes on purpose.');
  const first = await launch({ files: consent });
  const marker = path.join(dataDir(first), 'crash_marker');
  assert.ok(!fs.existsSync(marker));
  await activateAction('automation-crash', '[]').catch(() => {});
  await waitUntil(async () => !(await appIsRunning()), { timeout: 15000, what: 'the crashed application to go' });
  await waitUntil(() => fs.existsSync(marker), { timeout: 5000, what: 'the crash marker' });
  assert.match(fs.readFileSync(marker, 'utf8'), /^tallowmere-crash 1\nsignal 11\ntime \d+\npid \d+\n$/);
  const carry = keepFiles(first, ['telemetry_consent.json', 'anon_id', 'crash_marker']);
  // Nothing was sent while the process died.
  assert.equal((await reports()).length, reportsBefore);
  await first.stop().catch(() => {});

  step('The next start sends the marker and removes it.');
  const second = await launch({ files: carry });
  const report = await waitUntil(
    async () => (await reports()).slice(reportsBefore).find((r) => r.event.level === 'fatal'),
    { what: 'the crash report' },
  );
  assert.equal(report.event.exception.values[0].type, 'SIGSEGV');
  assert.equal(report.event.release, APP_VERSION);
  assert.equal(report.event.contexts.os.name, 'Linux');
  await waitUntil(() => !fs.existsSync(path.join(dataDir(second), 'crash_marker')), { what: 'the marker to go' });
  await second.stop();
});
