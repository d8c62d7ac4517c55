// The application in a real XFCE session on X11: xfwm4, xfce4-notifyd, and xfce4-panel, whose
// systray is the status-notifier watcher and host; first with trayer, a tray that only embeds
// icons. No stand-in is involved.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { busPid, waitForItem } from '../dbus.mjs';
import { AppSession, alive } from '../../shell/webdriver.mjs';
import { PRODUCT } from '../../helpers/product.mjs';
import { APP, X11_WINDOW } from '../stack.mjs';
import { GTK_WARNINGS, run, startLogged } from '../desktop.mjs';
import { terminate, waitUntil } from '../children.mjs';
import { PANEL_SIZE, SCREEN, XfceSession } from './session.mjs';

const APP_ID = PRODUCT.appId ?? 'com.corvanta.app';
const COLOURS = PRODUCT.statusColors;
const X11_INPUT = process.env.CORVANTA_TEST_X11_INPUT;
// GDK's own complaint when a tray that embeds icons (XEmbed) sends the embedded status icon its
// messages: it comes from GTK's tray icon code, with or without the application's part in it.
const XEMBED_COMPLAINT = /^.*Gdk-CRITICAL.*gdk_window_thaw_toplevel_updates: assertion 'window->update_and_descendants_freeze_count > 0' failed\n?/gm;

// The pixels of `colour` in a strip of the screen's rows (by default the panel's, at the bottom).
function colourInPanel(screen, colour, rows = [SCREEN.height - PANEL_SIZE, SCREEN.height]) {
  const want = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
  let count = 0;
  for (let y = rows[0]; y < rows[1]; y++) {
    for (let x = 0; x < screen.width; x++) {
      const i = (y * screen.width + x) * 3;
      if (screen.data[i] === want[0] && screen.data[i + 1] === want[1] && screen.data[i + 2] === want[2]) count++;
    }
  }
  return count;
}

describe('in XFCE', { timeout: 300000 }, () => {
  let xfce;
  const launches = [];

  const x11 = async (...args) => {
    const answer = await run(X11_WINDOW, args, xfce.env, 5000);
    if (answer.code !== 0) throw new Error(`${args.join(' ')}: ${answer.stderr}`);
    return answer.stdout.trim();
  };
  const waitState = (pid, state, what) => waitUntil(async () => (await x11('state', String(pid))) === state,
    what ?? `the window to be ${state}`, 15000);

  before(async () => {
    xfce = await XfceSession.start({ env: { CORVANTA_RELAYS: '[]' } });
  });

  after(async () => {
    for (const child of launches) await terminate(child);
    await xfce?.stop();
  });

  test('a tray that only embeds icons counts as a panel: closing hides, and its end brings the window back', async () => {
    const app = startLogged(APP, [], xfce.env);
    try {
      await waitState(app.pid, 'normal');
      await xfce.startTrayer();
      // The tray icon's window carries the status item's id as its class.
      await waitUntil(() => xfce.trayerEmbeds('main-tray'), 'trayer to show the dot', 15000);
      // trayer sits at the top; the page, without a daemon, says so in red-orange.
      await waitUntil(async () => colourInPanel(await xfce.screenshot(), COLOURS.error, [0, 24]) > 100,
        'the dot in trayer', 10000);
      await x11('close', String(app.pid));
      await waitState(app.pid, 'withdrawn', 'the window to hide behind the tray icon');
      // Nothing leads back once the tray goes: the window returns, minimised, to the taskbar.
      await xfce.stopTrayer();
      await waitState(app.pid, 'iconic', 'the window back on the taskbar');
    } finally {
      await xfce.stopTrayer();
      app.kill('SIGTERM');
    }
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.output);
    assert.doesNotMatch(app.output.replace(XEMBED_COMPLAINT, ''), GTK_WARNINGS, app.output);
  });

  describe('with its panel', () => {
    let app;
    let pid;
    let item;
    const frame = async () => JSON.parse(await x11('frame', String(pid)));

    test('started at login before the panel: minimised, then hidden behind the dot once the panel comes', async () => {
      app = await AppSession.start({
        binary: APP, args: ['--autostart'],
        home: { ...xfce.home, env: xfce.env, cleanup() {} },
        env: { CORVANTA_TEST_UNIQUE: '1' },
      });
      pid = await busPid(xfce.env, APP_ID);
      await waitState(pid, 'iconic', 'the window on the taskbar, for want of a panel');
      await xfce.startPanel();
      item = await waitForItem(xfce.env);
      assert.equal(await item.pid(), pid);
      await waitState(pid, 'withdrawn', 'the minimised window to hide behind the dot');
    });

    test('the panel shows the dot in each state colour', async () => {
      for (const [state, daemonOk] of [['p2p', true], ['relay', true], ['connecting', true], ['offline', true],
        ['error', false]]) {
        // The page pushes its own state after each of its renders: ask again until the panel shows it.
        await waitUntil(async () => {
          await app.executeAsync(`return await __corvanta.invoke('update_tray', ${JSON.stringify(
            { state, statusText: state, connected: state === 'p2p' || state === 'relay', daemonOk })});`);
          return colourInPanel(await xfce.screenshot(), COLOURS[state]) > 100;
        }, `the ${state} dot in the panel`, 10000);
      }
    });

    test('打开主面板 shows the window inside the work area, title bar included', async () => {
      await item.choose('打开主面板');
      await waitState(pid, 'normal');
      const shown = await frame();
      const [x, y, width, height] = shown.workarea;
      assert.ok(height < SCREEN.height - PANEL_SIZE + 2, `the panel's room is kept: ${JSON.stringify(shown)}`);
      assert.ok(shown.y >= y && shown.y + shown.height <= y + height, `outside the work area: ${JSON.stringify(shown)}`);
      assert.ok(shown.x >= x && shown.x + shown.width <= x + width, `outside the work area: ${JSON.stringify(shown)}`);
      // The page scrolls inside the smaller window.
      assert.ok(await app.execute('return document.scrollingElement.scrollHeight > window.innerHeight'),
        'the page is taller than the window');
    });

    test('closing hides the window; launching again brings it to the front', async () => {
      await x11('close', String(pid));
      await waitState(pid, 'withdrawn');
      const again = startLogged(APP, [], xfce.env);
      launches.push(again);
      assert.deepEqual(await again.exited, { code: 0, signal: null }, again.output);
      await waitState(pid, 'normal');
      await waitUntil(async () => (await frame()).active, 'the window to be the active one', 5000);
    });

    test('a notification arrives while the window is closed; its 打开主面板 button opens Home', async () => {
      await app.execute(`document.querySelector('#tabs [data-tab="settings"]').click(); return true;`);
      await x11('close', String(pid));
      await waitState(pid, 'withdrawn');
      const answer = await app.executeAsync(
        `return await __corvanta.invoke('notify_desktop', { kind: 'network-down', detail: '' });`);
      assert.deepEqual(answer, { shown: true });
      const [note] = await waitUntil(async () => {
        const shown = await xfce.notificationWindows();
        return shown.length === 1 && shown;
      }, 'the notification on screen', 10000);
      // xfce4-notifyd acts on no click without a labelled action: its button, at the bottom
      // right (the button's middle, 57 and 31 pixels in from that corner).
      const clicked = await run(X11_INPUT, ['click', String(note.x + note.width - 57),
        String(note.y + note.height - 31)], xfce.env, 5000);
      assert.equal(clicked.code, 0, clicked.stderr);
      await waitState(pid, 'normal', 'the panel after the click');
      await app.waitFor(`return !document.getElementById('page-home').classList.contains('hidden')`, 5000);
    });

    test('退出 ends the application', async () => {
      await item.choose('退出');
      await waitUntil(() => !alive(pid), 'the application to end', 10000);
      assert.equal(await x11('state', String(pid)), 'none');
    });

    test('no GTK or GLib warning from the application', () => {
      assert.doesNotMatch(app.driverLog(), GTK_WARNINGS, app.driverLog());
      for (const child of launches.slice(1)) assert.doesNotMatch(child.output, GTK_WARNINGS, child.output);
    });

    after(() => app?.close());
  });
});
