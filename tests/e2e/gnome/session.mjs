// A real GNOME Shell session, headless on Wayland, in private folders: a private system bus
// (the shell needs one), a private session bus that can start the application by D-Bus
// activation, and the shell with its JavaScript Eval interface open, through which the tests read
// and act on windows and notifications as the user's clicks would. Stopped again by `stop()`.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeTempHome } from '../../shell/webdriver.mjs';
import { exited, terminate, waitUntil } from '../children.mjs';
import { DesktopSession, run, startLogged, startSessionBus } from '../desktop.mjs';

export { startLogged, terminate, waitUntil };

export const TRAY_EXTENSION = 'ubuntu-appindicators@ubuntu.com';

const SYSTEM_BUS_CONFIG = (socket) => `<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
`;

export class GnomeSession extends DesktopSession {
  // `applications`: launcher entries to install, { 'name.desktop': text }; `services`: D-Bus
  // session services, { 'name.service': text }. `env`: added to every process of the session.
  static start({ applications = {}, services = {}, env = {} } = {}) {
    const session = new GnomeSession(makeTempHome(), env);
    return DesktopSession.begin(session, async () => {
      session.#install(applications, services);
      await session.#startBuses();
      await session.#startShell();
    });
  }

  constructor(home, extra) {
    super(home, {
      WAYLAND_DISPLAY: 'wayland-0',
      XDG_SESSION_TYPE: 'wayland',
      XDG_CURRENT_DESKTOP: 'GNOME',
      SHELL: '/bin/sh',
    }, extra);
  }

  #install(applications, services) {
    const apps = path.join(this.env.XDG_DATA_HOME, 'applications');
    const dbus = path.join(this.env.XDG_DATA_HOME, 'dbus-1', 'services');
    mkdirSync(apps, { recursive: true });
    mkdirSync(dbus, { recursive: true });
    for (const [name, text] of Object.entries(applications)) writeFileSync(path.join(apps, name), text);
    for (const [name, text] of Object.entries(services)) writeFileSync(path.join(dbus, name), text);
  }

  async #startBuses() {
    const config = path.join(this.home.root, 'system-bus.conf');
    const socket = path.join(this.home.root, 'system_bus_socket');
    writeFileSync(config, SYSTEM_BUS_CONFIG(socket));
    const system = startLogged('dbus-daemon', ['--config-file', config, '--nofork', '--nopidfile'], this.env);
    this.children.push(system);
    this.env.DBUS_SYSTEM_BUS_ADDRESS = `unix:path=${socket}`;
    // The session bus starts what it activates with this environment, so a program it starts
    // reaches the shell's display.
    this.children.push(await startSessionBus(this.env, this.home.root));
  }

  async #startShell() {
    const shell = startLogged('gnome-shell',
      ['--headless', '--wayland', '--virtual-monitor', '1280x800', '--unsafe-mode', '--no-x11'], this.env);
    this.children.push(shell);
    this.shell = shell;
    await waitUntil(async () => {
      if (exited(shell)) throw new Error(`gnome-shell ended: ${shell.output}`);
      return (await this.eval('!Main.layoutManager._startingUp').catch(() => false)) === true;
    }, 'GNOME Shell to start', 60000);
  }

  // Runs JavaScript in the shell and answers its value (the shell answers it as JSON).
  async eval(script) {
    const result = await run('gdbus', ['call', '--session', '--dest', 'org.gnome.Shell',
      '--object-path', '/org/gnome/Shell', '--method', 'org.gnome.Shell.Eval', script], this.env, 10000);
    if (result.code !== 0) throw new Error(`Eval: ${result.stderr}`);
    const match = /^\((true|false), '(.*)'\)\s*$/s.exec(result.stdout);
    if (!match) throw new Error(`Eval: unexpected answer ${result.stdout}`);
    const text = match[2].replace(/\\'/g, "'").replace(/\\\\/g, '\\');
    if (match[1] !== 'true') throw new Error(`Eval failed: ${text}`);
    return text === '' ? undefined : JSON.parse(text);
  }

  gsettings(...args) {
    return run('gsettings', args, this.env);
  }

  async setTrayExtension(enabled) {
    const value = enabled ? `['${TRAY_EXTENSION}']` : '@as []';
    const set = await this.gsettings('set', 'org.gnome.shell', 'enabled-extensions', value);
    if (set.code !== 0) throw new Error(`gsettings: ${set.stderr}`);
    await waitUntil(async () => (await this.eval(
      `(() => { const e = Main.extensionManager.lookup('${TRAY_EXTENSION}'); return !!e && e.state === 1; })()`,
    )) === enabled, `the tray extension to be ${enabled ? 'on' : 'off'}`, 15000);
  }

  // The application's windows as the window manager sees them (on Wayland the window class is
  // the app_id, which names the launcher).
  windows(appId) {
    return this.eval(`global.display.list_all_windows()
      .filter((w) => w.get_gtk_application_id() === '${appId}')
      .map((w) => ({ title: w.get_title(), wmClass: w.get_wm_class(), minimized: w.minimized, pid: w.get_pid(),
                     hidden: w.is_hidden(), appears_focused: w.appears_focused }))`);
  }

  // The notifications in the shell's message tray, per source.
  notifications() {
    return this.eval(`Main.messageTray.getSources().flatMap((s) => s.notifications.map((n) => (
      { source: s.title, title: n.title, body: n.bannerBodyText })))`);
  }

  // Clicks the newest notification with `title`, as a click on its banner does.
  async clickNotification(title) {
    const clicked = await this.eval(`(() => {
      const found = Main.messageTray.getSources().flatMap((s) => s.notifications)
        .filter((n) => n.title === ${JSON.stringify(title)}).pop();
      if (!found) return false;
      found.activate();
      return true;
    })()`);
    if (!clicked) throw new Error(`no notification "${title}" to click`);
  }

  // What the top bar's and the dash's "Quit" do.
  async requestQuit(desktopId) {
    const found = await this.eval(`(() => {
      const app = imports.gi.Shell.AppSystem.get_default().lookup_app('${desktopId}');
      if (!app) return false;
      app.request_quit();
      return true;
    })()`);
    if (!found) throw new Error(`GNOME Shell knows no application ${desktopId}`);
  }

  // What a click on the launcher in the application list does.
  async launch(desktopId) {
    const found = await this.eval(`(() => {
      const app = imports.gi.Shell.AppSystem.get_default().lookup_app('${desktopId}');
      if (!app) return false;
      app.activate();
      return true;
    })()`);
    if (!found) throw new Error(`GNOME Shell knows no application ${desktopId}`);
  }

}
