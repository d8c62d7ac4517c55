// The application in a real GNOME Shell, headless on Wayland: GNOME Shell itself is the window
// manager, the notification server and, with the AppIndicator extension switched on, the panel
// for the status item. One shell serves every scenario; the extension is switched live.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { busPid, waitForItem } from '../dbus.mjs';
import { AppSession } from '../../shell/webdriver.mjs';
import { APP, REPO } from '../stack.mjs';
import { GTK_WARNINGS } from '../desktop.mjs';
import { GnomeSession, startLogged, terminate, waitUntil } from './session.mjs';

const PRODUCT = JSON.parse(readFileSync(path.join(REPO, 'product.json'), 'utf8'));
const APP_ID = PRODUCT.appId ?? 'com.corvanta.app';
const LAUNCHER = `${APP_ID}.desktop`;
const SHARE = path.resolve(path.dirname(APP), '..', 'share');
const BACKGROUND = 'Corvanta 已在后台运行';

// The build's launcher and session service, as the package installs them; the launcher names
// the built program.
function desktopFiles() {
  const launcher = readFileSync(path.join(SHARE, 'applications', LAUNCHER), 'utf8')
    .replace(/^Exec=corvanta/m, `Exec=${APP}`);
  const service = readFileSync(path.join(SHARE, 'dbus-1', 'services', `${APP_ID}.service`), 'utf8');
  return { applications: { [LAUNCHER]: launcher }, services: { [`${APP_ID}.service`]: service } };
}

describe('in GNOME Shell on Wayland', { timeout: 600000 }, () => {
  let gnome;
  const logs = [];

  const launch = (args = []) => {
    const app = startLogged(APP, args, gnome.env);
    logs.push(app);
    return app;
  };
  const windows = () => gnome.windows(APP_ID);
  const waitWindows = (check, what, timeoutMs = 20000) =>
    waitUntil(async () => check(await windows()), what, timeoutMs);
  const shownInFront = (list) => list.length === 1 && !list[0].minimized && !list[0].hidden;
  const notices = async (title) => (await gnome.notifications()).filter((n) => n.title === title);
  const minimise = () => gnome.eval(`global.display.list_all_windows()
    .filter((w) => w.get_gtk_application_id() === '${APP_ID}').forEach((w) => w.minimize())`);
  const gone = (pid) => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  };
  // Quits an instance the session bus started (no handle on its process here).
  const quitStarted = async () => {
    const { pid } = (await windows())[0];
    await gnome.requestQuit(LAUNCHER);
    await waitUntil(() => gone(pid), 'the started application to end', 10000);
  };
  const quit = async (app) => {
    await gnome.requestQuit(LAUNCHER);
    const end = await Promise.race([app.exited, sleep(10000).then(() => null)]);
    assert.deepEqual(end, { code: 0, signal: null }, `GNOME's Quit ends the process: ${app.output}`);
  };

  before(async () => {
    gnome = await GnomeSession.start({ ...desktopFiles(), env: { CORVANTA_RELAYS: '[]' } });
  });

  after(async () => {
    for (const app of logs) await terminate(app);
    await gnome?.stop();
  });

  describe('without the tray extension', () => {
    let app;

    test('a start at login shows no window and one notice; its click shows the panel', async () => {
      app = launch(['--autostart']);
      await waitUntil(async () => (await notices(BACKGROUND)).length === 1, 'the background notice', 20000);
      const [notice] = await notices(BACKGROUND);
      assert.match(notice.body, /应用列表/);
      assert.deepEqual(await windows(), [], 'nothing pops up');
      await gnome.clickNotification(BACKGROUND);
      await waitWindows(shownInFront, 'the panel after the click');
      assert.equal((await windows())[0].wmClass, APP_ID, 'the window names the launcher');
    });

    test('minimised, the panel comes back when the application is launched again', async () => {
      await minimise();
      await waitWindows((list) => list.length === 1 && list[0].minimized, 'the window to minimise');
      const again = launch();
      assert.deepEqual(await again.exited, { code: 0, signal: null }, again.output);
      await waitWindows(shownInFront, 'the panel after a second launch');
    });

    test('closing hides the panel; the launcher brings it back; no second notice', async () => {
      await gnome.eval(`global.display.list_all_windows()
        .filter((w) => w.get_gtk_application_id() === '${APP_ID}')
        .forEach((w) => w.delete(global.get_current_time()))`);
      await waitWindows((list) => list.length === 0, 'the window to go');
      assert.equal(app.exitCode, null, 'the application runs on');
      // The launcher reaches the running instance over the session bus.
      await gnome.launch(LAUNCHER);
      await waitWindows(shownInFront, 'the panel from the launcher');
      // The first notice went with its click; the session has had its one.
      assert.deepEqual(await notices(BACKGROUND), [], 'one notice per session');
    });

    test("GNOME's Quit ends the process", async () => {
      await quit(app);
      app = null;
    });

    test('notifications reach GNOME Shell, open the tab, and outlive a quit only while they mean something', async () => {
      const session = await AppSession.start({
        binary: APP,
        home: { ...gnome.home, env: gnome.env, cleanup() {} },
        env: { CORVANTA_TEST_UNIQUE: '1' },
      });
      try {
        const pid = await busPid(gnome.env, APP_ID);
        await session.waitFor(`return !!document.querySelector('#tabs [data-tab="settings"]')`, 20000);
        await session.execute(`document.querySelector('#tabs [data-tab="settings"]').click(); return true;`);
        await session.waitFor(`return !document.getElementById('page-settings').classList.contains('hidden')`);
        // On Wayland "not focused" is away for every kind, the installer's too.
        for (const [kind, detail] of [['paired', 'Pixel 8'], ['network-down', ''], ['install-done', '']]) {
          const answer = await session.executeAsync(
            `return await __corvanta.invoke('notify_desktop', { kind: ${JSON.stringify(kind)}, detail: ${JSON.stringify(detail)} });`);
          assert.deepEqual(answer, { shown: true }, kind);
        }
        await waitUntil(async () => (await gnome.notifications()).length >= 3, 'three notifications in the shell');
        await minimise();
        await gnome.clickNotification('新设备已接入');
        await session.waitFor(`return !document.getElementById('page-home').classList.contains('hidden')`, 10000);
        await waitWindows(shownInFront, 'the panel after the click');

        await gnome.requestQuit(LAUNCHER);
        await waitUntil(() => gone(pid), 'the application to end', 10000);
      } finally {
        await session.close();
      }
      assert.doesNotMatch(session.driverLog(), GTK_WARNINGS, session.driverLog());
      // The clicked pairing notice is gone; the installer's stays, the network's went with the
      // application.
      const left = (await gnome.notifications()).map((n) => n.title);
      assert.ok(left.includes('后台服务安装完成'), left.join(', '));
      assert.ok(!left.includes('组网已断开'), `the network notice goes with the application: ${left.join(', ')}`);

      // A kept notification's click starts the application through the session bus.
      await gnome.clickNotification('后台服务安装完成');
      await waitWindows(shownInFront, 'the panel of the application the click started', 30000);
      await quitStarted();

      // The launcher starts it the same way, and the start is shown.
      await gnome.launch(LAUNCHER);
      await waitWindows(shownInFront, 'the panel of the application the launcher started', 30000);
      await quitStarted();
    });
  });

  describe('with the tray extension', () => {
    let app;
    let item;

    test('the status item registers once the extension is switched on', async () => {
      app = launch();
      await waitWindows(shownInFront, 'the panel');
      // Switched on while the application runs, as a user installing the extension would.
      await gnome.setTrayExtension(true);
      item = await waitForItem(gnome.env, { timeoutMs: 20000 });
      assert.equal(await item.pid(), app.pid);
      assert.equal(await item.property('Status'), 'Active');
    });

    test('minimised or closed, 打开主面板 shows the panel', async () => {
      await minimise();
      await waitWindows((list) => list.length === 1 && list[0].minimized, 'the window to minimise');
      await item.choose('打开主面板');
      await waitWindows(shownInFront, 'the minimised panel from the menu');
      await gnome.eval(`global.display.list_all_windows()
        .filter((w) => w.get_gtk_application_id() === '${APP_ID}')
        .forEach((w) => w.delete(global.get_current_time()))`);
      await waitWindows((list) => list.length === 0, 'the window to hide');
      await item.choose('打开主面板');
      await waitWindows(shownInFront, 'the panel from the menu');
      await quit(app);
    });
  });

  test('no GTK critical or warning in any log of the application', () => {
    for (const app of logs) assert.doesNotMatch(app.output, GTK_WARNINGS, app.output);
  });
});
