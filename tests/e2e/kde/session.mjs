// A real KDE Plasma session on Wayland, headless, in private folders: a session bus that may
// start Plasma's services, KWin on a virtual 1280x800 output, kded (whose module is the
// status-notifier watcher) and, when the test asks, plasmashell: the panel with its system tray
// (the status-notifier host) and Plasma's notification server. KWin's scripting reads and acts on
// windows, its screenshot interface takes the screen, and its fake input clicks.
import { copyFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeTempHome } from '../../shell/webdriver.mjs';
import { exited, terminate, waitUntil } from '../children.mjs';
import { KWIN_TOOL } from '../stack.mjs';
import {
  busMessages, DesktopSession, notificationCalls, notificationMonitorArgs, PLASMA, readScreen, run, startLogged,
  startSessionBus, waitForTrayHost, waitLine,
} from '../desktop.mjs';

export const SCREEN = { width: 1280, height: 800 };
const SOCKET = 'wayland-kde';
const NOTIFICATIONS = 'org.freedesktop.Notifications';

export class KdeSession extends DesktopSession {
  // `watcher`: whether kded, whose module is the status-notifier watcher, starts with KWin (as at a
  // login) or only with plasmashell. `launcher`: files of the installed application to put in the
  // user's data folder, { 'relative/path': text or Buffer } (its launcher, icons).
  static start({ launcher = {}, watcher = true, env = {} } = {}) {
    const session = new KdeSession(makeTempHome(), env);
    return DesktopSession.begin(session, async () => {
      for (const [name, content] of Object.entries(launcher)) {
        const file = path.join(session.env.XDG_DATA_HOME, name);
        mkdirSync(path.dirname(file), { recursive: true });
        writeFileSync(file, content);
      }
      session.children.push(await startSessionBus(session.env, session.home.root, PLASMA));
      // Every notification call and Plasma's answers and signals, from before anything notifies.
      session.monitor = startLogged('busctl', notificationMonitorArgs(session.env.DBUS_SESSION_BUS_ADDRESS), session.env);
      session.children.push(session.monitor);
      await waitLine(session.monitor, /^Monitoring bus message stream/m, 10000);
      await session.#startKwin();
      if (watcher) await session.startWatcher();
    });
  }

  constructor(home, extra) {
    super(home, {
      XDG_SESSION_TYPE: 'wayland',
      XDG_CURRENT_DESKTOP: 'KDE',
      KDE_FULL_SESSION: 'true',
      KDE_SESSION_VERSION: '5',
      QT_QPA_PLATFORM: 'wayland',
      GDK_BACKEND: 'wayland',
      WAYLAND_DISPLAY: SOCKET,
      // What a desktop's own tools may do, opened to the tests: screenshots and fake input.
      KWIN_SCREENSHOT_NO_PERMISSION_CHECKS: '1',
      KWIN_WAYLAND_NO_PERMISSION_CHECKS: '1',
      QT_LOGGING_RULES: 'kwin_scripting.debug=true',
    }, extra);
    this.scripts = 0;
  }

  async #startKwin() {
    // Debian's binary carries cap_sys_resource, which this sandbox cannot grant: a plain copy.
    const kwin = path.join(this.home.root, 'kwin_wayland');
    copyFileSync('/usr/bin/kwin_wayland', kwin);
    this.kwin = startLogged(kwin, ['--virtual', '--width', String(SCREEN.width), '--height', String(SCREEN.height),
      '--socket', SOCKET], this.env);
    this.children.push(this.kwin);
    await waitUntil(async () => {
      if (exited(this.kwin)) throw new Error(`kwin_wayland ended: ${this.kwin.output}`);
      return readdirSync(this.env.XDG_RUNTIME_DIR).includes(SOCKET) && this.hasOwner('org.kde.KWin');
    }, 'KWin to start', 20000);
  }

  // Asked without starting anything.
  async hasOwner(name) {
    const answer = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', name], this.env, 5000);
    return /true/.test(answer.stdout);
  }

  // Starts kded; resolves once its module watches status items.
  async startWatcher() {
    this.kded = startLogged('kded5', [], this.env);
    this.children.push(this.kded);
    await waitUntil(async () => {
      if (exited(this.kded)) throw new Error(`kded5 ended: ${this.kded.output}`);
      return this.hasOwner('org.kde.StatusNotifierWatcher');
    }, 'kded to watch status items', 15000);
  }

  // Starts plasmashell (and kded before it when not running yet); resolves once its tray hosts status items and it serves notifications.
  async startPlasma() {
    if (!this.kded) await this.startWatcher();
    this.plasma = startLogged('plasmashell', ['--no-respawn'], this.env);
    this.children.push(this.plasma);
    await waitForTrayHost(this.env, this.plasma, 60000);
    await waitUntil(() => this.hasOwner(NOTIFICATIONS), 'plasmashell to serve notifications', 30000);
    return this.plasma;
  }

  async stopPlasma() {
    await terminate(this.plasma);
    await waitUntil(async () => !(await this.hasOwner(NOTIFICATIONS)), 'plasmashell to go', 10000);
  }

  // Runs `expression` in KWin's scripting and answers its value (KWin prints it, as JSON, to its
  // own output).
  async script(expression) {
    const name = `corvanta-${++this.scripts}`;
    const mark = `${name} = `;
    const file = path.join(this.home.root, `${name}.js`);
    writeFileSync(file, `print(${JSON.stringify(mark)} + JSON.stringify((function () { return ${expression}; })()));\n`);
    const kwin = (objectPath, method, ...args) => run('gdbus', ['call', '--session', '--dest', 'org.kde.KWin',
      '--object-path', objectPath, '--method', method, ...args], this.env, 5000);
    try {
      const loaded = await kwin('/Scripting', 'org.kde.kwin.Scripting.loadScript', file, name);
      if (loaded.code !== 0) throw new Error(`KWin refused the script: ${loaded.stderr}`);
      const started = await kwin('/Scripting', 'org.kde.kwin.Scripting.start');
      if (started.code !== 0) throw new Error(`KWin did not start the script: ${started.stderr}`);
      const [, value] = await waitUntil(() => new RegExp(`^js: ${mark}(.*)$`, 'm').exec(this.kwin.output),
        `KWin to run ${name}`, 5000);
      return JSON.parse(value);
    } finally {
      await kwin('/Scripting', 'org.kde.kwin.Scripting.unloadScript', name);
      rmSync(file, { force: true });
    }
  }

  // The normal windows of `appId` (their Wayland app_id) as KWin keeps them: the name of the
  // launcher it matched, title, process, state and frame, the work area they may use.
  windows(appId) {
    return this.script(`workspace.clientList().filter((c) => c.normalWindow && c.resourceClass === ${JSON.stringify(appId)})
      .map((c) => ({ appId: c.resourceClass, desktopFile: c.desktopFileName, caption: c.caption, pid: c.pid,
        minimized: c.minimized, active: workspace.activeClient === c, frame: c.frameGeometry,
        area: workspace.clientArea(KWin.MaximizeArea, c) }))`);
  }

  // What the window's close button does.
  async close(appId) {
    const closed = await this.script(`workspace.clientList().filter((c) => c.normalWindow
      && c.resourceClass === ${JSON.stringify(appId)}).map((c) => { c.closeWindow(); return true; }).length`);
    if (closed !== 1) throw new Error(`${closed} windows of ${appId} to close`);
  }

  // The notification popups plasmashell shows, with their frames.
  popups() {
    return this.script(`workspace.clientList().filter((c) => c.notification || c.criticalNotification)
      .map((c) => ({ caption: c.caption, frame: c.frameGeometry }))`);
  }

  // What the application asked of Plasma's notification server (see `notificationCalls`).
  notificationCalls() {
    return notificationCalls(busMessages(this.monitor.output));
  }

  // Whether a Notify with `summary` was sent and is not answered yet.
  pendingNotify(summary) {
    const messages = busMessages(this.monitor.output);
    const answered = new Set(messages.filter((m) => m.type === 'method_return')
      .map((m) => `${m.destination} ${m.reply_cookie}`));
    return messages.some((m) => m.type === 'method_call' && m.member === 'Notify' && m.payload.data[3] === summary
      && !answered.has(`${m.sender} ${m.cookie}`));
  }

  // The actions Plasma reported invoked: [id, action key].
  invokedActions() {
    return busMessages(this.monitor.output)
      .filter((m) => m.type === 'signal' && m.member === 'ActionInvoked').map((m) => m.payload.data);
  }

  // A left click at x,y (logical pixels) through KWin's fake input.
  async click(x, y) {
    const clicked = await run(KWIN_TOOL, ['click', String(Math.round(x)), String(Math.round(y))], this.env, 5000);
    if (clicked.code !== 0) throw new Error(`click: ${clicked.stderr}`);
  }

  // The screen as { width, height, data } (3 bytes a pixel), taken by KWin.
  screenshot() {
    return readScreen(KWIN_TOOL, ['screen'], this.env);
  }
}
