// The page's account module with the real client library against the real local
// account service, the development daemon binding through it, and the phone
// simulator redeeming a ticket and joining the network.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import QRCode from 'qrcode';
import { run, startProcess, startService } from './helpers.mjs';
import { PRODUCT } from '../helpers/product.mjs';

const EMAIL = 'lin@example.com';
const PASSWORD = 'correct horse';

// The web view's local storage, as far as the client library uses it.
function memoryStorage() {
  const items = new Map();
  return {
    items,
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    removeItem: (k) => items.delete(k),
  };
}

let instance = 0;
// A fresh copy of the page module, i.e. a fresh client, as after an application restart.
async function loadBackend() {
  instance += 1;
  return import(`../../ui/src/backend.js?instance=${instance}`);
}

async function daemonCall(base, token, method, p, body) {
  const res = await fetch(`${base}${p}`, {
    method,
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10000),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

describe('panel account module against the local service', { concurrency: false }, () => {
  const ctx = {};

  // The service, the daemon and the temporary home live for the whole suite.
  const cleanups = [];
  const suite = { after: (fn) => cleanups.push(fn) };
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
    delete globalThis.__ACCOUNT_URL__;
    delete globalThis.__ACCOUNT_KEY__;
    delete globalThis.localStorage;
  });

  before(async () => {
    const cloud = await startService(suite, { ticketTtlMs: 60_000 });
    Object.assign(ctx, cloud);
    await ctx.store.addUser(EMAIL, PASSWORD);
    await ctx.store.addUser('other@example.com', 'other password');
    globalThis.__ACCOUNT_URL__ = ctx.url;
    globalThis.__ACCOUNT_KEY__ = PRODUCT.accountService.developmentKey;
    ctx.storage = memoryStorage();
    globalThis.localStorage = ctx.storage;

    ctx.daemonEnv = {
      HOME: ctx.home,
      CORVANTA_DAEMON_PORT: '0',
      CORVANTA_ACCOUNT_URL: ctx.url,
      CORVANTA_PRODUCTION_TOKEN_FILE: path.join(ctx.home, 'no-production-token'),
    };
    const daemon = await startProcess(suite, ['desktop/daemon/engine.js'], {
      env: ctx.daemonEnv,
      ready: /listening on (http:\/\/127\.0\.0\.1:(\d+))/,
    });
    ctx.daemon = daemon.match[1];
    ctx.daemonPort = daemon.match[2];
    ctx.daemonToken = readFileSync(path.join(ctx.home, PRODUCT.daemon.userTokenFile), 'utf8').trim();
    ctx.phoneEnv = { ...ctx.daemonEnv, CORVANTA_DAEMON_PORT: ctx.daemonPort };
  });

  test('sign-in: a wrong password is refused, the right one stores the session', async () => {
    const backend = await loadBackend();
    await assert.rejects(backend.signInWithPassword(EMAIL, 'wrong'), /Invalid login credentials/);
    assert.equal(await backend.getSession(), null);

    assert.deepEqual(await backend.signInWithPassword(EMAIL, PASSWORD), { email: EMAIL });
    const session = await backend.getSession();
    assert.equal(session.email, EMAIL);
    assert.match(session.accessToken, /^[\w-]+\.[\w-]+\.[\w-]+$/);
    const stored = [...ctx.storage.items.keys()].filter((k) => k.endsWith('-auth-token'));
    assert.equal(stored.length, 1, 'the session is kept in local storage');

    // A new client (application restart) picks the session up from storage.
    const restarted = await loadBackend();
    assert.equal((await restarted.getSession()).email, EMAIL);
    ctx.backend = restarted;
  });

  test('the daemon binds the network only to a token the service accepts', async () => {
    const { accessToken } = await ctx.backend.getSession();
    const forged = `${accessToken.slice(0, -4)}AAAA`;
    const refused = await daemonCall(ctx.daemon, ctx.daemonToken, 'POST', '/bind-auth', { accessToken: forged });
    assert.equal(refused.status, 401);
    const bound = await daemonCall(ctx.daemon, ctx.daemonToken, 'POST', '/bind-auth', { accessToken });
    assert.equal(bound.status, 200, JSON.stringify(bound.body));
    const connected = await daemonCall(ctx.daemon, ctx.daemonToken, 'POST', '/connect');
    assert.equal(connected.status, 200, JSON.stringify(connected.body));
    const status = await daemonCall(ctx.daemon, ctx.daemonToken, 'GET', '/status');
    assert.equal(status.body.network.authBound, true);
    assert.equal(status.body.easytier.running, true);
    ctx.deviceId = status.body.network.deviceId;
  });

  test('user metadata round-trips through the service', async () => {
    assert.deepEqual(await ctx.backend.updateUserMetadata({ telemetry_opt_in: true }), { telemetry_opt_in: true });
    const fresh = await loadBackend();
    assert.equal((await fresh.getUserMetadata()).telemetry_opt_in, true);
  });

  test('a ticket is created, polled, redeemed by the phone from its payload and then joins', async () => {
    const ticket = await ctx.backend.insertTicket();
    assert.match(ticket.id, /^[0-9a-f-]{36}$/);
    assert.ok(Date.parse(ticket.expires_at) > Date.now());
    assert.deepEqual(await ctx.backend.readTicket(ticket.id), { status: 'pending', device_label: null });

    const payload = `crv2|${ticket.id}|${ctx.deviceId}`;
    const phone = await run(['desktop/phone.js', '--label', 'Lin 的 iPhone', payload], { env: ctx.phoneEnv });
    assert.equal(phone.code, 0, phone.stderr);
    assert.deepEqual(await ctx.backend.readTicket(ticket.id), { status: 'redeemed', device_label: 'Lin 的 iPhone' });
    const status = await daemonCall(ctx.daemon, ctx.daemonToken, 'GET', '/status');
    assert.ok(status.body.peers.some((p) => p.hostname === 'Lin 的 iPhone' && p.pathType === 'p2p'));

    const again = await run(['desktop/phone.js', payload], { env: ctx.phoneEnv });
    assert.equal(again.code, 1);
    assert.match(again.stderr, /already redeemed/);
  });

  test('the phone reads the code from a screenshot', async () => {
    const ticket = await ctx.backend.insertTicket();
    const file = path.join(ctx.home, 'screenshot.png');
    // The code drawn as the panel draws it, placed on a larger light-grey "window".
    const qr = PNG.sync.read(
      await QRCode.toBuffer(`crv2|${ticket.id}|${ctx.deviceId}`, { width: 240, margin: 1, errorCorrectionLevel: 'M' }),
    );
    const shot = new PNG({ width: 480, height: 400 });
    shot.data.fill(235);
    PNG.bitblt(qr, shot, 0, 0, qr.width, qr.height, 120, 80);
    writeFileSync(file, PNG.sync.write(shot));

    const phone = await run(['desktop/phone.js', '--label', 'Pixel', '--path', 'relay', '--image', file], {
      env: ctx.phoneEnv,
    });
    assert.equal(phone.code, 0, phone.stderr);
    assert.deepEqual(await ctx.backend.readTicket(ticket.id), { status: 'redeemed', device_label: 'Pixel' });

    const blank = path.join(ctx.home, 'blank.png');
    const empty = new PNG({ width: 64, height: 64 });
    empty.data.fill(255);
    writeFileSync(blank, PNG.sync.write(empty));
    const none = await run(['desktop/phone.js', '--image', blank], { env: ctx.phoneEnv });
    assert.equal(none.code, 1);
    assert.match(none.stderr, /没有找到二维码/);
  });

  test('the phone refuses bad codes without spending the ticket', async () => {
    const ticket = await ctx.backend.insertTicket();
    const cases = [
      ['crv1|abc', /不是 Corvanta 登录二维码/],
      [`crv2|${ticket.id}|another-device`, /另一台电脑/],
    ];
    for (const [payload, message] of cases) {
      const phone = await run(['desktop/phone.js', payload], { env: ctx.phoneEnv });
      assert.equal(phone.code, 1, payload);
      assert.match(phone.stderr, message);
    }
    assert.deepEqual(await ctx.backend.readTicket(ticket.id), { status: 'pending', device_label: null });
  });

  test("another account cannot see this account's tickets", async () => {
    const ticket = await ctx.backend.insertTicket();
    const otherStorage = memoryStorage();
    globalThis.localStorage = otherStorage;
    const other = await loadBackend();
    await other.signInWithPassword('other@example.com', 'other password');
    assert.equal(await other.readTicket(ticket.id), null);
    await other.signOut();
    globalThis.localStorage = ctx.storage;
  });

  test('past the bound of live tickets the page gets its own plain text, and no ticket', async () => {
    const { id: userId } = await ctx.store.findUserByEmail(EMAIL);
    const live = async () =>
      (await ctx.store.allTickets()).filter(
        (t) => t.user_id === userId && t.status === 'pending' && Date.parse(t.expires_at) > Date.now(),
      ).length;
    const ids = [];
    let refusal = null;
    for (let i = 0; i < 11 && !refusal; i++) {
      await ctx.backend.insertTicket().then((t) => ids.push(t.id), (error) => (refusal = error));
    }
    assert.ok(refusal, 'the eleventh live ticket is refused');
    assert.equal(refusal.message, '此账号同时有效的登录二维码已达上限（可能有其他窗口或电脑正在显示），请稍候约一分钟再试');
    assert.ok(!refusal.unreachable);
    assert.equal(await live(), 10);
  });

  test('sign-out clears the stored session and the daemon refuses the old token', async () => {
    const { accessToken } = await ctx.backend.getSession();
    await ctx.backend.signOut();
    assert.equal(await ctx.backend.getSession(), null);
    assert.equal([...ctx.storage.items.keys()].filter((k) => k.endsWith('-auth-token')).length, 0);
    const refused = await daemonCall(ctx.daemon, ctx.daemonToken, 'POST', '/bind-auth', { accessToken });
    assert.equal(refused.status, 401);
    // Signed out, the page is the anonymous role, which holds no rights on the table.
    await assert.rejects(ctx.backend.insertTicket(), /permission denied/);
  });
});
