// Self-update end to end, on the build users run: the stand-in offers a newer signed
// release; the running application finds it with its silent check after start-up,
// downloads it with progress events, offers the restart in the update banner, and on
// "Restart to update" installs it into a temporary install folder (the automation build's
// TALLOWMERE_UPDATE_INSTALL_DIR) unpacked from the running version's release package, and
// restarts into it (logged through TALLOWMERE_UPDATE_RESTART_LOG instead of replacing the
// process the test drives). A folder that holds more than the program is never touched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By } from 'selenium-webdriver';
import {
  appBinary, appId, isShown, openScreen, repoRoot, screenshot, signInIfGated, useApp, waitUntil,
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

// Runs a command to its end: its exit code and what it printed.
function run(cmd, args, { env, cwd, timeout = 60000 } = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env, cwd, timeout }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout: String(stdout), stderr: String(stderr) }));
  });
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

test('a release installed as the README says, with no checkout at hand: its own desktop entry opens tallowmere: links in the running program, outlives an update in place and goes on removal', async () => {
  await control({ reset: true, version: '2.5.0' });
  const entryId = `${appId}.desktop`;
  const restartLog = path.join(work, 'entry-restarts.txt');
  const theirs = '[Default Applications]\ntext/html=other-browser.desktop\n';
  let home; let installDir; let entry; let icon; let mimeapps; let userEnv;
  const app = await launch({
    // The program the user starts: the one in the release's folder, which then updates itself.
    binary: (dirs) => path.join(dirs.HOME, '.local', 'opt', 'tallowmere', 'bin', 'tallowmere'),
    prepare: (dirs) => {
      home = dirs.HOME;
      installDir = path.join(home, '.local', 'opt', 'tallowmere');
      entry = path.join(dirs.XDG_DATA_HOME, 'applications', entryId);
      icon = path.join(dirs.XDG_DATA_HOME, 'icons', 'hicolor', '32x32', 'apps', `${appId}.png`);
      mimeapps = path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list');
      userEnv = { ...process.env, ...dirs };
      unpackProjectPackage(installDir);
      // Another program's default, which the entry's install and removal leave alone.
      fs.writeFileSync(mimeapps, theirs);
      // "Installing a release": the entry from the package alone, run in the home folder
      // with nothing of this checkout in the environment.
      const out = execFileSync(path.join(installDir, 'bin', 'tallowmere'), ['--install-desktop-entry'],
        { cwd: home, env: { PATH: process.env.PATH, ...dirs }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
      step(out.trim());
    },
    env: { TALLOWMERE_UPDATE_RESTART_LOG: restartLog },
  });
  try {
    const d = app.driver;
    const program = path.join(fs.realpathSync(installDir), 'bin', 'tallowmere');
    const written = fs.readFileSync(entry, 'utf8');
    assert.ok(written.split('\n').includes(`Exec=${program} %u`), written);
    assert.match(written, /^MimeType=x-scheme-handler\/tallowmere;$/m);
    assert.deepEqual(fs.readFileSync(icon), fs.readFileSync(path.join(repoRoot, 'config', 'icons', '32x32.png')));
    const valid = await run('desktop-file-validate', [entry], { env: userEnv });
    assert.equal(valid.code, 0, valid.stdout + valid.stderr);
    const query = await run('xdg-mime', ['query', 'default', 'x-scheme-handler/tallowmere'], { env: userEnv });
    assert.equal(query.stdout, `${entryId}\n`, query.stderr);
    assert.equal(fs.readFileSync(mimeapps, 'utf8'), `[Default Applications]\nx-scheme-handler/tallowmere=${entryId};\ntext/html=other-browser.desktop\n`);

    step('gio open of a tallowmere: link');
    const ignored = () => app.log.join('').split('\n').filter((l) => l.startsWith('[auth] callback link ignored')).length;
    const before = ignored();
    const opened = await run('gio', ['open', 'tallowmere://oauth/callback?state=not-a-sign-in'], { env: userEnv });
    assert.equal(opened.code, 0, opened.stderr);
    await waitUntil(() => ignored() > before, { what: 'the link in the running program', timeout: 30000 });

    step('the update in place');
    await signInIfGated(d);
    await waitUntil(() => isShown(d, 'update-toast'), { timeout: 30000, what: 'the update banner' });
    await d.findElement(By.id('update-toast-install')).click();
    await waitUntil(() => fs.existsSync(restartLog), { timeout: 20000, what: 'the restart' });
    assert.equal(fs.readFileSync(restartLog, 'utf8'), `${program}\n`);
    assert.equal(fs.readFileSync(path.join(installDir, 'share', 'tallowmere', 'VERSION'), 'utf8'), '2.5.0\n');
    assert.deepEqual(fs.readdirSync(path.dirname(installDir)), ['tallowmere'], 'no staging or old folder left');
    // The entry is as it was, still valid, and a link now starts the new version (the
    // stand-in's release prints its version).
    assert.equal(fs.readFileSync(entry, 'utf8'), written);
    const still = await run('desktop-file-validate', [entry], { env: userEnv });
    assert.equal(still.code, 0, still.stdout + still.stderr);
    const started = await run('gio', ['open', 'tallowmere://after-the-update'], { env: userEnv });
    assert.equal(started.code, 0, started.stderr);
    assert.equal(started.stdout, 'tallowmere 2.5.0\n');

    // Removed by the program (the build the package was made from: the stand-in's new
    // version is only a script): no entry, no icon, no handler, the other program's line kept.
    step('the entry removed');
    const removed = await run(appBinary(), ['--remove-desktop-entry'], { cwd: home, env: userEnv });
    assert.equal(removed.code, 0, removed.stderr);
    step(removed.stdout.trim());
    assert.equal(fs.existsSync(entry), false, 'no entry');
    assert.equal(fs.existsSync(icon), false, 'no icon');
    assert.equal(fs.readFileSync(mimeapps, 'utf8'), theirs);
    const none = await run('xdg-mime', ['query', 'default', 'x-scheme-handler/tallowmere'], { env: userEnv });
    assert.equal(none.stdout, '');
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
    // Other programs' files beside the release's: none is named, as they are not the
    // user's to move out.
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
    assert.equal(installed, `install failed: not updatable: ${sentence.slice(0, -1).replace(/^The/, 'the')}`);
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
