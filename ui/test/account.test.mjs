// Sign-in from the Settings card and the Home gate, sign-out, the stored session at start.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { blankCanvas } from './fakes/canvas.mjs';
import { PRODUCT, fail, loadPage } from './harness.mjs';

const T0 = Date.UTC(2026, 0, 1);

function daemonStatus({ running = true, authBound = true } = {}) {
  return {
    version: PRODUCT.version,
    easytier: { running },
    peers: [],
    network: { name: 'corvanta-net', virtualIp: '10.66.0.1', deviceId: 'dev-7', authBound },
  };
}

const BASE_COMMANDS = {
  tidedeck_status: { healthy: true, running: true, needsSetup: false },
  tidedeck_config: { tidedeck: { port: 3100 }, telemetryOptIn: false },
  daemon_bind_auth: null,
  daemon_disconnect: null,
  daemon_connect: {},
};

// A fake account that only accepts one password and then holds a session.
function account({ email = 'lin@example.com', password = 'right-pw', token = 'access-1', signedIn = false } = {}) {
  let session = signedIn ? { email, accessToken: token, userMetadata: {} } : null;
  return {
    getSession: () => session,
    signInWithPassword: ([givenEmail, givenPassword]) => {
      if (givenEmail !== email || givenPassword !== password) throw new Error('Invalid login credentials');
      session = { email, accessToken: token, userMetadata: {} };
      return { email };
    },
    signOut: () => {
      session = null;
    },
    insertTicket: () => ({ id: `T-${Date.now()}`, expires_at: new Date(Date.now() + 60000).toISOString() }),
  };
}

async function open(t, { status = daemonStatus(), commands = {}, accountService = account() } = {}) {
  return loadPage(t, {
    now: T0,
    beforeStart: blankCanvas,
    commands: { daemon_status: status, ...BASE_COMMANDS, ...commands },
    accountService,
  });
}

// What the account client rejects with when the service gives no answer.
function unreachable(text) {
  return Object.assign(new Error(text), { unreachable: true });
}

async function fill(page, emailId, email, passwordId, password) {
  await page.type(emailId, email);
  await page.type(passwordId, password);
}

const daemonCommands = (page) =>
  page.shell.order().filter((c) => ['daemon_bind_auth', 'daemon_disconnect', 'daemon_connect'].includes(c));

describe('sign-in from the Settings card', () => {
  test('binds the account, reconnects the running network and reports it', async (t) => {
    const page = await open(t);
    const pending = page.accountService.defer('signInWithPassword');
    await fill(page, 'auth-email-input', '  lin@example.com ', 'auth-password-input', 'right-pw');
    await page.click('btn-login');
    assert.equal(page.$('btn-login').disabled, true);
    assert.equal(page.text('btn-login'), '登录中…');
    assert.deepEqual([...pending.args], ['lin@example.com', 'right-pw']);

    pending.resolve({ email: 'lin@example.com' });
    page.accountService.on('getSession', { email: 'lin@example.com', accessToken: 'access-1', userMetadata: {} });
    page.accountService.on('insertTicket', { id: 'T1', expires_at: new Date(T0 + 60000).toISOString() });
    await page.flush();

    assert.deepEqual(daemonCommands(page), ['daemon_bind_auth', 'daemon_disconnect', 'daemon_connect']);
    assert.deepEqual(page.shell.sent('daemon_bind_auth'), [{ accessToken: 'access-1' }]);
    assert.equal(page.toast().text, '已登录 lin@example.com，并以账号组网');
    assert.equal(page.$('btn-login').disabled, false);
    assert.equal(page.text('btn-login'), '登录');
    assert.ok(page.shown('auth-done') && !page.shown('auth-form'));
    assert.equal(page.text('auth-email'), 'lin@example.com');
    assert.ok(page.shown('qr-box'), 'the code replaces the gate after sign-in');
  });

  test('with the engine stopped only the binding is sent', async (t) => {
    // No configured network either, so the page does not reconnect by itself at start.
    const page = await open(t, { status: { ...daemonStatus({ running: false }), network: null } });
    await fill(page, 'auth-email-input', 'lin@example.com', 'auth-password-input', 'right-pw');
    await page.pressEnter('auth-password-input');
    assert.deepEqual(daemonCommands(page), ['daemon_bind_auth']);
    // Not networked yet: the toast says the next step instead.
    assert.equal(page.toast().text, '已登录 lin@example.com，点「连接」即可组网');
  });

  test('a session without an e-mail is reported with the typed address', async (t) => {
    const page = await open(t, {
      accountService: {
        signInWithPassword: { email: null },
        getSession: { email: null, accessToken: 'access-1' },
      },
    });
    await fill(page, 'auth-email-input', 'typed@example.com', 'auth-password-input', 'pw');
    await page.click('btn-login');
    assert.equal(page.toast().text, '已登录 typed@example.com，并以账号组网');
  });

  // The toast and the account card always tell the same story: "登录失败" leaves the card signed
  // out; once the password is accepted the card shows the account and the toast says what is
  // still missing.
  test('refusals and failures read as the page promises', async (t) => {
    const cases = [
      {
        name: 'wrong password: the service text is not shown and the daemon hears nothing',
        password: 'wrong-pw',
        toast: '登录失败：邮箱或密码不正确',
        daemon: [],
        signedIn: false,
      },
      {
        name: 'the account service cannot be reached: says so, not that the password is wrong',
        accountService: { signInWithPassword: () => Promise.reject(unreachable('账号服务无应答（测试）')) },
        toast: '登录失败：账号服务无应答（测试）',
        daemon: [],
        signedIn: false,
      },
      {
        name: 'another program holds the local account service\'s port: the password stays here',
        commands: { account_service_check: fail('账号服务地址上的监听者不可信：该端口被用户 eve（uid 1001）的程序占用（未发送邮箱和密码）') },
        accountService: { signInWithPassword: () => assert.fail('the password was sent') },
        toast: '登录失败：账号服务地址上的监听者不可信：该端口被用户 eve（uid 1001）的程序占用（未发送邮箱和密码）',
        daemon: [],
        signedIn: false,
      },
      {
        name: 'session without an access token: signed out again',
        accountService: { signInWithPassword: { email: 'lin@example.com' }, getSession: { email: 'lin@example.com' } },
        toast: '登录失败：登录态获取失败，请重新登录',
        daemon: [],
        signedIn: false,
      },
      {
        name: 'the daemon is down',
        commands: { daemon_status: fail('无法连接 daemon'), daemon_bind_auth: fail('无法连接 daemon') },
        toast: '已登录 lin@example.com，但未能以账号组网：无法连接 daemon',
        daemon: ['daemon_bind_auth'],
        signedIn: true,
      },
      {
        name: 'the daemon refuses the binding',
        commands: { daemon_bind_auth: fail('账号校验失败（401）') },
        toast: '已登录 lin@example.com，但未能以账号组网：账号校验失败（401）',
        daemon: ['daemon_bind_auth'],
        signedIn: true,
      },
      {
        name: 'the network does not come back',
        commands: { daemon_connect: fail('组网引擎启动失败') },
        toast: '已登录 lin@example.com，但未能以账号组网：组网引擎启动失败',
        daemon: ['daemon_bind_auth', 'daemon_disconnect', 'daemon_connect'],
        signedIn: true,
      },
      {
        name: 'the network answers with an error',
        commands: { daemon_connect: { error: '端口被占用' } },
        toast: '已登录 lin@example.com，但未能以账号组网：端口被占用',
        daemon: ['daemon_bind_auth', 'daemon_disconnect', 'daemon_connect'],
        signedIn: true,
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const page = await open(t, { commands: c.commands, accountService: { ...account(), ...c.accountService } });
        await fill(page, 'auth-email-input', 'lin@example.com', 'auth-password-input', c.password ?? 'right-pw');
        await page.click('btn-login');
        // A refusal is said under the form; what happened after an accepted password, in the toast.
        assert.equal(c.signedIn ? page.toast().text : page.text('auth-error'), c.toast);
        assert.equal(page.shown('auth-error'), !c.signedIn);
        assert.deepEqual(daemonCommands(page), c.daemon);
        assert.equal(page.text('btn-login'), '登录');
        assert.equal(page.$('btn-login').disabled, false);
        assert.equal(page.shown('auth-done'), c.signedIn);
        assert.equal(page.shown('auth-form'), !c.signedIn);
        assert.ok(!page.toast()?.text?.startsWith('登录失败：'), 'no refusal at the window edge');
      });
    }
  });

  test('an empty field stops before the account service', async (t) => {
    const cases = [
      ['', 'pw'],
      ['   ', 'pw'],
      ['lin@example.com', ''],
    ];
    for (const [email, password] of cases) {
      await t.test(JSON.stringify([email, password]), async (t) => {
        const page = await open(t);
        await fill(page, 'auth-email-input', email, 'auth-password-input', password);
        await page.click('btn-login');
        assert.equal(page.text('auth-error'), '请输入邮箱和密码');
        assert.ok(page.shown('auth-error'));
        assert.equal(page.accountService.calls.filter((c) => c.method === 'signInWithPassword').length, 0);
      });
    }
  });

  test('Enter while a sign-in is running does not start a second one', async (t) => {
    const page = await open(t);
    page.accountService.defer('signInWithPassword');
    await fill(page, 'auth-email-input', 'lin@example.com', 'auth-password-input', 'right-pw');
    await page.click('btn-login');
    await page.pressEnter('auth-password-input');
    assert.equal(page.accountService.calls.filter((c) => c.method === 'signInWithPassword').length, 1);
  });
});

describe('sign-in from the Home gate', () => {
  test('Enter in the password field signs in, hides the gate and shows the code', async (t) => {
    const page = await open(t);
    assert.ok(page.shown('qr-gate'));
    await fill(page, 'home-email', 'lin@example.com', 'home-password', 'right-pw');
    await page.pressEnter('home-password');
    assert.equal(page.toast().text, '已登录 lin@example.com，手机扫码即可连接');
    assert.ok(!page.shown('qr-gate'));
    assert.ok(page.shown('qr-box'));
    assert.equal(page.text('btn-home-login'), '登录');
  });

  test('a wrong password keeps the gate and leaves the daemon alone', async (t) => {
    const page = await open(t);
    await fill(page, 'home-email', 'lin@example.com', 'home-password', 'nope');
    await page.click('btn-home-login');
    assert.equal(page.text('gate-error'), '登录失败：邮箱或密码不正确');
    assert.ok(!page.shown('auth-error'), 'said beside the form that was used');
    assert.ok(page.shown('qr-gate'));
    assert.deepEqual(daemonCommands(page), []);
    // The next attempt clears it; a success leaves nothing behind.
    await fill(page, 'home-email', 'lin@example.com', 'home-password', 'right-pw');
    await page.click('btn-home-login');
    assert.ok(!page.shown('gate-error'));
  });
});

describe('sign-out', () => {
  test('drops the code, brings the gate back and keeps the network binding', async (t) => {
    const accountService = account({ signedIn: true });
    const page = await open(t, { accountService });
    assert.ok(page.shown('qr-box'));
    page.$('home-password').value = 'typed-before';
    page.$('qr-gate').classList.remove('pulse');

    await page.click('btn-logout');
    assert.equal(page.toast().text, '已退出登录（组网配置保留，重新登录即可恢复）');
    assert.ok(!page.shown('auth-done') && page.shown('auth-form'));
    assert.equal(page.$('home-password').value, '');
    assert.ok(!page.shown('qr-box'));
    assert.ok(page.shown('qr-gate'));
    assert.ok(page.$('qr-gate').classList.contains('pulse'));
    assert.deepEqual(daemonCommands(page), [], 'the daemon is not told about the sign-out');
  });

  test('a failing service sign-out still signs the page out', async (t) => {
    const page = await open(t, { accountService: { ...account({ signedIn: true }), signOut: fail('offline') } });
    await page.click('btn-logout');
    assert.equal(page.toast().text, '已退出登录（组网配置保留，重新登录即可恢复）');
    assert.ok(page.shown('auth-form'));
  });
});

describe('stored session at start', () => {
  test('a stored session shows the account and pulls the telemetry preference', async (t) => {
    const page = await open(t, {
      accountService: { ...account({ signedIn: true }), getUserMetadata: { telemetry_opt_in: true } },
      commands: { set_telemetry: null },
    });
    assert.equal(page.text('auth-email'), 'lin@example.com');
    assert.ok(page.shown('auth-done'));
    assert.deepEqual(page.shell.sent('set_telemetry'), [{ enabled: true }]);
  });

  test('an unreadable session counts as signed out', async (t) => {
    const page = await open(t, { accountService: { getSession: fail('storage broken') } });
    assert.ok(page.shown('auth-form'));
    assert.ok(page.shown('qr-gate'));
    assert.equal(page.accountService.calls.filter((c) => c.method === 'getUserMetadata').length, 0);
  });
});
