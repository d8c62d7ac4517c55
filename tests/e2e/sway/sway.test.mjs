// The application in a real sway session on Wayland, with waybar's tray (a real status-notifier
// watcher and host) and mako for notifications, on a screen at scale 2. No stand-in is involved.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { busPid, waitForItem } from '../dbus.mjs';
import { AppSession, alive } from '../../shell/webdriver.mjs';
import { PRODUCT } from '../../helpers/product.mjs';
import { APP } from '../stack.mjs';
import { GTK_WARNINGS } from '../desktop.mjs';
import { terminate, waitUntil } from '../children.mjs';
import { closeAndRelaunch, connectAndDisconnect } from '../tray-scenarios.mjs';
import { BAR_HEIGHT, ICON_SIZE, SCALE, SwaySession } from './session.mjs';

const APP_ID = PRODUCT.appId ?? 'com.corvanta.app';
const BACKGROUND = 'Corvanta 已在后台运行';
const COLOURS = PRODUCT.statusColors;

// The dot as waybar drew it: the bar's pixels that are not its black background.
function dotInBar(file) {
  const png = PNG.sync.read(readFileSync(file));
  const counts = new Map();
  let drawn = 0;
  for (let y = 0; y < BAR_HEIGHT * SCALE; y++) {
    for (let x = 0; x < png.width; x++) {
      const i = (y * png.width + x) * 4;
      const rgb = [png.data[i], png.data[i + 1], png.data[i + 2]];
      if (rgb[0] + rgb[1] + rgb[2] === 0) continue;
      drawn++;
      const key = '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  const [colour, full] = [...counts].sort((a, b) => b[1] - a[1])[0] ?? ['none', 0];
  return { colour, full, soft: drawn - full };
}

describe('in sway with waybar and mako', { timeout: 300000 }, () => {
  let sway;
  let app;
  let item;
  const launches = [];

  const windows = () => sway.windows(APP_ID);
  const shownInFront = (list) => list.length === 1 && list[0].focused && list[0].visible;
  const waitWindows = (check, what, timeoutMs = 15000) =>
    waitUntil(async () => check(await windows()), what, timeoutMs);
  const notices = async (summary) => (await sway.notifications()).filter((n) => n.summary === summary);
  const waitFront = (what) => waitWindows(shownInFront, what);
  const closeWindow = async () => {
    const closed = await sway.swaymsg(`[app_id="${APP_ID}"]`, 'kill');
    assert.equal(closed.code, 0, closed.stderr);
    await waitWindows((list) => list.length === 0, 'the window to hide');
  };
  const updateTray = (args) =>
    app.executeAsync(`return await __corvanta.invoke('update_tray', ${JSON.stringify(args)});`);

  before(async () => {
    sway = await SwaySession.start({ env: { CORVANTA_RELAYS: '[]' } });
  });

  after(async () => {
    await app?.close();
    for (const child of launches) await terminate(child);
    await sway?.stop();
  });

  test('started at login before the bar: the notice, withdrawn once the bar shows the dot', async () => {
    app = await AppSession.start({
      binary: APP, args: ['--autostart'],
      home: { ...sway.home, env: sway.env, cleanup() {} },
      env: { CORVANTA_TEST_UNIQUE: '1' },
    });
    const [notice] = await waitUntil(() => notices(BACKGROUND).then((l) => l.length === 1 && l), 'the notice');
    assert.equal(notice.app, 'Corvanta');
    assert.deepEqual(await windows(), [], 'nothing pops up');

    await sway.startBar();
    item = await waitForItem(sway.env);
    assert.equal(await item.pid(), await busPid(sway.env, APP_ID));
    // mako keeps notifications until closed: a stale notice would stay for good.
    await waitUntil(async () => (await notices(BACKGROUND)).length === 0, 'the notice to be withdrawn', 5000);
    assert.deepEqual(await windows(), [], 'the dot is the way back; no window');
  });

  test('the bar shows the dot in each state colour, sharp at scale 2', async () => {
    const ring = 2 * Math.PI * (15.5 / 36) * ICON_SIZE * SCALE;
    for (const [state, daemonOk] of [['p2p', true], ['relay', true], ['connecting', true], ['offline', true],
      ['error', false]]) {
      // The page pushes its own state after each of its renders: ask again until the bar shows it.
      const dot = await waitUntil(async () => {
        await updateTray({ state, statusText: state, connected: state === 'p2p' || state === 'relay', daemonOk });
        const seen = dotInBar(await sway.screenshot());
        return seen.colour === COLOURS[state] && seen;
      }, `the ${state} dot in the bar`, 10000);
      // Drawn for the bar's size at its scale: a disc of the icon's size in pixels with a one-pixel
      // soft edge. A smaller image scaled up, or a larger one scaled down, blurs a wider ring.
      const disc = Math.PI * ((15.5 / 36) * ICON_SIZE * SCALE) ** 2;
      assert.ok(dot.full > disc * 0.85, `${state}: ${dot.full} pixels of the colour`);
      assert.ok(dot.soft <= ring * 1.2, `${state}: ${dot.soft} soft pixels on a ring of ${ring.toFixed(0)}`);
    }
  });

  test('打开主面板 shows the window, named as the launcher, in front', async () => {
    await item.choose('打开主面板');
    const [shown] = await waitWindows((list) => shownInFront(list) && list, 'the panel from the menu');
    assert.equal(shown.appId, APP_ID);
    assert.equal(shown.name, 'Corvanta');
  });

  test('closing hides the window; launching again brings it back in front', () =>
    closeAndRelaunch({ app, env: sway.env, closeWindow, waitFront, launches }));

  test('连接 and 断开 in the menu show the window and hand the choice to the page', () =>
    connectAndDisconnect({ app, item, closeWindow, waitFront }));

  test('a notification arrives while the window is closed; its click and its button open Home', async () => {
    for (const action of ['default', 'app.show-tab::home']) {
      await app.execute(`document.querySelector('#tabs [data-tab="settings"]').click(); return true;`);
      await closeWindow();
      const answer = await app.executeAsync(
        `return await __corvanta.invoke('notify_desktop', { kind: 'network-down', detail: '' });`);
      assert.deepEqual(answer, { shown: true });
      const [note] = await waitUntil(() => notices('组网已断开').then((l) => l.length === 1 && l), 'the notification');
      assert.equal(note.app, 'Corvanta');
      assert.equal(note.actions['app.show-tab::home'], '打开主面板');
      await sway.clickNotification(note.id, action);
      await waitWindows(shownInFront, `the panel after ${action}`);
      await app.waitFor(`return !document.getElementById('page-home').classList.contains('hidden')`, 5000);
      await sway.makoctl('dismiss', '--all');
    }
  });

  test('退出 ends the application', async () => {
    const pid = await busPid(sway.env, APP_ID);
    await item.choose('退出');
    await waitUntil(() => !alive(pid), 'the application to end', 10000);
  });

  test('no GTK or GLib warning from the application', () => {
    assert.doesNotMatch(app.driverLog(), GTK_WARNINGS, app.driverLog());
    for (const child of launches) assert.doesNotMatch(child.output, GTK_WARNINGS, child.output);
  });
});
