// The Home section's QR area: hint, gate, automatic account-network switch, the
// ticket code with its renewal, poll and paired hold.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import jsQR from 'jsqr';
import { makeWorld } from './fakes/world.mjs';
import { PRODUCT, fail, loadPage, sequence } from './harness.mjs';

const T0 = Date.UTC(2026, 0, 1);
const HINT = '点「连接」后，此处显示登录二维码。';

function daemonStatus({ running = true, network = {} } = {}) {
  return {
    version: PRODUCT.version,
    easytier: { running },
    peers: [],
    network: { name: 'corvanta-net', virtualIp: '10.66.0.1', deviceId: 'dev-7', authBound: true, ...network },
  };
}

const CONSOLE = {
  tidedeck_status: { healthy: true, running: true, needsSetup: false },
  tidedeck_config: { tidedeck: { port: 3100 } },
};

const SESSION = { email: 'lin@example.com', accessToken: 'access-1', userMetadata: {} };

function ticket(id, expiresInMs, from = T0) {
  return { id, expires_at: new Date(from + expiresInMs).toISOString() };
}

// jsdom has no 2D canvas: record what the page draws so the QR code can be
// decoded and the mosaic's paint calls counted.
function stubCanvas(window) {
  window.HTMLCanvasElement.prototype.getContext = function getContext() {
    const canvas = this;
    canvas.ops = canvas.ops || [];
    return {
      fillStyle: '#000000',
      fillRect(x, y, w, h) {
        canvas.ops.push({ fill: this.fillStyle, x, y, w, h });
      },
      clearRect() {},
      createImageData: (w, h) => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4) }),
      putImageData(image) {
        canvas.image = image;
        canvas.draws = (canvas.draws || 0) + 1;
      },
    };
  };
}

function drawnPayload(page) {
  const image = page.$('qr-canvas').image;
  assert.ok(image, 'no QR code was drawn');
  const code = jsQR(image.data, image.width, image.height);
  assert.ok(code, 'the drawn QR code does not decode');
  return code.data;
}

async function open(t, { status = daemonStatus(), accountService = {}, commands = {}, session = SESSION } = {}) {
  return loadPage(t, {
    now: T0,
    beforeStart: stubCanvas,
    commands: { daemon_status: status, ...CONSOLE, ...commands },
    accountService: { getSession: session, ...accountService },
  });
}

describe('QR area states', () => {
  test('shows the hint while this computer is not connected, whatever the account', async (t) => {
    const cases = [
      { name: 'daemon unreachable', status: fail('daemon 未连接') },
      { name: 'engine stopped', status: daemonStatus({ running: false }) },
      { name: 'no network', status: { ...daemonStatus(), network: null } },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const page = await open(t, { status: c.status, accountService: { insertTicket: ticket('T1', 60000) } });
        assert.equal(page.text('qr-hint'), HINT);
        assert.ok(page.shown('qr-hint'));
        assert.ok(!page.shown('qr-box') && !page.shown('qr-gate'));
        assert.equal(page.accountService.calls.filter((x) => x.method === 'insertTicket').length, 0);
      });
    }
  });

  test('signed out and connected: the gate pulses in once per appearance, the mosaic is painted once', async (t) => {
    const page = await open(t, { session: null });
    assert.ok(page.shown('qr-gate'));
    assert.ok(!page.shown('qr-hint') && !page.shown('qr-box'));
    assert.ok(page.$('qr-gate').classList.contains('pulse'));
    const painted = page.$('qr-mosaic').ops.length;
    assert.ok(painted > 3 * 3, 'mosaic was not painted');

    // Another render while the gate is visible does not restart the pulse.
    page.$('qr-gate').classList.remove('pulse');
    await page.advance(5000);
    assert.ok(!page.$('qr-gate').classList.contains('pulse'));

    // Disconnected, then connected again: the gate comes back pulsing, mosaic untouched.
    page.shell.on('daemon_status', daemonStatus({ running: false }));
    await page.advance(5000);
    assert.ok(!page.shown('qr-gate'));
    assert.equal(page.text('qr-hint'), HINT);
    page.shell.on('daemon_status', daemonStatus());
    await page.advance(5000);
    assert.ok(page.shown('qr-gate'));
    assert.ok(page.$('qr-gate').classList.contains('pulse'));
    assert.equal(page.$('qr-mosaic').ops.length, painted);
  });

  test('signed in and connected: the code carries the ticket and the device id', async (t) => {
    const cases = [
      { deviceId: 'dev-7', payload: 'crv2|T1|dev-7' },
      { deviceId: undefined, payload: 'crv2|T1' },
      { deviceId: '', payload: 'crv2|T1' },
    ];
    for (const c of cases) {
      await t.test(`device id ${JSON.stringify(c.deviceId)}`, async (t) => {
        const page = await open(t, {
          status: daemonStatus({ network: { deviceId: c.deviceId } }),
          accountService: { insertTicket: ticket('T1', 60000) },
        });
        assert.ok(page.shown('qr-box'));
        assert.ok(!page.shown('qr-hint') && !page.shown('qr-gate'));
        assert.equal(drawnPayload(page), c.payload);
        const draws = page.$('qr-canvas').draws;
        await page.advance(5000);
        assert.equal(page.$('qr-canvas').draws, draws, 'an unchanged payload was redrawn');
      });
    }
  });

  test('a failed ticket insert shows its message and the next render tries again', async (t) => {
    let down = true;
    const insertTicket = () => {
      if (down) throw new Error('permission denied');
      return ticket('T2', 60000, Date.now());
    };
    const page = await open(t, { accountService: { insertTicket } });
    assert.ok(!page.shown('qr-box'));
    assert.equal(page.text('qr-hint'), '登录票据创建失败：permission denied');
    down = false;
    await page.advance(5000);
    assert.ok(page.shown('qr-box'));
    assert.equal(drawnPayload(page), 'crv2|T2|dev-7');
  });

  test('an insert answering without a row reads 未知错误', async (t) => {
    const page = await open(t, { accountService: { insertTicket: () => null } });
    assert.equal(page.text('qr-hint'), '登录票据创建失败：未知错误');
  });

  test('disconnecting drops the ticket: reconnecting creates a new one', async (t) => {
    let n = 0;
    const page = await open(t, { accountService: { insertTicket: () => ticket(`T${++n}`, 600000) } });
    assert.equal(drawnPayload(page), 'crv2|T1|dev-7');
    page.shell.on('daemon_status', daemonStatus({ running: false }));
    await page.advance(5000);
    assert.ok(!page.shown('qr-box'));
    page.shell.on('daemon_status', daemonStatus());
    await page.advance(5000);
    assert.equal(drawnPayload(page), 'crv2|T2|dev-7');
  });
});

describe('ticket life', () => {
  test('a ticket 2 s from expiry is replaced at once', async (t) => {
    let n = 0;
    const page = await open(t, {
      accountService: { insertTicket: () => (++n === 1 ? ticket('OLD', 7000) : ticket(`NEW${n}`, 60000, Date.now())) },
    });
    assert.equal(drawnPayload(page), 'crv2|OLD|dev-7');
    await page.advance(5000); // 2 s left at this render
    assert.equal(drawnPayload(page), 'crv2|NEW2|dev-7');
    assert.equal(n, 2);
  });

  test('renews 3 s before expiry, and the poll follows the newest ticket', async (t) => {
    let n = 0;
    const page = await open(t, {
      accountService: { insertTicket: () => ticket(`T${++n}`, 60000, Date.now()), readTicket: { status: 'pending' } },
    });
    await page.advance(55000); // renders up to 55 s: 5 s left, no renewal yet
    assert.equal(n, 1);
    await page.advance(5000); // render at 60 s: past expiry − 3 s
    assert.equal(n, 2);
    assert.equal(drawnPayload(page), 'crv2|T2|dev-7');
    const before = page.accountService.calls.length;
    await page.advance(4000);
    const polled = page.accountService.calls.slice(before).filter((c) => c.method === 'readTicket');
    assert.ok(polled.length >= 2);
    assert.deepEqual([...new Set(polled.map((c) => c.args[0]))], ['T2']);
  });

  test('a redeemed ticket shows the paired message for 15 s, then a new code', async (t) => {
    let n = 0;
    const page = await open(t, {
      accountService: {
        insertTicket: () => ticket(`T${++n}`, 60000, Date.now()),
        readTicket: sequence({ status: 'pending', device_label: null }, { status: 'redeemed', device_label: '' }),
      },
    });
    await page.advance(4000); // two polls: pending, then redeemed
    assert.equal(page.text('qr-hint'), '📱 手机 已接入');
    assert.ok(page.shown('qr-hint') && !page.shown('qr-box'));
    assert.equal(page.toast().text, '手机 已扫码接入');
    // One desktop notification per pairing; the shell decides whether the user is away.
    assert.deepEqual(page.shell.sent('notify_desktop'), [{ kind: 'paired', detail: '手机' }]);

    await page.advance(10800); // renders at 5, 10 and 15 s run inside the hold
    assert.equal(page.text('qr-hint'), '📱 手机 已接入');
    assert.equal(n, 1);
    const pollsDuringHold = page.accountService.calls.filter((c) => c.method === 'readTicket').length;
    assert.equal(pollsDuringHold, 2, 'the poll kept running after the redemption');

    await page.advance(5000); // 19.8 s: the hold ended at 19 s, no render since
    assert.equal(page.text('qr-hint'), '📱 手机 已接入');
    await page.advance(1000); // the render at 20 s shows a new code
    assert.equal(n, 2);
    assert.ok(page.shown('qr-box'));
    assert.equal(drawnPayload(page), 'crv2|T2|dev-7');
  });

  test('the phone label is shown as text, never as markup', async (t) => {
    const label = '<img src=x onerror=alert(1)>';
    const page = await open(t, {
      accountService: { insertTicket: ticket('T1', 60000), readTicket: { status: 'redeemed', device_label: label } },
    });
    await page.advance(2000);
    assert.equal(page.text('qr-hint'), `📱 ${label} 已接入`);
    assert.equal(page.$('qr-hint').querySelector('img'), null);
    assert.deepEqual(page.shell.sent('notify_desktop'), [{ kind: 'paired', detail: label }]);
  });

  test('an expired ticket is never reported as paired, even when its read lands late', async (t) => {
    let n = 0;
    const page = await open(t, { accountService: { insertTicket: () => ticket(`T${++n}`, 3500, Date.now()) } });
    const late = page.accountService.defer('readTicket');
    await page.advance(2000); // first tick: read in flight
    assert.equal(late.args[0], 'T1');
    await page.advance(1600); // 3.6 s: past expiry, before the next tick drops the ticket
    late.resolve({ status: 'redeemed', device_label: 'Pixel' });
    await page.flush();
    await page.advance(2000);
    assert.notEqual(page.text('qr-hint'), '📱 Pixel 已接入');
    assert.notEqual(page.toast().text, 'Pixel 已扫码接入');
    assert.deepEqual(page.shell.sent('notify_desktop'), []);
    assert.equal(page.accountService.calls.filter((c) => c.method === 'readTicket').length, 1, 'an expired ticket is not read again');
  });

  test('a failing status read counts as not redeemed; the poll goes on', async (t) => {
    const page = await open(t, {
      accountService: {
        insertTicket: ticket('T1', 60000),
        readTicket: sequence(fail('network down'), fail('network down'), { status: 'redeemed', device_label: 'Mi' }),
      },
    });
    await page.advance(4000);
    assert.ok(page.shown('qr-box'));
    await page.advance(2000);
    assert.equal(page.text('qr-hint'), '📱 Mi 已接入');
  });
});

describe('automatic switch to the account network', () => {
  const unbound = daemonStatus({ network: { authBound: false } });

  test('binds the account and reconnects once per page life', async (t) => {
    const page = await open(t, {
      status: unbound,
      commands: { daemon_bind_auth: null, daemon_disconnect: null, daemon_connect: {} },
      accountService: { insertTicket: ticket('T1', 600000) },
    });
    const order = page.shell.order().filter((c) => /bind|connect/.test(c));
    assert.deepEqual(order, ['daemon_bind_auth', 'daemon_disconnect', 'daemon_connect']);
    assert.deepEqual(page.shell.sent('daemon_bind_auth'), [{ accessToken: 'access-1' }]);
    assert.equal(page.toast().text, '已切换到账号网络');

    // Still reported unbound: no second switch, the code is shown instead.
    await page.advance(5000);
    assert.equal(page.shell.sent('daemon_bind_auth').length, 1);
    assert.ok(page.shown('qr-box'));
  });

  test('a failure is toasted and not retried', async (t) => {
    const cases = [
      {
        name: 'no access token',
        session: { email: 'lin@example.com', accessToken: null },
        commands: {},
        toast: '账号网络切换失败：登录态获取失败，请重新登录',
      },
      {
        name: 'daemon refuses the token',
        session: SESSION,
        commands: { daemon_bind_auth: fail('账号校验失败（401）') },
        toast: '账号网络切换失败：账号校验失败（401）',
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const page = await open(t, {
          status: unbound,
          session: c.session,
          commands: c.commands,
          accountService: { insertTicket: ticket('T1', 600000) },
        });
        assert.equal(page.toast().text, c.toast);
        assert.equal(page.shell.sent('daemon_connect').length, 0);
        await page.advance(5000);
        assert.ok(page.shell.sent('daemon_bind_auth').length <= 1);
      });
    }
  });
});

test('the claim link opens the configured claim page; a failure is silent', async (t) => {
  const page = await loadPage(t, {
    config: { claimUrl: 'https://accounts.example.test/claim?x=1' },
    openUrl: fail('no browser'),
  });
  await page.click('link-claim');
  assert.deepEqual(page.shell.opened, ['https://accounts.example.test/claim?x=1']);
  assert.equal(page.errors.length, 0, page.errors.join('\n'));
});

describe('the next step comes into view', () => {
  // Records which element the page scrolls into view (jsdom has no layout, so no scrolling).
  function recordScrolls(window) {
    stubCanvas(window);
    window.scrolled = [];
    window.Element.prototype.scrollIntoView = function scrollIntoView(options) {
      window.scrolled.push([this.id, options?.block]);
    };
  }
  const homeOrder = (page) => [...page.$('page-home').children].map((el) => el.id || el.className);

  test('the gate when the network comes up signed out, the code once signed in at the gate', async (t) => {
    const world = makeWorld({ running: false });
    const page = await loadPage(t, {
      now: T0,
      beforeStart: recordScrolls,
      commands: {
        ...world.commands,
        daemon_bind_auth: null,
        tidedeck_start: () => ({ ...world.commands.tidedeck_start(), adminPassword: 'once' }),
      },
      accountService: {
        getSession: sequence(null, SESSION),
        signInWithPassword: { email: SESSION.email },
        insertTicket: () => ticket('T1', 600000),
      },
    });
    const order = homeOrder(page);
    assert.ok(page.shown('qr-gate') && page.shown('first-pw'));
    assert.deepEqual(page.window.scrolled, [['qr-gate', 'nearest']]);
    await page.advance(10000); // renders while the gate stays do not scroll again
    assert.deepEqual(page.window.scrolled, [['qr-gate', 'nearest']]);

    await page.type('home-email', SESSION.email);
    await page.type('home-password', 'pw');
    await page.click('btn-home-login');
    assert.ok(page.shown('qr-box'));
    assert.deepEqual(page.window.scrolled, [['qr-gate', 'nearest'], ['qr-box', 'nearest']]);
    assert.deepEqual(homeOrder(page), order, 'the layout keeps its order');
  });

  test('a step that arises on another tab comes into view when the user is back home', async (t) => {
    const page = await loadPage(t, {
      now: T0,
      beforeStart: recordScrolls,
      commands: { daemon_status: daemonStatus(), ...CONSOLE },
      accountService: { getSession: SESSION, insertTicket: () => ticket('T1', 600000) },
    });
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest']]);
    await page.click('tab-settings');
    await page.click('btn-logout');
    assert.ok(page.shown('qr-gate'), 'signed out while connected: the gate');
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest']], 'not while the home tab is hidden');
    await page.click('tab-details');
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest']]);
    await page.click('tab-home');
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest'], ['qr-gate', 'nearest']]);
    await page.click('tab-settings');
    await page.click('tab-home');
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest'], ['qr-gate', 'nearest']], 'once');
  });

  test('a new code after a phone has paired is no new step', async (t) => {
    let n = 0;
    const page = await loadPage(t, {
      now: T0,
      beforeStart: recordScrolls,
      commands: { daemon_status: daemonStatus(), ...CONSOLE },
      accountService: {
        getSession: SESSION,
        insertTicket: () => ticket(`T${++n}`, 600000, Date.now()),
        readTicket: sequence({ status: 'redeemed', device_label: 'Pixel' }, { status: 'pending' }),
      },
    });
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest']]);
    await page.advance(25000); // paired at 2 s, the hold ends, a new code at 20 s
    assert.equal(n, 2);
    assert.ok(page.shown('qr-box'));
    assert.deepEqual(page.window.scrolled, [['qr-box', 'nearest']]);
  });
});
