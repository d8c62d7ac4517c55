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
const HINT_REJOIN = '这台电脑已不在账号网络里（已被移除，或太久没有续期）：请在下方登录，登录后重新加入并自动组网。';
const REMOVED = { error: '本机已从账号网络移除，灯塔不再接受本机（账号服务不再认得本机）', hint: '登录账号后再点「连接」，本机会重新加入账号网络' };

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

// An enrolled computer the account service has removed: the daemon's first connect learns it,
// drops the enrolment and says why, in its answer and in its status, until a binding enrols anew.
function removedComputer() {
  const world = newComputer({ network: { ...BOUND } });
  const { daemon_connect: connect, daemon_bind_auth: bind, daemon_status: status } = world.commands;
  world.refused = null;
  world.commands.daemon_connect = () => {
    if (world.network && !world.bound) {
      world.network = null;
      world.refused = { ...REMOVED };
    }
    return world.refused ? { ...world.refused, enrolled: false } : connect();
  };
  world.commands.daemon_bind_auth = (args) => {
    const answer = bind(args);
    world.bound = true;
    world.refused = null;
    return answer;
  };
  world.commands.daemon_status = () => ({ ...status(), enrolmentRefused: world.refused });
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

  test('a computer the account service removed: what happened is said, and the sign-in brings it back', async (t) => {
    const removedToast = `组网失败：${REMOVED.error}（${REMOVED.hint}）`;
    const cases = [
      { name: 'nobody signed in: the gate, and signing in there enrols and connects', signedIn: false, gate: true, hint: HINT_REJOIN },
      { name: 'signed in: 连接 enrols anew and connects', signedIn: true, gate: false, hint: HINT_IDLE },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const world = removedComputer();
        const page = await open(t, world, account({ signedIn: c.signedIn }));
        // The reconnect at start is what finds out.
        assert.deepEqual(flow(page), ['daemon_connect']);
        assert.equal(page.toast().text, removedToast);
        assert.doesNotMatch(page.toast().text, /退出/, 'nobody is told to sign out');
        assert.equal(page.shown('qr-gate'), c.gate);
        assert.equal(page.text('qr-hint'), c.hint);
        assert.ok(page.shown('qr-hint') && !page.shown('qr-box'));
        if (c.gate) {
          assert.ok(page.window.scrolled.includes('qr-gate'), 'the gate is brought into sight');
          await signInAt(page, 'gate', 'right-pw');
        } else {
          await page.click('btn-connect');
        }
        assert.deepEqual(flow(page), ['daemon_connect', 'daemon_bind_auth', 'daemon_connect', 'tidedeck_start']);
        assert.equal(page.toast().text, '已连接，手机可以接入了');
        assert.equal(page.text('btn-connect'), '断开');
        assert.ok(!page.shown('qr-gate') && page.shown('qr-box'), 'the code for the phone');
      });
    }
  });

  test('the hint under the gate says "removed" only while the daemon reports the refusal', async (t) => {
    const cases = [
      { name: 'refused, not enrolled', network: null, refused: REMOVED, hint: HINT_REJOIN },
      { name: 'never enrolled', network: null, refused: null, hint: HINT_SIGN_IN },
      { name: 'a network not bound, no refusal', network: { ...BOUND, authBound: false }, refused: null, hint: HINT_SIGN_IN },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const world = newComputer({ network: c.network });
        const status = world.commands.daemon_status;
        world.commands.daemon_status = () => ({ ...status(), enrolmentRefused: c.refused });
        const page = await open(t, world);
        assert.ok(page.shown('qr-gate'));
        assert.equal(page.text('qr-hint'), c.hint);
      });
    }
  });
});
