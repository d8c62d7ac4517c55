// The panel in a real WebKit window at the application's window size, filled with 200-character
// names, titles, labels and addresses from every source the page shows: nothing may reach past
// the window, short words never break, table columns keep their width, and the phone emoji is
// drawn in colour.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PNG } from 'pngjs';
import { MAC_AGENT } from './harness.mjs';
import { BROKEN_WORDS_SCRIPT, OVERFLOW_SCRIPT } from './layout-checks.mjs';
import { openRealWindow, realWindowMissing } from './real-window.mjs';

const LENGTH = 200;
// No break point at all, as a title or a generated name can be.
const solid = (tag) => `${tag}_${'NoBreakPointHere'.repeat(20)}`.slice(0, LENGTH);
// Ordinary words: these may wrap only between words.
const words = (tag) => `${tag} ${'ordinary words wrap here '.repeat(10)}`.slice(0, LENGTH);
const han = (tag) => `${tag}${'很长的中文名字'.repeat(40)}`.slice(0, LENGTH);
const address = (tag) => `https://${tag}.${'sub'.repeat(30)}.example.test/${'path/'.repeat(30)}`.slice(0, LENGTH);
const PHONE = `📱${solid('phone')}`.slice(0, LENGTH);

const commands = {
  daemon_status: {
    version: solid('version'),
    easytier: { running: true },
    network: { name: solid('net'), virtualIp: '10.126.0.1', deviceId: solid('device'), authBound: true },
    peers: [
      { ipv4: '10.126.0.2', hostname: solid('host'), pathType: 'relay', latMs: 80 },
      { ipv4: '10.126.0.3', hostname: words('host'), pathType: 'p2p', latMs: 12 },
      { ipv4: '10.126.0.4', hostname: han('主机'), pathType: 'relay', latMs: 1234 },
    ],
    activeRelay: { name: solid('relay'), latMs: 40 },
    traffic: { rxBytes: 123456789, txBytes: 4096 },
  },
  tidedeck_status: { healthy: false, running: true, needsSetup: true },
  tidedeck_config: {
    virtualIp: '10.126.0.1',
    networkName: solid('config-net'),
    tidedeck: { port: 3100, autoLoginToken: solid('token'), adminUser: solid('admin'), adminPassword: solid('pw') },
    telemetryOptIn: true,
    claudePath: null,
    providerScanConsent: false,
    providers: [
      { source: solid('source'), isDefault: true, label: solid('label'), host: address('api'), model: words('model'),
        tokenPreview: solid('tok') },
      { source: 'shell', label: han('接入'), host: solid('host'), tokenPreview: 'sk-…abcd' },
    ],
  },
  tidedeck_start: { ok: true, adminPassword: solid('first') },
  tidedeck_scan: { granted: false },
  daemon_services: {
    services: [
      { builtin: true, name: solid('builtin'), url: address('builtin') },
      { name: solid('svc'), localPort: 8888, externalPort: 18080, url: address('svc'), running: false },
      { name: words('svc'), localPort: 5173, externalPort: 18081, running: true },
    ],
  },
  daemon_services_discover: {
    candidates: [
      { name: 'T'.repeat(80), localPort: 8000 },
      { name: solid('title'), localPort: 8001 },
      { name: han('网页'), localPort: 8002, kind: 'website' },
      { name: words('title'), localPort: 8003 },
    ],
  },
  daemon_doctor: {
    easytierBinary: `2.6.4-${solid('binary')}`.slice(0, LENGTH),
    easytierRunning: true,
    relays: [
      { region: solid('region'), host: address('relay'), latencyMs: 30 },
      { region: words('region'), host: solid('relay'), latencyMs: null },
    ],
  },
  daemon_tcc_warmup: { ok: false, error: 'warmup_failed', hint: words('hint') },
  app_settings_get: { autostart: true, trayVisible: true, autoOpenConsole: true },
  update_tray: null,
};

const accountService = {
  getSession: { email: `${solid('mail')}@example.com`, accessToken: 'token', userMetadata: {} },
  getUserMetadata: {},
  insertTicket: { id: 'T1', expires_at: '2099-01-01T00:00:00Z' },
  readTicket: { sequence: [{ status: 'pending' }, { status: 'redeemed', device_label: PHONE }] },
};

// Cells of the peers table whose value is short: drawn on one line each.
const SHORT_CELLS_SCRIPT = `
  const lines = (cell) => {
    const range = document.createRange();
    range.selectNodeContents(cell);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  };
  return [...document.querySelectorAll('#peers-body tr')].flatMap((row) =>
    [...row.cells].filter((cell) => cell.textContent.length <= 15 && lines(cell) > 1)
      .map((cell) => cell.textContent));`;

// Pixels of a PNG whose colour is far from any gray: a colour emoji has many, a missing-glyph
// box or gray text none.
function colouredPixels(png) {
  const { data } = PNG.sync.read(png);
  let count = 0;
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
    if (Math.max(r, g, b) - Math.min(r, g, b) > 60) count += 1;
  }
  return count;
}

describe('long texts in the real window', { skip: realWindowMissing() ?? false, timeout: 120000 }, () => {
  test('nothing reaches past the window, words break only where they must', async (t) => {
    const win = await openRealWindow(t, { commands, accountService, userAgent: MAC_AGENT });
    assert.equal(await win.execute('return document.documentElement.clientWidth <= 480'), true);
    const problems = async (where) => {
      const found = [
        ...(await win.execute(OVERFLOW_SCRIPT)),
        ...(await win.execute(BROKEN_WORDS_SCRIPT)).map((w) => `${w} breaks inside a short word`),
      ];
      return found.map((p) => `${where}: ${p}`);
    };

    // Home: the phone with its long name has paired, the notice and the banner are up.
    await win.waitFor(`return document.getElementById('qr-hint').textContent.includes('已接入')`, 20000);
    const home = await win.execute(`return ['daemon-upgrade-banner', 'first-pw', 'toast', 'qr-hint']
      .filter((id) => document.getElementById(id).classList.contains('hidden'))`);
    assert.deepEqual(home, [], 'the long texts are all on screen');
    const found = await problems('Home');

    await win.tab('details');
    await win.waitFor(`return document.getElementById('doctor-body').textContent.includes('binary')
      && document.querySelectorAll('#svc-candidates .row').length === 4`, 20000);
    found.push(...(await problems('Console')));
    assert.deepEqual(await win.execute(SHORT_CELLS_SCRIPT), [], 'short cells of the peers table stay on one line');

    // A daemon that reports nonsense in the short columns too: it wraps inside them.
    const hostile = { ipv4: solid('ip'), hostname: address('host'), pathType: solid('path'), latMs: solid('lat') };
    await win.execute(`window.__fakeTables.commands.daemon_status.peers.push(${JSON.stringify(hostile)})`);
    await win.waitFor(`return document.querySelectorAll('#peers-body tr').length === 4`, 8000);
    found.push(...(await problems('Console, odd peer')));

    await win.tab('settings');
    await win.waitFor(`return !document.getElementById('tcc-warmup-state').classList.contains('hidden')
      || (document.getElementById('tcc-warmup-btn').click(), false)`, 20000);
    found.push(...(await problems('Settings')));
    assert.deepEqual(found, []);
  });

  test('the phone emoji is drawn from a colour font the stylesheet names', async (t) => {
    const win = await openRealWindow(t, {
      commands: { ...commands, daemon_status: { ...commands.daemon_status, peers: [] } },
      accountService: { ...accountService, readTicket: { status: 'redeemed', device_label: 'Pixel' } },
    });
    await win.waitFor(`return document.getElementById('qr-hint').textContent === '📱 Pixel 已接入'`, 20000);
    const fonts = await win.execute(`return ['qr-hint', 'peers-body']
      .map((id) => getComputedStyle(document.getElementById(id)).fontFamily)`);
    for (const family of fonts) assert.match(family, /Noto Color Emoji/, family);
    // The hint's own text is gray: only the emoji brings colour (drawn large to count it well).
    await win.execute(`document.getElementById('qr-hint').style.fontSize = '48px'`);
    const coloured = colouredPixels(await win.screenshot('#qr-hint'));
    assert.ok(coloured > 100, `the emoji is drawn in colour (${coloured} coloured pixels)`);
  });
});
