// Settings tab: the preference switches (one per entry of the page's list), the telemetry switch and its agreement with the
// account's metadata, and the Full Disk Access link.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PREFERENCES } from '../src/preferences.js';
import { PRODUCT, fail, loadPage } from './harness.mjs';

const SESSION = { email: 'mei@example.com', accessToken: 'access-token', userMetadata: {} };

// Each preference stored away from its default but the first, which is missing.
const STORED = Object.fromEntries(PREFERENCES.slice(1).map((p) => [p.key, !p.default]));
const SHOWN = { ...STORED, [PREFERENCES[0].key]: PREFERENCES[0].default };
const FLIPPED = Object.fromEntries(PREFERENCES.map((p) => [p.key, !SHOWN[p.key]]));

// A core whose console configuration follows set_telemetry, as the real console does (a
// console that never stored the preference leaves it out); the daemon is reachable but idle, so
// nothing else on the page competes for the toast.
function core({ telemetry, overrides = {} } = {}) {
  const local = { telemetry };
  return {
    local,
    commands: {
      daemon_status: { version: PRODUCT.version, easytier: { running: false }, peers: [] },
      tidedeck_status: { healthy: false, running: false, needsSetup: false },
      tidedeck_config: () => ({
        tidedeck: { port: 3100 },
        providers: [],
        claudePath: '/usr/local/bin/claude',
        providerScanConsent: true,
        ...(local.telemetry === undefined ? {} : { telemetryOptIn: local.telemetry }),
      }),
      set_telemetry: (args) => {
        local.telemetry = args.enabled;
        return { ok: true };
      },
      daemon_tcc_warmup: { ok: true, domains: { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' } },
      app_settings_get: STORED,
      app_settings_set: { ok: true },
      open_fda_settings: null,
      ...overrides,
    },
  };
}

async function openTab(page, name) {
  const tab = page.document.querySelector(`#tabs [data-tab="${name}"]`);
  tab.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true }));
  await page.flush();
}

// Every page also checks that nothing on it threw (jsdom's missing canvas is not our fault).
async function open(t, options) {
  const page = await loadPage(t, options);
  t.after(() => {
    assert.deepEqual(page.errors.filter((e) => !e.startsWith('Not implemented')), []);
  });
  return page;
}

const switches = (page) => Object.fromEntries(PREFERENCES.map((p) => [p.key, page.$(p.id).checked]));
const metadataUpdates = (page) =>
  page.accountService.calls.filter((c) => c.method === 'updateUserMetadata').map((c) => c.args);

describe('application switches', () => {
  test('load at start and again on every visit of the tab; a failed read changes nothing', async (t) => {
    const page = await open(t, core());
    assert.deepEqual(switches(page), SHOWN, 'a preference missing from the answer shows its default');

    page.shell.on('app_settings_get', FLIPPED);
    await openTab(page, 'settings');
    assert.deepEqual(switches(page), FLIPPED);

    page.shell.on('app_settings_get', fail('读取配置失败'));
    await openTab(page, 'home');
    await openTab(page, 'settings');
    assert.deepEqual(switches(page), FLIPPED);
    assert.equal(page.toast().shown, false);
  });

  // Stock GNOME has no panel for status items: the dot's switch stays ticked and nothing shows it.
  test('the dot switch says so while no panel shows status items, and follows one appearing', async (t) => {
    const note = page => !page.$('tray-host-missing').classList.contains('hidden');
    const page = await open(t, core({ overrides: { status_host: { present: false } } }));
    assert.equal(note(page), true);
    assert.match(page.text('tray-host-missing'), /没有显示状态圆点的面板/);
    assert.equal(page.$('tray-visible-toggle').getAttribute('aria-describedby'), 'tray-host-missing');

    page.shell.on('status_host', { present: true });
    await openTab(page, 'settings');
    assert.equal(note(page), false);

    for (const answer of [fail('未知命令：status_host'), { present: 'no' }]) {
      page.shell.on('status_host', answer);
      await openTab(page, 'home');
      await openTab(page, 'settings');
      assert.equal(note(page), false, 'nothing is said without a clear answer');
    }
  });

  test('a change stores exactly that key and confirms it with its own text', async (t) => {
    const page = await open(t, core());
    for (const { id, key, on, off } of PREFERENCES) {
      for (const value of [true, false]) {
        await page.change(id, value);
        assert.deepEqual(page.shell.sent('app_settings_set').at(-1), { [key]: value });
        assert.equal(page.toast().text, value ? on : off);
      }
    }
    const texts = PREFERENCES.flatMap((p) => [p.on, p.off]);
    assert.equal(new Set(texts).size, texts.length, 'each change is told apart');
  });

  test('a refused change is reported and the switches return to the stored values', async (t) => {
    const page = await open(t, core({ overrides: { app_settings_set: fail('写入配置失败：只读文件系统') } }));
    for (const { id } of PREFERENCES) {
      await page.change(id, !page.$(id).checked);
      assert.equal(page.toast().text, '写入配置失败：只读文件系统');
      assert.deepEqual(switches(page), SHOWN, id);
    }
  });

  test('opening the console after a connect follows the stored switch', async (t) => {
    const { commands } = core();
    const page = await open(t, {
      commands: { ...commands, daemon_connect: { ok: true }, tidedeck_start: { ok: true } },
    });
    const connectOpens = async () => {
      const before = page.shell.opened.length;
      await page.click('btn-connect');
      return page.shell.opened.slice(before);
    };
    assert.deepEqual(await connectOpens(), [], 'stored off at start');

    page.shell.on('app_settings_set', fail('写入配置失败'));
    await page.change('auto-open-console-toggle', true);
    assert.deepEqual(await connectOpens(), [], 'a refused change leaves the flag off');

    page.shell.on('app_settings_set', { ok: true });
    await page.change('auto-open-console-toggle', true);
    assert.deepEqual(await connectOpens(), ['http://localhost:3100']);

    await page.change('auto-open-console-toggle', false);
    assert.deepEqual(await connectOpens(), []);
  });
});

describe('telemetry switch', () => {
  test('signed out: only the local setting changes', async (t) => {
    const page = await open(t, core());
    await page.change('telemetry-toggle', true);
    assert.deepEqual(page.shell.sent('set_telemetry'), [{ enabled: true }]);
    assert.equal(page.toast().text, '已开启遥测，感谢支持');
    assert.equal(page.$('telemetry-toggle').checked, true);

    await page.change('telemetry-toggle', false);
    assert.deepEqual(page.shell.sent('set_telemetry').at(-1), { enabled: false });
    assert.equal(page.toast().text, '已关闭遥测');
    assert.deepEqual(metadataUpdates(page), []);
  });

  test('signed in: the change is pushed to the account', async (t) => {
    const page = await open(t, { ...core(), accountService: { getSession: SESSION } });
    await page.change('telemetry-toggle', true);
    assert.deepEqual(metadataUpdates(page), [[{ telemetry_opt_in: true }]]);
    assert.equal(page.toast().text, '已开启遥测，感谢支持');

    // A later render from the console's configuration agrees with the switch.
    await page.advance(10000);
    assert.equal(page.$('telemetry-toggle').checked, true);
  });

  // Readings that overlap the change must never show the switch in its old position, not even
  // for one render: checked every 100 ms while they land.
  const overlaps = [
    {
      name: 'a console reading sent before the change lands after it',
      before: async (page) => {
        const held = page.shell.defer('tidedeck_config');
        await page.advance(10000); // the console poll, its answer held
        return held;
      },
      after: async (page, held) => {
        held.resolve({ tidedeck: { port: 3100 }, providers: [], telemetryOptIn: false });
      },
    },
    {
      name: 'daemon renders come before the configuration is read again',
      before: async (page) => page.shell.defer('tidedeck_status'), // the reading after the change
      after: async (page, held) => {
        await page.advance(5000); // a daemon poll renders meanwhile
        held.resolve({ healthy: false, running: false, needsSetup: false });
      },
    },
  ];
  for (const c of overlaps) {
    test(`${c.name}: the switch stays where the user put it`, async (t) => {
      const setup = core({ telemetry: false });
      const page = await open(t, { commands: setup.commands });
      const held = await c.before(page);
      await page.change('telemetry-toggle', true);
      assert.equal(page.toast().text, '已开启遥测，感谢支持');
      await c.after(page, held);
      const samples = [];
      for (let i = 0; i < 120; i += 1) {
        samples.push(page.$('telemetry-toggle').checked);
        await page.advance(100);
      }
      assert.deepEqual([...new Set(samples)], [true]);
      assert.deepEqual(page.shell.sent('set_telemetry'), [{ enabled: true }]);
    });
  }

  test('a refused local change flips back and leaves the account alone', async (t) => {
    const page = await open(t, {
      ...core({ overrides: { set_telemetry: fail('TideDeck 未运行，无法保存遥测设置') } }),
      accountService: { getSession: SESSION },
    });
    await page.change('telemetry-toggle', true);
    assert.equal(page.toast().text, 'TideDeck 未运行，无法保存遥测设置');
    assert.equal(page.$('telemetry-toggle').checked, false);
    assert.deepEqual(metadataUpdates(page), []);
  });

  test('an account update failure keeps the local change and says other devices lag', async (t) => {
    const setup = core();
    const page = await open(t, {
      commands: setup.commands,
      accountService: { getSession: SESSION, updateUserMetadata: fail('network error') },
    });
    await page.change('telemetry-toggle', true);
    assert.equal(page.toast().text, '云端同步失败：其他设备暂不会跟随此次变更');
    assert.equal(setup.local.telemetry, true);
    assert.equal(page.$('telemetry-toggle').checked, true);
  });
});

describe('telemetry from the account at start-up', () => {
  const on = { telemetry_opt_in: true };
  const off = { telemetry_opt_in: false };
  const cases = [
    // name, account metadata, this computer's stored value, set_telemetry sent, switch afterwards
    { name: 'account on, local off', account: on, local: false, sent: [true], after: true },
    { name: 'account off, local on', account: off, local: true, sent: [false], after: false },
    { name: 'account off, local never set', account: off, sent: [], after: false },
    { name: 'both on', account: on, local: true, sent: [], after: true },
    { name: 'account silent', account: {}, local: true, sent: [], after: true },
    { name: 'not a bool', account: { telemetry_opt_in: 'yes' }, local: false, sent: [], after: false },
    { name: 'metadata unreadable', account: fail('network error'), local: false, sent: [], after: false },
    {
      name: 'local change refused',
      account: on,
      local: false,
      setTelemetry: fail('TideDeck 未运行'),
      sent: [true],
      after: false,
    },
    {
      name: 'no console configuration',
      account: on,
      local: false,
      config: fail('TideDeck 未运行'),
      sent: [],
      after: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const overrides = {};
      if (c.setTelemetry) overrides.set_telemetry = c.setTelemetry;
      if (c.config) overrides.tidedeck_config = c.config;
      const page = await open(t, {
        ...core({ telemetry: c.local, overrides }),
        accountService: { getSession: SESSION, getUserMetadata: c.account },
      });
      assert.deepEqual(page.shell.sent('set_telemetry'), c.sent.map((enabled) => ({ enabled })));
      assert.equal(page.$('telemetry-toggle').checked, c.after);
      assert.equal(page.toast().shown, false, 'the sync never toasts');
      assert.deepEqual(metadataUpdates(page), []);
    });
  }

  test('a change pushed by the account is followed by a configuration reload', async (t) => {
    const page = await open(t, {
      ...core({ telemetry: false }),
      accountService: { getSession: SESSION, getUserMetadata: { telemetry_opt_in: true } },
    });
    const order = page.shell.order();
    const pushed = order.indexOf('set_telemetry');
    assert.ok(pushed >= 0);
    assert.ok(order.indexOf('tidedeck_config', pushed) > pushed, order.join(' '));
  });
});

describe('Full Disk Access link', () => {
  test('opens the settings pane; a failure shows the core message', async (t) => {
    const page = await open(t, core());
    await page.click('fda-open');
    assert.equal(page.shell.sent('open_fda_settings').length, 1);
    assert.equal(page.toast().shown, false);

    page.shell.on('open_fda_settings', fail('无法打开系统设置，请手动前往：隐私与安全性 → 完全磁盘访问'));
    await page.click('fda-open');
    assert.equal(page.toast().text, '无法打开系统设置，请手动前往：隐私与安全性 → 完全磁盘访问');
  });
});
