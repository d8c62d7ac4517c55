// Answers that land late: one that was requested before something newer happened to the same
// state (a newer answer, a user's change, a flow's command) is dropped, whatever the state.
// The daemon, the console and the telemetry switch have their own cases with the flows in
// refresh.test.mjs and settings-tab.test.mjs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { PRODUCT, loadPage } from './harness.mjs';

const IDLE_DAEMON = { version: PRODUCT.version, easytier: { running: false }, peers: [] };
const serviceTexts = (page, id) => [...page.$(id).querySelectorAll('.row span')].map((s) => s.textContent);

async function openTab(page, name) {
  page.$(`tab-${name}`).click();
  await page.flush();
}

const cases = [
  {
    name: 'a service listing sent before a mount lands after it',
    commands: () => {
      const mounted = [];
      return {
        daemon_status: IDLE_DAEMON,
        daemon_services: () => ({ services: structuredClone(mounted) }),
        daemon_services_discover: () => ({
          candidates: mounted.length ? [] : [{ name: 'Vite', localPort: 5173 }],
        }),
        daemon_service_mount: ({ name, localPort }) => {
          mounted.push({ name, localPort, externalPort: 18080, url: 'http://10.0.0.1:18080', running: true });
          return { ok: true };
        },
      };
    },
    async act(page) {
      await openTab(page, 'details');
      const held = page.shell.defer('daemon_services');
      await page.advance(4000); // the tick's listing, held
      page.$('svc-candidates').querySelector('button').click();
      await page.flush();
      held.resolve({ services: [] });
      await page.flush();
    },
    check(page) {
      assert.deepEqual(serviceTexts(page, 'svc-mounted'), ['Vite · 127.0.0.1:5173 → http://10.0.0.1:18080']);
      assert.deepEqual(serviceTexts(page, 'svc-candidates'), []);
    },
  },
  {
    name: 'stored switches read before the user flips one',
    commands: () => ({ daemon_status: IDLE_DAEMON, app_settings_set: { ok: true } }),
    async act(page) {
      const held = page.shell.defer('app_settings_get');
      await openTab(page, 'settings'); // reloads the switches; the answer is held
      await page.change('autostart-toggle', false);
      held.resolve({ autostart: true, trayVisible: true, autoOpenConsole: true });
      await page.flush();
    },
    check(page) {
      assert.equal(page.$('autostart-toggle').checked, false);
      assert.equal(page.toast().text, '已关闭开机自动启动');
    },
  },
  {
    name: 'the stored session read at start lands after a sign-in',
    commands: () => ({ daemon_status: IDLE_DAEMON, daemon_bind_auth: null }),
    accountService: { getSession: { email: 'new@example.com', accessToken: 'a' } },
    holdFirstSession: true,
    async act(page) {
      page.accountService.on('signInWithPassword', { email: 'new@example.com' });
      await openTab(page, 'settings');
      await page.type('auth-email-input', 'new@example.com');
      await page.type('auth-password-input', 'pw');
      await page.click('btn-login');
      page.heldSession.resolve(null); // "signed out", as read before the sign-in
      await page.flush();
    },
    check(page) {
      assert.equal(page.shown('auth-done'), true);
      assert.equal(page.text('auth-email'), 'new@example.com');
    },
  },
];

describe('a late answer never undoes something newer', () => {
  for (const c of cases) {
    test(c.name, async (t) => {
      let heldSession = null;
      const page = await loadPage(t, {
        commands: c.commands(),
        accountService: c.accountService,
        beforeStart(window) {
          if (!c.holdFirstSession) return;
          // Holds the very first session read, the one the page makes at start.
          const controller = window.__corvantaFakeAccountService;
          const call = controller.call.bind(controller);
          let first = true;
          controller.call = (method, args) => {
            if (method !== 'getSession' || !first) return call(method, args);
            first = false;
            return new Promise((resolve) => {
              heldSession = { resolve };
            });
          };
        },
      });
      page.heldSession = heldSession;
      await c.act(page);
      c.check(page);
    });
  }
});
