// Details tab and the console-serving features on the Settings section: peers, service lists,
// diagnostics, providers with the consent request, and the folder-access warm-up.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PRODUCT, fail, loadPage } from './harness.mjs';

const ALL_OK = { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' };
const PENDING = { Desktop: 'ok', Documents: 'pending', Downloads: 'ok' };

function daemonRunning(peers = []) {
  return {
    version: PRODUCT.version,
    easytier: { running: true },
    network: { name: 'crv-net', virtualIp: '10.144.0.1', deviceId: 'dev-1', authBound: false },
    peers,
  };
}

const CONFIG = {
  virtualIp: '10.144.0.1',
  tidedeck: { port: 3100, autoLoginToken: 'tok', adminUser: 'admin', adminPassword: 'pw' },
  providers: [],
  claudePath: '/usr/local/bin/claude',
  providerScanConsent: true,
  bootUUID: 'boot-2',
  providerConsentBoot: 'boot-2',
  providerConsentAskedBoot: 'boot-2',
  telemetryOptIn: false,
};

// A connected computer with a healthy console, nothing mounted and every folder already granted.
function connected(overrides = {}) {
  return {
    daemon_status: daemonRunning(),
    tidedeck_status: { healthy: true, running: true, needsSetup: false },
    tidedeck_config: CONFIG,
    daemon_tcc_warmup: { ok: true, domains: ALL_OK },
    daemon_services: { services: [] },
    daemon_services_discover: { candidates: [] },
    ...overrides,
  };
}

// Every page also checks that nothing on it threw (jsdom's missing canvas is not our fault).
async function open(t, options) {
  const page = await loadPage(t, options);
  t.after(() => {
    assert.deepEqual(page.errors.filter((e) => !e.startsWith('Not implemented')), []);
  });
  return page;
}

function gate() {
  const g = {};
  g.promise = new Promise((resolve, reject) => Object.assign(g, { resolve, reject }));
  return g;
}

async function openTab(page, name) {
  const tab = page.document.querySelector(`#tabs [data-tab="${name}"]`);
  tab.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  await page.flush();
}

async function clickElement(page, element) {
  element.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  await page.flush();
}

function clearToast(page) {
  const toast = page.$('toast');
  toast.textContent = '';
  toast.classList.add('hidden');
}

const callCount = (page, command) => page.shell.sent(command).length;

function tableRows(page) {
  return [...page.$('peers-body').querySelectorAll('tr')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent),
  );
}

// Each `.row` of a service container as its text span and its button labels.
function serviceRows(page, id) {
  return [...page.$(id).querySelectorAll('.row')].map((row) => ({
    text: row.querySelector('span').textContent,
    buttons: [...row.querySelectorAll('button')].map((b) => b.textContent),
  }));
}

function rowButton(page, id, text) {
  const row = [...page.$(id).querySelectorAll('.row')].find(
    (r) => r.querySelector('span').textContent === text,
  );
  assert.ok(row, `no row "${text}" in #${id}`);
  return row.querySelector('button');
}

describe('peers table', () => {
  test('shows every peer as plain text and follows the daemon poll', async (t) => {
    const peers = [
      { ipv4: '10.144.0.2', hostname: 'pixel-8', pathType: 'p2p', latMs: 12 },
      { ipv4: '10.144.0.3', hostname: '', pathType: 'relay', latMs: 'n/a' },
      { ipv4: '10.144.0.4', pathType: 'relay' },
      { ipv4: '10.144.0.5', hostname: '<img src=x onerror=alert(1)>', pathType: 'p2p', latMs: 0 },
    ];
    const page = await open(t, { commands: connected({ daemon_status: daemonRunning(peers) }) });

    assert.deepEqual(tableRows(page), [
      ['10.144.0.2', 'pixel-8', 'p2p', '12 ms'],
      ['10.144.0.3', '-', 'relay', 'n/a'],
      ['10.144.0.4', '-', 'relay', '-'],
      ['10.144.0.5', '<img src=x onerror=alert(1)>', 'p2p', '0 ms'],
    ]);
    assert.equal(page.$('peers-body').querySelector('img'), null);
    assert.equal(page.shown('peers-empty'), false);

    page.shell.on('daemon_status', daemonRunning([]));
    await page.advance(5000);
    assert.deepEqual(tableRows(page), []);
    assert.equal(page.shown('peers-empty'), true);

    page.shell.on('daemon_status', daemonRunning(peers.slice(0, 1)));
    await page.advance(5000);
    assert.deepEqual(tableRows(page), [['10.144.0.2', 'pixel-8', 'p2p', '12 ms']]);

    page.shell.on('daemon_status', fail('daemon 未响应'));
    await page.advance(5000);
    assert.deepEqual(tableRows(page), []);
    assert.equal(page.shown('peers-empty'), true);
  });
});

describe('service lists', () => {
  test('rows for mounted services and web candidates, labels and markup kept literal', async (t) => {
    const services = [
      { builtin: true, name: 'TideDeck', url: 'http://10.144.0.1:3100', localPort: 3100, running: true },
      { builtin: true, name: 'SSH', localPort: 22, running: true },
      {
        name: 'localhost:8888',
        url: 'http://10.144.0.1:18888',
        localPort: 8888,
        externalPort: 18888,
        running: true,
      },
      { name: 'Jupyter', localPort: 8889, externalPort: 18080, running: false },
      { name: 'host:18888', localPort: 8888, externalPort: 18081, running: true },
      { name: '<b>dev</b>', localPort: 5173, externalPort: 15173, running: true },
    ];
    const candidates = [
      { name: 'localhost:5174', localPort: 5174 },
      { name: 'Vite', localPort: 5175, kind: 'website' },
      { name: 'Postgres', localPort: 5432, kind: 'api' },
      { name: '127.0.0.1:80', localPort: 8080, kind: 'website' },
      { name: '<i>x</i>', localPort: 9000 },
    ];
    const page = await open(t, {
      commands: connected({
        daemon_services: { services },
        daemon_services_discover: { candidates },
      }),
    });
    await openTab(page, 'details');

    assert.deepEqual(serviceRows(page, 'svc-mounted'), [
      { text: 'TideDeck · http://10.144.0.1:3100（内建）', buttons: [] },
      { text: 'SSH · （内建）', buttons: [] },
      { text: '网页服务 · 8888 · 127.0.0.1:8888 → http://10.144.0.1:18888', buttons: ['卸载'] },
      { text: 'Jupyter · 127.0.0.1:8889 → :18080（待生效）', buttons: ['卸载'] },
      { text: 'host:18888 · 127.0.0.1:8888 → :18081', buttons: ['卸载'] },
      { text: '<b>dev</b> · 127.0.0.1:5173 → :15173', buttons: ['卸载'] },
    ]);
    assert.deepEqual(serviceRows(page, 'svc-candidates'), [
      { text: '网页服务 · 5174', buttons: ['挂载'] },
      { text: 'Vite', buttons: ['挂载'] },
      { text: '127.0.0.1:80', buttons: ['挂载'] },
      { text: '<i>x</i>', buttons: ['挂载'] },
    ]);
    assert.equal(page.$('svc-mounted').querySelector('b'), null);
    assert.equal(page.$('svc-candidates').querySelector('i'), null);
  });

  test('empty lists say so; a failed listing replaces only the mounted list', async (t) => {
    const page = await open(t, {
      commands: connected({
        daemon_services_discover: { candidates: [{ name: 'Grafana', localPort: 3000, kind: 'api' }] },
      }),
    });
    await openTab(page, 'details');
    assert.equal(page.text('svc-mounted'), '尚未挂载服务。');
    assert.equal(page.text('svc-candidates'), '未发现可挂载的 localhost 网页服务。');

    page.shell.on('daemon_services_discover', { candidates: [{ name: 'Vite', localPort: 5173 }] });
    await page.click('btn-svc-refresh');
    assert.deepEqual(serviceRows(page, 'svc-candidates'), [{ text: 'Vite', buttons: ['挂载'] }]);

    page.shell.on('daemon_services', fail('daemon 响应异常：<script>x</script>'));
    await page.click('btn-svc-refresh');
    assert.equal(page.text('svc-mounted'), '服务列表获取失败：daemon 响应异常：<script>x</script>');
    assert.equal(page.$('svc-mounted').querySelector('script'), null);
    assert.deepEqual(serviceRows(page, 'svc-candidates'), [{ text: 'Vite', buttons: ['挂载'] }]);
  });

  test('mount and unmount send their arguments, toast, and refresh either way', async (t) => {
    const page = await open(t, {
      commands: connected({
        daemon_services: {
          services: [{ name: 'Jupyter', url: 'http://10.144.0.1:18888', localPort: 8888, running: true }],
        },
        daemon_services_discover: { candidates: [{ name: 'localhost:5173', localPort: 5173 }] },
        daemon_service_mount: { ok: true },
        daemon_service_unmount: { ok: true },
      }),
    });
    await openTab(page, 'details');
    const cases = [
      {
        command: 'daemon_service_mount',
        button: () => rowButton(page, 'svc-candidates', '网页服务 · 5173'),
        args: { name: 'localhost:5173', localPort: 5173, externalPort: null },
        ok: '已挂载 网页服务 · 5173，手机可访问 :5173',
        failed: '挂载失败：端口被占用',
      },
      {
        command: 'daemon_service_unmount',
        button: () =>
          rowButton(page, 'svc-mounted', 'Jupyter · 127.0.0.1:8888 → http://10.144.0.1:18888'),
        args: { localPort: 8888 },
        ok: '已卸载',
        failed: '卸载失败：端口被占用',
      },
    ];
    for (const c of cases) {
      for (const outcome of ['ok', 'failed']) {
        page.shell.on(c.command, outcome === 'ok' ? { ok: true } : fail('端口被占用'));
        const before = callCount(page, 'daemon_services');
        await clickElement(page, c.button());
        assert.deepEqual(page.shell.sent(c.command).at(-1), c.args);
        assert.equal(page.toast().text, c[outcome], `${c.command} ${outcome}`);
        assert.equal(callCount(page, 'daemon_services'), before + 1, `${c.command} ${outcome}`);
      }
    }
  });

  test('the mount toast names the address the daemon bound for the phone', async (t) => {
    const cases = [
      [{ ok: true, service: { url: 'http://10.144.0.7:40123', externalPort: 40123 } }, 'http://10.144.0.7:40123'],
      [{ ok: true, service: { url: null, externalPort: 40123 } }, ':5173'],
      [{ ok: true, service: { url: '' } }, ':5173'],
      [{ ok: true }, ':5173'],
    ];
    for (const [answer, where] of cases) {
      const page = await open(t, {
        commands: connected({
          daemon_services_discover: { candidates: [{ name: 'localhost:5173', localPort: 5173 }] },
          daemon_service_mount: answer,
        }),
      });
      await openTab(page, 'details');
      await clickElement(page, rowButton(page, 'svc-candidates', '网页服务 · 5173'));
      assert.equal(page.toast().text, `已挂载 网页服务 · 5173，手机可访问 ${where}`, JSON.stringify(answer));
    }
  });

  test('the 4-second tick refreshes only a visible tab of a reachable daemon', async (t) => {
    const page = await open(t, { commands: connected() });
    await page.advance(8000);
    assert.equal(callCount(page, 'daemon_services'), 0, 'Home tab visible');

    await openTab(page, 'details');
    assert.equal(callCount(page, 'daemon_services'), 1, 'the tab switch refreshes');
    await page.advance(8000);
    assert.equal(callCount(page, 'daemon_services'), 3);

    let hidden = true;
    Object.defineProperty(page.document, 'hidden', { configurable: true, get: () => hidden });
    await page.advance(8000);
    assert.equal(callCount(page, 'daemon_services'), 3, 'document hidden');
    hidden = false;

    page.shell.on('daemon_status', fail('daemon 未响应'));
    await page.advance(5000);
    const afterOutage = callCount(page, 'daemon_services');
    await page.advance(12000);
    assert.equal(callCount(page, 'daemon_services'), afterOutage, 'daemon unreachable');

    await openTab(page, 'settings');
    page.shell.on('daemon_status', daemonRunning());
    await page.advance(12000);
    assert.equal(callCount(page, 'daemon_services'), afterOutage, 'another tab visible');
  });
});

describe('diagnostics', () => {
  const REPORT = {
    easytierBinary: '2.6.5-1a2b3c4d',
    easytierRunning: true,
    relays: [
      { region: '上海', host: 'relay-sh.example.net', latencyMs: 31 },
      { region: '东京', host: 'relay-tyo.example.net', latencyMs: null },
    ],
  };

  test('the report text, and the engine version follows it into the About card', async (t) => {
    const page = await open(t, { commands: connected({ daemon_doctor: REPORT }) });
    assert.equal(page.text('doctor-body'), '尚未检测。');
    await openTab(page, 'details');
    assert.equal(
      page.text('doctor-body'),
      [
        'EasyTier 二进制：2.6.5-1a2b3c4d',
        '组网进程：运行中',
        '',
        '中继实测延迟：',
        '  上海 relay-sh.example.net：31 ms',
        '  东京 relay-tyo.example.net：不可达',
      ].join('\n'),
    );
    assert.equal(page.text('about-version'), '2.6.5-1a2b3c4d');

    page.shell.on('daemon_doctor', { easytierBinary: 'missing', easytierRunning: false, relays: [] });
    await page.click('btn-doctor');
    assert.equal(page.text('doctor-body'), 'EasyTier 二进制：missing\n组网进程：未运行\n\n中继实测延迟：');
    assert.equal(page.text('about-version'), '2.6.5-1a2b3c4d', 'not a version: left unchanged');
  });

  test('runs by itself on the first visit with a reachable daemon only', async (t) => {
    const page = await open(t, {
      commands: connected({ daemon_status: fail('daemon 未响应'), daemon_doctor: REPORT }),
    });
    await openTab(page, 'details');
    assert.equal(callCount(page, 'daemon_doctor'), 0, 'daemon unreachable: left for later');

    page.shell.on('daemon_status', daemonRunning());
    await page.advance(5000);
    await openTab(page, 'home');
    await openTab(page, 'details');
    assert.equal(callCount(page, 'daemon_doctor'), 1);

    await openTab(page, 'home');
    await openTab(page, 'details');
    assert.equal(callCount(page, 'daemon_doctor'), 1, 'only once per page life');
  });

  test('button state while running; a failure keeps the previous report', async (t) => {
    const page = await open(t, { commands: connected({ daemon_doctor: REPORT }) });
    await openTab(page, 'details');
    const shown = page.text('doctor-body');

    const pending = page.shell.defer('daemon_doctor');
    await page.click('btn-doctor');
    assert.equal(page.$('btn-doctor').disabled, true);
    assert.equal(page.text('btn-doctor'), '检测中…');
    pending.reject('daemon 请求超时');
    await page.flush();

    assert.equal(page.$('btn-doctor').disabled, false);
    assert.equal(page.text('btn-doctor'), '重新检测');
    assert.equal(page.toast().text, 'daemon 请求超时');
    assert.equal(page.text('doctor-body'), shown);
  });
});

describe('providers', () => {
  function badges(row) {
    return [...row.querySelectorAll('.badge')].map((b) => [b.textContent, b.classList.contains('default')]);
  }

  test('rows with badges; configuration values are shown literally', async (t) => {
    const providers = [
      {
        source: 'shell',
        isDefault: true,
        label: '<b>Relay</b>',
        host: 'api.example.com',
        model: 'sonnet',
        tokenPreview: 'sk-…abcd',
      },
      { source: 'cc-switch', isDefault: false, label: 'Switch', host: 'a"b&c', tokenPreview: 'x' },
      { source: 'claude-settings', label: 'Settings', host: 'h', model: 'm' },
      { source: 'vendor-x', label: 'Other', host: 'h2', model: '<img src=x>' },
    ];
    const page = await open(t, {
      commands: connected({ tidedeck_config: { ...CONFIG, providers } }),
    });
    const rows = [...page.$('provider-list').querySelectorAll('.provider-row')];

    assert.deepEqual(rows.map(badges), [
      [
        ['默认', true],
        ['终端环境', false],
      ],
      [['cc-switch', false]],
      [['Claude 配置', false]],
      [['vendor-x', false]],
    ]);
    assert.deepEqual(
      rows.map((r) => r.textContent),
      [
        '<b>Relay</b> 默认 终端环境api.example.com · sonnet · sk-…abcd',
        'Switch cc-switcha"b&c · 默认模型 · x',
        'Settings Claude 配置h · m · ',
        'Other vendor-xh2 · <img src=x> · ',
      ],
    );
    assert.equal(rows[0].querySelector('b').textContent, '<b>Relay</b>');
    assert.equal(rows[0].querySelectorAll('b').length, 1);
    assert.equal(page.$('provider-list').querySelector('img'), null);
    assert.deepEqual(
      [...rows[0].querySelectorAll('code')].map((c) => c.textContent),
      ['api.example.com', 'sk-…abcd'],
    );
  });

  test('empty list text and the two notices', async (t) => {
    // [case, configuration answer, claude-missing shown, provider-auth shown]
    const cases = [
      ['no configuration', fail('x'), false, false],
      ['tool found, consent this boot', CONFIG, false, false],
      ['tool not found', { ...CONFIG, claudePath: null }, true, false],
      ['claudePath absent', { ...CONFIG, claudePath: undefined }, false, false],
      ['consent refused', { ...CONFIG, providerScanConsent: false }, false, true],
      ['consent of an older boot', { ...CONFIG, providerConsentBoot: 'boot-1' }, false, true],
      ['no boot id', { ...CONFIG, bootUUID: undefined, providerConsentBoot: 'boot-1' }, false, false],
    ];
    for (const [name, config, missing, auth] of cases) {
      await t.test(name, async (t) => {
        const page = await open(t, {
          // Asked already this boot, so start-up does not ask by itself.
          commands: connected({ tidedeck_config: config, tidedeck_scan: { granted: false } }),
        });
        assert.equal(
          page.text('provider-list'),
          '未检测到模型接入配置。在终端用 ANTHROPIC_BASE_URL/AUTH_TOKEN 方式（或 cc-switch）配置后，重连一次即可自动识别。',
        );
        assert.equal(page.shown('claude-missing'), missing);
        assert.equal(page.shown('provider-auth'), auth);
      });
    }
  });
});

describe('provider consent request', () => {
  const NEEDED = { ...CONFIG, providerConsentBoot: 'boot-1', providerConsentAskedBoot: 'boot-1' };
  const GRANTED = { ...CONFIG };

  test('start-up, the local URL and the button share one request in flight', async (t) => {
    const scan = gate();
    const page = await open(t, {
      commands: connected({ tidedeck_config: NEEDED, tidedeck_scan: () => scan.promise }),
    });
    assert.equal(callCount(page, 'tidedeck_scan'), 1);
    assert.equal(
      page.toast().text,
      '每次重启后 macOS 需重新确认一次：请在系统弹窗点「允许」，本次开机内不再询问',
    );
    assert.equal(page.shown('provider-auth'), true);

    await page.click('local-url');
    await page.click('provider-auth-btn');
    assert.equal(callCount(page, 'tidedeck_scan'), 1);
    assert.equal(page.$('provider-auth-btn').disabled, true);
    assert.equal(page.text('provider-auth-btn'), '等待系统授权…（请在系统弹窗点「允许」）');

    const configReads = callCount(page, 'tidedeck_config');
    page.shell.on('tidedeck_config', GRANTED);
    scan.resolve({ granted: true });
    await page.flush();

    assert.equal(callCount(page, 'tidedeck_scan'), 1);
    assert.equal(page.toast().text, '授权完成，本次开机内不再询问');
    assert.ok(callCount(page, 'tidedeck_config') > configReads, 'configuration reloaded');
    assert.equal(page.$('provider-auth-btn').disabled, false);
    assert.equal(page.text('provider-auth-btn'), '授权读取更多配置…');
    assert.equal(page.shown('provider-auth'), false);
  });

  test('the automatic request reloads the configuration once answered', async (t) => {
    const scan = gate();
    const page = await open(t, {
      commands: connected({ tidedeck_config: NEEDED, tidedeck_scan: () => scan.promise }),
    });
    page.shell.on('tidedeck_config', GRANTED);
    const configReads = callCount(page, 'tidedeck_config');
    scan.resolve({ granted: true });
    await page.flush();
    assert.equal(callCount(page, 'tidedeck_config'), configReads + 1);
    assert.equal(page.shown('provider-auth'), false);
  });

  test('asks by itself once per boot; the button asks again', async (t) => {
    const askedThisBoot = { ...NEEDED, providerConsentAskedBoot: 'boot-2' };
    const page = await open(t, {
      commands: connected({ tidedeck_config: askedThisBoot, tidedeck_scan: { granted: false } }),
    });
    assert.equal(callCount(page, 'tidedeck_scan'), 0);
    await page.click('local-url');
    assert.equal(callCount(page, 'tidedeck_scan'), 0);

    await page.click('provider-auth-btn');
    assert.equal(callCount(page, 'tidedeck_scan'), 1);
    assert.equal(page.toast().text, '未完成授权——本次开机不再自动询问，可在设置页随时手动重试');
    assert.equal(page.shown('provider-auth'), true);
  });

  test('a failed request is reported and does not block the next one', async (t) => {
    const page = await open(t, {
      commands: connected({
        tidedeck_config: { ...NEEDED, providerConsentAskedBoot: 'boot-2' },
        tidedeck_scan: fail('TideDeck 未运行'),
      }),
    });
    await page.click('provider-auth-btn');
    assert.equal(page.toast().text, 'TideDeck 未运行');
    assert.equal(page.text('provider-auth-btn'), '授权读取更多配置…');
    await page.click('provider-auth-btn');
    assert.equal(callCount(page, 'tidedeck_scan'), 2);
  });

  test('nothing is asked when consent already holds for this boot', async (t) => {
    const page = await open(t, { commands: connected({ tidedeck_scan: { granted: true } }) });
    await page.click('provider-auth-btn');
    await page.click('local-url');
    assert.equal(callCount(page, 'tidedeck_scan'), 0);
  });
});

describe('folder-access warm-up', () => {
  test('state line and toast of a manual run, per answer', async (t) => {
    const page = await open(t, { commands: connected() });
    const cases = [
      {
        answer: { ok: false, domains: { Desktop: 'ok', Documents: 'pending', Downloads: 'error:timeout' } },
        line: '文件夹访问授权：桌面 ✓ · 文稿：待允许（请看系统弹窗） · 下载：异常（timeout）',
        toast: 'macOS 正在询问文件夹访问权限：请在系统弹窗点「允许」',
      },
      {
        answer: { ok: true, domains: ALL_OK },
        line: '文件夹访问授权：桌面 ✓ · 文稿 ✓ · 下载 ✓',
        toast: '桌面 / 文稿 / 下载均已授权，手机远程建项目不再弹窗',
      },
      {
        answer: { ok: false, domains: { Desktop: 'denied', Documents: 'maybe' } },
        line: '文件夹访问授权：桌面：已拒绝 · 文稿：未知 · 下载：未知',
        toast: '',
      },
      {
        answer: { ok: false, error: 'console_offline', domains: {} },
        line: '控制台未运行，无法预热',
        toast: '控制台未运行，无法预热',
      },
      {
        answer: { ok: false, error: 'endpoint_missing' },
        line: 'TideDeck 未打 TCC 补丁：重启控制台后生效',
        toast: 'TideDeck 未打 TCC 补丁：重启控制台后生效',
      },
      {
        answer: { ok: false, error: 'auth_failed', hint: '请先在浏览器登录一次控制台' },
        line: '请先在浏览器登录一次控制台',
        toast: '请先在浏览器登录一次控制台',
      },
      { answer: { ok: false, error: 'disk_full' }, line: 'disk_full', toast: '预热未完成' },
      { answer: fail('daemon 未响应'), line: 'disk_full', toast: '预热失败：daemon 未响应' },
    ];
    for (const c of cases) {
      page.shell.on('daemon_tcc_warmup', c.answer);
      clearToast(page);
      await page.click('tcc-warmup-btn');
      const label = JSON.stringify(c.answer);
      assert.equal(page.shown('tcc-warmup-state'), true, label);
      assert.equal(page.text('tcc-warmup-state'), c.line, label);
      assert.equal(page.toast().text, c.toast, label);
      assert.equal(page.$('tcc-warmup-btn').disabled, false, label);
      assert.equal(page.text('tcc-warmup-btn'), '预热文件夹访问授权', label);
    }
  });

  test('the silent start-up run shows nothing for an error or a failure', async (t) => {
    for (const answer of [{ ok: false, error: 'no_ticket' }, fail('daemon 未响应')]) {
      await t.test(JSON.stringify(answer), async (t) => {
        const page = await open(t, { commands: connected({ daemon_tcc_warmup: answer }) });
        assert.equal(callCount(page, 'daemon_tcc_warmup'), 1);
        assert.equal(page.shown('tcc-warmup-state'), false);
        assert.equal(page.toast().shown, false);
      });
    }
  });

  test('a run in flight is shared and keeps its own options', async (t) => {
    const first = gate();
    const page = await open(t, { commands: connected({ daemon_tcc_warmup: () => first.promise }) });
    await page.click('tcc-warmup-btn');
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 1);
    assert.equal(page.$('tcc-warmup-btn').disabled, true);
    assert.equal(page.text('tcc-warmup-btn'), '正在预热…（如出现系统弹窗请点「允许」）');

    first.resolve({ ok: false, error: 'no_ticket' });
    await page.flush();
    assert.equal(page.shown('tcc-warmup-state'), false, 'the silent start-up run answered');
    assert.equal(page.toast().shown, false);
    assert.equal(page.text('tcc-warmup-btn'), '预热文件夹访问授权');

    page.shell.on('daemon_tcc_warmup', { ok: false, error: 'no_ticket' });
    await page.click('tcc-warmup-btn');
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 2, 'a new run once the first settled');
    assert.equal(page.text('tcc-warmup-state'), '控制台免登票据缺失，无法预热');
  });

  test('a pending prompt is polled every 5 s, at most 24 times', async (t) => {
    const page = await open(t, {
      commands: connected({ daemon_tcc_warmup: { ok: false, domains: PENDING } }),
    });
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 1);
    assert.equal(page.toast().text, 'macOS 正在询问文件夹访问权限：请在系统弹窗点「允许」');

    await page.advance(4900);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 1);
    await page.advance(100);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 2);

    await page.advance(5000 * 30);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 25);
    assert.equal(page.toast().shown, false, 'poll answers raise no new toast');
  });

  test('the poll ends early once nothing is pending, quietly', async (t) => {
    const page = await open(t, {
      commands: connected({ daemon_tcc_warmup: { ok: false, domains: PENDING } }),
    });
    await page.advance(10000);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 3);

    page.shell.on('daemon_tcc_warmup', { ok: false, error: 'console_offline' });
    clearToast(page);
    await page.advance(5000);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 4);
    assert.equal(page.text('tcc-warmup-state'), '控制台未运行，无法预热');
    assert.equal(page.toast().text, '', 'no toast from a poll answer');

    await page.advance(60000);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 4);
  });

  test('a manual run that finds a prompt restarts the poll from zero', async (t) => {
    const page = await open(t, {
      commands: connected({ daemon_tcc_warmup: { ok: false, domains: PENDING } }),
    });
    await page.advance(5000 * 10);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 11);

    await page.advance(2500);
    await page.click('tcc-warmup-btn');
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 12);
    await page.advance(5000 * 30);
    assert.equal(callCount(page, 'daemon_tcc_warmup'), 12 + 24);
  });
});
