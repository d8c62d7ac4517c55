// The page's structure, tab switching, the toast and the build output.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';
import { JSDOM } from 'jsdom';
import { fillProductValues, pageMarkup } from '../build.mjs';
import { MAC_AGENT, PRODUCT, loadPage } from './harness.mjs';

const UI = path.resolve(import.meta.dirname, '..');
const NODE = process.execPath;

describe('element catalogue', () => {
  // id, exact initial text (null: not checked), initially shown
  const elements = [
    ['toast', '', false],
    ['daemon-banner', null, false],
    ['btn-install-daemon', '安装后台服务（需管理员密码）', true],
    ['daemon-upgrade-banner', null, false],
    ['btn-upgrade-daemon', '一键升级后台服务（需管理员密码）', true],
    ['lamp', '', true],
    ['status-text', '未连接', true],
    ['status-sub', '', true],
    ['btn-connect', '连接', true],
    ['first-pw', null, false],
    ['first-pw-dismiss', '知道了', true],
    ['net-name', '—', true],
    ['net-ip', '—', true],
    ['net-url', '—', true],
    ['local-url', '—', true],
    ['net-traffic', '—', true],
    ['net-link', '—', true],
    ['cloud-state', '—', true],
    ['admin-user', '—', true],
    ['admin-pw', '••••••••••', true],
    ['pw-toggle', '显示', true],
    ['qr-box', null, false],
    ['qr-hint', '点「连接」后，此处显示登录二维码。', true],
    ['qr-gate', null, false],
    ['btn-home-login', '登录', true],
    ['link-claim', '去官网领取账号密码', true],
    ['page-details', null, false],
    ['peers-empty', '暂无对端——手机接入后会出现在这里。', true],
    ['btn-svc-refresh', '刷新', true],
    ['doctor-body', '尚未检测。', true],
    ['btn-doctor', '重新检测', true],
    ['page-settings', null, false],
    ['auth-done', null, false],
    ['btn-logout', '退出登录', true],
    ['auth-form', null, true],
    ['btn-login', '登录', true],
    ['claude-missing', '未检测到 Claude Code（claude 命令）——请先安装 Claude Code 后重连。', false],
    ['provider-list', '—', true],
    ['provider-auth', null, false],
    ['provider-auth-btn', '授权读取更多配置…', true],
    ['fda-open', '打开「完全磁盘访问」设置…', true],
    ['tcc-warmup-btn', '预热文件夹访问授权', true],
    ['tcc-warmup-state', '', false],
    ['about-app', `Corvanta ${PRODUCT.version}`, true],
    ['about-version', '2.6.4-8428a89d', true],
  ];
  const markup = pageMarkup();
  const { document } = new JSDOM(markup).window;

  test('document language and title', () => {
    assert.equal(document.documentElement.lang, 'zh-CN');
    assert.equal(document.title, 'Corvanta');
  });

  test('every addressed element exists with its initial text and visibility', () => {
    for (const [id, text, shown] of elements) {
      const el = document.getElementById(id);
      assert.ok(el, `#${id} exists`);
      if (text !== null) assert.equal(el.textContent.trim(), text, `#${id} text`);
      assert.equal(!el.classList.contains('hidden'), shown, `#${id} shown`);
    }
    assert.equal(document.getElementById('page-home').classList.contains('hidden'), false);
    assert.equal(document.getElementById('local-url').disabled, true);
    assert.ok(document.getElementById('admin-pw').classList.contains('masked'));
  });

  test('banners carry their exact sentences', () => {
    assert.equal(
      document.getElementById('daemon-banner').firstElementChild.textContent,
      `无法连接 daemon（${PRODUCT.daemon.host}:${PRODUCT.daemon.port}）——后台服务未安装或未运行。`,
    );
    assert.equal(
      document.querySelector('#daemon-banner code').textContent,
      'node desktop/daemon/engine.js',
    );
    document.getElementById('daemon-cur-ver').textContent = '0.9.1';
    document.getElementById('daemon-new-ver').textContent = '9.9.9';
    assert.equal(
      document.getElementById('daemon-upgrade-banner').firstElementChild.textContent,
      '后台服务版本过旧（0.9.1 → 9.9.9）：服务自动发现等新能力未启用，升级后生效。',
    );
  });

  test('tabs, network card rows and form fields', () => {
    const tabs = [...document.querySelectorAll('#tabs .tab')];
    assert.deepEqual(
      tabs.map((t) => [t.dataset.tab, t.textContent, t.classList.contains('active')]),
      [
        ['home', '主页', true],
        ['details', '控制台', false],
        ['settings', '设置', false],
      ],
    );
    const keys = [...document.querySelectorAll('#page-home .kv dt')].map((d) => d.textContent);
    assert.deepEqual(keys, [
      '网络名', '虚拟 IP', '接入 URL', '本机 URL', '流量', '链路', 'TideDeck', '管理员', '密码',
    ]);
    const fields = {
      'home-email': ['email', '邮箱'],
      'home-password': ['password', '密码'],
      'auth-email-input': ['email', '邮箱'],
      'auth-password-input': ['password', '密码'],
    };
    for (const [id, [type, placeholder]] of Object.entries(fields)) {
      const input = document.getElementById(id);
      assert.equal(input.type, type, id);
      assert.equal(input.placeholder, placeholder, id);
    }
    const mosaic = document.getElementById('qr-mosaic');
    assert.deepEqual([mosaic.width, mosaic.height], [240, 240]);
    for (const id of ['telemetry-toggle', 'autostart-toggle', 'tray-visible-toggle',
      'auto-open-console-toggle']) {
      const box = document.getElementById(id);
      assert.equal(box.type, 'checkbox');
      assert.ok(box.closest('label'), `${id} sits in a clickable row`);
    }
  });

  test('landmarks, headings, named inputs and the named code', () => {
    const main = document.querySelector('main');
    assert.ok(main, 'a main landmark');
    for (const id of ['page-home', 'page-details', 'page-settings']) {
      assert.ok(main.contains(document.getElementById(id)), `#${id} inside main`);
    }
    const h1 = document.querySelectorAll('h1');
    assert.equal(h1.length, 1);
    assert.equal(h1[0].textContent, 'Corvanta 控制面板');
    // Every field is named by a real label, not only by its placeholder.
    for (const input of document.querySelectorAll('input')) {
      const labels = [...input.labels].map((l) => l.textContent.trim()).filter(Boolean);
      assert.ok(labels.length > 0, `#${input.id} has a label`);
      if (input.placeholder) assert.ok(labels.includes(input.placeholder), `#${input.id} label`);
    }
    const code = document.getElementById('qr-canvas');
    assert.equal(code.getAttribute('role'), 'img');
    assert.match(code.getAttribute('aria-label'), /二维码.*手机端扫描/);
    assert.equal(document.getElementById('qr-mosaic').getAttribute('aria-hidden'), 'true');
  });

  test('the tab bar is a tab list whose tabs control labelled panels', () => {
    const list = document.getElementById('tabs');
    assert.equal(list.getAttribute('role'), 'tablist');
    const tabs = [...list.querySelectorAll('.tab')];
    assert.deepEqual(
      tabs.map((t) => [t.getAttribute('role'), t.getAttribute('aria-selected'), t.tabIndex]),
      [['tab', 'true', 0], ['tab', 'false', -1], ['tab', 'false', -1]],
    );
    for (const tab of tabs) {
      const panel = document.getElementById(tab.getAttribute('aria-controls'));
      assert.equal(panel.id, `page-${tab.dataset.tab}`);
      assert.equal(panel.getAttribute('role'), 'tabpanel');
      assert.equal(panel.getAttribute('aria-labelledby'), tab.id);
    }
  });

  test('no inline script or event-handler attribute (the policy refuses them)', () => {
    for (const script of document.querySelectorAll('script')) assert.ok(script.src);
    for (const el of document.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) assert.ok(!attr.startsWith('on'), attr);
    }
  });
});

describe('tabs and privacy card', () => {
  test('a tab click shows exactly its section and marks only that tab', async (t) => {
    const page = await loadPage(t);
    const tabs = [...page.document.querySelectorAll('#tabs .tab')];
    const visible = () =>
      ['page-home', 'page-details', 'page-settings'].filter((id) => page.shown(id));
    const active = () => tabs.filter((x) => x.classList.contains('active')).map((x) => x.dataset.tab);

    for (const [index, name] of [[1, 'details'], [2, 'settings'], [0, 'home'], [2, 'settings']]) {
      tabs[index].click();
      assert.deepEqual(visible(), [`page-${name}`]);
      assert.deepEqual(active(), [name]);
    }
    await page.flush();
  });

  test('arrow keys, Home and End move the selection; only the selected tab is tabbable', async (t) => {
    const page = await loadPage(t);
    const tabs = [...page.document.querySelectorAll('#tabs .tab')];
    const state = () =>
      tabs.map((x) => [x.dataset.tab, x.getAttribute('aria-selected'), x.tabIndex]).filter(([, on]) => on === 'true');
    const press = async (key) => {
      const init = { key, bubbles: true, cancelable: true };
      page.document.activeElement.dispatchEvent(new page.window.KeyboardEvent('keydown', init));
      await page.flush();
    };
    tabs[0].focus();
    // key, selected tab afterwards (the list wraps at both ends)
    const steps = [
      ['ArrowRight', 'details'], ['ArrowRight', 'settings'], ['ArrowRight', 'home'],
      ['ArrowLeft', 'settings'], ['Home', 'home'], ['End', 'settings'], ['ArrowLeft', 'details'],
      ['Enter', 'details'],
    ];
    for (const [key, name] of steps) {
      await press(key);
      assert.deepEqual(state(), [[name, 'true', 0]], key);
      assert.equal(page.document.activeElement.dataset.tab, name, `${key} moves the focus`);
      assert.equal(page.shown(`page-${name}`), true, key);
      assert.equal(tabs.filter((x) => x.tabIndex === 0).length, 1);
    }
    // Reaching a tab by key loads what it shows, as a click does.
    assert.ok(page.shell.sent('daemon_services').length > 0);
  });

  test('switching to settings reloads the application switches', async (t) => {
    const page = await loadPage(t);
    const before = page.shell.sent('app_settings_get').length;
    page.document.querySelector('[data-tab="settings"]').click();
    await page.flush();
    assert.ok(page.shell.sent('app_settings_get').length > before);
  });

  // agent (undefined: the harness's Linux WebKitGTK agent), privacy card shown, system named
  const systems = [
    [MAC_AGENT, true, 'macOS'],
    [undefined, false, 'Linux'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', false, 'Windows'],
    ['SomeAgent/1.0', false, null],
  ];
  for (const [agent, shown, system] of systems) {
    test(`privacy card and about line on ${system ?? 'an unknown system'}`, async (t) => {
      const page = await loadPage(t, { userAgent: agent, appVersion: '9.8.7' });
      assert.equal(page.shown('fda-card'), shown);
      assert.equal(page.text('about-app'), system ? `Corvanta ${system} 9.8.7` : 'Corvanta 9.8.7');
    });
  }
});

describe('toast', () => {
  test('a newer toast replaces the older at once and gets its own 5 seconds', async (t) => {
    const page = await loadPage(t, {
      commands: { daemon_status: {}, install_daemon: { ok: true } },
    });
    // Two user actions one second apart that both end in a toast.
    page.shell.on('install_daemon', { ok: true });
    await page.click('btn-upgrade-daemon');
    assert.deepEqual(page.toast(), { text: '后台服务已升级', shown: true });
    await page.advance(1000);
    await page.click('btn-install-daemon');
    assert.deepEqual(page.toast(), { text: '后台服务安装完成', shown: true });
    await page.advance(4900);
    assert.deepEqual(page.toast(), { text: '后台服务安装完成', shown: true });
    await page.advance(100);
    assert.equal(page.toast().shown, false);
  });
});

describe('dom helpers', () => {
  test('byId names a missing element; setShown toggles only the hidden class', async () => {
    const { window } = new JSDOM('<p id="a" class="x hidden"></p>');
    globalThis.document = window.document;
    try {
      const { byId, setShown } = await import('../src/dom.js');
      assert.throws(() => byId('nope'), { message: 'missing element #nope' });
      setShown('a', true);
      assert.equal(byId('a').className, 'x');
      setShown('a', false);
      setShown('a', false);
      assert.equal(byId('a').className, 'x hidden');
    } finally {
      delete globalThis.document;
    }
  });
});

describe('build', () => {
  test('writes the page with hashed assets, the motif and the build-time values', async () => {
    const out = mkdtempSync(path.join(tmpdir(), 'crv-ui-build-'));
    try {
      await promisify(execFile)(
        NODE,
        [path.join(UI, 'build.mjs'), '--out', out, '--account-url', 'https://acct.example.test',
          '--claim-url', 'https://claim.example.test/x'],
        { timeout: 60000 },
      );
      const assets = readdirSync(path.join(out, 'assets'));
      const css = assets.find((name) => name.endsWith('.css'));
      const js = assets.find((name) => name.startsWith('index-') && name.endsWith('.js'));
      assert.match(css, /^index-[\w-]{8}\.css$/);
      assert.match(js, /^index-[\w-]{8}\.js$/);
      // Besides the entry: the chunks it loads, hashed too.
      for (const name of assets.filter((n) => n !== css && n !== js)) assert.match(name, /^chunk-[\w-]{8}\.js$/);
      const html = readFileSync(path.join(out, 'index.html'), 'utf8');
      assert.ok(html.includes(`<script type="module" src="/assets/${js}"></script>`));
      assert.ok(html.includes(`<link rel="stylesheet" href="/assets/${css}">`));
      assert.ok(!html.includes('/src/main.js'));

      const code = assets
        .filter((name) => name.endsWith('.js'))
        .map((name) => readFileSync(path.join(out, 'assets', name), 'utf8'))
        .join('\n');
      assert.ok(code.includes('https://acct.example.test'));
      assert.ok(code.includes('https://claim.example.test/x'));
      // product.json's values reach the script, the markup and the stylesheet.
      assert.ok(code.includes(JSON.stringify(PRODUCT.version)));
      assert.ok(!code.includes('__CORVANTA_PRODUCT__'));
      assert.ok(!html.includes('{{'));
      assert.ok(html.includes(`${PRODUCT.daemon.host}:${PRODUCT.daemon.port}`));
      const style = readFileSync(path.join(out, 'assets', css), 'utf8');
      for (const [state, colour] of Object.entries(PRODUCT.statusColors)) {
        assert.ok(style.includes(`--status-${state}:${colour}`), state);
      }
      assert.ok(!/\beval\(|new Function\(/.test(code), 'no code generation under the policy');
      assert.deepEqual(
        readFileSync(path.join(out, 'brand', 'motif-white.svg')),
        readFileSync(path.join(UI, 'brand', 'motif-white.svg')),
      );
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });

  test('markup placeholders take product values as text and stop the build when unknown', () => {
    const product = { version: '1.0', daemon: { host: 'h<x>', port: 1 } };
    assert.equal(
      fillProductValues('<p>{{product.daemon.host}}:{{ product.daemon.port }} v{{product.version}}</p>', product),
      '<p>h&lt;x&gt;:1 v1.0</p>',
    );
    for (const html of ['{{product.nope}}', '{{product.daemon}}', '{{version}}']) {
      assert.throws(() => fillProductValues(html, product), /index\.html: /, html);
    }
  });

  test('refuses unknown arguments with a usage message', async () => {
    await assert.rejects(
      promisify(execFile)(NODE, [path.join(UI, 'build.mjs'), '--bogus', 'x'], { timeout: 30000 }),
      (error) => error.code === 2 && /usage: node ui\/build\.mjs/.test(error.stderr),
    );
  });
});

describe('motif', () => {
  test('white devices, a coral dashed link and dot, the computer about 1.55 times the phone', () => {
    const svg = readFileSync(path.join(UI, 'brand', 'motif-white.svg'), 'utf8');
    const { document } = new JSDOM(svg, { contentType: 'image/svg+xml' }).window;
    const [screen, phone] = document.querySelectorAll('rect');
    const diagonal = (r) => Math.hypot(Number(r.getAttribute('width')), Number(r.getAttribute('height')));
    const ratio = diagonal(screen) / diagonal(phone);
    assert.ok(ratio > 1.45 && ratio < 1.65, `ratio ${ratio}`);
    const link = document.querySelector('line[stroke-dasharray]');
    assert.equal(link.getAttribute('stroke'), '#ff6b4a');
    const dot = document.querySelector('circle');
    assert.equal(dot.getAttribute('fill'), '#ff6b4a');
    const middle = (Number(link.getAttribute('x1')) + Number(link.getAttribute('x2'))) / 2;
    assert.ok(Number(dot.getAttribute('cx')) > middle);
  });
});
