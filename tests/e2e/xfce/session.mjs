// A real XFCE session on a virtual X server, in private folders: Xvfb, a session bus that
// activates xfconfd, xfwm4 as the window manager and xfce4-notifyd as the notification server.
// Panels come when the test asks: xfce4-panel with a trimmed configuration (its systray shows
// status items and tray icons, the tasklist the windows), and trayer, a tray that only embeds
// icons (XEmbed), as tint2 and similar panels do.
import { makeTempHome } from '../../shell/webdriver.mjs';
import { X11_WINDOW } from '../stack.mjs';
import { exited, terminate, waitUntil } from '../children.mjs';
import {
  DesktopSession, PANEL_ARGS, PANEL_SIZE, readScreen, run, startLogged, startSessionBus, waitForTrayHost, waitLine, writePanelConfig,
} from '../desktop.mjs';

export { PANEL_SIZE };

export const SCREEN = { width: 1280, height: 800 };
const NOTIFYD = '/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd';

export class XfceSession extends DesktopSession {
  static start({ env = {} } = {}) {
    const session = new XfceSession(makeTempHome(), env);
    return DesktopSession.begin(session, async () => {
      session.#configure();
      await session.#startDisplay();
      session.children.push(await startSessionBus(session.env, session.home.root));
      // xfconfd is started by the bus; it must reach the display too.
      await run('dbus-update-activation-environment', ['DISPLAY', 'XDG_CONFIG_HOME', 'XDG_DATA_DIRS'], session.env);
      session.wm = session.#start('xfwm4', ['--compositor=off']);
      await waitUntil(async () => /_NET_SUPPORTING_WM_CHECK\(WINDOW\)/.test(
        (await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], session.env)).stdout), 'xfwm4 to manage', 15000);
      session.notifyd = session.#start(NOTIFYD, []);
      // Asked without starting anything: the bus would start another server that it knows.
      await waitUntil(async () => /true/.test((await run('gdbus', ['call', '--session', '--dest',
        'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
        'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.Notifications'], session.env, 5000)).stdout),
      'xfce4-notifyd to serve', 15000);
    });
  }

  constructor(home, extra) {
    super(home, { XDG_SESSION_TYPE: 'x11', XDG_CURRENT_DESKTOP: 'XFCE', GDK_BACKEND: 'x11' }, extra);
  }

  #configure() {
    writePanelConfig(this.env.XDG_CONFIG_HOME);
  }

  #start(file, args) {
    const child = startLogged(file, args, this.env);
    this.children.push(child);
    return child;
  }

  async #startDisplay() {
    const xvfb = this.#start('Xvfb', ['-displayfd', '1', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`,
      '-nolisten', 'tcp']);
    const [, display] = await waitLine(xvfb, /^(\d+)\n/m, 15000);
    this.env.DISPLAY = `:${display}`;
  }

  // Starts xfce4-panel; resolves once its tray is the status-notifier host.
  async startPanel() {
    this.panel = this.#start('xfce4-panel', PANEL_ARGS);
    await waitForTrayHost(this.env, this.panel);
    return this.panel;
  }

  // Starts trayer, a tray that embeds icons only; resolves once it shows a window.
  async startTrayer() {
    this.trayer = this.#start('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request',
      '--height', '24', '--SetDockType', 'true', '--SetPartialStrut', 'true']);
    await waitUntil(async () => {
      if (exited(this.trayer)) throw new Error(`trayer ended: ${this.trayer.output}`);
      return (await this.#tree()).some((w) => /"trayer"/i.test(w.line));
    }, 'trayer to show', 15000);
    return this.trayer;
  }

  async stopTrayer() {
    await terminate(this.trayer);
    this.trayer = null;
  }

  // The windows below the root, each with its depth in the tree and its xwininfo line.
  async #tree() {
    const answer = await run('xwininfo', ['-root', '-tree'], this.env);
    return answer.stdout.split('\n').filter((l) => /^\s+0x[0-9a-f]+ /.test(l))
      .map((line) => ({ depth: line.search(/\S/), line }));
  }

  // Whether trayer's panel holds a window of class `name` (WM_CLASS): an embedded tray icon.
  async trayerEmbeds(name) {
    const tree = await this.#tree();
    const at = tree.findIndex((w) => w.line.includes('("panel" "trayer")'));
    if (at < 0) return false;
    for (let i = at + 1; i < tree.length && tree[i].depth > tree[at].depth; i++) {
      if (tree[i].line.includes(`("${name}" `)) return true;
    }
    return false;
  }

  // The notification windows xfce4-notifyd shows: { x, y, width, height } in root pixels.
  async notificationWindows() {
    return (await this.#tree())
      .filter((w) => w.line.includes('("xfce4-notifyd" "Xfce4-notifyd")'))
      .map((w) => /(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(w.line))
      .filter(Boolean)
      .map(([, width, height, x, y]) => ({ x: Number(x), y: Number(y), width: Number(width), height: Number(height) }))
      .filter((w) => w.width > 40 && w.height > 40);
  }

  // The screen as { width, height, data } (3 bytes a pixel, red, green, blue), read from the X
  // server by corvanta_x11_window.
  screenshot() {
    return readScreen(X11_WINDOW, ['screen'], this.env);
  }

}
