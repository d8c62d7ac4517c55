// The application in a real KDE Plasma session on Wayland: KWin, kded's status-notifier watcher,
// and plasmashell with its panel, system tray and notification server. No stand-in is involved.
// Clicks on a notification are real pointer clicks (KWin's fake input); the tray's menu is
// driven over D-Bus, which is what plasmashell does when its menu entry is clicked.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { busPid, waitForItem } from '../dbus.mjs';
import { AppSession, alive } from '../../shell/webdriver.mjs';
import { PRODUCT } from '../../helpers/product.mjs';
import { APP } from '../stack.mjs';
import { GTK_WARNINGS, startLogged } from '../desktop.mjs';
import { terminate, waitUntil } from '../children.mjs';
import { closeAndRelaunch, connectAndDisconnect } from '../tray-scenarios.mjs';
import { KdeSession, SCREEN } from './session.mjs';

const APP_ID = PRODUCT.appId ?? 'com.corvanta.app';
const COLOURS = PRODUCT.statusColors;
const BACKGROUND = 'Corvanta 已在后台运行';
const SHARE = path.resolve(path.dirname(APP), '..', 'share');

// The build's launcher (naming the built program) and icons, as the package installs them.
function launcherFiles() {
  const files = {
    [`applications/${APP_ID}.desktop`]: readFileSync(path.join(SHARE, 'applications', `${APP_ID}.desktop`), 'utf8')
      .replace(/^Exec=corvanta/m, `Exec=${APP}`),
  };
  const icons = path.join(SHARE, 'icons');
  for (const file of readdirSync(icons, { recursive: true })) {
    if (/\.(png|svg)$/.test(file)) files[path.join('icons', file)] = readFileSync(path.join(icons, file));
  }
  return files;
}

// The pixels of the screen in `rect` that are within `tolerance` of `colour` in each channel.
function pixelsOf(screen, colour, rect, tolerance = 0) {
  const want = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
  let count = 0;
  for (let y = rect.y; y < rect.y + rect.height; y++) {
    for (let x = rect.x; x < rect.x + rect.width; x++) {
      const i = (y * screen.width + x) * 3;
      if (want.every((v, c) => Math.abs(screen.data[i + c] - v) <= tolerance)) count++;
    }
  }
  return count;
}

describe('in KDE Plasma on Wayland', { timeout: 300000 }, () => {
  let kde;
  let app;
  let item;
  let panel;
  const launches = [];

  const windows = () => kde.windows(APP_ID);
  const shownInFront = (list) => list.length === 1 && !list[0].minimized && list[0].active;
  const waitWindows = (check, what, timeoutMs = 15000) =>
    waitUntil(async () => check(await windows()), what, timeoutMs);
  const waitFront = (what) => waitWindows(shownInFront, what);
  const closeWindow = async () => {
    await kde.close(APP_ID);
    await waitWindows((list) => list.length === 0, 'the window to hide');
  };
  const updateTray = (args) =>
    app.executeAsync(`return await __corvanta.invoke('update_tray', ${JSON.stringify(args)});`);
  const notifies = (summary) => kde.notificationCalls().filter((n) => n.call === 'Notify' && n.summary === summary);

  before(async () => {
    kde = await KdeSession.start({ launcher: launcherFiles(), watcher: false, env: { CORVANTA_RELAYS: '[]' } });
  });

  after(async () => {
    await app?.close();
    for (const child of launches) await terminate(child);
    await kde?.stop();
  });

  test('started at login before kded and plasmashell: the notice, withdrawn once the tray shows the dot', async () => {
    app = await AppSession.start({
      binary: APP, args: ['--autostart'],
      home: { ...kde.home, env: kde.env, cleanup() {} },
      env: { CORVANTA_TEST_UNIQUE: '1' },
    });
    assert.deepEqual(await windows(), [], 'nothing pops up');
    // The notice waits on the bus for Plasma's notification server, which plasmashell brings.
    await waitUntil(() => kde.pendingNotify(BACKGROUND), 'the notice to be sent');
    await kde.startPlasma();
    item = await waitForItem(kde.env);
    assert.equal(await item.pid(), await busPid(kde.env, APP_ID));
    const [notice] = await waitUntil(() => notifies(BACKGROUND).length && notifies(BACKGROUND), 'Plasma to take the notice');
    assert.equal(notice.app, 'Corvanta');
    await waitUntil(() => kde.notificationCalls().some((c) => c.call === 'CloseNotification' && c.id === notice.id),
      'the notice to be withdrawn', 5000);
    assert.deepEqual(await windows(), [], 'the dot is the way back; no window');
    [panel] = await waitUntil(() => kde.script(`workspace.clientList().filter((c) => c.dock)
      .map((c) => c.frameGeometry)`).then((docks) => docks.length === 1 && docks), 'Plasma\'s panel to show');
    assert.equal(panel.y + panel.height, SCREEN.height, `Plasma's panel at the bottom: ${JSON.stringify(panel)}`);
  });

  test('the tray shows the dot in each state colour', async () => {
    for (const [state, daemonOk] of [['p2p', true], ['relay', true], ['connecting', true], ['offline', true],
      ['error', false]]) {
      // The page pushes its own state after each of its renders: ask again until the tray shows it.
      await waitUntil(async () => {
        await updateTray({ state, statusText: state, connected: state === 'p2p' || state === 'relay', daemonOk });
        return pixelsOf(await kde.screenshot(), COLOURS[state], panel) > 100;
      }, `the ${state} dot in the tray`, 10000);
    }
  });

  test('打开主面板 shows the window in front, inside the work area, with the launcher\'s name and icon', async () => {
    await item.choose('打开主面板');
    const [shown] = await waitWindows((list) => shownInFront(list) && list, 'the panel from the menu');
    // KWin matched the launcher by the Wayland app_id.
    assert.equal(shown.appId, APP_ID);
    assert.equal(shown.desktopFile, APP_ID);
    assert.equal(shown.caption, 'Corvanta');
    const { frame, area } = shown;
    assert.ok(area.height <= SCREEN.height - panel.height, `the panel's room is kept: ${JSON.stringify(area)}`);
    assert.ok(frame.y >= area.y && frame.y + frame.height <= area.y + area.height, `off the work area: ${JSON.stringify(shown)}`);
    assert.ok(frame.x >= area.x && frame.x + frame.width <= area.x + area.width, `off the work area: ${JSON.stringify(shown)}`);
    assert.ok(await app.execute('return document.scrollingElement.scrollHeight > window.innerHeight'),
      'the page scrolls inside the smaller window');
    // The title bar draws the window's icon at its left: the launcher's dark frame and its screen
    // in the error colour, not a generic icon.
    const corner = { x: frame.x, y: frame.y, width: 30, height: 30 };
    await waitUntil(async () => {
      const screen = await kde.screenshot();
      return pixelsOf(screen, '#111111', corner, 8) > 40 && pixelsOf(screen, COLOURS.error, corner, 32) > 3;
    }, 'the launcher\'s icon in the title bar', 5000);
  });

  test('closing hides the window; launching again brings it back in front', () =>
    closeAndRelaunch({ app, env: kde.env, closeWindow, waitFront, launches }));

  test('连接 and 断开 in the menu show the window and hand the choice to the page', () =>
    connectAndDisconnect({ app, item, closeWindow, waitFront }));

  test('a notification arrives while the window is closed; a click on it and its button open Home', async () => {
    // Where each is clicked in Plasma's popup (frame-relative): its text, and the button at the
    // bottom right. Two kinds, since Plasma refuses a second like notification in quick succession.
    const rounds = [
      ['network-down', '组网已断开', 'default', (f) => [f.x + 80, f.y + 45]],
      ['network-back', '组网已恢复', 'app.show-tab::home', (f) => [f.x + f.width - 43, f.y + f.height - 19]],
    ];
    for (const [kind, summary, action, place] of rounds) {
      await app.execute(`document.querySelector('#tabs [data-tab="settings"]').click(); return true;`);
      await closeWindow();
      const before = notifies(summary).length;
      const answer = await app.executeAsync(
        `return await __corvanta.invoke('notify_desktop', { kind: '${kind}', detail: '' });`);
      assert.deepEqual(answer, { shown: true });
      const note = await waitUntil(() => notifies(summary)[before], 'the notification to reach Plasma');
      // Headed by the application's name; Plasma finds the launcher (its icon, its settings) by the
      // desktop-entry hint.
      assert.equal(note.app, 'Corvanta');
      assert.equal(note.desktopEntry, APP_ID);
      assert.deepEqual(note.actions, ['default', '', 'app.show-tab::home', '打开主面板']);
      const [popup] = await waitUntil(async () => {
        const shown = await kde.popups();
        return shown.length === 1 && shown;
      }, 'the notification on screen');
      await kde.click(...place(popup.frame));
      await waitUntil(() => kde.invokedActions().some(([id, key]) => id === note.id && key === action),
        `Plasma to report ${action} invoked`, 5000);
      await waitWindows(shownInFront, `the panel after ${action}`);
      await app.waitFor(`return !document.getElementById('page-home').classList.contains('hidden')`, 5000);
      await waitUntil(async () => (await kde.popups()).length === 0, 'the popup to go', 10000);
    }
  });

  test('退出 ends the application', async () => {
    const pid = await busPid(kde.env, APP_ID);
    await item.choose('退出');
    await waitUntil(() => !alive(pid), 'the application to end', 10000);
  });

  test('started at login with kded up and plasmashell still to come: no window, the dot once it comes', async () => {
    await kde.stopPlasma();
    const late = startLogged(APP, ['--autostart'], kde.env);
    launches.push(late);
    await waitUntil(() => busPid(kde.env, APP_ID).catch(() => null), 'the application on the bus');
    // kded's watcher answers for the tray that is still to come.
    assert.deepEqual(await windows(), [], 'nothing pops up');
    await kde.startPlasma();
    // Without a daemon the page says so: the dot in its error colour.
    await waitUntil(async () => pixelsOf(await kde.screenshot(), COLOURS.error, panel) > 100, 'the dot in the tray');
    assert.deepEqual(await windows(), [], 'no window, minimised or not');
    late.kill('SIGTERM');
    assert.deepEqual(await late.exited, { code: 0, signal: null }, late.output);
  });

  test('no background notice is left open', () => {
    const closed = kde.notificationCalls().filter((c) => c.call === 'CloseNotification').map((c) => c.id);
    assert.deepEqual(notifies(BACKGROUND).filter((n) => !closed.includes(n.id)), []);
  });

  test('no GTK or GLib warning from the application', () => {
    assert.doesNotMatch(app.driverLog(), GTK_WARNINGS, app.driverLog());
    for (const child of launches) assert.doesNotMatch(child.output, GTK_WARNINGS, child.output);
  });
});
