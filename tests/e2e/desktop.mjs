// What the suites in real desktops share: children whose output is kept, bounded commands, and a
// private session bus that starts what it activates with the desktop's environment.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { exited, terminate, waitUntil } from './children.mjs';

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

// What a session in a real desktop has in common: private folders (`home`), an environment of
// its own that names none of the caller's displays or buses, the children it started, stopped
// in reverse order.
export class DesktopSession {
  // `settings`: the desktop's own variables; `extra`: the test's.
  constructor(home, settings, extra) {
    this.home = home;
    this.children = [];
    const env = { ...home.env };
    for (const key of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'DBUS_SYSTEM_BUS_ADDRESS',
      'XAUTHORITY', 'GDK_BACKEND', 'SWAYSOCK', 'DESKTOP_STARTUP_ID', 'XDG_ACTIVATION_TOKEN']) delete env[key];
    this.env = {
      ...env,
      XDG_DATA_DIRS: `${env.XDG_DATA_HOME}:/usr/local/share:/usr/share`,
      NO_AT_BRIDGE: '1',
      ...settings,
      ...extra,
    };
  }

  // Answers the session once `steps` have run; when one fails, what was started is stopped.
  static async begin(session, steps) {
    try {
      await steps();
      return session;
    } catch (error) {
      await session.stop();
      throw error;
    }
  }

  async stop() {
    for (const child of this.children.reverse()) await terminate(child);
    this.children = [];
    this.home.cleanup();
  }
}

// GTK and GLib complaining in an application's output.
export const GTK_WARNINGS = /Gtk-CRITICAL|Gtk-WARNING|GLib-GObject-CRITICAL|GLib-CRITICAL|GLib-WARNING|GLib-GIO-CRITICAL|GLib-GIO-WARNING|Gdk-CRITICAL|Gdk-WARNING/;

export const PANEL_SIZE = 32;

// One bottom panel: the window list, the tray, a clock. The stock configuration names plugins
// Debian packages separately.
const PANEL_CONFIG = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="${PANEL_SIZE}"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="tasklist"/>
    <property name="plugin-2" type="string" value="systray"/>
    <property name="plugin-3" type="string" value="clock"/>
  </property>
</channel>
`;

// xfce4-panel's arguments: it does not wait for a window manager (there may be none).
export const PANEL_ARGS = ['--disable-wm-check'];

// The panel's configuration in the user's configuration folder, where xfconfd reads it.
export function writePanelConfig(configHome) {
  const channels = path.join(configHome, 'xfce4', 'xfconf', 'xfce-perchannel-xml');
  mkdirSync(channels, { recursive: true });
  writeFileSync(path.join(channels, 'xfce4-panel.xml'), PANEL_CONFIG);
}

// Resolves once a panel (`child`) hosts status items: its watcher reports a registered host.
export async function waitForTrayHost(env, child, timeoutMs = 20000) {
  await waitUntil(async () => {
    if (exited(child)) throw new Error(`the panel ended: ${child.output ?? ''}`);
    const answer = await run('gdbus', ['call', '--session', '--dest', 'org.kde.StatusNotifierWatcher',
      '--object-path', '/StatusNotifierWatcher', '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.kde.StatusNotifierWatcher', 'IsStatusNotifierHostRegistered'], env, 5000);
    return /true/.test(answer.stdout);
  }, 'the panel to host status items', timeoutMs);
}
