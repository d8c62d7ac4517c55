// Start-up, polling, the connect and disconnect flows, the automatic starts, the tray event and
// the installer buttons.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { makeWorld } from './fakes/world.mjs';
import { PRODUCT, fail, loadPage } from './harness.mjs';

// A reachable daemon with a configured network that is down, and a console that is down.
function idleWorld(overrides) {
  return makeWorld({ network: null, ...overrides });
}

async function openPage(t, world, options = {}) {
  const page = await loadPage(t, { ...options, commands: { ...world.commands, ...options.commands } });
  return page;
}

const flowCommands = (page) =>
  page.shell
    .order()
    .filter((c) => ['daemon_connect', 'tidedeck_start', 'tidedeck_stop', 'daemon_disconnect'].includes(c));

describe('start-up', () => {
  test('reads session, version, switches, daemon and console in that order, then polls', async (t) => {
    const world = idleWorld();
    const page = await openPage(t, world, { appVersion: '1.2.3' });
    assert.deepEqual(page.accountService.calls.map((c) => c.method).slice(0, 1), ['getSession']);
    const reads = page.shell.order().filter((c) => c !== 'status_host'); // asked with the switches
    assert.deepEqual(reads.slice(0, 3), ['app_settings_get', 'daemon_status', 'tidedeck_status']);
    assert.equal(page.text('about-app'), 'Corvanta Linux 1.2.3');
    assert.deepEqual(page.shell.listeners.map((l) => l.event), ['tray-action', 'show-tab']);

    const count = (c) => page.shell.sent(c).length;
    const before = [count('daemon_status'), count('tidedeck_status')];
    await page.advance(10000);
    assert.deepEqual([count('daemon_status'), count('tidedeck_status')], [before[0] + 2, before[1] + 1]);
  });

  test('the first paint waits for none of the start-up reads', async (t) => {
    const page = await openPage(t, makeWorld({ running: true }), { holdStartReads: true });
    // Drawn from what the page knows, its handlers wired, nothing asked yet.
    assert.deepEqual(page.shell.order(), []);
    assert.deepEqual(page.accountService.calls, []);
    assert.deepEqual(page.shell.listeners.map((l) => l.event), ['tray-action', 'show-tab']);
    assert.equal(page.text('status-text'), '未连接');
    await page.advance(1);
    assert.deepEqual(page.shell.order().slice(0, 4), ['status_host', 'app_settings_get', 'daemon_status', 'tidedeck_status']);
    assert.equal(page.text('status-text'), '已组网，等待手机接入');
  });

  test('a failed version query leaves the built-in version on the about line', async (t) => {
    const page = await openPage(t, idleWorld(), { appVersion: fail('no') });
    assert.equal(page.text('about-app'), `Corvanta Linux ${PRODUCT.version}`);
  });

  test('a poll answer that lands after a newer one is dropped', async (t) => {
    const world = idleWorld();
    const page = await openPage(t, world);
    const slow = page.shell.defer('daemon_status');
    await page.advance(5000); // this poll hangs
    world.running = true;
    await page.advance(5000); // the next one answers first
    assert.equal(page.text('status-text'), '已组网，等待手机接入');
    slow.resolve({ easytier: { running: false }, version: PRODUCT.version });
    await page.flush();
    assert.equal(page.text('status-text'), '已组网，等待手机接入');
    assert.equal(page.tray().connected, true);
  });
});

// The connect button as the user sees it between two paints: label, and "(disabled)".
function watchButton(page) {
  const button = page.$('btn-connect');
  const seen = [];
  const note = () => {
    const state = `${button.textContent}${button.disabled ? ' (disabled)' : ''}`;
    if (seen.at(-1) !== state) seen.push(state);
  };
  note();
  new page.window.MutationObserver(note).observe(button, {
    childList: true,
    characterData: true,
    subtree: true,
    attributes: true,
  });
  return seen;
}

describe('the button between a flow and the next reading', () => {
  // The daemon's answer after the flow is slow: until it lands the button keeps the flow's label
  // instead of offering the action the flow has just undone.
  const flows = [
    ['connect', idleWorld, ['连接', '连接中… (disabled)', '正在启动 TideDeck… (disabled)', '断开']],
    [
      'disconnect',
      () => idleWorld({ running: true, consoleHealthy: true }),
      ['断开', '断开中… (disabled)', '连接'],
    ],
  ];
  for (const [name, world, states] of flows) {
    test(`${name}: no flash of the old action`, async (t) => {
      const w = world();
      const page = await openPage(t, w);
      const seen = watchButton(page);
      const reading = page.shell.defer('daemon_status'); // the one the flow waits for at its end
      await page.click('btn-connect');
      reading.resolve(w.commands.daemon_status());
      await page.flush();
      assert.deepEqual(seen, states);
    });
  }
});

describe('connect flow', () => {
  test('labels follow each step; console starts after the network; browser opens with the ticket', async (t) => {
    const world = idleWorld({ config: { tidedeck: { port: 3002, autoLoginToken: 'a/b' } } });
    const page = await openPage(t, world);
    const connect = page.shell.defer('daemon_connect');
    const start = page.shell.defer('tidedeck_start');

    await page.click('btn-connect');
    assert.equal(page.text('btn-connect'), '连接中…');
    assert.equal(page.text('status-text'), '连接中…');

    world.running = true;
    connect.resolve({ ok: true });
    await page.flush();
    assert.equal(page.text('btn-connect'), '正在启动 TideDeck…');
    assert.deepEqual(flowCommands(page), ['daemon_connect', 'tidedeck_start']);

    world.consoleHealthy = true;
    start.resolve({ ok: true });
    await page.flush();
    assert.equal(page.toast().text, '已连接，手机可以接入了');
    assert.deepEqual(page.shell.opened, ['http://localhost:3002/api/auth/auto?ticket=a%2Fb']);
    assert.equal(page.text('btn-connect'), '断开');
    assert.equal(page.$('btn-connect').disabled, false);
    assert.equal(page.tray().connected, true);
    // After success the folder-access warm-up runs (not silent).
    assert.ok(page.shell.order().lastIndexOf('daemon_tcc_warmup') > page.shell.order().indexOf('tidedeck_start'));
  });

  test('already running: its own toast, and the console is still started', async (t) => {
    const world = idleWorld({ running: false });
    const page = await openPage(t, world, {
      commands: { daemon_connect: { ok: true, already: true } },
    });
    await page.click('btn-connect');
    assert.equal(page.toast().text, '组网已在运行，TideDeck 已就绪');
    assert.deepEqual(flowCommands(page), ['daemon_connect', 'tidedeck_start']);
  });

  const errorAnswers = [
    ['with hint', { error: '端口被占用', hint: '关闭占用 11010 的程序' }, '组网失败：端口被占用（关闭占用 11010 的程序）'],
    ['without hint', { error: '网络配置缺失' }, '组网失败：网络配置缺失'],
  ];
  for (const [name, answer, toast] of errorAnswers) {
    test(`an error answer ${name} ends the flow without the console`, async (t) => {
      const page = await openPage(t, idleWorld(), { commands: { daemon_connect: answer } });
      const scansBefore = page.shell.sent('tidedeck_scan').length;
      const warmupsBefore = page.shell.sent('daemon_tcc_warmup').length;
      await page.click('btn-connect');
      assert.equal(page.toast().text, toast);
      assert.deepEqual(flowCommands(page), ['daemon_connect']);
      assert.equal(page.shell.sent('tidedeck_scan').length, scansBefore);
      assert.equal(page.shell.sent('daemon_tcc_warmup').length, warmupsBefore);
      assert.equal(page.text('status-text'), '未连接');
      assert.equal(page.text('btn-connect'), '连接');
      assert.equal(page.$('btn-connect').disabled, false);
      assert.deepEqual(page.shell.opened, []);
    });
  }

  const thrown = [
    ['daemon_connect', ['daemon_connect']],
    ['tidedeck_start', ['daemon_connect', 'tidedeck_start']],
  ];
  for (const [step, sent] of thrown) {
    test(`a thrown failure of ${step} becomes the toast and frees the button`, async (t) => {
      const page = await openPage(t, idleWorld(), { commands: { [step]: fail(`${step} 失败：超时`) } });
      await page.click('btn-connect');
      assert.equal(page.toasts[0], `${step} 失败：超时`);
      assert.deepEqual(flowCommands(page).slice(0, sent.length), sent);
      assert.equal(page.$('btn-connect').disabled, false);
      assert.notEqual(page.text('status-text'), '连接中…');
      assert.deepEqual(page.shell.opened, []);
    });
  }

  test('a failing browser open is a toast; the connect still counts as done', async (t) => {
    const page = await openPage(t, idleWorld(), { openUrl: fail('xdg-open 不存在') });
    await page.click('btn-connect');
    assert.equal(page.toast().text, '打开浏览器失败：xdg-open 不存在');
    assert.equal(page.text('btn-connect'), '断开');
  });

  test('autoOpenConsole off: no browser', async (t) => {
    const page = await openPage(t, idleWorld(), {
      commands: { app_settings_get: { autostart: true, trayVisible: true, autoOpenConsole: false } },
    });
    await page.click('btn-connect');
    assert.equal(page.toast().text, '已连接，手机可以接入了');
    assert.deepEqual(page.shell.opened, []);
  });

  test('a render during the flow keeps the flow label', async (t) => {
    const world = idleWorld();
    const page = await openPage(t, world);
    const start = page.shell.defer('tidedeck_start');
    await page.click('btn-connect');
    assert.equal(page.text('btn-connect'), '正在启动 TideDeck…');
    await page.advance(10000); // two daemon polls and a console poll render meanwhile
    assert.equal(page.text('btn-connect'), '正在启动 TideDeck…');
    start.resolve({ ok: true });
    await page.flush();
    assert.equal(page.text('btn-connect'), '断开');
  });

  test('the connect button disconnects when connected', async (t) => {
    const world = idleWorld({ running: true, consoleHealthy: true });
    const page = await openPage(t, world);
    await page.click('btn-connect');
    assert.deepEqual(flowCommands(page), ['tidedeck_stop', 'daemon_disconnect']);
    assert.equal(page.text('btn-connect'), '连接');
  });
});

describe('disconnect flow', () => {
  test('label while it runs; the console goes down before the network', async (t) => {
    const world = idleWorld({ running: true, consoleHealthy: true });
    const page = await openPage(t, world);
    const stop = page.shell.defer('tidedeck_stop');
    await page.click('btn-connect');
    assert.equal(page.text('btn-connect'), '断开中…');
    assert.equal(page.shell.sent('daemon_disconnect').length, 0);
    stop.resolve({ ok: true });
    await page.flush();
    assert.deepEqual(flowCommands(page), ['tidedeck_stop', 'daemon_disconnect']);
    assert.equal(page.text('btn-connect'), '连接');
    assert.equal(page.text('status-text'), '未连接');
  });

  const cases = [
    ['console stop fails', { tidedeck_stop: fail('进程不存在') }, ['停止 TideDeck：进程不存在']],
    ['network call fails', { daemon_disconnect: fail('超时') }, ['断开组网：超时']],
    ['both fail', { tidedeck_stop: fail('a'), daemon_disconnect: fail('b') }, ['停止 TideDeck：a', '断开组网：b']],
  ];
  for (const [name, failures, flashes] of cases) {
    test(`${name}: every step runs, then 已断开 replaces the failure`, async (t) => {
      const world = idleWorld({ running: true, consoleHealthy: true });
      const page = await openPage(t, world, { commands: failures });
      await page.click('btn-connect');
      assert.deepEqual(flowCommands(page).slice(0, 2), ['tidedeck_stop', 'daemon_disconnect']);
      assert.deepEqual(page.toasts.slice(0, flashes.length + 1), [...flashes, '已断开']);
      assert.equal(page.toast().shown, true);
      assert.equal(page.$('btn-connect').disabled, false);
    });
  }
});

describe('automatic reconnect at start', () => {
  test('a configured network that is down reconnects without opening the browser', async (t) => {
    const world = makeWorld({ running: false });
    const page = await openPage(t, world);
    assert.deepEqual(flowCommands(page), ['daemon_connect', 'tidedeck_start']);
    assert.deepEqual(page.shell.opened, []);
    assert.equal(page.toast().text, '已连接，手机可以接入了');
    assert.equal(page.tray().connected, true);
  });

  const noReconnect = [
    ['daemon unreachable', { daemonUp: false }],
    ['no network configured', { network: null }],
    ['network already running', { running: true, consoleHealthy: true }],
  ];
  for (const [name, overrides] of noReconnect) {
    test(`no reconnect when ${name}`, async (t) => {
      const page = await openPage(t, makeWorld(overrides));
      await page.advance(5000);
      assert.equal(page.shell.sent('daemon_connect').length, 0);
    });
  }
});

describe('automatic console start', () => {
  test('network up and console down at start: one start with its toast', async (t) => {
    const world = idleWorld({ running: true, consoleHealthy: false });
    const page = await openPage(t, world, { commands: { tidedeck_start: () => {
      world.consoleHealthy = true;
      return { ok: true, adminPassword: 'once' };
    } } });
    assert.equal(page.toast().text, '检测到组网已在运行，已自动启动 TideDeck，手机可以接入了');
    assert.equal(page.text('cloud-state'), '运行中 ✓');
    assert.equal(page.text('first-pw-value'), 'once');
    world.consoleHealthy = false;
    await page.advance(30000);
    assert.equal(page.shell.sent('tidedeck_start').length, 1);
  });

  // The page reconnects a configured network by itself and starts the console; the console
  // reading sent at start, while the console was still down, lands only afterwards.
  test("a reading older than the page's own connect does not start the console again", async (t) => {
    const world = makeWorld({ running: false });
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let readings = 0;
    const page = await openPage(t, world, {
      commands: {
        tidedeck_status: () => {
          readings += 1;
          const now = world.commands.tidedeck_status();
          return readings === 1 ? held.then(() => now) : now;
        },
      },
    });
    const seen = watchButton(page);
    assert.equal(page.toast().text, '已连接，手机可以接入了');
    release();
    await page.flush();
    await page.advance(10000);
    assert.equal(page.shell.sent('tidedeck_start').length, 1);
    assert.ok(!page.toasts.some((text) => text.startsWith('检测到组网已在运行')), page.toasts.join(' | '));
    assert.equal(page.text('cloud-state'), '运行中 ✓');
    assert.deepEqual(seen, ['断开']); // from the end of the connect on
  });

  test('a failed start is not retried by later refreshes', async (t) => {
    const world = idleWorld({ running: true });
    const page = await openPage(t, world, {
      commands: { tidedeck_start: fail('node 未找到') },
    });
    assert.equal(page.toast().text, 'TideDeck 自动启动失败：node 未找到');
    await page.advance(30000);
    assert.equal(page.shell.sent('tidedeck_start').length, 1);
  });

  test('the console state reads 启动中… while the start runs; the button keeps its text', async (t) => {
    const world = idleWorld({ running: true });
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const page = await openPage(t, world, {
      commands: {
        tidedeck_start: () =>
          gate.then(() => {
            world.consoleHealthy = true;
            return { ok: true };
          }),
      },
    });
    assert.equal(page.text('cloud-state'), '启动中…');
    assert.equal(page.text('btn-connect'), '断开');
    await page.advance(10000); // polls in between keep showing it
    assert.equal(page.text('cloud-state'), '启动中…');
    release();
    await page.flush();
    assert.equal(page.text('cloud-state'), '运行中 ✓');
    assert.equal(page.$('btn-connect').disabled, false);
  });

  test('needs setup counts as not ready', async (t) => {
    const world = idleWorld({ running: true, consoleHealthy: true, needsSetup: true });
    const page = await openPage(t, world);
    assert.equal(page.shell.sent('tidedeck_start').length, 1);
  });

  test('nothing starts while the network is down or the console is ready', async (t) => {
    for (const overrides of [{ running: false }, { running: true, consoleHealthy: true }]) {
      const page = await openPage(t, idleWorld(overrides));
      await page.advance(10000);
      assert.equal(page.shell.sent('tidedeck_start').length, 0);
    }
  });
});

describe('tray menu', () => {
  test('connect while a connect runs does nothing', async (t) => {
    const page = await openPage(t, idleWorld());
    const connect = page.shell.defer('daemon_connect');
    await page.shell.emit('tray-action', 'connect');
    await page.shell.emit('tray-action', 'connect');
    assert.equal(page.shell.sent('daemon_connect').length, 1);
    connect.resolve({ ok: true });
    await page.flush();
    // Tray-initiated connects open the browser like the button does.
    assert.equal(page.shell.opened.length, 1);
  });

  // The flow can be over before a second choice of the same item arrives (0.3 s apart in a real
  // panel): the network is up then, and the choice is stale.
  test('connect chosen again after a connect has finished does nothing', async (t) => {
    const page = await openPage(t, idleWorld());
    await page.shell.emit('tray-action', 'connect');
    await page.flush();
    assert.equal(page.text('btn-connect'), '断开');
    const toasts = page.toast().text;
    await page.shell.emit('tray-action', 'connect');
    await page.flush();
    assert.equal(page.shell.sent('daemon_connect').length, 1);
    assert.equal(page.shell.sent('tidedeck_start').length, 1);
    assert.equal(page.toast().text, toasts);
    assert.equal(page.shell.opened.length, 1);
  });

  test('disconnect while not connected still stops both and says 已断开', async (t) => {
    const page = await openPage(t, idleWorld());
    await page.shell.emit('tray-action', 'disconnect');
    assert.deepEqual(flowCommands(page), ['tidedeck_stop', 'daemon_disconnect']);
    assert.equal(page.toast().text, '已断开');
  });
});

describe('background service buttons', () => {
  const buttons = [
    ['btn-install-daemon', '正在安装…（请在系统弹窗中输入密码）', '后台服务安装完成', '安装后台服务（需管理员密码）'],
    ['btn-upgrade-daemon', '正在升级…（请在系统弹窗中输入密码）', '后台服务已升级', '一键升级后台服务（需管理员密码）'],
  ];
  for (const [id, busy, done, rest] of buttons) {
    test(`${id}: busy label, outcome toast, resting label, then a daemon refresh`, async (t) => {
      const page = await openPage(t, idleWorld({ daemonUp: false }));
      const install = page.shell.defer('install_daemon');
      await page.click(id);
      assert.equal(page.text(id), busy);
      assert.equal(page.$(id).disabled, true);
      const polls = page.shell.sent('daemon_status').length;
      install.resolve({ ok: true });
      await page.flush();
      assert.equal(page.toast().text, done);
      assert.equal(page.text(id), rest);
      assert.equal(page.$(id).disabled, false);
      assert.equal(page.shell.sent('daemon_status').length, polls + 1);

      page.shell.on('install_daemon', fail('用户取消了授权'));
      await page.click(id);
      assert.equal(page.toast().text, '用户取消了授权');
      assert.equal(page.text(id), rest);
      // The shell shows these only when the window was closed meanwhile.
      const kind = id === 'btn-install-daemon' ? 'install' : 'upgrade';
      assert.deepEqual(page.shell.sent('notify_desktop'), [
        { kind: `${kind}-done`, detail: '' },
        { kind: `${kind}-failed`, detail: '用户取消了授权' },
      ]);
    });
  }

  test('a service installed for this user but stopped is offered a start, not an install', async (t) => {
    const world = idleWorld({ daemonUp: false, service: { installed: true, mine: true } });
    const page = await openPage(t, world);
    assert.equal(page.text('btn-install-daemon'), '启动后台服务（需管理员密码）');
    const start = page.shell.defer('install_daemon');
    await page.click('btn-install-daemon');
    assert.equal(page.text('btn-install-daemon'), '正在启动…（请在系统弹窗中输入密码）');
    world.daemonUp = true;
    start.resolve({ ok: true });
    await page.flush();
    assert.equal(page.toast().text, '后台服务已启动');
    assert.equal(page.shown('daemon-banner'), false);
  });

  test('a service installed for another user, or none, is offered the install', async (t) => {
    for (const service of [{ installed: true, mine: false }, { installed: false, mine: false }]) {
      const page = await openPage(t, idleWorld({ daemonUp: false, service }));
      assert.equal(page.text('btn-install-daemon'), '安装后台服务（需管理员密码）', JSON.stringify(service));
    }
  });
});
