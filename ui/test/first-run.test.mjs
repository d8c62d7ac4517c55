// A new computer: the daemon answers but the computer has never joined an account's network, and
// the real daemon refuses to start the mesh until a sign-in enrols it. The page leads the user
// from the first window to a running network.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { blankCanvas } from './fakes/canvas.mjs';
import { makeWorld } from './fakes/world.mjs';
import { fail, loadPage } from './harness.mjs';

const T0 = Date.UTC(2026, 0, 1);
const HINT_IDLE = '点「连接」后，此处显示登录二维码。';
const HINT_SIGN_IN = '这台电脑还没有加入账号网络：请先在下方登录，登录后自动组网。';
const BOUND = { name: 'corvanta-acct', virtualIp: '10.144.0.2', deviceId: 'dev-1', authBound: true };
const REFUSAL = { error: '本机尚未登记到账号网络', hint: '请先在面板里登录账号，再点「连接」' };

// jsdom has neither a 2D canvas nor layout: drawing does nothing, scrolls are recorded.
function stubCanvas(window) {
  blankCanvas(window);
  window.scrolled = [];
  window.Element.prototype.scrollIntoView = function scrollIntoView() {
    window.scrolled.push(this.id);
  };
}

// The daemon as it behaves: no start before enrolment, and the binding enrols.
function newComputer(overrides = {}) {
  const world = makeWorld({ network: null, ...overrides });
  const connect = world.commands.daemon_connect;
  world.commands.daemon_connect = () => (world.network?.authBound ? connect() : { ...REFUSAL });
  world.commands.daemon_bind_auth = ({ accessToken }) => {
    if (accessToken !== 'access-1') throw new Error('令牌无效');
    world.network = { ...BOUND };
    return { ok: true, network: world.network };
  };
  return world;
}

// One account that accepts one password; `signedIn` starts with its session stored.
function account({ signedIn = false } = {}) {
  let session = signedIn ? { email: 'lin@example.com', accessToken: 'access-1', userMetadata: {} } : null;
  return {
    getSession: () => session,
    signInWithPassword: ([email, password]) => {
      if (email !== 'lin@example.com' || password !== 'right-pw') throw new Error('Invalid login credentials');
      session = { email, accessToken: 'access-1', userMetadata: {} };
      return { email };
    },
    insertTicket: () => ({ id: `T-${Date.now()}`, expires_at: new Date(Date.now() + 60000).toISOString() }),
  };
}

function open(t, world, accountService = account()) {
  return loadPage(t, { now: T0, beforeStart: stubCanvas, commands: world.commands, accountService });
}

// The Home gate's form or the Settings card's, filled and sent as the user does.
async function signInAt(page, form, password) {
  const [email, secret, button] = form === 'gate'
    ? ['home-email', 'home-password', 'btn-home-login']
    : ['auth-email-input', 'auth-password-input', 'btn-login'];
  await page.type(email, 'lin@example.com');
  await page.type(secret, password);
  await page.click(button);
}

const flow = (page) => page.shell.order().filter((c) => ['daemon_bind_auth', 'daemon_connect', 'tidedeck_start'].includes(c));

describe('a new computer', () => {
  test('the Home area offers the sign-in only while it is what stands in the way', async (t) => {
    const cases = [
      { name: 'never enrolled, signed out', world: { network: null }, gate: true },
      { name: 'a network not bound to an account, signed out', world: { network: { ...BOUND, authBound: false } }, gate: true },
      { name: 'enrolled, signed out: 连接 works', world: { network: BOUND }, gate: false },
      { name: 'never enrolled, signed in: 连接 binds first', world: { network: null }, signedIn: true, gate: false },
      { name: 'the daemon does not answer', world: { daemonUp: false }, gate: false },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        // Enrolled and down, the page would bring the network back by itself: here it fails.
        const world = newComputer(c.world);
        world.commands.daemon_connect = () => ({ error: '连不上灯塔' });
        const page = await open(t, world, account({ signedIn: c.signedIn }));
        assert.equal(page.shown('qr-gate'), c.gate);
        assert.equal(page.text('qr-hint'), c.gate ? HINT_SIGN_IN : HINT_IDLE);
        assert.ok(page.shown('qr-hint') && !page.shown('qr-box'));
        assert.equal(page.accountService.calls.filter((x) => x.method === 'insertTicket').length, 0, 'no code without a network');
      });
    }
  });

  test('no gate is shown before the stored session has been read, and it follows the session', async (t) => {
    const cases = [
      { name: 'no session stored', session: null, gate: true },
      { name: 'a session stored', session: { email: 'lin@example.com', accessToken: 'access-1', userMetadata: {} }, gate: false },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        let answer;
        const accountService = { ...account(), getSession: () => new Promise((resolve) => { answer = resolve; }) };
        const page = await open(t, newComputer(), accountService);
        assert.ok(page.shell.order().includes('daemon_status'), 'the daemon has answered');
        assert.ok(!page.shown('qr-gate'), 'the account is not known yet');
        assert.equal(page.text('qr-hint'), HINT_IDLE);
        answer(c.session);
        await page.flush();
        assert.equal(page.shown('qr-gate'), c.gate, 'no daemon poll needed');
        assert.equal(page.text('qr-hint'), c.gate ? HINT_SIGN_IN : HINT_IDLE);
      });
    }
  });

  test('连接 says what is missing; signing in at the gate enrols and connects', async (t) => {
    const world = newComputer();
    const page = await open(t, world);
    assert.ok(page.shown('qr-gate'));
    assert.deepEqual(page.window.scrolled, ['qr-gate'], 'in sight from the start');
    page.$('qr-gate').classList.remove('pulse');
    await page.click('btn-connect');
    assert.equal(page.toast().text, '组网失败：本机尚未登记到账号网络（请先在面板里登录账号，再点「连接」）');
    assert.ok(page.shown('qr-gate'), 'the sign-in stays where the code will be');
    assert.equal(page.text('qr-hint'), HINT_SIGN_IN);
    // Pressed from wherever the window was scrolled to, the gate comes back into sight, pulsing.
    assert.deepEqual(page.window.scrolled, ['qr-gate', 'qr-gate']);
    assert.ok(page.$('qr-gate').classList.contains('pulse'));

    await signInAt(page, 'gate', 'right-pw');
    assert.deepEqual(flow(page), ['daemon_connect', 'daemon_bind_auth', 'daemon_connect', 'tidedeck_start']);
    assert.ok(page.toasts.includes('已登录 lin@example.com，正在组网…'), page.toasts.join(' | '));
    assert.equal(page.toast().text, '已连接，手机可以接入了');
    assert.equal(page.text('btn-connect'), '断开');
    assert.ok(!page.shown('qr-gate') && page.shown('qr-box'), 'the code for the phone');
    // The connect the user asked for opens the console, as the button's does.
    assert.equal(page.shell.opened.length, 1);
  });

  test('a wrong password at the gate connects nothing', async (t) => {
    const world = newComputer();
    const page = await open(t, world);
    await signInAt(page, 'gate', 'wrong');
    assert.equal(page.text('gate-error'), '登录失败：邮箱或密码不正确');
    assert.deepEqual(flow(page), []);
    assert.ok(page.shown('qr-gate'));
  });

  test('signed in at Settings while down: says to press 连接, which then works', async (t) => {
    const world = newComputer();
    const page = await open(t, world);
    await signInAt(page, 'settings', 'right-pw');
    assert.equal(page.toast().text, '已登录 lin@example.com，点「连接」即可组网');
    assert.deepEqual(flow(page), ['daemon_bind_auth']);
    assert.ok(!page.shown('qr-gate'));
    assert.equal(page.text('qr-hint'), HINT_IDLE);
    await page.click('btn-connect');
    assert.equal(page.toast().text, '已连接，手机可以接入了');
  });

  test('signed in but not bound (the binding failed before): 连接 binds first', async (t) => {
    const cases = [
      { name: 'the binding works', bind: null, flow: ['daemon_bind_auth', 'daemon_connect', 'tidedeck_start'], toast: '已连接，手机可以接入了' },
      { name: 'the binding fails', bind: fail('账号服务拒绝了本机的组网登记'), flow: ['daemon_bind_auth'], toast: '组网失败：账号服务拒绝了本机的组网登记' },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const world = newComputer();
        if (c.bind) world.commands.daemon_bind_auth = c.bind;
        const page = await open(t, world, account({ signedIn: true }));
        await page.click('btn-connect');
        assert.deepEqual(flow(page), c.flow);
        assert.equal(page.toast().text, c.toast);
      });
    }
  });
});
