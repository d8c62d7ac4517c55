// Shared fixtures for the install and package tests: an installed tree in a scratch folder, a
// Node.js that must never be chosen, private user folders, and the installed window under X.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
export { cleanup } from '../companions/helpers.mjs';
import { cleanup } from '../companions/helpers.mjs';
import { homeFolders } from '../helpers/scratch.mjs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PRODUCT = JSON.parse(fs.readFileSync(path.join(REPO, 'product.json'), 'utf8'));
export const APP_ID = PRODUCT.appId;
export const ICON_SIZES = [32, 128, 256];

// Runs a program to its end (bounded) and answers its exit code and output.
export function run(file, args, { env = process.env, cwd, timeoutMs = 60000 } = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { env, cwd, timeout: timeoutMs, killSignal: 'SIGKILL', maxBuffer: 64 << 20 },
      (error, stdout, stderr) => {
        const code = error ? (typeof error.code === 'number' ? error.code : -1) : 0;
        resolve({ code, stdout, stderr, killed: !!error?.killed });
      });
  });
}

export async function runOk(file, args, options) {
  const result = await run(file, args, options);
  if (result.code !== 0) {
    throw new Error(`${file} ${args.join(' ')} exited ${result.code}:\n${result.stdout}${result.stderr}`);
  }
  return result;
}

export function scratch(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  // The window's web processes may still be writing their caches just after it ends.
  cleanup(t, () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));
  return dir;
}

// Private HOME and XDG folders, with a `node` first on PATH and in CORVANTA_NODE that records
// every call and fails: the installed programs must use the runtime shipped beside them.
export function userEnv(root) {
  const dirs = homeFolders(root);
  const bin = path.join(root, 'fake-bin');
  const calls = path.join(root, 'fake-node-calls');
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'node'), `#!/bin/sh\necho "$0 $*" >> '${calls}'\nexit 1\n`,
    { mode: 0o755 });
  return {
    env: {
      ...process.env,
      ...dirs,
      PATH: `${bin}:/usr/bin:/bin`,
      CORVANTA_NODE: path.join(bin, 'node'),
      NO_AT_BRIDGE: '1',
    },
    dirs,
    fakeNodeCalls() {
      return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8') : '';
    },
  };
}

// Width and height from a PNG's header.
export function pngSize(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.toString('latin1', 1, 4) !== 'PNG' || bytes.toString('latin1', 12, 16) !== 'IHDR') {
    throw new Error(`${file} is not a PNG`);
  }
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

// One group of a desktop entry as key → value (localized keys keep their [locale]).
export function desktopEntry(file) {
  const entry = {};
  let inGroup = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('[')) inGroup = line === '[Desktop Entry]';
    else if (inGroup && line.includes('=') && !line.startsWith('#')) {
      const at = line.indexOf('=');
      entry[line.slice(0, at)] = line.slice(at + 1);
    }
  }
  return entry;
}

// Turns on start at login through the given corvantactl and answers the entry it wrote.
export async function writeAutostart(corvantactl, user) {
  const result = await runOk(corvantactl, ['app_settings_set', '{"autostart":true}'], { env: user.env });
  const entry = path.join(user.dirs.XDG_CONFIG_HOME, 'autostart', `${APP_ID}.desktop`);
  if (!fs.existsSync(entry)) throw new Error(`no autostart entry after ${result.stdout}`);
  return entry;
}

// The top-level windows of the X display as { id, name, instance, className }.
async function xWindows(env) {
  const { stdout } = await runOk('xwininfo', ['-root', '-tree'], { env });
  const windows = [];
  const pattern = /^\s*(0x[0-9a-f]+) "(.*)": \("([^"]*)" "([^"]*)"\)/;
  for (const line of stdout.split('\n')) {
    const match = pattern.exec(line);
    if (match) windows.push({ id: match[1], name: match[2], instance: match[3], className: match[4] });
  }
  return windows;
}

// GDK's hidden group-leader window carries the application's name too; only a mapped window is
// the one the user sees.
async function viewable(id, env) {
  const { stdout } = await run('xwininfo', ['-id', id], { env });
  return /Map State: IsViewable/.test(stdout);
}

async function windowPid(id, env) {
  const { stdout } = await run('xprop', ['-id', id, '_NET_WM_PID'], { env });
  const match = /= (\d+)/.exec(stdout);
  return match ? Number(match[1]) : null;
}

// The sizes of the icons the window carries for the window manager and the task bar.
async function windowIconSizes(id, env) {
  const { stdout } = await runOk('xprop', ['-id', id, '_NET_WM_ICON'], { env });
  return [...stdout.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => Number(m[1]));
}

function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

// Starts the desktop program as the launcher would, waits for its main window, reads what the
// window tells the desktop, then ends it with SIGTERM. Answers the window and the exit status.
export async function startAndTerminate(program, user, { windowTimeoutMs = 30000 } = {}) {
  const child = spawn(program, [], { env: user.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    stderr += chunk;
  });
  try {
    const deadline = Date.now() + windowTimeoutMs;
    let window = null;
    while (!window && Date.now() < deadline) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`${program} ended early (${child.exitCode ?? child.signalCode}): ${stderr}`);
      }
      for (const w of await xWindows(user.env)) {
        if (w.name === PRODUCT.name && (await windowPid(w.id, user.env)) === child.pid &&
            w.instance !== 'main-tray' && (await viewable(w.id, user.env))) {
          window = w;
        }
      }
      if (!window) await sleep(200);
    }
    if (!window) throw new Error(`${program} showed no window in ${windowTimeoutMs} ms: ${stderr}`);
    window.iconSizes = await windowIconSizes(window.id, user.env);
    // Still up a moment later: start-up did not end in a failure after the window appeared.
    await sleep(1000);
    const libraries = fs.readFileSync(`/proc/${child.pid}/maps`, 'utf8');
    if (child.exitCode !== null) throw new Error(`${program} ended after showing its window: ${stderr}`);
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    const status = await exitOf(child);
    clearTimeout(timer);
    return { window, status, stderr, libraries };
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exitOf(child);
    }
  }
}
