// Self-update end to end, on the build users run: the stand-in offers a newer signed
// release; the running application finds it with its silent check after start-up,
// downloads it with progress events, offers the restart in the update banner, and on
// "Restart to update" installs it into a temporary install folder (the automation build's
// TALLOWMERE_UPDATE_INSTALL_DIR) unpacked from the running version's release package, and
// restarts into it (logged through TALLOWMERE_UPDATE_RESTART_LOG instead of replacing the
// process the test drives). A folder that holds more than the program is never touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  appBinary, isShown, openScreen, repoRoot, screenshot, signInIfGated, useApp, waitUntil,
} from './lib/app.mjs';
import { APP_VERSION } from './lib/version.mjs';

const step = (what) => process.stderr.write(`[e2e update] ${what}\n`);

// Each test launches the application on an install folder of its own under `work`.
const { standin, launch, scratch: work } = useApp({ start: false, scratch: 'tallowmere-e2e-update-' });

async function control(body) {
  const res = await fetch(`${standin.url}/updates/_control`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
  return res.json();
}

// The stand-in's release package of `version`, unpacked with tar as a person does it:
// into `into` (a folder of its own, `tallowmere-{version}/` renamed to `as`), or with its
// top folder stripped into a folder that holds other things.
async function unpackRelease(version, into, { as, strip = false } = {}) {
  const res = await fetch(`${standin.url}/updates/tallowmere-${version}.tar.gz`);
  assert.equal(res.status, 200);
  const file = path.join(work, `tallowmere-${version}.tar.gz`);
  fs.writeFileSync(file, Buffer.from(await res.arrayBuffer()));
  fs.mkdirSync(into, { recursive: true });
  execFileSync('tar', ['-C', into, '-xzf', file, ...(strip ? ['--strip-components=1'] : [])]);
  fs.rmSync(file);
  if (as) fs.renameSync(path.join(into, `tallowmere-${version}`), as);
}

// The release package the project's release-package step makes from the build under
// test, unpacked with tar into a folder of its own at `as`; answers the list's path.
function unpackProjectPackage(as) {
  const build = path.dirname(path.dirname(appBinary()));
  const header = fs.readFileSync(path.join(build, 'generated', 'config', 'release_package.h'), 'utf8');
  const list = /kPackageListFile = "([^"]+)"/.exec(header)[1];
  const out = path.join(work, 'release');
  execFileSync('cmake', [`-DBUILD_DIR=${build}`, `-DOUT_DIR=${out}`, `-DVERSION=${APP_VERSION}`, `-DLIST=${list}`,
    '-P', path.join(repoRoot, 'cmake', 'release_package.cmake')], { stdio: ['ignore', 'ignore', 'inherit'] });
  fs.mkdirSync(path.dirname(as), { recursive: true });
  execFileSync('tar', ['-C', path.dirname(as), '-xzf', path.join(out, `tallowmere-${APP_VERSION}.tar.gz`)]);
  fs.renameSync(path.join(path.dirname(as), `tallowmere-${APP_VERSION}`), as);
  fs.rmSync(out, { recursive: true });
  return list;
}

// Everything under `dir`, as the package's list names it: folders end in "/", links are
// entries and are not followed.
function entries(dir, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
    const name = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(`${name}/`, ...entries(dir, name));
    else out.push(name);
  }
  return out.sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b))));
}

// Every file's bytes and every link's target under `dir`.
function contents(dir) {
  const out = {};
  for (const name of entries(dir)) {
    const full = path.join(dir, name);
    const st = fs.lstatSync(full);
    if (st.isSymbolicLink()) out[name] = `-> ${fs.readlinkSync(full)}`;
    else if (st.isFile()) out[name] = fs.readFileSync(full, 'latin1');
  }
  return out;
}

const downloadsSoFar = async () => (await (await fetch(`${standin.url}/updates/_control`)).json()).downloads;

test('the project\'s own release package, unpacked into a folder of its own, takes a newer signed release: found, downloaded with progress, installed and restarted into', async () => {
  // A package of about half a megabyte, sent in 16 KiB pieces with a pause before each,
  // so the download gives several progress events.
  await control({ reset: true, version: '2.5.0', padding_kib: 512, delay_ms: 30 });
  // Installed as a person installs a release: the project's own package of the running
  // version, unpacked into a folder of its own.
  const installDir = path.join(work, 'opt', 'tallowmere');
  const listFile = unpackProjectPackage(installDir);
  const listed = () => fs.readFileSync(path.join(installDir, listFile), 'utf8').split('\n');
  assert.equal(listed()[0], `# tallowmere ${APP_VERSION}`);
  assert.deepEqual(entries(installDir), listed().slice(1, -1), 'the package holds exactly its list');
  assert.ok(entries(installDir).includes('bin/tallowmere'));
  const downloads = await downloadsSoFar();
  const restartLog = path.join(work, 'restarts.txt');

  const app = await launch({
    env: { TALLOWMERE_UPDATE_INSTALL_DIR: installDir, TALLOWMERE_UPDATE_RESTART_LOG: restartLog },
  });
  try {
    const d = app.driver;
    // Record the native events as the page receives them (the first check runs 4 s after
    // start-up).
    await d.executeScript(`
      window.__updateEvents = [];
      for (const name of ['update-download-progress', 'update-ready'])
        window.shellBridge.listen(name, (e) => window.__updateEvents.push([name, e.payload]));`);

    await signInIfGated(d);
    step('waiting for the update banner');
    await waitUntil(() => isShown(d, 'update-toast'), { timeout: 30000, what: 'the update banner' });
    const textOf = (id) => d.executeScript('return document.getElementById(arguments[0]).textContent;', id);
    assert.equal(await textOf('update-toast-text'), 'TallowMere 2.5.0 is ready');
    assert.equal(await isShown(d, 'sidebar-update-btn'), true, 'the sidebar chip');
    const file = await screenshot(d, 'update-toast');
    step(`screenshot ${file}`);

    const events = await d.executeScript('return window.__updateEvents;');
    const progress = events.filter(([name]) => name === 'update-download-progress').map(([, p]) => p);
    assert.ok(progress.length >= 4, `several progress events, got ${progress.length}`);
    for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i].downloaded > progress[i - 1].downloaded);
    const last = progress[progress.length - 1];
    assert.equal(last.downloaded, last.total, 'the count ends at the announced size');
    assert.equal(last.version, '2.5.0');
    assert.deepEqual(events[events.length - 1], ['update-ready', { version: '2.5.0' }]);
    assert.equal(await downloadsSoFar(), downloads + 1, 'one download');

    step('restart to update');
    await d.findElement(By.id('update-toast-install')).click();
    await waitUntil(() => fs.existsSync(restartLog), { timeout: 20000, what: 'the restart' });
    assert.equal(fs.readFileSync(restartLog, 'utf8'), `${path.join(installDir, 'bin', 'tallowmere')}\n`);
    assert.equal(fs.readFileSync(path.join(installDir, 'share', 'tallowmere', 'VERSION'), 'utf8'), '2.5.0\n');
    assert.match(fs.readFileSync(path.join(installDir, 'bin', 'tallowmere'), 'utf8'), /tallowmere 2\.5\.0/);
    assert.equal(listed()[0], '# tallowmere 2.5.0');
    assert.deepEqual(entries(installDir), listed().slice(1, -1), 'exactly what the new list names');
    assert.deepEqual(fs.readdirSync(path.dirname(installDir)), ['tallowmere'], 'no staging or old folder left');
    assert.equal(await isShown(d, 'update-toast'), false, 'the banner hid on the click');
  } finally {
    await app.stop();
  }
});

test('an update offered to a build tree is refused; Settings says how to update it and the tree is intact', async () => {
  // What scripts/run.sh starts: build/bin/tallowmere, whose folder above bin/ is the build
  // tree, not a package's install folder.
  const { downloads } = await control({ reset: true, version: '2.5.0' });
  const tree = path.join(work, 'checkout', 'build');
  const files = {
    'bin/tallowmere': `#!/bin/sh\necho "tallowmere ${APP_VERSION}"\n`,
    'CMakeCache.txt': 'CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n',
    'CMakeFiles/tallowmere_core.dir/json.cpp.o': 'object\n',
  };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(tree, name)), { recursive: true });
    fs.writeFileSync(path.join(tree, name), text);
  }
  const restartLog = path.join(work, 'build-tree-restarts.txt');
  const app = await launch({
    env: { TALLOWMERE_UPDATE_INSTALL_DIR: tree, TALLOWMERE_UPDATE_RESTART_LOG: restartLog },
  });
  try {
    const d = app.driver;
    await signInIfGated(d);
    await openScreen(d, 'settings');
    const sentence = `This copy was built from source in ${tree}: update it with git and scripts/run.sh.`;
    // The silent check 4 s after start-up finds the release; its download is refused.
    const status = () => d.executeScript("return document.getElementById('update-status').textContent;");
    await waitUntil(async () => (await status()).endsWith(sentence), { timeout: 30000, what: 'the refusal in Settings' });
    assert.equal(await status(), `Version 2.5.0 is available. ${sentence}`);
    await d.executeScript("document.getElementById('settings-section-about').scrollIntoView({block: 'center'});");
    step(`screenshot ${await screenshot(d, 'update-build-tree-settings')}`);
    assert.equal(await isShown(d, 'update-toast'), false, 'no restart is offered');

    const state = await (await fetch(`${standin.url}/updates/_control`)).json();
    assert.equal(state.downloads, downloads, 'nothing downloaded');
    assert.equal(fs.existsSync(restartLog), false, 'no restart');
    for (const [name, text] of Object.entries(files)) assert.equal(fs.readFileSync(path.join(tree, name), 'utf8'), text, name);
    assert.deepEqual(fs.readdirSync(tree).sort(), ['CMakeCache.txt', 'CMakeFiles', 'bin']);
    assert.deepEqual(fs.readdirSync(path.dirname(tree)), ['build'], 'nothing unpacked beside it');
  } finally {
    await app.stop();
  }
});

test('a release unpacked into a ~/.local that holds other things is never updated: nothing fetched, every byte kept', async () => {
  // `tar -C ~/.local --strip-components=1 -xzf tallowmere-….tar.gz`: the program runs, but
  // the folder above its bin/ is the user's, with another program's data, Tallowmere's own
  // data folder and the keyring.
  await control({ reset: true, version: '2.5.0' });
  const local = path.join(work, 'home', '.local');
  await unpackRelease(APP_VERSION, local, { strip: true });
  const theirs = {
    'share/otherapp/precious.txt': 'another program\'s data\n',
    'share/com.brastane.tallowmere/transcripts/t1.json': '{"id":"t1"}',
    'share/com.brastane.tallowmere/settings.json': '{}',
    'share/keyrings/login.keyring': 'secrets',
  };
  for (const [name, text] of Object.entries(theirs)) {
    fs.mkdirSync(path.dirname(path.join(local, name)), { recursive: true });
    fs.writeFileSync(path.join(local, name), text);
  }
  const before = contents(local);
  const downloads = await downloadsSoFar();
  const restartLog = path.join(work, 'local-restarts.txt');
  const app = await launch({
    env: { TALLOWMERE_UPDATE_INSTALL_DIR: local, TALLOWMERE_UPDATE_RESTART_LOG: restartLog },
  });
  try {
    const d = app.driver;
    await signInIfGated(d);
    await openScreen(d, 'settings');
    const sentence = `The folder ${local} holds more than Tallowmere, or was not made from a release package: unpack the new version into a folder of its own, such as ~/.local/opt/tallowmere, as "Installing a release" in the README says.`;
    const status = () => d.executeScript("return document.getElementById('update-status').textContent;");
    await waitUntil(async () => (await status()).endsWith(sentence), { timeout: 30000, what: 'the refusal in Settings' });
    assert.equal(await status(), `Version 2.5.0 is available. ${sentence}`);
    // "Check for updates" again, and an install asked for directly: refused the same way.
    await d.executeScript("document.getElementById('settings-section-about').scrollIntoView({block: 'center'});");
    await d.findElement(By.id('update-check-btn')).click();
    await waitUntil(async () => (await status()).endsWith(sentence), { timeout: 30000, what: 'the refusal again' });
    const installed = await d.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.shellBridge.invoke('install_update').then(() => done('installed'), (e) => done(String(e?.message ?? e)));`);
    assert.equal(installed, `install failed: not updatable: the folder ${local} holds more than Tallowmere, or was not made from a release package: unpack the new version into a folder of its own, such as ~/.local/opt/tallowmere, as "Installing a release" in the README says`);
    step(`screenshot ${await screenshot(d, 'update-home-local-settings')}`);
    assert.equal(await isShown(d, 'update-toast'), false, 'no restart is offered');
    assert.equal(await downloadsSoFar(), downloads, 'nothing downloaded');
    assert.equal(fs.existsSync(restartLog), false, 'no restart');
    assert.deepEqual(contents(local), before, 'every file still there, byte for byte');
    assert.deepEqual(fs.readdirSync(path.dirname(local)), ['.local'], 'nothing unpacked beside it');
  } finally {
    await app.stop();
  }
});

test('a start after an update swap a crash cut short puts the install folder back', async () => {
  // What a kill between the two renames of a swap leaves (on a file system without the
  // one-step exchange): no install folder, the old version aside, a staging folder.
  const opt = path.join(work, 'crashed');
  const installDir = path.join(opt, 'tallowmere');
  const aside = path.join(opt, '.tallowmere.old-Ab3dE9');
  fs.mkdirSync(path.join(aside, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(aside, 'bin', 'tallowmere'), `#!/bin/sh\necho "tallowmere ${APP_VERSION}"\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(opt, '.tallowmere.staging-Zx81Qp', 'bin'), { recursive: true });

  const app = await launch({ env: { TALLOWMERE_UPDATE_INSTALL_DIR: installDir } });
  try {
    await waitUntil(() => fs.existsSync(path.join(installDir, 'bin', 'tallowmere')), {
      timeout: 20000,
      what: 'the install folder put back',
    });
    assert.match(fs.readFileSync(path.join(installDir, 'bin', 'tallowmere'), 'utf8'), /tallowmere 2\.4\.1/);
    assert.deepEqual(fs.readdirSync(opt), ['tallowmere'], 'nothing left beside it');
  } finally {
    await app.stop();
  }
});
