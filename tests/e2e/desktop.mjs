// What the suites in real desktops share: children whose output is kept, bounded commands, and a
// private session bus that starts what it activates with the desktop's environment.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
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

// The monitor's arguments that see every notification call, its answer and the server's signals
// on the bus at `address` (`busctl monitor`, one JSON message a line).
export function notificationMonitorArgs(address) {
  return [`--address=${address}`, 'monitor', '--json=short',
    `--match=type='method_call',interface='${NOTIFICATIONS}'`,
    `--match=type='method_return'`,
    `--match=type='signal',interface='${NOTIFICATIONS}'`,
    `--match=type='signal',member='NameOwnerChanged',arg0='${NOTIFICATIONS}'`];
}

// The messages in a monitor's output so far.
export function busMessages(output) {
  const messages = [];
  for (const line of output.split('\n')) {
    if (!line.startsWith('{')) continue;
    try {
      messages.push(JSON.parse(line));
    } catch {
      // the line still being written
    }
  }
  return messages;
}

// What was asked of the notification server, in order, each Notify once the server answered it:
// { call: 'Notify', id, replaces, app, icon, summary, body, actions, desktopEntry } and
// { call: 'CloseNotification', id }. Only the connections that notify count, so a test
// dismissing a notification is not taken for the application.
export function notificationCalls(messages) {
  const answers = new Map();
  for (const m of messages) {
    if (m.type === 'method_return') answers.set(`${m.destination} ${m.reply_cookie}`, m.payload.data[0]);
  }
  const calls = messages.filter((m) => m.type === 'method_call' && m.interface === NOTIFICATIONS);
  const notifiers = new Set(calls.filter((m) => m.member === 'Notify').map((m) => m.sender));
  const seen = [];
  for (const m of calls) {
    if (!notifiers.has(m.sender)) continue;
    const data = m.payload.data;
    if (m.member === 'CloseNotification') {
      seen.push({ call: 'CloseNotification', id: data[0] });
    } else if (m.member === 'Notify') {
      const id = answers.get(`${m.sender} ${m.cookie}`);
      if (id === undefined) break; // not answered yet; what follows waits for it
      const [app, replaces, icon, summary, body, actions, hints] = data;
      const note = { call: 'Notify', id, replaces, app, icon, summary, body, actions };
      if (hints['desktop-entry']) note.desktopEntry = hints['desktop-entry'].data;
      seen.push(note);
    }
  }
  return seen;
}

// A screen written by `file args` as a PPM image, as { width, height, data } (3 bytes a pixel,
// red, green, blue).
export function readScreen(file, args, env) {
  return new Promise((resolve, reject) => {
    execFile(file, args, { env, encoding: 'buffer', maxBuffer: 64 << 20, timeout: 15000, killSignal: 'SIGKILL' },
      (error, stdout, stderr) => {
        if (error) return reject(new Error(`screen: ${stderr}`));
        const header = /^P6\n(\d+) (\d+)\n255\n/.exec(stdout.subarray(0, 32).toString('latin1'));
        if (!header) return reject(new Error('screen: not a PPM image'));
        return resolve({ width: Number(header[1]), height: Number(header[2]), data: stdout.subarray(header[0].length) });
      });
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

// Each suite starts its desktop's notification server itself, and only Plasma's suite has Plasma.
const NOTIFICATIONS = 'org.freedesktop.Notifications';
const PLASMA_SERVICE = /^org\.kde\./;
// What a bus of the other desktops may start: neither any notification server installed on the
// machine (the first notification would start one, racing the suite's) nor any part of Plasma.
export const WITHOUT_PLASMA = (name) => name !== NOTIFICATIONS && !PLASMA_SERVICE.test(name);
// What Plasma's bus may start: its parts, and no notification server but Plasma's own (a service
// file that waits for plasmashell to take the name, as at a real login). Not the splash screen,
// which a headless session never shows: its stand-in would wait a minute for it, outliving the bus.
export const PLASMA = (name, file) => name !== 'org.kde.KSplash'
  && (name !== NOTIFICATIONS || file === 'org.kde.plasma.Notifications.service');

// The services a session bus may start: the user's own folder (watched live, for what a suite
// installs there), and a copy of the installed ones that `allowed(name, file)` accepts.
function writeBusConfig(env, folder, allowed) {
  const copies = path.join(folder, 'bus-services');
  mkdirSync(copies, { recursive: true });
  const taken = new Set();
  for (const share of (env.XDG_DATA_DIRS ?? '/usr/local/share:/usr/share').split(':')) {
    if (!share || share === env.XDG_DATA_HOME) continue;
    const dir = path.join(share, 'dbus-1', 'services');
    let files = [];
    try {
      files = readdirSync(dir).filter((f) => f.endsWith('.service')).sort();
    } catch {
      continue;
    }
    for (const file of files) {
      const text = readFileSync(path.join(dir, file), 'utf8');
      const name = /^Name=(\S+)/m.exec(text)?.[1];
      if (!name || taken.has(name) || !allowed(name, file)) continue;
      taken.add(name);
      writeFileSync(path.join(copies, file), text);
    }
  }
  const config = path.join(folder, 'session-bus.conf');
  const own = env.XDG_DATA_HOME ? `  <servicedir>${path.join(env.XDG_DATA_HOME, 'dbus-1', 'services')}</servicedir>\n` : '';
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=${folder}</listen>
  <auth>EXTERNAL</auth>
${own}  <servicedir>${copies}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  return config;
}

// The arguments of a session bus listening in `folder` that starts only what `allowed` accepts
// of the installed services besides the user's own.
export function sessionBusArgs(env, folder, allowed = WITHOUT_PLASMA) {
  return [`--config-file=${writeBusConfig(env, folder, allowed)}`, '--nofork', '--nopidfile', '--print-address=1'];
}

// A session bus listening in `folder`; its address is set in `env` (which it also starts
// activated services with).
export async function startSessionBus(env, folder, allowed) {
  const bus = startLogged('dbus-daemon', sessionBusArgs(env, folder, allowed), env);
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
