// Status derivation, the Home section's renders and the card's user actions.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { formatBytes, ticketSuffix } from '../src/format.js';
import { PRODUCT, fail, loadPage } from './harness.mjs';

// The lamp's colours as the page's style reads them back: "rgb(r, g, b)".
const LAMP = Object.fromEntries(
  Object.entries(PRODUCT.statusColors).map(([key, hex]) => {
    const [r, g, b] = [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
    return [key, `rgb(${r}, ${g}, ${b})`];
  }),
);

const network = { name: 'crv-home', virtualIp: '10.126.0.1', deviceId: 'd1', authBound: true };
const running = (extra = {}) => ({ easytier: { running: true }, version: PRODUCT.version, network, ...extra });

describe('status derivation', () => {
  const rows = [
    ['daemon unreachable', fail('connect refused'), 'error', 'daemon 未连接', false],
    ['any direct peer wins', running({ peers: [{ pathType: 'relay', latMs: 40 }, { pathType: 'p2p', latMs: 5 }] }), 'p2p', 'P2P 直连', true],
    ['only relayed peers', running({ peers: [{ pathType: 'relay', latMs: 40 }] }), 'relay', '中继模式', true],
    ['running, no peers', running({ peers: [] }), 'connecting', '已组网，等待手机接入', true],
    ['not running', { easytier: { running: false }, version: PRODUCT.version }, 'offline', '未连接', false],
  ];
  for (const [name, answer, key, text, connected] of rows) {
    test(name, async (t) => {
      const page = await loadPage(t, { commands: { daemon_status: answer } });
      assert.equal(page.text('status-text'), text);
      assert.equal(page.$('lamp').style.backgroundColor, LAMP[key]);
      assert.deepEqual(page.tray(), {
        state: key,
        statusText: text,
        connected,
        daemonOk: key !== 'error',
      });
      assert.equal(page.text('btn-connect'), connected ? '断开' : '连接');
      assert.equal(page.$('btn-connect').disabled, key === 'error');
    });
  }

  test('a connect in progress shows 连接中… until the engine runs', async (t) => {
    const page = await loadPage(t, {
      commands: { daemon_status: { easytier: { running: false }, version: PRODUCT.version } },
    });
    const connect = page.shell.defer('daemon_connect');
    await page.click('btn-connect');
    assert.equal(page.text('status-text'), '连接中…');
    assert.equal(page.$('lamp').style.backgroundColor, LAMP.connecting);
    assert.equal(page.tray().state, 'connecting');
    // The engine comes up while the connect call still runs: the running rows take over.
    page.shell.on('daemon_status', running({ peers: [{ pathType: 'p2p', latMs: 3 }] }));
    await page.advance(5000);
    assert.equal(page.text('status-text'), 'P2P 直连');
    assert.equal(page.text('btn-connect'), '连接中…');
    connect.resolve({ ok: true });
    await page.flush();
  });

  test('the status item hears of each change once, and nothing before the first answer', async (t) => {
    const page = await loadPage(t, { commands: { daemon_status: running({ peers: [] }) } });
    const sent = () => page.shell.sent('update_tray').map((a) => a.state);
    assert.deepEqual(sent(), ['connecting']);
    await page.advance(15000); // three polls, same answer
    assert.deepEqual(sent(), ['connecting']);
    page.shell.on('daemon_status', running({ peers: [{ pathType: 'relay', latMs: 40 }] }));
    await page.advance(5000);
    page.shell.on('daemon_status', fail('down'));
    await page.advance(10000);
    assert.deepEqual(sent(), ['connecting', 'relay', 'error']);
    assert.deepEqual(page.tray(), { state: 'error', statusText: 'daemon 未连接', connected: false, daemonOk: false });

    let answer;
    const pending = new Promise((resolve) => {
      answer = resolve;
    });
    const waiting = await loadPage(t, { commands: { daemon_status: () => pending } });
    await waiting.advance(5000); // a second poll waits as well
    assert.deepEqual(waiting.shell.sent('update_tray'), []);
    answer({ easytier: { running: false }, version: PRODUCT.version });
    await waiting.flush();
    assert.deepEqual(waiting.shell.sent('update_tray').map((a) => a.state), ['offline']);
  });

  test('sub line joins the network name and the peer count', async (t) => {
    const page = await loadPage(t, { commands: { daemon_status: running({ peers: [] }) } });
    assert.equal(page.text('status-sub'), 'crv-home · 0 个对端');
    page.shell.on('daemon_status', { easytier: { running: false }, network, version: PRODUCT.version });
    await page.advance(5000);
    assert.equal(page.text('status-sub'), 'crv-home');
    page.shell.on('daemon_status', { easytier: { running: false }, version: PRODUCT.version });
    await page.advance(5000);
    assert.equal(page.text('status-sub'), '');
  });
});

// A daemon (or what listens on its port) may answer fields of the wrong shape; each costs its own
// line, never the status, and never the "daemon 未连接" that offers to install the daemon.
describe('malformed fields', () => {
  test('fields of the wrong shape leave the rest of the status shown', async (t) => {
    const cases = [
      ['peers of every wrong kind', running({ peers: [null, 5, 'x', { hostname: 7, latMs: 'fast', pathType: {} }, { ipv4: '10.126.0.9', hostname: 'pad', pathType: 'p2p', latMs: 3 }] }), 'P2P 直连'],
      ['peers not a list', running({ peers: { 0: 'a' } }), '已组网，等待手机接入'],
      ['network, relay and traffic not objects', running({ network: 'home', activeRelay: 3, traffic: 'lots', peers: [{ pathType: 'relay' }] }), '中继模式'],
      ['engine not an object', { easytier: 'running', version: 7, peers: [] }, '未连接'],
      ['not an object at all', [1, 2], '未连接'],
    ];
    for (const [name, answer, text] of cases) {
      await t.test(name, async (t) => {
        const page = await loadPage(t, { commands: { daemon_status: answer } });
        assert.equal(page.text('status-text'), text);
        assert.equal(page.shown('daemon-banner'), false);
        assert.deepEqual(page.errors.filter((e) => !e.startsWith('Not implemented')), []);
      });
    }
  });
});

describe('daemon banners', () => {
  const cases = [
    ['unreachable', fail('down'), true, false, null],
    ['same version', { version: PRODUCT.version }, false, false, PRODUCT.version],
    ['no version field', {}, false, true, '?'],
    ['older version', { version: '0.9.2' }, false, true, '0.9.2'],
    ['newer version', { version: '0.10.0' }, false, true, '0.10.0'],
  ];
  for (const [name, answer, install, upgrade, current] of cases) {
    test(name, async (t) => {
      const page = await loadPage(t, { commands: { daemon_status: answer } });
      assert.equal(page.shown('daemon-banner'), install);
      assert.equal(page.shown('daemon-upgrade-banner'), upgrade);
      if (current !== null) {
        assert.equal(page.text('daemon-cur-ver'), current);
        assert.equal(page.text('daemon-new-ver'), PRODUCT.version);
      }
    });
  }

  test('the Home section recovers on the first successful poll', async (t) => {
    const page = await loadPage(t, { commands: { daemon_status: fail('down') } });
    assert.equal(page.shown('daemon-banner'), true);
    page.shell.on('daemon_status', running({ peers: [] }));
    await page.advance(5000);
    assert.equal(page.shown('daemon-banner'), false);
    assert.equal(page.text('status-text'), '已组网，等待手机接入');
    assert.equal(page.$('btn-connect').disabled, false);
  });
});

describe('network card', () => {
  const config = (tidedeck = {}, extra = {}) => ({
    virtualIp: '10.9.9.9',
    networkName: 'from-config',
    tidedeck: { port: 3210, autoLoginToken: 'tok', adminUser: 'admin', adminPassword: 's3cret', ...tidedeck },
    ...extra,
  });

  async function card(t, { status, consoleStatus = { healthy: true, running: true }, cfg = config() }) {
    return loadPage(t, {
      commands: {
        daemon_status: status,
        tidedeck_status: consoleStatus,
        tidedeck_config: cfg,
        tidedeck_start: { ok: true },
      },
    });
  }

  test('second peer direct: status P2P, link describes the first peer through the relay', async (t) => {
    const page = await card(t, {
      status: running({
        peers: [{ pathType: 'relay', latMs: 88 }, { pathType: 'p2p', latMs: 6 }],
        activeRelay: { name: '东京中继', latMs: 41 },
      }),
    });
    assert.equal(page.text('status-text'), 'P2P 直连');
    assert.equal(page.text('net-link'), '本机 → 东京中继（41 ms）→ 手机｜端到端 88 ms');
  });

  test('link line for a direct first peer, a relay without name, and no peers', async (t) => {
    const page = await card(t, { status: running({ peers: [{ pathType: 'p2p', latMs: 7 }] }) });
    assert.equal(page.text('net-link'), '本机 → 手机 直连（7 ms）');
    page.shell.on('daemon_status', running({ peers: [{ pathType: 'relay', latMs: 70 }] }));
    await page.advance(5000);
    assert.equal(page.text('net-link'), '本机 → 中继 → 手机｜端到端 70 ms');
    page.shell.on('daemon_status', running({ peers: [] }));
    await page.advance(5000);
    assert.equal(page.text('net-link'), '—');
    assert.equal(page.$('lamp').style.backgroundColor, LAMP.connecting);
    assert.equal(page.text('status-sub'), 'crv-home · 0 个对端');
  });

  test('addresses: daemon network first, token percent-encoded as a URL component', async (t) => {
    const token = "a b/c?d&e=f#g+h~i'(j)*!ü";
    const page = await card(t, {
      status: running({ peers: [] }),
      cfg: config({ autoLoginToken: token }),
    });
    const suffix = "/api/auth/auto?ticket=a%20b%2Fc%3Fd%26e%3Df%23g%2Bh~i'(j)*!%C3%BC";
    assert.equal(page.text('net-name'), 'crv-home');
    assert.equal(page.text('net-ip'), '10.126.0.1');
    assert.equal(page.text('net-url'), `http://10.126.0.1:3210${suffix}`);
    assert.equal(page.text('local-url'), `http://localhost:3210${suffix}`);
    assert.equal(page.$('local-url').disabled, false);
  });

  test('no port means the default one; no token means no suffix; no daemon network falls back to the console', async (t) => {
    const page = await card(t, {
      status: { easytier: { running: false }, version: PRODUCT.version },
      cfg: config({ port: undefined, autoLoginToken: undefined }),
    });
    assert.equal(page.text('net-name'), 'from-config');
    assert.equal(page.text('net-ip'), '10.9.9.9');
    assert.equal(page.text('net-url'), `http://10.9.9.9:${PRODUCT.console.defaultPort}`);
    assert.equal(page.text('local-url'), `http://localhost:${PRODUCT.console.defaultPort}`);
  });

  test('without any address the URLs stay dashes and the local link is disabled', async (t) => {
    const page = await card(t, {
      status: { easytier: { running: false }, version: PRODUCT.version },
      consoleStatus: { healthy: false, running: false },
      cfg: { tidedeck: {} },
    });
    for (const id of ['net-name', 'net-ip', 'net-url', 'local-url', 'admin-user', 'net-traffic']) {
      assert.equal(page.text(id), '—', id);
    }
    assert.equal(page.$('local-url').disabled, true);
    assert.equal(page.text('admin-pw'), '（未设置——连接后自动生成）');
    assert.equal(page.$('pw-toggle').disabled, true);
  });

  const consoleRows = [
    [{ healthy: true, running: true }, '运行中 ✓'],
    [{ healthy: true, running: true, needsSetup: true }, '运行中 ✓（待初始化）'],
    [{ healthy: false, running: true }, '进程在，未就绪'],
    [{ healthy: false, running: false, needsSetup: true }, '未运行（待初始化）'],
  ];
  for (const [consoleStatus, text] of consoleRows) {
    test(`console state ${text}`, async (t) => {
      const page = await card(t, { status: { easytier: { running: false } }, consoleStatus });
      assert.equal(page.text('cloud-state'), text);
    });
  }

  test('the console card lists the terminal sessions our own console reports, as text', async (t) => {
    const sessions = [{ name: '终端 1', kind: 'shell', attached: 1 }, { name: '<b>x</b>', kind: 'tool', attached: 0 }];
    const page = await card(t, { status: running({ peers: [] }), consoleStatus: { healthy: true, running: true, sessions } });
    assert.equal(page.text('terminal-url'), 'http://10.126.0.1:3210', 'the mesh address, without the ticket');
    assert.equal(page.text('console-sessions'), '终端 1（手机已打开）、<b>x</b>');
    assert.equal(page.$('console-sessions').children.length, 0);
    page.shell.on('tidedeck_status', { healthy: true, running: true, sessions: [] });
    await page.advance(10000);
    assert.equal(page.text('console-sessions'), '—');
    // A console that is not answering as ours has no sessions to show.
    page.shell.on('tidedeck_status', { healthy: false, running: true, sessions });
    await page.advance(10000);
    assert.equal(page.text('console-sessions'), '—');
  });

  test('a failed console refresh shows its error but keeps the last configuration', async (t) => {
    const page = await card(t, { status: running({ peers: [] }) });
    page.shell.on('tidedeck_config', fail('配置读取失败：<b>x</b>'));
    await page.advance(10000);
    assert.equal(page.text('cloud-state'), '配置读取失败：<b>x</b>');
    assert.equal(page.$('cloud-state').children.length, 0);
    assert.equal(page.text('net-url'), 'http://10.126.0.1:3210/api/auth/auto?ticket=tok');
    assert.equal(page.text('admin-user'), 'admin');
    assert.equal(page.text('local-url'), '—');
  });

  test('traffic and markup-looking values are shown as text', async (t) => {
    const evil = '<img src=x onerror="window.pwned=1">';
    const page = await card(t, {
      status: running({
        peers: [],
        network: { ...network, name: evil },
        traffic: { rxBytes: 1536, txBytes: 1073741824 },
      }),
      cfg: config({ adminUser: evil }),
    });
    assert.equal(page.text('net-traffic'), '↓ 1.5 KB  ↑ 1.00 GB');
    assert.equal(page.text('net-name'), evil);
    assert.equal(page.text('admin-user'), evil);
    assert.equal(page.document.querySelectorAll('img[onerror]').length, 0);
    assert.equal(page.window.pwned, undefined);
  });
});

describe('formatBytes', () => {
  const rows = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'],
    [1331, '1.3 KB'],
    [1536, '1.5 KB'],
    [1126, '1.1 KB'],
    [1048576, '1.0 MB'],
    [1048576 * 2.25, '2.3 MB'],
    [1073741824 - 1, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [1073741824 * 1.125, '1.13 GB'],
    [1073741824 * 3.005, '3.01 GB'],
    [undefined, '0 B'],
  ];
  for (const [n, text] of rows) {
    test(`${n} → ${text}`, () => assert.equal(formatBytes(n), text));
  }
});

describe('ticket suffix', () => {
  test('empty or missing tokens add nothing; a lone surrogate does not break the render', () => {
    assert.equal(ticketSuffix(undefined), '');
    assert.equal(ticketSuffix(''), '');
    assert.equal(ticketSuffix('x\ud800'), '/api/auth/auto?ticket=x%EF%BF%BD');
  });
});

describe('card actions', () => {
  const commands = {
    daemon_status: running({ peers: [] }),
    tidedeck_status: { healthy: true, running: true },
    tidedeck_config: { tidedeck: { port: 3100, autoLoginToken: 't&k', adminUser: 'admin', adminPassword: 'pa<ss>' } },
    tidedeck_scan: { granted: true },
  };

  test('password toggle flips between the bullets and the password', async (t) => {
    const page = await loadPage(t, { commands });
    assert.equal(page.text('admin-pw'), '••••••••••');
    await page.click('pw-toggle');
    assert.equal(page.text('admin-pw'), 'pa<ss>');
    assert.equal(page.text('pw-toggle'), '隐藏');
    await page.advance(10000); // a later render keeps the choice
    assert.equal(page.text('admin-pw'), 'pa<ss>');
    await page.click('pw-toggle');
    assert.equal(page.text('admin-pw'), '••••••••••');
    assert.equal(page.text('pw-toggle'), '显示');
  });

  test('local URL opens in the browser; a failure is a toast; a dash does nothing', async (t) => {
    const page = await loadPage(t, { commands });
    await page.click('local-url');
    assert.deepEqual(page.shell.opened, ['http://localhost:3100/api/auth/auto?ticket=t%26k']);

    page.shell.onOpenUrl(fail('没有默认浏览器'));
    await page.click('local-url');
    assert.equal(page.toast().text, '打开浏览器失败：没有默认浏览器');

    page.shell.on('tidedeck_status', { healthy: false, running: false });
    await page.advance(10000);
    page.$('local-url').disabled = false; // even a forced click on the dash opens nothing
    await page.click('local-url');
    assert.equal(page.shell.opened.length, 2);
  });

  test('one-time password notice shows until dismissed; the card keeps its password', async (t) => {
    const page = await loadPage(t, {
      commands: {
        ...commands,
        daemon_status: { easytier: { running: false }, version: PRODUCT.version, network },
        daemon_connect: { ok: true },
        tidedeck_start: { ok: true, adminPassword: 'first-<pw>' },
      },
    });
    await page.flush(); // the automatic reconnect stores the password
    assert.equal(page.shown('first-pw'), true);
    assert.equal(page.text('first-pw-value'), 'first-<pw>');
    await page.click('first-pw-dismiss');
    assert.equal(page.shown('first-pw'), false);
    await page.advance(10000);
    assert.equal(page.shown('first-pw'), false);
    await page.click('pw-toggle');
    assert.equal(page.text('admin-pw'), 'pa<ss>');
  });
});

describe('account card', () => {
  test('signed-in session swaps the form for the account; telemetry follows the configuration', async (t) => {
    const page = await loadPage(t, {
      commands: {
        tidedeck_status: { healthy: true, running: true },
        tidedeck_config: { tidedeck: {}, telemetryOptIn: true },
      },
      accountService: {
        getSession: { email: 'a<b>@example.com', accessToken: 'x', userMetadata: {} },
        getUserMetadata: {},
      },
    });
    assert.equal(page.shown('auth-done'), true);
    assert.equal(page.shown('auth-form'), false);
    assert.equal(page.text('auth-email'), 'a<b>@example.com');
    assert.equal(page.$('telemetry-toggle').checked, true);
  });

  test('engine version in About follows a diagnostics report only when it is a version', async (t) => {
    const page = await loadPage(t, {
      commands: {
        daemon_status: running({ peers: [] }),
        daemon_doctor: { easytierBinary: 'not-found', easytierRunning: false, relays: [] },
      },
    });
    await page.click('btn-doctor');
    assert.equal(page.text('about-version'), '2.6.4-8428a89d');
    page.shell.on('daemon_doctor', { easytierBinary: '2.7.0-abc', easytierRunning: true, relays: [] });
    await page.click('btn-doctor');
    assert.equal(page.text('about-version'), '2.7.0-abc');
  });
});
