// The real application (shell, bridge, start-up, status item) with a fixture page, under Xvfb
// and a private session bus, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { PNG } from 'pngjs';
import { AppSession, FIXTURE, launchAgain, makeTempHome } from './webdriver.mjs';
import { PRODUCT } from '../helpers/product.mjs';
import { terminate } from '../e2e/children.mjs';
import { registeredItems, waitForItem } from '../e2e/dbus.mjs';
import { PANEL_ARGS, run, startLogged, waitForTrayHost, writePanelConfig } from '../e2e/desktop.mjs';

const visibility = 'return document.visibilityState';

// A panel for status items is on the bus, as on most desktops: closing hides the window and a
// start at login stays hidden. (Without one the window minimises instead; the end-to-end suite
// covers that with a window manager that can show it.) XFCE's panel, whose systray is a real
// status-notifier watcher and host, runs on the suite's bare X server.
let panel;
let panelHome;
before(async () => {
  panelHome = makeTempHome();
  writePanelConfig(panelHome.env.XDG_CONFIG_HOME);
  const env = { ...process.env, XDG_CONFIG_HOME: panelHome.env.XDG_CONFIG_HOME };
  // xfconfd, which serves the panel its configuration, is started by the bus.
  await run('dbus-update-activation-environment', ['DISPLAY', 'XDG_CONFIG_HOME'], env);
  panel = startLogged('xfce4-panel', PANEL_ARGS, env);
  await waitForTrayHost(env, panel);
});
after(async () => {
  await terminate(panel);
  panelHome?.cleanup();
});
let appIds = 0;
const uniqueAppId = () => `com.corvanta.app.fixture.t${process.pid}n${++appIds}`;

async function withSession(options, body) {
  const session = await AppSession.start({
    ...options,
    env: { CORVANTA_FIXTURE_APP_ID: uniqueAppId(), ...options.env },
  });
  try {
    return await body(session);
  } finally {
    await session.close();
  }
}

// A loopback server answering every path with a small script and a CORS grant; it records
// what it was asked for.
function recordingServer() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    if (process.env.DEBUG_SEEN) console.log('SEEN', req.method, req.url, JSON.stringify(req.headers));
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('content-type', req.url.endsWith('.js') ? 'text/javascript' : 'text/plain');
    res.end(req.url.endsWith('.js') ? 'window.foreignScriptRan = true;' : 'reached');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        seen,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}

describe('start-up', () => {
  const cases = [
    { args: [], shown: true },
    { args: ['--autostart'], shown: false },
    { args: ['--autostart=1'], shown: true },
    { args: ['-autostart'], shown: true },
    { args: ['--AUTOSTART'], shown: true },
    { args: ['--verbose', '--autostart'], shown: false },
  ];
  for (const { args, shown } of cases) {
    test(`arguments ${JSON.stringify(args)} ${shown ? 'show' : 'do not show'} the window`, () =>
      withSession({ args }, async (app) => {
        // The page loads either way; only the window's visibility differs.
        assert.equal(await app.execute('return window.fixture.loads'), 1);
        assert.equal(await app.execute(visibility), shown ? 'visible' : 'hidden');
      }));
  }
});

describe('window', () => {
  test('opens at 480 × 760 and cannot be made smaller than 420 × 620', () =>
    withSession({}, async (app) => {
      const opened = await app.windowRect();
      assert.deepEqual([opened.width, opened.height], [480, 760]);
      await app.setWindowRect({ width: 200, height: 300 }).catch(() => {});
      await sleep(300);
      const shrunk = await app.windowRect();
      assert.deepEqual([shrunk.width, shrunk.height], [420, 620]);
      await app.setWindowRect({ width: 900, height: 1000 });
      const grown = await app.windowRect();
      assert.deepEqual([grown.width, grown.height], [900, 1000]);
    }));
});

// GNOME's "dark style" is a GSettings key that GTK 3 itself does not read. The keyfile backend
// keeps the key in the session's own folder, where the test can change it while the app runs.
describe('colour scheme', () => {
  test("the page follows GNOME's dark style, live", async () => {
    const home = makeTempHome();
    const env = { ...home.env, GSETTINGS_BACKEND: 'keyfile' };
    const scheme = (value) =>
      execFileSync('gsettings', ['set', 'org.gnome.desktop.interface', 'color-scheme', value], {
        env: { ...process.env, ...env },
        timeout: 10000,
      });
    const dark = `return matchMedia('(prefers-color-scheme: dark)').matches`;
    scheme('prefer-dark');
    await withSession({ home, env }, async (app) => {
      assert.equal(await app.execute(dark), true);
      scheme('default');
      await app.waitFor(`return !matchMedia('(prefers-color-scheme: dark)').matches`);
      scheme('prefer-dark');
      await app.waitFor(dark);
    });
  });
});

// A right click is real pointer input (WebDriver's pointer actions open no menu). Menus are the
// process's pop-up windows at the X server.
describe('right click', () => {
  const input = (...args) =>
    execFileSync(process.env.CORVANTA_TEST_X11_INPUT, args.map(String), { timeout: 10000, encoding: 'utf8' }).trim();
  const popups = (pid) => Number(input('popups', pid));

  test('shows no browser menu on the page; a text field keeps its editing menu', () =>
    withSession({}, async (app) => {
      await app.execute(`document.body.insertAdjacentHTML('beforeend',
        '<input id="field" value="hello world" style="position:fixed;left:10px;top:300px;width:200px">');`);
      input('click', app.pid, 300, 500, 3);
      await sleep(800);
      assert.equal(popups(app.pid), 0, 'Back / Forward / Stop / Reload is gone');

      await app.execute(`const field = document.getElementById('field'); field.focus(); field.select();`);
      input('click', app.pid, 50, 310, 3);
      const deadline = Date.now() + 5000;
      while (popups(app.pid) === 0 && Date.now() < deadline) await sleep(100);
      assert.ok(popups(app.pid) > 0, 'cut, copy and paste are offered in the field');
    }));
});

// The child processes of `pid`, from every thread's list.
function childrenOf(pid) {
  const tasks = readdirSync(`/proc/${pid}/task`);
  return tasks.flatMap((task) => {
    try {
      return readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean);
    } catch {
      return [];
    }
  }).map(Number);
}

// Its main window, mapped: the X windows named after the product whose _NET_WM_PID is `pid`.
function mappedWindowOf(pid) {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  const named = new RegExp(`^\\s*(0x[0-9a-f]+) "${PRODUCT.name}": .* 480x760\\+`, 'gm');
  for (const [, id] of tree.matchAll(named)) {
    const owner = execFileSync('xprop', ['-id', id, '_NET_WM_PID'], { encoding: 'utf8' });
    if (!owner.includes(`= ${pid}`)) continue;
    if (/Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }))) return id;
  }
  return null;
}

describe('start-up without a page', () => {
  // The status item and the window wait for the page's commit, but not for a web process that
  // never commits: one stopped as it starts still leaves both.
  test('a web process stopped before its page commits still gets the status item and the window', async () => {
    const home = makeTempHome();
    const env = { ...home.env, CORVANTA_FIXTURE_APP_ID: uniqueAppId() };
    const known = await registeredItems(env);
    const app = spawn(FIXTURE, [], { env, stdio: 'ignore' });
    let web = null;
    try {
      const deadline = Date.now() + 5000;
      while (web === null && Date.now() < deadline) {
        for (const child of childrenOf(app.pid)) {
          if (readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('WebKitWebProcess')) web = child;
        }
      }
      assert.ok(web, 'no web process started');
      process.kill(web, 'SIGSTOP');
      const item = await waitForItem(env, { known, timeoutMs: 5000 });
      assert.equal(await item.pid(), app.pid);
      let window = null;
      while (window === null && Date.now() < deadline + 5000) {
        window = mappedWindowOf(app.pid);
        if (window === null) await sleep(100);
      }
      assert.ok(window, 'the main window never mapped');
    } finally {
      if (web) process.kill(web, 'SIGCONT');
      await terminate(app);
      home.cleanup();
    }
  });
});

describe('start-up failures', () => {
  test('stop the process with a message on standard error', async () => {
    const home = makeTempHome();
    try {
      const badPolicy = await launchAgain(FIXTURE, [], {
        ...home.env,
        CORVANTA_FIXTURE_ACCOUNT_URL: 'http://accounts.example.invalid',
        CORVANTA_FIXTURE_APP_ID: uniqueAppId(),
      });
      assert.equal(badPolicy.code, 1);
      assert.match(badPolicy.stderr, /构建应用失败：账号服务地址无效/);

      const noDisplay = { ...home.env };
      delete noDisplay.DISPLAY;
      delete noDisplay.WAYLAND_DISPLAY;
      const headless = await launchAgain(FIXTURE, [], {
        ...noDisplay,
        CORVANTA_FIXTURE_APP_ID: uniqueAppId(),
      });
      assert.equal(headless.code, 1);
      assert.match(headless.stderr, /无法连接图形显示.*xvfb-run/);
    } finally {
      home.cleanup();
    }
  });

  // Each folder the start-up needs, made unusable in turn: the process ends with the setup
  // message and status 1, never an abort.
  const setupFailures = [
    {
      what: 'no runtime folder and a missing temporary folder (status icon files)',
      env: (home) => ({ XDG_RUNTIME_DIR: undefined, TMPDIR: path.join(home.root, 'gone') }),
      message: /无法创建状态图标目录/,
    },
    {
      what: 'a file where the web data folder belongs',
      env: (home) => {
        const data = path.join(home.root, 'data-is-a-file');
        writeFileSync(data, 'in the way');
        return { XDG_DATA_HOME: data };
      },
      message: /data-is-a-file/,
    },
    {
      what: 'a program without its resource folder',
      env: () => ({}),
      binary: (home) => {
        mkdirSync(path.join(home.root, 'bare', 'bin'), { recursive: true });
        const copy = path.join(home.root, 'bare', 'bin', path.basename(FIXTURE));
        copyFileSync(FIXTURE, copy);
        return copy;
      },
      message: /找不到应用资源目录/,
    },
  ];
  for (const { what, env, binary, message } of setupFailures) {
    test(`setup failure: ${what}`, async () => {
      const home = makeTempHome();
      try {
        const environment = { ...home.env, CORVANTA_FIXTURE_APP_ID: uniqueAppId() };
        for (const [name, value] of Object.entries(env(home))) {
          if (value === undefined) delete environment[name];
          else environment[name] = value;
        }
        const run = await launchAgain(binary ? binary(home) : FIXTURE, [], environment);
        assert.equal(run.code, 1, run.stderr);
        assert.match(run.stderr, /^corvanta: 启动设置失败：/m);
        assert.match(run.stderr, message);
      } finally {
        home.cleanup();
      }
    });
  }

  test('status icon files go to the runtime folder even when the temporary folder is missing', () =>
    withSession({ env: { TMPDIR: '/nonexistent-corvanta-tmp' } }, async (app) => {
      assert.equal(await app.execute('return window.fixture.loads'), 1);
      const runtime = app.home.env.XDG_RUNTIME_DIR;
      assert.ok(readdirSync(runtime).some((name) => name.startsWith('corvanta-tray-')));
    }));
});

describe('page bridge', () => {
  let app;
  before(async () => {
    app = await AppSession.start({ env: { CORVANTA_FIXTURE_APP_ID: uniqueAppId() } });
  });
  after(() => app?.close());

  test('commands answer with their value or reject with the error text', async () => {
    const answers = await app.executeAsync(`
      const settle = (p) => p.then((value) => ({ value }), (e) => ({ error: e.message, isError: e instanceof Error }));
      return Promise.all([
        settle(__corvanta.invoke('fixture_echo', { text: '你好，"世界"' })),
        settle(__corvanta.invoke('fixture_main_echo', { text: 'main' })),
        settle(__corvanta.invoke('fixture_fail', {})),
        settle(__corvanta.invoke('Fixture_echo', { text: 'x' })),
        settle(__corvanta.invoke('fixture_echo', { text: 7 })),
        settle(__corvanta.invoke('fixture_echo')),
        settle(__corvanta.invoke('update_tray', { state: 'p2p', statusText: 'P2P 直连', connected: true, daemonOk: true })),
        settle(__corvanta.appVersion()),
      ]);`);
    assert.deepEqual(answers[0], { value: { echo: '你好，"世界"' } });
    assert.deepEqual(answers[1], { value: { echo: 'main' } });
    assert.deepEqual(answers[2], { error: '失败（测试）：故意的', isError: true });
    assert.match(answers[3].error, /Fixture_echo/);
    assert.match(answers[4].error, /text/);
    assert.match(answers[4].error, /fixture_echo/);
    assert.match(answers[5].error, /text/);
    assert.deepEqual(answers[6], { value: null });
    assert.deepEqual(answers[7], { value: PRODUCT.version });
  });

  test('overlapping calls each get their own reply', async () => {
    const replies = await app.executeAsync(`
      const calls = [];
      for (let i = 0; i < 20; i++) {
        calls.push(__corvanta.invoke(i % 2 ? 'fixture_slow' : 'fixture_echo',
                                     i % 2 ? { ms: 200 - i * 5 } : { text: String(i) }));
      }
      return Promise.all(calls);`);
    replies.forEach((reply, i) => assert.deepEqual(reply, i % 2 ? true : { echo: String(i) }));
  });

  test('events reach the page listeners until they stop listening', async () => {
    await app.executeAsync(`return __corvanta.invoke('fixture_emit', { payload: 'connect' });`);
    await app.waitFor('return window.fixture.events.length === 1');
    assert.deepEqual(await app.execute('return window.fixture.events'), ['connect']);

    await app.executeAsync(`
      await __corvanta.unlisten(window.fixture.listenerId);
      await __corvanta.invoke('fixture_emit', { payload: 'disconnect' });`);
    await sleep(300);
    assert.deepEqual(await app.execute('return window.fixture.events'), ['connect']);
  });

  test('calls that do not come from the page script are refused and run nothing', async () => {
    const answers = await app.executeAsync(`
      window.fixture.events.length = 0;
      await __corvanta.listen('tray-action', (p) => window.fixture.events.push(p));
      const handler = window.webkit.messageHandlers.corvanta;
      const forged = JSON.stringify({ kind: 'invoke', command: 'fixture_emit', args: { payload: 'forged' }, nonce: 'guess' });
      const direct = await handler.postMessage(forged).then(() => 'ran', (e) => e.message);
      // A frame of the page's own origin does not get the bridge object or its secret.
      const frame = document.createElement('iframe');
      frame.src = '/assets/fixture.css';
      await new Promise((resolve) => { frame.onload = resolve; document.body.append(frame); });
      const inFrame = frame.contentWindow.__corvanta === undefined;
      const fromFrame = await frame.contentWindow.webkit.messageHandlers.corvanta
        .postMessage(forged).then(() => 'ran', (e) => e.message);
      return { direct, inFrame, fromFrame };`);
    assert.match(answers.direct, /拒绝/);
    assert.match(answers.fromFrame, /拒绝/);
    assert.equal(answers.inFrame, true);
    await sleep(200);
    assert.deepEqual(await app.execute('return window.fixture.events'), []);
  });

  test('openUrl hands only web, mail and phone addresses to the default handler', async () => {
    const answers = await app.executeAsync(`
      const settle = (p) => p.then(() => 'ok', (e) => e.message);
      return [
        await settle(__corvanta.openUrl('https://example.invalid/a?b=1')),
        await settle(__corvanta.openUrl('mailto:user@example.invalid')),
        await settle(__corvanta.openUrl('file:///etc/passwd')),
        await settle(__corvanta.openUrl('javascript:alert(1)')),
      ];`);
    assert.deepEqual(answers.slice(0, 2), ['ok', 'ok']);
    assert.match(answers[2], /http、https、mailto 或 tel/);
    assert.match(answers[3], /http、https、mailto 或 tel/);
    await app.waitFor(`return true`);
    const deadline = Date.now() + 5000;
    while (app.home.opened().length < 2 && Date.now() < deadline) await sleep(50);
    assert.deepEqual(app.home.opened().sort(), [
      'https://example.invalid/a?b=1',
      'mailto:user@example.invalid',
    ]);
  });

  test('links for a new window go to the browser; the window never leaves the page', async () => {
    const before = app.home.opened().length;
    await app.execute(`document.getElementById('new-window-link').click()`);
    await app.execute(`document.getElementById('same-window-link').click()`);
    const deadline = Date.now() + 5000;
    while (app.home.opened().length === before && Date.now() < deadline) await sleep(50);
    await sleep(300);
    assert.deepEqual(app.home.opened().slice(before), ['http://127.0.0.1:9/new-window']);
    assert.equal(await app.execute('return location.href'), 'corvanta://main/index.html');
    assert.equal(await app.execute('return window.fixture.loads'), 1);
  });
});

describe('content security policy', () => {
  let account;
  let other;
  let app;
  before(async () => {
    account = await recordingServer();
    other = await recordingServer();
    app = await AppSession.start({
      env: { CORVANTA_FIXTURE_APP_ID: uniqueAppId(), CORVANTA_FIXTURE_ACCOUNT_URL: account.url },
    });
  });
  after(async () => {
    await app?.close();
    await account?.close();
    await other?.close();
  });

  test('every page file carries the policy', async () => {
    const policy = await app.executeAsync(`
      const answers = await Promise.all(['/index.html', '/assets/fixture.js', '/missing']
        .map((p) => fetch(p).then((r) => [r.status, r.headers.get('content-security-policy')])));
      return answers;`);
    assert.deepEqual(policy.map(([status]) => status), [200, 200, 404]);
    for (const [, header] of policy) {
      assert.match(header, /script-src 'self';/);
      assert.match(header, new RegExp(`connect-src 'self' http://${PRODUCT.daemon.host}:${PRODUCT.daemon.port} ${account.url} ws://`));
    }
  });

  test('inline and foreign scripts are refused', async () => {
    const result = await app.executeAsync(`
      const load = (src) => new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = src;
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('refused');
        document.head.append(s);
      });
      const inline = document.createElement('script');
      inline.textContent = 'window.injectedInlineRan = true;';
      document.head.append(inline);
      return {
        markupInline: window.inlineRan === true,
        injectedInline: window.injectedInlineRan === true,
        foreign: await load(${JSON.stringify(`${other.url}/evil.js`)}),
        account: await load(${JSON.stringify(`${account.url}/script.js`)}),
        foreignRan: window.foreignScriptRan === true,
      };`);
    assert.deepEqual(result, {
      markupInline: false,
      injectedInline: false,
      foreign: 'refused',
      account: 'refused',
      foreignRan: false,
    });
    // Violation reports are queued tasks; wait for the three made after the page loaded (the
    // markup's own inline script may be reported before the page's listener exists).
    const reports = await app.waitFor(`const v = window.fixture.violations;
      return v.filter((r) => r.directive.startsWith('script-src')).length >= 3 && v;`);
    const blocked = reports.map((r) => r.blocked);
    assert.ok(blocked.includes(`${other.url}/evil.js`), blocked.join());
    assert.ok(blocked.includes(`${account.url}/script.js`), blocked.join());
    assert.ok(blocked.includes('inline'), blocked.join());
    assert.ok(!other.seen.includes('/evil.js'), other.seen.join());
    assert.ok(!account.seen.includes('/script.js'), account.seen.join());
  });

  test('fetch reaches the account service and nothing else', async () => {
    const result = await app.executeAsync(`
      const attempt = (url) => fetch(url).then((r) => r.text(), () => 'refused');
      return [
        await attempt(${JSON.stringify(`${account.url}/auth/v1/health`)}),
        await attempt(${JSON.stringify(`${other.url}/steal`)}),
        await attempt('https://example.invalid/'),
      ];`);
    assert.deepEqual(result, ['reached', 'refused', 'refused']);
    assert.ok(account.seen.includes('/auth/v1/health'), account.seen.join());
    assert.ok(!other.seen.includes('/steal'), other.seen.join());
  });
});

// The window manager's close request and real key presses, sent at the X server.
function x11(...args) {
  execFileSync(process.env.CORVANTA_TEST_X11_INPUT, args.map(String), { timeout: 10000 });
}

describe('window lifecycle', () => {
  test('closing hides, a second launch shows the same page, Ctrl+Q quits', async () => {
    const env = { CORVANTA_FIXTURE_APP_ID: uniqueAppId(), CORVANTA_FIXTURE_UNIQUE: '1' };
    const app = await AppSession.start({ env });
    const launch = async () => {
      const second = await launchAgain(FIXTURE, [], { ...app.home.env, ...env });
      assert.equal(second.code, 0, second.stderr);
      await app.waitFor(`return document.visibilityState === 'visible'`);
    };
    try {
      assert.equal(await app.execute(visibility), 'visible');
      await app.execute('window.fixture.marker = "kept"');

      x11('close', app.pid);
      await app.waitFor(`return document.visibilityState === 'hidden'`);
      // Hidden, the page keeps running and its calls are still answered.
      assert.deepEqual(
        await app.executeAsync(`return __corvanta.invoke('fixture_echo', { text: 'hidden' });`),
        { echo: 'hidden' },
      );
      await launch();
      assert.equal(await app.execute('return window.fixture.marker'), 'kept');
      assert.equal(await app.execute('return window.fixture.loads'), 1);

      x11('key', app.pid, 'w');
      await app.waitFor(`return document.visibilityState === 'hidden'`);
      await launch();
      assert.equal(await app.execute('return window.fixture.loads'), 1);

      x11('key', app.pid, 'q');
      const deadline = Date.now() + 5000;
      let gone = false;
      while (!gone && Date.now() < deadline) {
        try {
          process.kill(app.pid, 0);
          await sleep(50);
        } catch {
          gone = true;
        }
      }
      assert.ok(gone, 'Ctrl+Q ends the program');
    } finally {
      await app.close();
    }
  });
});

// The status item as a panel sees it on the session bus (the application's well-known name).
function trayMenu(appId) {
  const out = execFileSync('gdbus', ['call', '--session', '--dest', appId, '--object-path',
    '/org/ayatana/NotificationItem/main_tray/Menu', '--method',
    'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'], { timeout: 5000 }).toString();
  return [...out.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)].map(([, id, props]) => ({
    id,
    label: props.includes("'separator'") ? '-' : /'label': <'([^']*)'>/.exec(props)?.[1],
    enabled: !props.includes("'enabled': <false>"),
  }));
}

function trayProperty(appId, name) {
  const out = execFileSync('gdbus', ['call', '--session', '--dest', appId, '--object-path',
    '/org/ayatana/NotificationItem/main_tray', '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierItem', name], { timeout: 5000 }).toString();
  return /'([^']+)'/.exec(out)[1];
}

// The file a panel finds for the item's icon name in its icon theme path, at `size` pixels.
function trayIconPath(appId, size = 36, scale = 1) {
  const folder = `${size}x${size}${scale === 2 ? '@2' : ''}`;
  return path.join(trayProperty(appId, 'IconThemePath'), 'hicolor', folder, 'apps',
    `${trayProperty(appId, 'IconName')}.png`);
}

// The item's icon once it is no longer `old` (or `old` after a second).
async function changedTrayIcon(appId, old) {
  for (let i = 0; i < 50; i++) {
    const icon = trayIconPath(appId);
    if (icon !== old) return icon;
    await sleep(20);
  }
  return old;
}

function chooseInTray(appId, id) {
  execFileSync('gdbus', ['call', '--session', '--dest', appId, '--object-path',
    '/org/ayatana/NotificationItem/main_tray/Menu', '--method', 'com.canonical.dbusmenu.Event',
    '--', id, 'clicked', '<0>', '0'], { timeout: 5000 });
}

describe('status item', () => {
  test('menu follows update_tray; connect shows the window and tells the page', async () => {
    const appId = uniqueAppId();
    const env = { CORVANTA_FIXTURE_APP_ID: appId, CORVANTA_FIXTURE_UNIQUE: '1' };
    const app = await AppSession.start({ args: ['--autostart'], env });
    const labels = () => trayMenu(appId).map(({ label, enabled }) => [label, enabled]);
    const update = (args) =>
      app.executeAsync(`return __corvanta.invoke('update_tray', ${JSON.stringify(args)});`);
    try {
      assert.equal(await app.execute(visibility), 'hidden');
      assert.deepEqual(labels(), [
        ['状态：未连接', false], ['-', true], ['连接', true], ['断开', false], ['-', true],
        ['打开主面板', true], ['退出', true],
      ]);
      const firstIcon = trayIconPath(appId);
      assert.ok(firstIcon.startsWith(app.home.env.XDG_RUNTIME_DIR), firstIcon);
      assert.ok(existsSync(firstIcon));
      // Every size a panel may ask for, at scale 1 and 2, is drawn at that size: a disc with a
      // one-pixel soft edge, not a blurred rescale of the 36-pixel image.
      for (const size of [16, 22, 24, 32, 36, 48, 64]) {
        for (const scale of [1, 2]) {
          const png = PNG.sync.read(readFileSync(trayIconPath(appId, size, scale)));
          const pixels = size * scale;
          assert.deepEqual([png.width, png.height], [pixels, pixels], `${size}@${scale}`);
          const alpha = (x, y) => png.data[(y * pixels + x) * 4 + 3];
          const centre = Math.floor(pixels / 2);
          assert.equal(alpha(centre, centre), 255, `${size}@${scale} centre`);
          assert.equal(alpha(0, 0), 0, `${size}@${scale} corner`);
          assert.equal([...png.data.subarray(0, 3)].join(), '102,102,102', `${size}@${scale} gray`);
          let soft = 0;
          for (let i = 3; i < png.data.length; i += 4) if (png.data[i] > 0 && png.data[i] < 255) soft++;
          const ring = 2 * Math.PI * (15.5 * pixels / 36);
          assert.ok(soft <= ring * 1.15, `${size}@${scale}: ${soft} soft pixels on a ring of ${ring.toFixed(0)}`);
        }
      }

      assert.equal(await update({ state: 'p2p', statusText: 'P2P 直连', connected: true,
        daemonOk: true }), null);
      assert.deepEqual(labels().filter(([l]) => l !== '-').slice(0, 3),
        [['状态：P2P 直连', false], ['连接', false], ['断开', true]]);
      // A new file per change makes the panel redraw; the old one is gone. The item takes it
      // once the main loop is idle after the answer.
      const secondIcon = await changedTrayIcon(appId, firstIcon);
      assert.notEqual(secondIcon, firstIcon);
      assert.ok(existsSync(secondIcon));
      assert.ok(!existsSync(firstIcon));
      assert.deepEqual(readdirSync(path.dirname(secondIcon)), [path.basename(secondIcon)]);
      // Its files leave the disk soon after the answer: only the shown theme stays.
      const themes = path.dirname(trayProperty(appId, 'IconThemePath'));
      const shownTheme = path.basename(trayProperty(appId, 'IconThemePath'));
      for (let i = 0; i < 50 && readdirSync(themes).join() !== shownTheme; i++) await sleep(100);
      assert.deepEqual(readdirSync(themes), [shownTheme]);
      // The same state again sends nothing new; a changed label alone still shows.
      assert.equal(await update({ state: 'p2p', statusText: 'P2P 直连 <b>🙂</b>', connected: true,
        daemonOk: true }), null);
      assert.equal(trayIconPath(appId), secondIcon);
      assert.ok(existsSync(secondIcon));
      assert.deepEqual(labels()[0], ['状态：P2P 直连 <b>🙂</b>', false]);

      await update({ state: 'offline', statusText: '未连接', connected: false, daemonOk: true });
      // A later change shows too, and leaves only its own theme.
      const thirdIcon = await changedTrayIcon(appId, secondIcon);
      assert.notEqual(thirdIcon, secondIcon);
      assert.ok(existsSync(thirdIcon));
      assert.ok(!existsSync(secondIcon));
      const connect = trayMenu(appId).find((item) => item.label === '连接');
      assert.equal(connect.enabled, true);
      chooseInTray(appId, connect.id);
      await app.waitFor(`return document.visibilityState === 'visible'`);
      await app.waitFor('return window.fixture.events.length === 1');
      assert.deepEqual(await app.execute('return window.fixture.events'), ['connect']);

      const iconFolder = path.dirname(trayIconPath(appId));
      chooseInTray(appId, trayMenu(appId).find((item) => item.label === '退出').id);
      const deadline = Date.now() + 5000;
      while (existsSync(iconFolder) && Date.now() < deadline) await sleep(50);
      assert.ok(!existsSync(iconFolder), 'quitting removes the icon files');
    } finally {
      await app.close();
    }
  });
});

describe('the application', () => {
  test('serves its built page, which runs under the policy and reaches the bridge', {
    skip: !process.env.CORVANTA_TEST_APP && 'CORVANTA_TEST_APP is not set',
  }, () =>
    withSession({ binary: process.env.CORVANTA_TEST_APP }, async (app) => {
      await app.waitFor(`return document.getElementById('about-app')?.textContent === 'Corvanta Linux ${PRODUCT.version}'`);
      assert.equal(await app.execute('return document.title'), 'Corvanta');
      assert.equal(await app.execute(visibility), 'visible');
      // The hashed script ran (it filled the about line) and the hashed style sheet applied.
      const loaded = await app.execute(`return {
        script: document.querySelector('script[src]').getAttribute('src'),
        sheet: document.styleSheets[0].href,
        rules: document.styleSheets[0].cssRules.length,
      }`);
      assert.match(loaded.script, /^\/assets\/index-[\w-]+\.js$/);
      assert.match(loaded.sheet, /^corvanta:\/\/main\/assets\/index-[\w-]+\.css$/);
      assert.ok(loaded.rules > 0);
    }));

  // No real phone can carry such a name (the account service refuses it), so a daemon stand-in
  // answers it: one peer's name holds a lone surrogate (valid JSON syntax, no text). It costs that
  // name only, never the whole status, which would read as "daemon 未连接".
  test('a peer name holding a lone surrogate costs that name only', {
    skip: !process.env.CORVANTA_TEST_APP && 'CORVANTA_TEST_APP is not set',
  }, async () => {
    const peer = (ipv4, hostname) => `{"ipv4":"${ipv4}","hostname":"${hostname}","pathType":"relay","latMs":41.5}`;
    const status = `{"network":{"name":"e2e","virtualIp":"10.144.0.2","deviceId":"pc-1","authBound":false},` +
      `"easytier":{"running":true},"peers":[${peer('10.144.0.3', 'phone\\ud800')},${peer('10.144.0.4', 'relay-phone')}],` +
      `"traffic":{"rxBytes":1024,"txBytes":2048},"activeRelay":{"name":"lighthouse","latMs":20.5}}`;
    const server = http.createServer((req, res) => {
      req.resume();
      res.setHeader('content-type', 'application/json');
      if (req.url === '/status') res.end(status);
      else res.writeHead(404).end('{"error":"not here"}');
    });
    await new Promise((resolve) => server.listen(PRODUCT.daemon.port, PRODUCT.daemon.host, resolve));
    const home = makeTempHome();
    mkdirSync(path.join(home.env.HOME, '.corvanta'), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(home.env.HOME, PRODUCT.daemon.userTokenFile), 'stand-in-token\n', { mode: 0o600 });
    try {
      await withSession({ binary: process.env.CORVANTA_TEST_APP, home }, async (app) => {
        await app.waitFor(`return document.getElementById('status-text').textContent === '中继模式'`, 15000);
        const names = await app.execute(`return [...document.querySelectorAll('#peers-body tr')].map((r) => r.cells[1].textContent)`);
        assert.deepEqual(names, ['phone\uFFFD', 'relay-phone']);
      });
    } finally {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      home.cleanup();
    }
  });
});

describe('hostile calls', () => {
  // A daemon stand-in on the daemon's port that answers every request with something broken:
  // nesting far past the limit, bytes after a NUL, a cut-off body, a huge string, a slow answer,
  // an error page nested deep, or a dropped connection.
  async function brokenDaemon() {
    const answers = [
      (res) => res.end('['.repeat(75000) + ']'.repeat(75000)),
      (res) => res.end('{"network":null}\0 garbage'),
      (res) => res.end('{"peers":[{"name":"x","latMs":'),
      (res) => res.end(JSON.stringify({ network: 'x'.repeat(200 * 1024) })),
      (res) => setTimeout(() => res.end('{"ok":true}'), 300),
      (res) => {
        res.statusCode = 500;
        res.end(`{"message":${'['.repeat(20000)}${']'.repeat(20000)}}`);
      },
      (res) => res.destroy(),
    ];
    let next = 0;
    const server = http.createServer((req, res) => {
      req.resume();
      res.setHeader('content-type', 'application/json');
      answers[next++ % answers.length](res);
    });
    await new Promise((resolve) => server.listen(PRODUCT.daemon.port, PRODUCT.daemon.host, resolve));
    return () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  }

  const threads = (pid) => Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  // WebKit's memory-pressure monitor opens a few /proc and /sys files once and keeps them; what
  // a call could leak is a socket, pipe, event or process descriptor.
  const openFiles = (pid) => readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      return '?';
    }
  }).filter((target) => !/^\/(proc|sys)\//.test(target)).sort();
  const descriptors = (pid) => openFiles(pid).length;

  test('thousands of random calls are each answered, and the application stays up and shrinks back', async () => {
    const stop = await brokenDaemon();
    const home = makeTempHome();
    mkdirSync(path.join(home.env.HOME, '.corvanta'), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(home.env.HOME, PRODUCT.daemon.userTokenFile), 'stand-in-token\n', { mode: 0o600 });
    try {
      await withSession({ home }, async (app) => {
        const before = { threads: threads(app.pid), descriptors: descriptors(app.pid), files: openFiles(app.pid) };
        const summary = await app.executeAsync(`
          // Commands that start programs or prompts are left out; everything else, and names
          // that do not exist, get random argument shapes, many at once.
          const names = ['daemon_status', 'daemon_connect', 'daemon_disconnect', 'daemon_doctor',
            'daemon_services', 'daemon_services_discover', 'daemon_service_mount',
            'daemon_service_unmount', 'daemon_bind_auth', 'daemon_tcc_warmup', 'update_tray',
            'app_settings_get', 'app_settings_set', 'open_fda_settings', 'notify_desktop',
            'fixture_echo', 'no_such_command', '', 'DAEMON_STATUS', 'daemon_status\\u0000', '<b>x</b>', '📱'.repeat(50)];
          let seed = 12345;
          const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
          const nest = (depth) => depth === 0 ? random(2) === 0 ? 'x' : 7 : [nest(depth - 1)];
          const shapes = [
            () => ({}), () => null, () => [], () => 'text', () => 42,
            () => ({ name: 'a'.repeat(random(300)), localPort: random(70000) - 1000, externalPort: null }),
            () => ({ enabled: random(2) === 0, autostart: 'yes', trayVisible: random(2) === 0 }),
            () => ({ accessToken: nest(random(40)), refreshToken: 'r', userId: 'u' }),
            () => ({ deep: '['.repeat(600) }),
            () => ({ kind: ['paired', 'network-down', 'install-failed', 'x'][random(4)],
              detail: '<b>📱\\n</b>'.repeat(random(700)) }),
          ];
          const deepText = '['.repeat(5000) + ']'.repeat(5000);
          let answered = 0, failed = 0;
          const calls = [];
          for (let i = 0; i < 2000; i++) {
            const args = i % 500 === 0 ? JSON.parse(deepText) : shapes[random(shapes.length)]();
            calls.push(__corvanta.invoke(names[random(names.length)], args)
              .then(() => { answered++; }, (error) => { failed++; if (typeof error !== 'string' && !(error instanceof Error)) throw error; }));
            if (i % 250 === 249) await new Promise((r) => setTimeout(r, 50));
          }
          await Promise.all(calls);
          return { answered, failed, total: calls.length };
        `);
        assert.equal(summary.answered + summary.failed, summary.total);
        // Still alive and answering.
        assert.deepEqual(await app.executeAsync('return await __corvanta.invoke("fixture_echo", { text: "still here" });'),
          { echo: 'still here' });
        // Idle worker threads leave after ten seconds; descriptors of finished calls are closed.
        const deadline = Date.now() + 30000;
        let after;
        do {
          await sleep(1000);
          after = { threads: threads(app.pid), descriptors: descriptors(app.pid) };
        } while ((after.threads > before.threads + 4 || after.descriptors > before.descriptors + 4) &&
          Date.now() < deadline);
        assert.ok(after.threads <= before.threads + 4, `threads ${before.threads} → ${after.threads}`);
        assert.ok(after.descriptors <= before.descriptors + 4,
          `descriptors ${before.descriptors} → ${after.descriptors}: ${JSON.stringify(before.files)} → ${JSON.stringify(openFiles(app.pid))}`);
      });
    } finally {
      await stop();
      home.cleanup();
    }
  });
});

// --- Answers past their caps ---------------------------------------------------------------
// A daemon that answers 30 MiB (ten million empty objects) must not stop the page's other calls:
// the answer is refused at its cap on a worker, and the main thread only ever hands over text.
describe('answers past their caps', () => {
  const pss = (pid) => Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);

  async function floodingDaemon() {
    const body = ',{}'.repeat(64 * 1024);
    const server = http.createServer((req, res) => {
      req.resume();
      res.setHeader('content-type', 'application/json');
      res.on('error', () => {});
      let sent = 0;
      const total = 30 * 1024 * 1024;
      const write = () => {
        while (sent < total) {
          const chunk = sent === 0 ? `[{}${body}` : body;
          sent += chunk.length;
          if (!res.write(chunk)) {
            res.once('drain', write);
            return;
          }
        }
        res.end(']');
      };
      write();
    });
    await new Promise((resolve) => server.listen(PRODUCT.daemon.port, PRODUCT.daemon.host, resolve));
    return () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  }

  test('a 30 MiB answer is refused while the page\'s other calls answer within a second', async () => {
    const stop = await floodingDaemon();
    const home = makeTempHome();
    mkdirSync(path.join(home.env.HOME, '.corvanta'), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(home.env.HOME, PRODUCT.daemon.userTokenFile), 'stand-in-token\n', { mode: 0o600 });
    try {
      await withSession({ home }, async (app) => {
        await app.executeAsync('return await __corvanta.invoke("fixture_echo", { text: "warm" });');
        const idle = pss(app.pid);
        const run = await app.executeAsync(`
          const big = ['daemon_status', 'daemon_doctor', 'daemon_services', 'daemon_status']
            .map((name) => __corvanta.invoke(name, {}).then(() => 'answered', (e) => e.message));
          let settled = false;
          const all = Promise.all(big).then((texts) => { settled = true; return texts; });
          const latencies = [];
          // Other calls go out one after another for as long as the big ones are in flight.
          const started = performance.now();
          while (!settled || latencies.length < 20) {
            const t0 = performance.now();
            const echo = await __corvanta.invoke('fixture_echo', { text: String(latencies.length) });
            if (echo.echo !== String(latencies.length)) throw new Error('wrong echo');
            latencies.push(performance.now() - t0);
            if (performance.now() - started > 60000) break;
          }
          return { big: await all, latencies, bigSeconds: (performance.now() - started) / 1000 };
        `);
        assert.equal(run.thrown, undefined, run.thrown);
        for (const text of run.big) assert.match(text, /^daemon 响应过大：GET \/[a-z/]+ 的应答超过 [12] MiB 的上限/);
        assert.ok(Math.max(...run.latencies) < 1000, `slowest other call ${Math.max(...run.latencies).toFixed(0)} ms`);
        const after = pss(app.pid);
        assert.ok(after < 2 * idle, `PSS ${idle} kB idle, ${after} kB after`);
        console.log(`# 30 MiB answers refused in ${run.bigSeconds.toFixed(2)} s; other calls at most ` +
          `${Math.max(...run.latencies).toFixed(0)} ms; PSS ${idle} → ${after} kB`);
      });
    } finally {
      await stop();
      home.cleanup();
    }
  });
});
