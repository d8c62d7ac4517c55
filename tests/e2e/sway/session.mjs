// A real sway session, headless, in private folders: sway itself (run as uid 1000 of a user
// namespace, since it refuses root), mako as the notification server, and waybar, whose tray
// module is a real status-notifier watcher and host, started when the test asks so that a panel
// can appear after the application. The screen is 2560x1600 at scale 2 (1280x800 points).
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeTempHome } from '../../shell/webdriver.mjs';
import { exited, waitUntil } from '../children.mjs';
import { DesktopSession, run, startLogged, startSessionBus, waitForTrayHost } from '../desktop.mjs';

export const SCALE = 2;
export const ICON_SIZE = 16; // waybar's tray icon size, in points
export const BAR_HEIGHT = 30;

const SWAY_CONFIG = `xwayland disable
output HEADLESS-1 mode 2560x1600 scale ${SCALE} position 0 0
default_border normal
focus_on_window_activation focus
`;

// Only the tray, so the bar's pixels are the dot's and the background's.
const WAYBAR_CONFIG = JSON.stringify({
  layer: 'top', position: 'top', height: BAR_HEIGHT,
  'modules-left': [], 'modules-center': [], 'modules-right': ['tray'],
  tray: { 'icon-size': ICON_SIZE, spacing: 4 },
});
const WAYBAR_STYLE = `* { font-family: sans-serif; font-size: 12px; }
window#waybar { background: #000000; }
#tray { padding: 0 8px; }
`;

export class SwaySession extends DesktopSession {
  static start({ env = {} } = {}) {
    const session = new SwaySession(makeTempHome(), env);
    return DesktopSession.begin(session, async () => {
      session.children.push(await startSessionBus(session.env, session.home.root));
      await session.#startSway();
      await session.#startMako();
    });
  }

  constructor(home, extra) {
    super(home, {
      XDG_SESSION_TYPE: 'wayland',
      XDG_CURRENT_DESKTOP: 'sway',
      GDK_BACKEND: 'wayland',
      WLR_BACKENDS: 'headless',
      WLR_LIBINPUT_NO_DEVICES: '1',
      WLR_HEADLESS_OUTPUTS: '1',
      WLR_RENDERER: 'pixman',
    }, extra);
  }

  async #startSway() {
    const config = path.join(this.home.root, 'sway.conf');
    writeFileSync(config, SWAY_CONFIG);
    const sway = startLogged('unshare', ['--user', '--map-user=1000', '--map-group=1000', 'sway', '-c', config],
      this.env);
    this.children.push(sway);
    const runtime = this.env.XDG_RUNTIME_DIR;
    const sockets = await waitUntil(() => {
      if (exited(sway)) throw new Error(`sway ended: ${sway.output}`);
      const names = readdirSync(runtime);
      const wayland = names.find((n) => /^wayland-\d+$/.test(n));
      const ipc = names.find((n) => /^sway-ipc\..*\.sock$/.test(n));
      return wayland && ipc && { wayland, ipc };
    }, 'sway to listen', 15000);
    this.env.WAYLAND_DISPLAY = sockets.wayland;
    this.env.SWAYSOCK = path.join(runtime, sockets.ipc);
    await waitUntil(async () => (await this.swaymsg('-t', 'get_version')).code === 0, 'sway to answer', 10000);
  }

  async #startMako() {
    const config = path.join(this.home.root, 'mako.conf');
    // Kept until clicked or closed, as the tests read them.
    writeFileSync(config, 'default-timeout=0\nmax-visible=10\nactions=1\n');
    const mako = startLogged('mako', ['-c', config], this.env);
    this.children.push(mako);
    await waitUntil(async () => {
      if (exited(mako)) throw new Error(`mako ended: ${mako.output}`);
      return (await this.makoctl('list')).code === 0;
    }, 'mako to serve notifications', 10000);
  }

  // Starts waybar; resolves once its tray is the status-notifier host.
  async startBar() {
    const config = path.join(this.home.root, 'waybar.json');
    const style = path.join(this.home.root, 'waybar.css');
    writeFileSync(config, WAYBAR_CONFIG);
    writeFileSync(style, WAYBAR_STYLE);
    const bar = startLogged('waybar', ['-c', config, '-s', style], this.env);
    this.children.push(bar);
    this.bar = bar;
    await waitForTrayHost(this.env, bar, 15000);
    return bar;
  }

  swaymsg(...args) {
    return run('swaymsg', args, this.env, 5000);
  }

  makoctl(...args) {
    return run('makoctl', args, this.env, 5000);
  }

  // The application windows sway manages: app_id, whether shown (on a workspace, not in the
  // scratchpad) and focused, and their rectangle in points.
  async windows(appId) {
    const answer = await this.swaymsg('-t', 'get_tree', '-r');
    if (answer.code !== 0) throw new Error(`swaymsg get_tree: ${answer.stderr}`);
    const found = [];
    const walk = (node) => {
      if (node.app_id !== undefined && node.app_id !== null && node.pid) {
        found.push({ appId: node.app_id, pid: node.pid, focused: node.focused, visible: node.visible,
          rect: node.rect, name: node.name });
      }
      for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child);
    };
    walk(JSON.parse(answer.stdout));
    return appId === undefined ? found : found.filter((w) => w.appId === appId);
  }

  // The notifications mako shows: { id, app, summary, body, actions: { key: label } }.
  async notifications() {
    const answer = await this.makoctl('list');
    if (answer.code !== 0) throw new Error(`makoctl list: ${answer.stderr}`);
    const { data } = JSON.parse(answer.stdout);
    return (data[0] ?? []).map((n) => ({
      id: n.id.data, app: n['app-name'].data, summary: n.summary.data, body: n.body.data,
      actions: n.actions.data,
    }));
  }

  // What a click on the notification does in mako: its default action.
  async clickNotification(id, action = 'default') {
    const answer = await this.makoctl('invoke', '-n', String(id), action);
    if (answer.code !== 0) throw new Error(`makoctl invoke: ${answer.stderr}`);
  }

  // The screen as PNG bytes, in pixels (points × scale).
  async screenshot() {
    const file = path.join(this.home.root, 'screen.png');
    const answer = await run('grim', [file], this.env, 10000);
    if (answer.code !== 0) throw new Error(`grim: ${answer.stderr}`);
    return file;
  }

}
