// The whole product as a user meets it: the real application under a virtual X server and a
// private session bus, with the daemon and its real engine, the console, the account service with
// its lighthouse on the namespaced world's internet and real phones behind the home routers,
// driven through WebKitWebDriver (tests/e2e/in-world.mjs runs it inside the computer's namespace). The scenarios share one application session and run
// in order, each building on the state the previous one left.
// The desktop's parts are Debian's own: dunst serves the notifications, openbox manages the
// window, XFCE's panel (its systray, a status-notifier watcher and host) shows the status item.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { PREFERENCES } from '../../ui/src/preferences.js';
import { AppSession, alive, launchAgain } from '../shell/webdriver.mjs';
import { busPid, registeredItems, waitForItem } from './dbus.mjs';
import { Panel, SHOWN_WITH_CODE, WATCH_SHOW } from './page.mjs';
import { waitUntil } from './children.mjs';
import { APP, DEV_ACCOUNT, DEV_KEY, PORTS, Stack, X11_WINDOW, waitForPortFree } from './stack.mjs';
import { launch } from '../helpers/chromium.mjs';
import { PRODUCT } from '../helpers/product.mjs';

const COLOURS = PRODUCT.statusColors;
// Written into the user's provider configuration; the page must show it as text.
const PROVIDER_LABEL = '<img src="x" onerror="window.__e2eInjected = 1">';
// A local web service whose page title holds markup.
const SERVICE_TITLE = '<b>E2E 笔记</b>';
const PHONE_LABEL = 'e2e 手机';
const SECOND_PHONE = 'e2e 平板';
const THIRD_PHONE = 'e2e 第三台';
// A name as long and odd as users give them: no spaces to wrap at, emoji, markup.
const LONG_NAME = `<i>${'LongNameWithoutAnySpaces'.repeat(6)}🚀📱${'很长的名字'.repeat(10)}</i>`;
// The same for a phone, within the label rule's 64 characters.
const LONG_LABEL = `<i>${'LongNameWithoutAnySpaces'.repeat(2)}🚀📱很长的名字很长</i>`;
// A latency as the panel writes a measured one.
const MEASURED_MS = /^(\d+(?:\.\d)?) ms$/;

// The window manager's close button, pressed on the application's window.
function closeWindow(stack, pid) {
  assert.ok(X11_WINDOW, 'CORVANTA_TEST_X11_WINDOW names the X11 window helper');
  execFileSync(X11_WINDOW, ['close', String(pid)], { env: stack.env, timeout: 10000, stdio: 'pipe' });
}

const notified = (stack) => stack.notificationCalls().filter((c) => c.call === 'Notify');

// The pairing code as drawn, read from the canvas itself (the window may be about to close).
// Renders that land together may each create a ticket: read until the code holds still.
async function steadyCode(app) {
  let code = await drawnCode(app);
  for (let attempt = 0; attempt < 10; attempt++) {
    await sleep(1500);
    const again = await drawnCode(app);
    if (again && again === code) break;
    code = again;
  }
  assert.ok(code, 'the canvas holds a readable code');
  return code;
}

async function drawnCode(app) {
  const url = await app.execute(`return document.getElementById('qr-canvas').toDataURL('image/png')`);
  const png = PNG.sync.read(Buffer.from(url.split(',')[1], 'base64'));
  return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data;
}

function readConfig(stack) {
  return JSON.parse(readFileSync(path.join(stack.corvantaDir, 'config.json'), 'utf8'));
}

// The first pixel colour of the dot image the status item shows, "#rrggbb".
function dotColour(file) {
  const png = PNG.sync.read(readFileSync(file));
  const at = (png.height / 2) * png.width * 4 + (png.width / 2) * 4;
  return '#' + [0, 1, 2].map((k) => png.data[at + k].toString(16).padStart(2, '0')).join('');
}

// A local web service of the user: its page title holds markup.
function startWebService(pageTitle = SERVICE_TITLE) {
  const title = pageTitle.replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const body = `<!doctype html><title>${title}</title><p>e2e</p>`;
  const server = http.createServer((req, res) => {
    res.setHeader('content-type', 'text/html; charset=utf-8');
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen({ host: '127.0.0.1', port: 0 }, () =>
      resolve({
        port: server.address().port,
        body,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(done);
          }),
      }),
    );
  });
}

// A foreign origin the page must not reach; it records what it is asked for.
function startForeignOrigin() {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(req.url);
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('content-type', req.url.endsWith('.js') ? 'text/javascript' : 'text/plain');
    res.end(req.url.endsWith('.js') ? 'window.__e2eForeignRan = true;' : 'reached');
  });
  return new Promise((resolve) => {
    server.listen({ host: '127.0.0.1', port: 0 }, () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        seen,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections();
            server.close(done);
          }),
      }),
    );
  });
}

// A button the page left partly under the sticky tab bar or the toast at the window's foot: the
// user scrolls it into the middle of the window and presses it there.
async function pressInSight(app, panel, css) {
  await app.execute(`document.querySelector(${JSON.stringify(css)}).scrollIntoView({ block: 'center' })`);
  await panel.click(css);
}

// What the window shows now: nothing axe-core calls serious or critical, nothing past its edge.
async function assertAccessible(panel, where) {
  assert.deepEqual(await panel.accessibilityProblems(), [], where);
  assert.deepEqual(await panel.overflow(), [], where);
}

// A button under the mouse pointer keeps its text readable.
async function assertHoverContrast(app, panel, css) {
  await panel.hover(css);
  await app.waitFor(`return document.querySelector(${JSON.stringify(css)}).matches(':hover')`);
  try {
    assert.deepEqual(
      await panel.accessibilityProblems({ context: css, rules: ['color-contrast'] }),
      [],
      `${css} under the pointer`,
    );
  } finally {
    await panel.releasePointer();
    await panel.hover('#tabs');
  }
}

// The launcher every scenario stands on: it must come up whole and go away without a trace.
// (In this file, so that it never runs beside the scenarios: both need the fixed ports.)
describe('the development stack', { timeout: 60000 }, () => {
  test('starts the companions on the fixed ports and leaves nothing behind', async () => {
    const stack = await Stack.start();
    const pids = stack.services.map((s) => s.child.pid);
    const { root } = stack.home;
    try {
      assert.equal((await stack.daemonCall('GET', '/status')).status, 200);
      const signIn = await fetch(`http://127.0.0.1:${PORTS.account}/auth/v1/token?grant_type=password`, {
        method: 'POST',
        headers: { apikey: DEV_KEY, 'content-type': 'application/json' },
        body: JSON.stringify(DEV_ACCOUNT),
        signal: AbortSignal.timeout(5000),
      });
      assert.equal(signIn.status, 200);

    } finally {
      await stack.stop();
    }
    assert.deepEqual(pids.filter(alive), []);
    for (const port of Object.values(PORTS)) assert.ok(await waitForPortFree(port, 1000), `port ${port}`);
    assert.equal(existsSync(root), false);
  });

  test('refuses to start while a fixed port is taken, and starts nothing', async () => {
    const squatter = http.createServer();
    await new Promise((resolve) => squatter.listen({ host: '127.0.0.1', port: PORTS.account }, resolve));
    const before = readdirSync(os.tmpdir()).filter((n) => n.startsWith('corvanta-shell-')).sort();
    try {
      await assert.rejects(Stack.start(), new RegExp(`port ${PORTS.account} is in use`));
    } finally {
      await new Promise((resolve) => squatter.close(resolve));
    }
    assert.deepEqual(readdirSync(os.tmpdir()).filter((n) => n.startsWith('corvanta-shell-')).sort(), before);
  });
});

describe('the product end to end', { timeout: 600000 }, () => {
  let stack;
  let app;
  let panel;
  let item;
  let service;

  before(async () => {
    stack = await Stack.start({ daemon: false, providerLabel: PROVIDER_LABEL });
    service = await startWebService();
    // The stack owns the folders; the session must not remove them before the stack has stopped.
    app = await AppSession.start({
      binary: stack.countingApp(),
      home: { ...stack.home, env: stack.env, cleanup() {} },
      env: { CORVANTA_TEST_UNIQUE: '1' },
    });
    item = await waitForItem(stack.env);
    app.pid = await item.pid();
    panel = new Panel(app);
    await panel.startRecording();
  });

  after(async () => {
    await app?.close();
    await service?.close();
    await stack?.stop();
  });

  test('without the daemon the panel says so, and recovers within one poll', { timeout: 60000 }, async () => {
    await panel.waitText('status-text', 'daemon 未连接');
    assert.equal(await panel.shown('daemon-banner'), true);
    assert.equal(await panel.shown('daemon-upgrade-banner'), false);
    assert.equal(await panel.lamp(), COLOURS.error);
    assert.deepEqual(await panel.button(), { label: '连接', disabled: true });
    await item.waitSummary({ status: '状态：daemon 未连接', connect: false, disconnect: false });
    await assertAccessible(panel, 'Home, daemon down');
    await panel.tab('settings');
    await assertAccessible(panel, 'Settings, signed out');
    await assertHoverContrast(app, panel, '#btn-login');
    await panel.tab('details');
    await assertAccessible(panel, 'Details tab, daemon down');
    await panel.tab('home');

    await stack.startDaemon();
    // The daemon poll runs every 5 seconds; one poll brings the page back.
    await panel.waitShown('daemon-banner', false, 6500);
    await panel.waitText('status-text', '未连接', 1000);
    assert.equal(await panel.lamp(), COLOURS.offline);
    assert.deepEqual(await panel.button(), { label: '连接', disabled: false });
    await item.waitSummary({ status: '状态：未连接', connect: true, disconnect: false });
    // This computer has never joined an account's network, so the sign-in comes first, where the
    // code will be.
    await panel.waitShown('qr-gate');
    assert.equal(await panel.text('qr-hint'), '这台电脑还没有加入账号网络：请先在下方登录，登录后自动组网。');
  });

  test('a new user is led from the first window to a running network and the console', { timeout: 120000 }, async () => {
    // The computer joins the mesh only once enrolled under an account: before any sign-in the
    // daemon says so, the panel passes it on, and the sign-in stays in sight.
    await panel.resetRecording();
    // The gate came into view at the start, which leaves the button half under the sticky tabs.
    await pressInSight(app, panel, '#btn-connect');
    await panel.waitToast('组网失败：本机尚未登记到账号网络（请先在面板里登录账号，再点「连接」）', 30000);
    await panel.waitText('status-text', '未连接');
    assert.equal((await stack.ctl('daemon_status')).easytier.running, false);
    assert.equal(await panel.shown('qr-gate'), true);
    await app.waitFor(`const box = document.getElementById('qr-gate').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight + 1`);
    await assertAccessible(panel, 'Home, a new computer, sign-in gate');

    // Signed in at the gate, the computer is enrolled and the connect the user asked for follows.
    await panel.resetRecording();
    await panel.type('#home-email', DEV_ACCOUNT.email);
    await panel.type('#home-password', DEV_ACCOUNT.password);
    await panel.click('#btn-home-login');
    await panel.waitToast(`已登录 ${DEV_ACCOUNT.email}，正在组网…`, 30000);
    await panel.waitToast('已连接，手机可以接入了', 60000);
    const { labels } = await panel.recorded();
    const busy = labels.filter((l) => l === '连接中…' || l === '正在启动 TideDeck…');
    assert.deepEqual(busy, ['连接中…', '正在启动 TideDeck…'], labels.join(' | '));
    await panel.waitText('btn-connect', '断开');
    // Once the flow began, the button never offers 连接 again.
    const { states } = await panel.recorded();
    assert.ok(!states.slice(states.findIndex((l) => l.startsWith('连接中…'))).includes('连接'), states.join(' | '));

    const status = await stack.ctl('daemon_status');
    const { network } = status;
    assert.equal(status.easytier.running, true);
    await panel.waitText('status-text', '已组网，等待手机接入');
    assert.equal(await panel.lamp(), COLOURS.connecting);
    assert.equal(await panel.text('status-sub'), `${network.name} · 0 个对端`);
    assert.deepEqual(await panel.button(), { label: '断开', disabled: false });

    const config = await stack.ctl('tidedeck_config');
    const ticket = `/api/auth/auto?ticket=${encodeURIComponent(config.tidedeck.autoLoginToken)}`;
    const port = config.tidedeck.port ?? PRODUCT.console.defaultPort;
    assert.equal(port, PORTS.console);
    await panel.waitText('cloud-state', '运行中 ✓');
    assert.equal(await panel.text('net-name'), network.name);
    assert.equal(await panel.text('net-ip'), network.virtualIp);
    assert.equal(await panel.text('net-url'), `http://${network.virtualIp}:${port}${ticket}`);
    assert.equal(await panel.text('local-url'), `http://localhost:${port}${ticket}`);
    assert.equal(await panel.text('admin-user'), config.tidedeck.adminUser);

    // The console's first start created the administrator password: shown once, in the notice.
    assert.equal(await panel.shown('first-pw'), true);
    assert.ok(config.tidedeck.adminPassword);
    assert.equal(await panel.text('first-pw-value'), config.tidedeck.adminPassword);
    assert.equal(await panel.text('admin-pw'), '••••••••••');

    await waitUntil(() => stack.home.opened().length > 0, 'the browser to be asked');
    assert.deepEqual(stack.home.opened(), [`http://localhost:${port}${ticket}`]);
    await item.waitSummary({ status: '状态：已组网，等待手机接入', connect: false, disconnect: true });
    // The console really answers where the panel points.
    assert.ok((await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(5000) })).status < 500);
    assert.equal(network.authBound, true);
    // Signed in, the code for the phone is on screen.
    await panel.waitShown('qr-box', true, 30000);

    // This system has no privacy prompt: the panel never asks for consent, so no toast says so.
    await app.waitFor(`return document.getElementById('provider-list').textContent !== '—'`);
    assert.equal(await panel.shown('provider-auth'), false);
    const consentToasts = (await panel.recorded()).toasts.filter((text) => /授权|macOS/.test(text));
    assert.deepEqual(consentToasts, []);
    const settings = JSON.parse(readFileSync(path.join(stack.corvantaDir, 'tidedeck.json'), 'utf8'));
    assert.equal(settings.providerConsentAskedBoot, undefined, 'the consent scan was never run');

    // Signed out again, the computer keeps its enrolment and its network; the gate replaces the
    // code, and the window shows it: it is what the user does next.
    // Home is scrolled down to the code; Settings opens where it was left, at its top, the
    // button clear of the sticky tabs at the window's real size.
    await panel.tab('settings');
    assert.equal(await app.execute('return window.scrollY'), 0);
    await app.waitFor(`const tabs = document.getElementById('tabs').getBoundingClientRect();
      const button = document.getElementById('btn-logout').getBoundingClientRect();
      return button.top >= tabs.bottom && button.bottom <= window.innerHeight`);
    await panel.resetRecording();
    await panel.click('#btn-logout');
    await panel.waitToast('已退出登录（组网配置保留，重新登录即可恢复）', 15000);
    await panel.tab('home');
    assert.equal((await stack.ctl('daemon_status')).network.authBound, true);
    await panel.waitShown('qr-gate');
    assert.equal(await panel.shown('qr-box'), false);
    await app.waitFor(`const box = document.getElementById('qr-gate').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight + 1`);
    await assertAccessible(panel, 'Home, connected, sign-in gate');
    await assertHoverContrast(app, panel, '#btn-connect');
  });

  // Nobody signed in now, the computer enrolled by the sign-in before: its stored enrolment is
  // what the network comes up with.
  test('signed out on an enrolled computer, 连接 brings the network up under its enrolment', { timeout: 150000 }, async (t) => {
    const enrolled = (await stack.ctl('daemon_status')).network;
    assert.equal(enrolled.authBound, true);
    const reconnect = async () => {
      await panel.resetRecording();
      await pressInSight(app, panel, '#btn-connect');
      await panel.waitToast('已断开', 30000);
      await panel.waitText('status-text', '未连接');
      assert.equal((await stack.ctl('daemon_status')).easytier.running, false);
      // Down and signed out: neither a code nor the gate, only the way to them.
      assert.equal(await panel.text('qr-hint'), '点「连接」后，此处显示登录二维码。');
      assert.deepEqual([await panel.shown('qr-hint'), await panel.shown('qr-gate')], [true, false]);

      await panel.resetRecording();
      const requestsFrom = stack.accountRequests().length;
      const opened = stack.home.opened().length;
      await pressInSight(app, panel, '#btn-connect');
      await panel.waitToast('已连接，手机可以接入了', 60000);
      await panel.waitText('status-text', '已组网，等待手机接入');
      const { labels, toasts } = await panel.recorded();
      assert.deepEqual(labels.filter((l) => l === '连接中…' || l === '正在启动 TideDeck…'), ['连接中…', '正在启动 TideDeck…']);
      assert.deepEqual(toasts.filter((text) => /失败|登录/.test(text)), [], toasts.join(' | '));
      const status = await stack.ctl('daemon_status');
      assert.equal(status.easytier.running, true);
      assert.deepEqual(status.network, enrolled, 'the same network, address and device');
      // No sign-in and no enrolment on the way: the daemon joined with the certificate it holds.
      const asked = stack.accountRequests().slice(requestsFrom).map((r) => `${r.method} ${r.url.split('?')[0]}`);
      assert.deepEqual(asked.filter((r) => /\/auth\/v1\/|\/mesh\/v1\/enrol\//.test(r)), [], asked.join('\n'));
      assert.equal(await panel.text('status-sub'), `${enrolled.name} · 0 个对端`);
      await panel.waitText('cloud-state', '运行中 ✓', 15000);
      // The user's connect opens the console, as any connect of theirs does.
      await waitUntil(() => stack.home.opened().length === opened + 1, 'the browser to be asked');
      // Connected and signed out: the gate, in sight, offers the sign-in a code needs.
      await panel.waitShown('qr-gate');
      assert.equal(await panel.shown('qr-box'), false);
      await app.waitFor(`const box = document.getElementById('qr-gate').getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight + 1`);
    };
    await reconnect();
    await assertAccessible(panel, 'Home, connected under the stored enrolment, signed out');

    // A phone of the account reaches the computer on that network, console included.
    const phone = await stack.phone(['--label', 'e2e 未登录时', await stack.pairingCode()]);
    t.diagnostic(phone.stdout);
    assert.equal(phone.code, 0, phone.stderr);
    try {
      await panel.waitText('status-sub', `${enrolled.name} · 1 个对端`, 15000);
      const page = await phone.fetch(`http://${enrolled.virtualIp}:${PORTS.console}/`);
      assert.equal(page.code, 0, page.stderr);
      assert.match(page.stdout, /<html/i);
    } finally {
      await phone.leave();
    }
    // The peer table of the next scenario starts empty: a phone that left stays listed until its
    // tunnel times out, so the network is taken down and brought up once more, still signed out.
    await reconnect();
  });

  // Still signed out, the computer is removed from the account elsewhere: the panel says what
  // happened, and the gate's sign-in brings it back as a new device. It ends as it began:
  // connected and signed out.
  test('signed out on a computer the account removed, 连接 says so and the gate\'s sign-in enrols it anew', { timeout: 150000 }, async () => {
    await panel.resetRecording();
    await pressInSight(app, panel, '#btn-connect');
    await panel.waitToast('已断开', 30000);
    await stack.removeComputer();
    const before = (await stack.ctl('daemon_status')).network;

    await panel.resetRecording();
    await pressInSight(app, panel, '#btn-connect');
    await panel.waitToast('组网失败：本机已从账号网络移除，灯塔不再接受本机（账号服务不再认得本机）（登录账号后再点「连接」，本机会重新加入账号网络）', 30000);
    await panel.waitText('qr-hint', '这台电脑已不在账号网络里（已被移除，或太久没有续期）：请在下方登录，登录后重新加入并自动组网。', 10000);
    await panel.waitShown('qr-gate');
    assert.equal(await panel.text('status-text'), '未连接');
    const status = await stack.ctl('daemon_status');
    assert.equal(status.network, null);
    assert.equal(status.easytier.running, false);
    const { toasts } = await panel.recorded();
    assert.deepEqual(toasts.filter((text) => /退出|灯塔（/.test(text)), [], toasts.join(' | '));

    await panel.resetRecording();
    await panel.type('#home-email', DEV_ACCOUNT.email);
    await panel.type('#home-password', DEV_ACCOUNT.password);
    await pressInSight(app, panel, '#btn-home-login');
    await panel.waitToast('已连接，手机可以接入了', 60000);
    assert.ok((await panel.recorded()).toasts.includes(`已登录 ${DEV_ACCOUNT.email}，正在组网…`));
    await panel.waitShown('qr-box', true, 15000);
    const back = await stack.ctl('daemon_status');
    assert.equal(back.easytier.running, true);
    assert.equal(back.network.authBound, true);
    assert.equal(back.network.deviceId, before.deviceId, 'the same computer to the phones');
    assert.equal(back.enrolmentRefused, undefined);

    // Signed out again for the scenarios that follow: connected, with the gate.
    await panel.tab('settings');
    await panel.click('#btn-logout');
    await panel.waitToast('已退出登录（组网配置保留，重新登录即可恢复）', 15000);
    await panel.tab('home');
    await panel.waitShown('qr-gate');
  });

  test('sign-in at the gate shows a code the phone redeems, and the phone joins', { timeout: 90000 }, async (t) => {
    await panel.resetRecording();
    await panel.type('#home-email', DEV_ACCOUNT.email);
    await panel.type('#home-password', DEV_ACCOUNT.password);
    await pressInSight(app, panel, '#btn-home-login');
    await panel.waitToast(`已登录 ${DEV_ACCOUNT.email}，手机扫码即可连接`, 30000);
    await panel.waitShown('qr-box', true, 15000);
    assert.equal(await panel.shown('qr-gate'), false);
    assert.equal(await panel.text('auth-email'), DEV_ACCOUNT.email);
    const { network } = await stack.ctl('daemon_status');
    assert.equal(network.authBound, true);

    // The code as drawn on screen, read as the phone's camera would. Renders that land together
    // may each create a ticket; the screen settles on the last one, so read until it holds still.
    const readCode = async () => {
      const shot = await panel.screenshot('#qr-canvas');
      const png = PNG.sync.read(shot);
      return { shot, text: jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data };
    };
    let code = await readCode();
    for (let attempt = 0; attempt < 10; attempt++) {
      await sleep(1500);
      const again = await readCode();
      if (again.text && again.text === code.text) break;
      code = again;
    }
    assert.ok(code.text, 'the screenshot holds a readable code');
    const { shot } = code;
    const [tag, ticketId, deviceId] = code.text.split('|');
    assert.equal(tag, 'crv2');
    assert.match(ticketId, /^[0-9a-f-]{36}$/);
    assert.equal(deviceId, network.deviceId);

    const image = path.join(stack.home.root, 'qr.png');
    writeFileSync(image, shot);
    const phone = await stack.phone(['--label', PHONE_LABEL, '--image', image]);
    t.diagnostic(phone.stdout.trim());
    assert.equal(phone.code, 0, phone.stderr);

    await panel.waitText('qr-hint', `📱 ${PHONE_LABEL} 已接入`, 8000);
    assert.equal(await panel.shown('qr-box'), false);
    await panel.waitToast(`${PHONE_LABEL} 已扫码接入`, 1000);
    // Behind the computer's own home router the engine turns the path direct after the
    // daemon's burst of echoes; the latency is the daemon's measurement.
    await panel.waitText('status-text', 'P2P 直连', 30000);
    assert.equal(await panel.lamp(), COLOURS.p2p);
    assert.match(await panel.text('net-link'), /^本机 → 手机 直连（\d+(?:\.\d)? ms）$/);
    await assertAccessible(panel, 'Home, signed in, paired');
    // The window is shown and focused: the page says it, the desktop does not.
    assert.deepEqual(notified(stack), []);
    await item.waitSummary({ status: '状态：P2P 直连', connect: false, disconnect: true });
    assert.equal(dotColour(await item.iconFile()), COLOURS.p2p);

    await panel.tab('details');
    const rows = await app.execute(
      `return [...document.querySelectorAll('#peers-body tr')].map((r) => [...r.cells].map((c) => c.textContent));`,
    );
    assert.equal(rows.length, 1);
    assert.deepEqual(rows[0].slice(0, 3), [phone.address, PHONE_LABEL, 'p2p']);
    const [, ms] = MEASURED_MS.exec(rows[0][3]) ?? [];
    assert.ok(Number(ms) < 20, `a direct path on one home network: ${rows[0][3]}`);
    assert.equal(await panel.shown('peers-empty'), false);
    await assertAccessible(panel, 'Details tab with a peer');
    await panel.tab('home');
    await phone.leave();
  });

  test('the status item disconnects and connects through the window', { timeout: 90000 }, async () => {
    closeWindow(stack, app.pid);
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    await panel.resetRecording();
    await item.choose('断开');
    await app.waitFor(`return document.visibilityState === 'visible'`);
    await panel.waitToast('已断开', 30000);
    assert.ok((await panel.recorded()).labels.includes('断开中…'));
    await panel.waitText('status-text', '未连接');
    assert.equal(await panel.lamp(), COLOURS.offline);
    await item.waitSummary({ status: '状态：未连接', connect: true, disconnect: false });
    assert.equal((await stack.ctl('daemon_status')).easytier.running, false);
    // The console went down with the network.
    assert.equal((await stack.ctl('tidedeck_status')).running, false);
    assert.equal(await panel.shown('qr-hint'), true);

    closeWindow(stack, app.pid);
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    const opened = stack.home.opened().length;
    await panel.resetRecording();
    await item.choose('连接');
    // Chosen again 0.3 s later, as a hurried user does: the flow may be running or already over
    // (it takes about that long here); either way nothing more happens.
    await sleep(300);
    await item.choose('连接');
    await app.waitFor(`return document.visibilityState === 'visible'`);
    await panel.waitToast('已连接，手机可以接入了', 60000);
    await panel.waitText('status-text', '已组网，等待手机接入');
    await item.waitSummary({ status: '状态：已组网，等待手机接入', connect: false, disconnect: true });
    await waitUntil(() => stack.home.opened().length === opened + 1, 'the browser to be asked again');
    await sleep(2000);
    const { labels, toasts } = await panel.recorded();
    assert.deepEqual(labels.filter((l) => l === '连接中…'), ['连接中…'], labels.join(' | '));
    assert.deepEqual(toasts.filter((text) => /连接|就绪/.test(text)), ['已连接，手机可以接入了']);
    assert.equal(stack.home.opened().length, opened + 1);
    // Still signed in and bound: a new code is on screen for the next phone. It waits for the
    // daemon's next read and a new ticket, which take longer while the package build shares
    // the machine.
    await panel.waitShown('qr-box', true, 30000);
  });

  test('the console the panel opens is a shell in a phone-sized browser; an old address is not', { timeout: 90000 }, async (t) => {
    // The console was restarted by the reconnect before, with a fresh ticket: the address the
    // browser got at the first connect is stale now.
    const config = await stack.ctl('tidedeck_config');
    const port = config.tidedeck.port ?? PRODUCT.console.defaultPort;
    const stale = stack.home.opened()[0];
    await panel.waitText('cloud-state', '运行中 ✓', 30000);
    const asked = stack.home.opened().length;
    await pressInSight(app, panel, '#local-url');
    await waitUntil(() => stack.home.opened().length === asked + 1, 'the browser to be asked by the console card');
    const url = stack.home.opened()[asked];
    assert.match(url, new RegExp(`^http://localhost:${port}/api/auth/auto\\?ticket=`));
    assert.notEqual(url, stale, 'the console was restarted since the first connect');

    const browser = await launch(t);
    const old = await browser.page();
    await old.goto(stale);
    await old.waitFor(`location.search === '?auto=failed'`, 'the stale ticket refused');
    assert.equal(await old.eval(`document.querySelectorAll('#term .xterm-rows > div').length`), 0, 'no terminal for it');

    const page = await browser.page();
    const opened = Date.now();
    await page.goto(url);
    await page.waitScreen(/[$#]\s*$/m, 20000);
    t.diagnostic(`the panel's console address to a prompt: ${Date.now() - opened} ms`);
    assert.equal(await page.eval('location.href'), `http://localhost:${port}/`, 'the ticket left the address bar');
    await page.line('pwd; echo "e2e-$((6*7))"');
    await page.waitScreen(/^e2e-42\s*$/m);
    assert.match(await page.screenText(), new RegExp(`^${stack.env.HOME}$`, 'm'), 'the shell runs in the home folder');
    // The panel's console tab lists the session the phone has open.
    await panel.tab('details');
    await panel.waitText('console-sessions', /^终端 \d+（手机已打开）$/, 20000);
    await panel.tab('home');
  });

  test('a pairing just before the window closes is notified once; its click shows the panel', { timeout: 90000 }, async (t) => {
    await panel.waitShown('qr-box', true, 15000);
    const code = await steadyCode(app);
    await panel.tab('settings'); // the click must bring the pairing tab back
    const before = notified(stack).length;
    // The phone redeems the code and the window closes before the panel's poll has seen it: its
    // reads wait at the relay until the window is closed, so only the read made on closing counts.
    stack.holdTicketReads();
    let phone;
    try {
      phone = await stack.phone(['--label', SECOND_PHONE, code]);
      t.diagnostic(phone.stdout.trim());
      assert.equal(phone.code, 0, phone.stderr);
      closeWindow(stack, app.pid);
      await app.waitFor(`return document.visibilityState === 'hidden'`);
    } finally {
      stack.releaseTicketReads();
    }

    await waitUntil(() => notified(stack).length > before, 'the pairing notification', 10000);
    await sleep(2500); // a poll or render more: still one
    const sent = notified(stack).slice(before);
    assert.equal(sent.length, 1, JSON.stringify(sent));
    const [note] = sent;
    assert.equal(note.body, `📱 ${SECOND_PHONE} 已接入`);
    assert.equal(note.summary, '新设备已接入');
    assert.equal(note.desktopEntry, 'com.corvanta.app');
    assert.ok(note.actions.includes('default'), JSON.stringify(note.actions));
    assert.equal(await panel.visibility(), 'hidden');

    await stack.clickNotification(note.id);
    await app.waitFor(`return document.visibilityState === 'visible'`, 5000);
    await app.waitFor(`return document.querySelector('[role="tab"][aria-selected="true"]').dataset.tab === 'home'`);
    assert.equal(await panel.text('qr-hint'), `📱 ${SECOND_PHONE} 已接入`);
    await phone.leave();
  });

  // Measured: a code redeemed 1.5 s after the window closed joined its phone without a word.
  test('a phone that scans the code after the window closed is notified once', { timeout: 90000 }, async (t) => {
    await panel.waitShown('qr-box', true, 30000); // after the last pairing's hold
    const code = await steadyCode(app);
    const before = notified(stack).length;
    closeWindow(stack, app.pid);
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    await sleep(1500);
    const phone = await stack.phone(['--label', THIRD_PHONE, code]);
    t.diagnostic(phone.stdout.trim());
    assert.equal(phone.code, 0, phone.stderr);

    // The daemon's next read shows the phone; the code's ticket is read once then.
    await waitUntil(() => notified(stack).length > before, 'the pairing notification', 15000);
    await sleep(6000); // another read of the daemon: still one
    const sent = notified(stack).slice(before);
    assert.deepEqual(sent.map((n) => [n.summary, n.body]), [['新设备已接入', `📱 ${THIRD_PHONE} 已接入`]]);
    await stack.clickNotification(sent[0].id);
    await app.waitFor(`return document.visibilityState === 'visible'`, 5000);
    await phone.leave();
  });

  test('the daemon stopping while connected notifies the drop; its return, the way back', { timeout: 120000 }, async () => {
    closeWindow(stack, app.pid);
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    const before = notified(stack).length;
    const opened = stack.home.opened().length;
    await stack.daemon.stop();
    const down = await waitUntil(
      // Announced once the drop has lasted 15 s, after the poll that sees it.
      () => notified(stack).slice(before).find((n) => n.summary === '组网已断开'), 'the drop notification', 30000);
    assert.equal(down.body, '网络意外中断，手机暂时无法访问本机');

    await stack.startDaemon();
    // The page sees the daemon within a poll and brings the network back by itself.
    const back = await waitUntil(
      () => notified(stack).slice(before).find((n) => n.summary === '组网已恢复'), 'the back notification', 60000);
    assert.equal(back.body, '已重新连接，手机可以接入了');
    // One notification, replaced: never a pile.
    assert.equal(back.replaces, down.id);
    assert.deepEqual(notified(stack).slice(before).map((n) => n.summary), ['组网已断开', '组网已恢复']);
    assert.equal((await stack.ctl('daemon_status')).easytier.running, true);
    assert.equal(stack.home.opened().length, opened, 'a reconnect of its own opens no browser');

    await stack.clickNotification(back.id);
    await app.waitFor(`return document.visibilityState === 'visible'`, 5000);
    await panel.waitText('btn-connect', '断开', 15000);
    await item.waitSummary({ status: `状态：${await panel.text('status-text')}`, connect: false, disconnect: true });
  });

  test('the preference switches change the configuration, the login agent and the dot', { timeout: 60000 }, async (t) => {
    await panel.tab('settings');
    await assertAccessible(panel, 'Settings, signed in');
    const ids = JSON.stringify(PREFERENCES.map((p) => p.id));
    const checked = () =>
      app.execute(`return ${ids}.map((id) => document.getElementById(id).checked);`);
    const defaults = PREFERENCES.map((p) => p.default);
    assert.deepEqual(await checked(), defaults);
    const autostartFolder = path.join(stack.env.XDG_CONFIG_HOME, 'autostart');
    const entries = () => (existsSync(autostartFolder) ? readdirSync(autostartFolder) : []);
    // Written at start, since a fresh configuration means "start at login".
    assert.equal(entries().length, 1);
    const entryFile = path.join(autostartFolder, entries()[0]);
    assert.match(readFileSync(entryFile, 'utf8'), /--autostart/);

    const flip = async (id, toast) => {
      await panel.resetRecording();
      await panel.click(`#${id}`);
      await panel.waitToast(toast);
    };

    await flip('autostart-toggle', '已关闭开机自动启动');
    assert.equal(readConfig(stack).appSettings.autostart, false);
    assert.deepEqual(entries(), []);
    await flip('autostart-toggle', '已开启开机自动启动');
    assert.equal(readConfig(stack).appSettings.autostart, true);
    // The entry starts the program that wrote it (here the counting copy of the build's).
    assert.ok(readFileSync(entryFile, 'utf8').includes(stack.countingApp()));

    await flip('tray-visible-toggle', '菜单栏圆点已隐藏：从「应用程序」再次打开可唤回本面板');
    await item.waitProperty('Status', 'Passive');
    assert.equal(readConfig(stack).appSettings.trayVisible, false);
    await flip('tray-visible-toggle', '菜单栏圆点已显示');
    await item.waitProperty('Status', 'Active');
    // Shown again, the dot already carries the current status.
    assert.equal((await item.summary()).status, `状态：${await panel.text('status-text')}`);

    await flip('auto-open-console-toggle', '已关闭连接后自动打开控制台');
    assert.equal(readConfig(stack).appSettings.autoOpenConsole, false);
    assert.deepEqual(
      await checked(),
      PREFERENCES.map((p) => (p.key === 'autoOpenConsole' ? false : p.default)),
    );

    // A configuration file that cannot be replaced: the change fails and the switches reload
    // from what the core reads (an unreadable file reads as all defaults).
    const file = path.join(stack.corvantaDir, 'config.json');
    rmSync(file);
    mkdirSync(path.join(file, 'blocker'), { recursive: true });
    try {
      await panel.resetRecording();
      await panel.click('#tray-visible-toggle');
      const toast = await app.waitFor(`return window.__e2e.toasts[0]`);
      t.diagnostic(`failure toast: ${toast}`);
      assert.notEqual(toast, '菜单栏圆点已隐藏：从「应用程序」再次打开可唤回本面板');
      await app.waitFor(`return document.getElementById('auto-open-console-toggle').checked`);
      assert.deepEqual(await checked(), defaults);
      assert.equal(await item.property('Status'), 'Active');
    } finally {
      rmSync(file, { recursive: true, force: true });
    }
    await panel.tab('home');
  });

  test('the telemetry switch stays where the user puts it', { timeout: 60000 }, async () => {
    // The panel redraws only what changed: with two phones joined, every daemon reading moves
    // the traffic figure (its echo to each phone is 168 bytes each way, more than the figure's
    // 0.1 KB step) and often their measured latencies, and the moment of the last redraw tells
    // when the next reading lands.
    const markers = [];
    for (const [label, relayed] of [['render-marker', false], ['render-marker 2', true]]) {
      const phone = await stack.phone(['--label', label, await stack.pairingCode()], { relayed });
      assert.equal(phone.code, 0, phone.stderr);
      markers.push(phone);
    }
    try {
      await app.waitFor(`return document.getElementById('peers-body').rows.length === 2`, 15000);
      await panel.tab('settings');
      // Samples the switch every 20 ms.
      await app.execute(`
        const box = document.getElementById('telemetry-toggle');
        window.__e2eSwitch = { samples: [], drawn: 0 };
        setInterval(() => window.__e2eSwitch.samples.push([Date.now(), box.checked]), 20);
        const drawn = new MutationObserver(() => { window.__e2eSwitch.drawn = Date.now(); });
        for (const id of ['peers-body', 'net-traffic']) {
          drawn.observe(document.getElementById(id), { childList: true, subtree: true, characterData: true });
        }`);
      const before = await app.execute(`return document.getElementById('telemetry-toggle').checked`);
      // Click shortly before the next daemon reading is drawn, while the console is read again.
      await app.waitFor(`return window.__e2eSwitch.drawn > 0 && Date.now() - window.__e2eSwitch.drawn > 4300`, 12000);
      await panel.resetRecording();
      await app.execute(`document.getElementById('telemetry-toggle').scrollIntoView({ block: 'center' })`);
      const clickedAt = await app.execute('return Date.now()');
      await panel.click('#telemetry-toggle');
      await panel.waitToast(before ? '已关闭遥测' : '已开启遥测，感谢支持');
      await app.waitFor(`return window.__e2eSwitch.drawn > ${clickedAt}`, 8000);
      await sleep(1500);
      const seen = await app.execute(
        `return window.__e2eSwitch.samples.filter(([at]) => at > ${clickedAt} + 100).map(([, on]) => on)`,
      );
      assert.ok(seen.length > 50, `${seen.length} samples`);
      assert.deepEqual([...new Set(seen)], [!before], 'the switch never flipped back');
      assert.equal((await stack.ctl('tidedeck_config')).telemetryOptIn, !before);

      await panel.resetRecording();
      await panel.click('#telemetry-toggle'); // as it was, for the scenarios after this one
      await panel.waitToast(before ? '已开启遥测，感谢支持' : '已关闭遥测');
      await panel.tab('home');
    } finally {
      for (const phone of markers) await phone.leave();
    }
  });

  test('closing the window hides it; launching again shows the same page', { timeout: 60000 }, async () => {
    const pageLife = () =>
      app.execute('return { origin: performance.timeOrigin, marker: window.__e2eMarker ?? null }');
    await app.execute('window.__e2eMarker = "kept"');
    const before = await pageLife();
    closeWindow(stack, app.pid);
    await app.waitFor(`return document.visibilityState === 'hidden'`);

    // Hidden, the page keeps polling: a phone joining through a relay (behind the port-changing
    // router) shows up meanwhile, once the phones of the last scenario have dropped.
    const relayed = await stack.phone(['--label', 'relay-phone', await stack.pairingCode()], { relayed: true });
    assert.equal(relayed.code, 0, relayed.stderr);
    await item.waitSummary({ status: '状态：中继模式', connect: false, disconnect: true }, 40000);
    assert.equal(await panel.visibility(), 'hidden');

    const second = await launchAgain(APP, [], stack.env);
    assert.equal(second.code, 0, second.stderr);
    await app.waitFor(`return document.visibilityState === 'visible'`, 5000);
    // The same document, not a reload: its start time and what the test left in it are kept.
    assert.deepEqual(await pageLife(), { ...before, marker: 'kept' });
    assert.equal(await panel.text('status-text'), '中继模式');
    assert.equal(await panel.text('auth-email'), DEV_ACCOUNT.email);
    const rows = await app.execute(`return [...document.querySelectorAll('#peers-body tr')].map((r) => [...r.cells].map((c) => c.textContent))`);
    assert.deepEqual(rows.map((r) => r.slice(0, 3)), [[relayed.address, 'relay-phone', 'relay']]);
    assert.match(rows[0][3], MEASURED_MS);
    // It leaves; the next scenario, a minute long, sees it gone.
    await relayed.leave();
  });

  test('a closed window costs no tickets and at most one console read; shown, a new code at once', { timeout: 150000 }, async () => {
    await panel.waitShown('qr-box', true, 30000);
    const shownCode = await drawnCode(app);
    assert.ok(shownCode, 'a code is on screen');
    closeWindow(stack, app.pid);
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    await sleep(1000); // the one read of the ticket made on closing
    const ticketCalls = () => stack.accountRequests().filter((r) => r.url.split('?')[0].endsWith('/pairing_tickets'));
    const ticketsFrom = ticketCalls().length;
    const runsFrom = stack.managerRuns().length;
    await sleep(60000);
    assert.deepEqual(ticketCalls().slice(ticketsFrom), [], 'no ticket insert or read');
    const runs = stack.managerRuns().slice(runsFrom);
    assert.ok(runs.length <= 1, runs.join('\n'));
    // The status item still follows the daemon (the hidden page itself draws nothing).
    await item.waitSummary({ status: '状态：已组网，等待手机接入', connect: false, disconnect: true });

    await app.execute(WATCH_SHOW);
    const insertsFrom = stack.accountRequests().length;
    const second = await launchAgain(APP, [], stack.env);
    assert.equal(second.code, 0, second.stderr);
    const shown = await app.waitFor(SHOWN_WITH_CODE, 15000);
    assert.equal(shown.boxAtShow, false, 'the closed window\'s code is not in the first frame');
    assert.equal(await app.execute(`return document.getElementById('peers-body').rows.length`), 0, 'the phone that left dropped');
    const insert = stack.accountRequests().slice(insertsFrom)
      .find((r) => r.method === 'POST' && r.url.split('?')[0].endsWith('/pairing_tickets'));
    assert.ok(insert && insert.done, 'a new ticket was created');
    // Within a second of the window appearing, plus the account service's answer.
    assert.ok(shown.codeAt - shown.visibleAt <= 1000 + (insert.done - insert.at),
      `code ${shown.codeAt - shown.visibleAt} ms after the show, the insert took ${insert.done - insert.at} ms`);
    const freshCode = await drawnCode(app);
    assert.ok(freshCode && freshCode !== shownCode, `${freshCode} replaces ${shownCode}`);
  });

  test('the policy refuses foreign scripts and fetches; markup shows as text', { timeout: 60000 }, async () => {
    const foreign = await startForeignOrigin();
    try {
      const result = await app.executeAsync(`
        const script = await new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = ${JSON.stringify(`${foreign.url}/evil.js`)};
          s.onload = () => resolve('loaded');
          s.onerror = () => resolve('refused');
          document.head.append(s);
        });
        const fetched = await fetch(${JSON.stringify(`${foreign.url}/steal`)}).then((r) => r.text(), () => 'refused');
        return { script, fetched, ran: window.__e2eForeignRan === true };`);
      assert.deepEqual(result, { script: 'refused', fetched: 'refused', ran: false });
      assert.deepEqual(foreign.seen, []);
    } finally {
      await foreign.close();
    }

    await panel.tab('settings');
    await app.waitFor(`return document.querySelector('#provider-list .provider-row') !== null`, 15000);
    const provider = await app.execute(`
      const list = document.getElementById('provider-list');
      return {
        label: list.querySelector('.provider-row b').textContent,
        images: list.querySelectorAll('img').length,
        injected: window.__e2eInjected === 1,
      };`);
    assert.deepEqual(provider, { label: PROVIDER_LABEL, images: 0, injected: false });

    await panel.tab('details');
    const candidate = await app.waitFor(
      `return [...document.querySelectorAll('#svc-candidates .row')]
        .map((r) => ({ text: r.querySelector('span').textContent, bold: r.querySelectorAll('b').length }))
        .find((c) => c.text === ${JSON.stringify(SERVICE_TITLE)})`,
      15000,
    );
    assert.deepEqual(candidate, { text: SERVICE_TITLE, bold: 0 });
  });

  test('a local web service is discovered, mounted and unmounted from the Details tab', { timeout: 60000 }, async () => {
    await panel.tab('details');
    const rowWith = (container, text) => `[...document.querySelectorAll('#${container} .row')]
        .find((r) => r.querySelector('span')?.textContent.startsWith(${JSON.stringify(text)}))`;
    // The lists are rebuilt every few seconds while the tab is open: a row found just before a
    // rebuild is gone by the click, so the row is looked up again.
    const clickRowButton = async (container) => {
      for (let attempt = 0; ; attempt++) {
        await app.execute(`document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
          ${rowWith(container, SERVICE_TITLE)}.querySelector('button').setAttribute('data-e2e', 'target');`);
        try {
          await panel.click('[data-e2e="target"]');
          return;
        } catch (error) {
          if (attempt >= 4 || !/stale|no such element/.test(error.message)) throw error;
        }
      }
    };
    await app.waitFor(`return !!${rowWith('svc-candidates', SERVICE_TITLE)}`, 15000);
    await panel.resetRecording();
    await clickRowButton('svc-candidates');
    const mounted = await app.waitFor(
      `const r = ${rowWith('svc-mounted', SERVICE_TITLE)}; return r && r.querySelector('span').textContent`,
    );
    const match = /^(.*) · 127\.0\.0\.1:(\d+) → (http:\/\/(10\.144\.\d+\.\d+):\d+)$/.exec(mounted);
    assert.ok(match, mounted);
    // The toast names the address the phone uses, the one the list shows.
    await panel.waitToast(`已挂载 ${SERVICE_TITLE}，手机可访问 ${match[3]}`);
    assert.deepEqual([match[1], Number(match[2])], [SERVICE_TITLE, service.port]);
    const [, , , url, address] = match;
    assert.equal(address, (await stack.ctl('daemon_status')).network.virtualIp);
    // A phone of the account opens it over the mesh, where the list says.
    const phone = await stack.phone(['--label', 'e2e 挂载', await stack.pairingCode()]);
    assert.equal(phone.code, 0, phone.stderr);
    try {
      assert.equal((await phone.fetch(`${url}/`)).stdout, service.body);

      await panel.resetRecording();
      await clickRowButton('svc-mounted');
      await panel.waitToast('已卸载');
      await app.waitFor(`return !${rowWith('svc-mounted', SERVICE_TITLE)}`);
      assert.notEqual((await phone.fetch(`${url}/`)).code, 0, 'unmounted, the phone reaches nothing there');
    } finally {
      await phone.leave();
    }
    // Offered again for mounting.
    await app.waitFor(`return !!${rowWith('svc-candidates', SERVICE_TITLE)}`, 15000);
  });

  test('long names with emoji and markup wrap inside the window', { timeout: 60000 }, async () => {
    const longService = await startWebService(LONG_NAME);
    const hostname = LONG_LABEL;
    const phone = await stack.phone(['--label', hostname, await stack.pairingCode()], { relayed: true });
    try {
      assert.equal(phone.code, 0, phone.stderr);
      await panel.tab('details');
      await app.waitFor(`return [...document.querySelectorAll('#peers-body td')]
        .some((td) => td.textContent === ${JSON.stringify(hostname)})`, 15000);
      // The discovered title is cut to a length, but still far wider than the window in one line.
      const label = await app.waitFor(`return [...document.querySelectorAll('#svc-candidates .row span')]
        .map((s) => s.textContent).find((t) => t.startsWith('<i>LongName'))`, 15000);
      assert.ok(label.length >= 60, label);
      await assertAccessible(panel, 'Details tab with long names');

      // Mounting it puts the long name into the toast as well.
      await panel.resetRecording();
      await app.execute(`document.querySelectorAll('[data-e2e]').forEach((e) => e.removeAttribute('data-e2e'));
        [...document.querySelectorAll('#svc-candidates .row')]
          .find((r) => r.querySelector('span').textContent === ${JSON.stringify(label)})
          .querySelector('button').setAttribute('data-e2e', 'long');`);
      await panel.click('[data-e2e="long"]');
      await panel.waitToastWithMeshUrl(`已挂载 ${label}，手机可访问 `);
      assert.deepEqual(await panel.overflow(), [], 'the toast wraps');

      await panel.tab('home');
      await assertAccessible(panel, 'Home with long names');
    } finally {
      await phone.leave();
      await longService.close();
    }
  });

  // The application starts again with the network configured but down: the page connects by
  // itself and starts the console once; readings sent before that must not start it again.
  test('a start with a configured network starts the console once', { timeout: 120000 }, async () => {
    await app.close();
    app = null;
    await stack.ctl('tidedeck_stop');
    await stack.ctl('daemon_disconnect');
    assert.equal((await stack.ctl('daemon_status')).easytier.running, false);
    const opened = stack.home.opened().length;
    const known = await registeredItems(stack.env);

    app = await AppSession.start({
      binary: stack.countingApp(),
      home: { ...stack.home, env: stack.env, cleanup() {} },
      env: { CORVANTA_TEST_UNIQUE: '1' },
    });
    app.pid = await (await waitForItem(stack.env, { known })).pid();
    panel = new Panel(app);
    await panel.startRecording();
    await panel.waitToast('已连接，手机可以接入了', 60000);
    await panel.waitText('cloud-state', '运行中 ✓', 15000);
    await sleep(6000); // the readings sent at start land, and a daemon poll follows
    const { toasts, states } = await panel.recorded();
    assert.deepEqual(toasts.filter((text) => text.startsWith('检测到组网已在运行')), [], toasts.join(' | '));
    assert.ok(!states.slice(states.indexOf('连接中… (disabled)')).includes('连接'), states.join(' | '));
    assert.deepEqual(await panel.button(), { label: '断开', disabled: false });
    assert.equal(stack.home.opened().length, opened, 'a connect of its own opens no browser');
  });
});

// GNOME without an extension shows no status items: the window must stay reachable.
describe('without a panel for status items', { timeout: 240000 }, () => {
  let stack;
  let app;

  before(async () => {
    stack = await Stack.start({ daemon: false, watcher: false });
    await stack.startWindowManager();
    app = await AppSession.start({
      binary: APP,
      home: { ...stack.home, env: stack.env, cleanup() {} },
      env: { CORVANTA_TEST_UNIQUE: '1' },
    });
    app.pid = await busPid(stack.env, 'com.corvanta.app');
  });

  after(async () => {
    await app?.close();
    await stack?.stop();
  });

  const waitState = (expected) =>
    waitUntil(async () => (await stack.windowState(app.pid)) === expected, `the window to be ${expected}`, 8000);

  test('closing minimises; with a panel the item registers and closing hides again', { timeout: 180000 }, async () => {
    await waitState('normal');
    closeWindow(stack, app.pid);
    await waitState('iconic');
    // Still the same running page, only out of sight; a second launch brings it back.
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    const second = await launchAgain(APP, [], stack.env);
    assert.equal(second.code, 0, second.stderr);
    await waitState('normal');
    await app.waitFor(`return document.visibilityState === 'visible'`, 5000);

    const watcher = await stack.startWatcher();
    const item = await waitForItem(stack.env);
    assert.equal(await item.pid(), app.pid);
    assert.equal(await item.property('Status'), 'Active');

    closeWindow(stack, app.pid);
    await waitState('withdrawn');
    await app.waitFor(`return document.visibilityState === 'hidden'`);
    await item.choose('打开主面板');
    await waitState('normal');
    await app.waitFor(`return document.visibilityState === 'visible'`, 5000);

    // The panel goes away while the window is hidden: it comes back on the taskbar, and closing
    // minimises again.
    closeWindow(stack, app.pid);
    await waitState('withdrawn');
    await watcher.stop();
    await waitState('iconic');
    const again = await launchAgain(APP, [], stack.env);
    assert.equal(again.code, 0, again.stderr);
    await waitState('normal');
    closeWindow(stack, app.pid);
    await waitState('iconic');
    assert.deepEqual(stack.notificationCalls(), []);
  });
});
