// Where the window comes back, end to end: moved away by the user, hidden with
// Shift+Super+T and shown again from the tray's "Open Tallowmere", it is placed at the top
// right of its monitor (20 px from the right edge, 28 px from the top of the 1920 px screen);
// and the same with a window manager (twm) that frames the window and places windows by
// its own rules when it maps them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appId, screenshot, sleep, useApp, waitUntil } from './lib/app.mjs';

const SCREEN_W = 1920;
let wm = null;

// The window manager ends first, before the application is stopped.
after(() => {
  if (wm && wm.exitCode === null) wm.kill('SIGTERM');
});
const { app } = useApp();

const step = (what) => process.stderr.write(`[e2e window_placement] ${what}\n`);

function run(cmd, args, { timeout = 15000 } = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env: { ...process.env, ...app.dirs }, timeout }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, stdout: String(stdout), stderr: String(stderr) }));
  });
}

// The application's window (the client) and the window around it that the X server shows
// (the window manager's frame, or the client itself without one): id and absolute box.
async function windowBoxes() {
  const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^Tallowmere$']);
  const client = found.stdout.trim().split('\n').filter(Boolean)[0];
  if (!client) return null;
  const info = async (id) => {
    const { stdout } = await run('xwininfo', ['-id', id]);
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
    // The X border lies outside the window's box: counted in, the box is the outer one.
    const border = num('Border width') || 0;
    return {
      id, border,
      x: num('Absolute upper-left X') - border,
      y: num('Absolute upper-left Y') - border,
      width: num('Width') + 2 * border,
      height: num('Height') + 2 * border,
    };
  };
  // Up the tree to the child of the root window.
  let top = client;
  for (let i = 0; i < 8; i += 1) {
    const { stdout } = await run('xwininfo', ['-id', top, '-tree']);
    const parent = /Parent window id: (0x[0-9a-f]+)(.*)/.exec(stdout);
    if (!parent || /\(the root window\)/.test(parent[2])) break;
    top = parent[1];
  }
  return { client: await info(client), frame: await info(top) };
}

const press = () => run('xdotool', ['key', '--clearmodifiers', 'super+shift+t']);

// The tray menu's item with this label, clicked as a tray host does (dbusmenu Event).
async function clickTrayItem(label) {
  const menu = '/org/ayatana/NotificationItem/tallowmere/Menu';
  const { stdout } = await run('gdbus', ['call', '--session', '--dest', appId, '--object-path', menu,
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
  const item = [...stdout.matchAll(/<\((\d+), \{([^}]*)\}/g)].find((m) => m[2].includes(`'label': <'${label}'>`));
  assert.ok(item, `the tray item ${label}: ${stdout.slice(0, 400)}`);
  const r = await run('gdbus', ['call', '--session', '--dest', appId, '--object-path', menu,
    '--method', 'com.canonical.dbusmenu.Event', '--', item[1], 'clicked', '<0>', '0']);
  assert.equal(r.code, 0, r.stderr);
}

// Moves the window away (as a user drags it) and waits until it is there.
async function moveAway(x, y) {
  const b = await waitUntil(windowBoxes, { what: 'the window shown' });
  await run('xdotool', ['windowmove', b.client.id, String(x), String(y)]);
  return waitUntil(async () => {
    const now = await windowBoxes();
    return now && Math.abs(now.frame.x - x) < 40 && Math.abs(now.frame.y - y) < 40 ? now : null;
  }, { what: `the window moved to ${x},${y}` });
}

// Hides the window with the shortcut (a press lost on a busy X server is repeated once).
async function hideWithShortcut() {
  await press();
  const hidden = () => waitUntil(async () => !(await windowBoxes()), { what: 'the window hidden', timeout: 5000 });
  await hidden().catch(async () => {
    step('the press left no trace; pressing again');
    await press();
    await hidden();
  });
  await sleep(300);
  assert.equal(await windowBoxes(), null, 'one press hides it once');
}

// The window shown again, against the top right of the screen (the frame's outer edges).
// The right edge is exact; the top may differ by a few pixels where a window manager
// counts its title bar and border in its own way (twm puts the frame at 24 for 28), far
// from where the user had moved it.
const TOP_SLACK = 6;
const atTopRight = (b) => b && b.frame.x + b.frame.width === SCREEN_W - 20
  && Math.abs(b.frame.y - 28) <= TOP_SLACK;
async function placedTopRight(what) {
  let last = null;
  await waitUntil(async () => {
    last = await windowBoxes();
    return atTopRight(last);
  }, { what: `${what}: the window at the top right`, timeout: 10000 }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  });
  // Still there a moment later: nothing moves it back.
  await sleep(500);
  const still = await windowBoxes();
  assert.ok(atTopRight(still), JSON.stringify(still));
  return still;
}

test('without a window manager: hidden by the shortcut, shown from the tray, placed at the top right', { timeout: 60000 }, async () => {
  await moveAway(100, 200);
  await hideWithShortcut();
  step('tray: Open Tallowmere');
  await clickTrayItem('Open Tallowmere');
  const b = await placedTopRight('Open Tallowmere');
  assert.equal(b.frame.id, b.client.id, 'no frame without a window manager');
  await screenshot(app.driver, 'window-placement-1-tray');
});

test('under a window manager: moved, hidden and shown again by the shortcut and the tray, placed at the top right', { timeout: 90000 }, async (t) => {
  const twm = ['/usr/bin/twm', '/usr/local/bin/twm'].find((p) => fs.existsSync(p));
  if (!twm) {
    t.skip('twm is not installed (scripts/packages.txt)');
    return;
  }
  // New windows are placed where they ask to be, never by hand.
  const rc = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tm-twm-')), 'twmrc');
  // The test X server has only the "fixed" core font.
  const fonts = ['TitleFont', 'ResizeFont', 'MenuFont', 'IconFont', 'IconManagerFont'].map((f) => `${f} "fixed"`).join('\n');
  fs.writeFileSync(rc, `RandomPlacement\nUsePPosition "on"\nNoGrabServer\n${fonts}\n`);
  wm = spawn(twm, ['-f', rc], { env: { ...process.env, ...app.dirs }, stdio: ['ignore', 'ignore', 'pipe'] });
  wm.stderr.on('data', (d) => process.stderr.write(`[twm] ${d}`));
  await waitUntil(async () => {
    const b = await windowBoxes();
    return b && b.frame.id !== b.client.id;
  }, { what: 'the window framed by the window manager', timeout: 20000 });

  step('shortcut: hide and show');
  await moveAway(300, 400);
  await hideWithShortcut();
  await press();
  await placedTopRight('the shortcut');

  step('tray: Open Tallowmere while hidden');
  await moveAway(200, 300);
  await hideWithShortcut();
  await clickTrayItem('Open Tallowmere');
  const b = await placedTopRight('Open Tallowmere');
  assert.notEqual(b.frame.id, b.client.id);
  await screenshot(app.driver, 'window-placement-2-wm');
});
