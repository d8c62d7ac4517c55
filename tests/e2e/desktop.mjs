// What the suites in real desktops share: children whose output is kept, bounded commands, and a
// private session bus that starts what it activates with the desktop's environment.
import { execFile, spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { exited } from './children.mjs';

const running = new Set();
process.once('exit', () => {
  for (const child of running) if (!exited(child)) child.kill('SIGKILL');
});

// A child whose output (standard output and error together) is kept for assertions.
export function startLogged(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.once('exit', () => running.delete(child));
  child.once('error', () => {});
  child.output = '';
  child.stdout.setEncoding('utf8').on('data', (c) => (child.output += c));
  child.stderr.setEncoding('utf8').on('data', (c) => (child.output += c));
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// Runs a command to its end (killed after `timeoutMs`); answers its code and output.
export function run(file, args, env, timeoutMs = 15000) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: timeoutMs, killSignal: 'SIGKILL', maxBuffer: 8 << 20 },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }));
  });
}

export async function waitLine(child, pattern, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const match = pattern.exec(child.output);
    if (match) return match;
    if (exited(child)) break;
    await sleep(25);
  }
  throw new Error(`no ${pattern} within ${timeoutMs} ms: ${child.output}`);
}

// A session bus listening in `folder`; its address is set in `env` (which it also starts
// activated services with).
export async function startSessionBus(env, folder) {
  const bus = startLogged('dbus-daemon',
    ['--session', '--nofork', '--nopidfile', '--print-address=1', `--address=unix:tmpdir=${folder}`], env);
  const [, address] = await waitLine(bus, /^(unix:\S+)\n/m, 10000);
  env.DBUS_SESSION_BUS_ADDRESS = address;
  return bus;
}

// GTK and GLib complaining in an application's output.
export const GTK_WARNINGS = /Gtk-CRITICAL|Gtk-WARNING|GLib-GObject-CRITICAL|GLib-CRITICAL|GLib-WARNING|GLib-GIO-CRITICAL|GLib-GIO-WARNING|Gdk-CRITICAL|Gdk-WARNING/;
