// The toast in a real WebKit window: it sits at the window's foot for five seconds after most
// actions, over whatever the page has there. It carries no action of its own, so a click on what
// lies beneath it must reach that control.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PRODUCT } from './harness.mjs';
import { openRealWindow, realWindowMissing } from './real-window.mjs';

// Connected and signed out, the console down: the page starts the console by itself and says so
// in a toast long enough to span most of the window; Home ends with the sign-in gate.
const commands = {
  daemon_status: {
    version: PRODUCT.version,
    easytier: { running: true },
    network: { name: 'crv-home', virtualIp: '10.144.0.2', deviceId: 'dev-1', authBound: true },
    peers: [],
  },
  tidedeck_status: { healthy: false, running: false, needsSetup: false },
  tidedeck_config: { tidedeck: { port: 3100 }, providers: [], claudePath: null, providerScanConsent: true },
  tidedeck_start: { ok: true },
  app_settings_get: { autostart: true, trayVisible: true, autoOpenConsole: false },
  status_host: { present: true },
  daemon_tcc_warmup: { ok: true, domains: { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' } },
};

describe('the toast in the real window', { skip: realWindowMissing() ?? false }, () => {
  test('a click on a button under the toast reaches the button', { timeout: 90000 }, async (t) => {
    const win = await openRealWindow(t, { commands });
    await win.waitFor(`return document.getElementById('toast').textContent.startsWith('检测到组网已在运行')
      && !document.getElementById('toast').classList.contains('hidden')
      && !document.getElementById('qr-gate').classList.contains('hidden')`, 20000);
    // The gate's sign-in button brought under the middle of the toast, as scrolling does.
    const overlap = await win.execute(`
      const center = (el) => { const r = el.getBoundingClientRect(); return r.top + r.height / 2; };
      const button = document.getElementById('btn-home-login');
      const toast = document.getElementById('toast');
      window.scrollBy(0, center(button) - center(toast));
      const b = button.getBoundingClientRect();
      const m = toast.getBoundingClientRect();
      const [x, y] = [b.left + b.width / 2, b.top + b.height / 2];
      window.__toastAtPress = null;
      document.addEventListener('mousedown', () => { window.__toastAtPress = !toast.classList.contains('hidden'); }, true);
      return m.left < x && x < m.right && m.top < y && y < m.bottom;`);
    assert.equal(overlap, true, 'the toast lies over the middle of the button');

    // Pressed with the fields empty: the refusal under the form shows the press arrived.
    await win.click('#btn-home-login');
    await win.waitFor(`return document.getElementById('gate-error').textContent === '请输入邮箱和密码'`, 10000);
    assert.equal(await win.execute('return window.__toastAtPress'), true, 'pressed while the toast was up');
  });
});
