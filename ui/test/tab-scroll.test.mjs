// Switching tabs in a real WebKit window at the application's window size: the window scrolls,
// not the sections, so each tab must be given its own place back. A tab opened for the first
// time starts at its top, its first controls clear of the sticky tab bar; a tab the user comes
// back to opens where they left it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PRODUCT } from './harness.mjs';
import { openRealWindow, realWindowMissing } from './real-window.mjs';

// Connected and signed in, with a code on screen and a few services and candidates: every tab
// is taller than the window.
const commands = {
  daemon_status: {
    version: PRODUCT.version,
    easytier: { running: true },
    network: { name: 'crv-home', virtualIp: '10.144.0.2', deviceId: 'dev-1', authBound: true },
    peers: [{ ipv4: '10.144.0.9', hostname: 'Pixel 9', pathType: 'p2p', latMs: 4 }],
  },
  tidedeck_status: { healthy: true, running: true, needsSetup: false },
  tidedeck_config: {
    virtualIp: '10.144.0.2',
    tidedeck: { port: 3100, autoLoginToken: 'tok', adminUser: 'admin', adminPassword: 'pw' },
    providers: [],
    claudePath: null,
    providerScanConsent: true,
  },
  app_settings_get: { autostart: true, trayVisible: true, autoOpenConsole: false },
  status_host: { present: true },
  daemon_tcc_warmup: { ok: true, domains: { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' } },
  daemon_services: {
    services: Array.from({ length: 6 }, (_, i) => ({
      name: `服务 ${i}`, localPort: 8000 + i, externalPort: 18000 + i, url: `http://10.144.0.2:${18000 + i}`, running: true,
    })),
  },
  daemon_services_discover: {
    candidates: Array.from({ length: 6 }, (_, i) => ({ name: `候选 ${i}`, localPort: 9000 + i })),
  },
  daemon_doctor: { easytierBinary: '1.6.1', easytierRunning: true, relays: [] },
};
const accountService = {
  getSession: { email: 'user@example.com', accessToken: 'token', userMetadata: {} },
  getUserMetadata: {},
  insertTicket: { id: 'T1', expires_at: '2099-01-01T00:00:00Z' },
  readTicket: { status: 'pending' },
};

// Where the shown section's top is against the bottom of the tab bar, the window's scroll, and
// how far the window can scroll.
const PLACE = `
  const section = document.querySelector('.page:not(.hidden)');
  return {
    tab: section.id,
    y: Math.round(window.scrollY),
    max: Math.round(document.documentElement.scrollHeight - window.innerHeight),
    belowBar: Math.round(section.getBoundingClientRect().top - document.getElementById('tabs').getBoundingClientRect().bottom),
  };`;

describe('tab switching in the real window', { skip: realWindowMissing() ?? false }, () => {
  test('a tab opens at its top the first time, and where it was left afterwards', { timeout: 90000 }, async (t) => {
    const win = await openRealWindow(t, { commands, accountService });
    // The code is the next step: the window scrolls it into view by itself.
    await win.waitFor(`return !document.getElementById('qr-box').classList.contains('hidden') && window.scrollY > 0`, 20000);
    const place = () => win.execute(PLACE);
    const open = async (name) => {
      await win.click(`#tab-${name}`);
      await win.waitFor(`return !document.getElementById('page-${name}').classList.contains('hidden')`);
      return place();
    };
    const scrollBy = async (dy) => {
      await win.execute(`window.scrollBy(0, ${dy})`);
      return place();
    };

    const home = await place();
    const settings = await open('settings');
    assert.ok(settings.max > 100, `Settings is taller than the window: ${JSON.stringify(settings)}`);
    assert.deepEqual([settings.y, settings.belowBar >= 0], [0, true], `Settings opens at its top: ${JSON.stringify(settings)}`);
    // The band's image waits for the section to be shown, then arrives in the box kept for it.
    await win.waitFor(`const img = document.querySelector('#page-settings .band img');
      return img.complete && img.naturalWidth > 0 && img.getBoundingClientRect().width === 100`, 10000);
    const settingsLeft = await scrollBy(settings.max - 40);

    const details = await open('details');
    assert.deepEqual([details.y, details.belowBar >= 0], [0, true], `Details opens at its top: ${JSON.stringify(details)}`);
    await win.waitFor(`return document.querySelectorAll('#svc-candidates .row').length === 6`, 15000);
    const detailsLeft = await scrollBy(120);
    assert.ok(detailsLeft.y > 0, `Details scrolls: ${JSON.stringify(detailsLeft)}`);

    // Back to each, in another order than they were left.
    for (const [name, left] of [['home', home], ['settings', settingsLeft], ['details', detailsLeft], ['home', home]]) {
      const back = await open(name);
      assert.equal(back.y, left.y, `${name} opens where it was left: ${JSON.stringify([left, back])}`);
    }
  });
});
