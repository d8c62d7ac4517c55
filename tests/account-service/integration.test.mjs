// The page's account module with the real client library against the real account service, run
// as it is deployed: on the "internet" of a namespaced world, with its lighthouse. The computer's
// daemon binds through it from behind one home router, and real phones redeem tickets and join
// the mesh from behind the other. Runs as root (namespaces, tun devices).
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PNG } from 'pngjs';
import QRCode from 'qrcode';
import { storeEnv } from './helpers.mjs';
import { PRODUCT } from '../helpers/product.mjs';
import { ACCOUNT_URL, Computer, gateway, runPhone, startAccountService, startPhone } from '../mesh/stack.mjs';
import { World, waitFor } from '../mesh/world.mjs';

// The accounts startAccountService makes.
const EMAIL = 'lin@example.com';
const OTHER = 'stranger@example.com';
const PASSWORD = 'correct horse battery';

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
async function loadPageModule() {
  instance += 1;
  return import(`../../ui/src/account-service.js?instance=${instance}`);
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
    // On the PostgreSQL server run, the service keeps its data in a fresh database there.
    const env = await storeEnv(suite);
    ctx.w = await new World().create();
    suite.after(() => ctx.w.destroy());
    ctx.authority = await startAccountService(ctx.w, { env });
    // The page module runs in this process, outside the world: it reaches the service through a
    // gateway into the internet namespace.
    const way = await gateway(ctx.w, 'inet', new URL(ACCOUNT_URL).hostname, Number(new URL(ACCOUNT_URL).port));
    suite.after(() => way.close());
    globalThis.__ACCOUNT_URL__ = way.url;
    globalThis.__ACCOUNT_KEY__ = PRODUCT.accountService.developmentKey;
    ctx.storage = memoryStorage();
    globalThis.localStorage = ctx.storage;
    ctx.pc = new Computer(ctx.w);
    await ctx.pc.start();
    // One namespace for the phones that refuse before joining anything.
    ctx.refusing = ctx.w.addPhone();
  });

  test('sign-in: a wrong password is refused, the right one stores the session', async () => {
    const page = await loadPageModule();
    await assert.rejects(page.signInWithPassword(EMAIL, 'wrong'), /Invalid login credentials/);
    assert.equal(await page.getSession(), null);

    assert.deepEqual(await page.signInWithPassword(EMAIL, PASSWORD), { email: EMAIL });
    const session = await page.getSession();
    assert.equal(session.email, EMAIL);
    assert.match(session.accessToken, /^[\w-]+\.[\w-]+\.[\w-]+$/);
    const stored = [...ctx.storage.items.keys()].filter((k) => k.endsWith('-auth-token'));
    assert.equal(stored.length, 1, 'the session is kept in local storage');

    // A new client (application restart) picks the session up from storage.
    const restarted = await loadPageModule();
    assert.equal((await restarted.getSession()).email, EMAIL);
    ctx.page = restarted;
  });

  test('the daemon binds the network only to a token the service accepts', async () => {
    const { accessToken } = await ctx.page.getSession();
    const forged = `${accessToken.slice(0, -4)}AAAA`;
    const refused = await ctx.pc.call('POST', '/bind-auth', { accessToken: forged });
    assert.equal(refused.status, 401, refused.text);
    assert.notEqual((await ctx.pc.status()).network?.authBound, true);
    const bound = await ctx.pc.call('POST', '/bind-auth', { accessToken });
    assert.equal(bound.status, 200, bound.text);
    const connected = await ctx.pc.call('POST', '/connect');
    assert.equal(connected.status, 200, connected.text);
    assert.equal(connected.json.error, undefined, `${connected.json.error}（${connected.json.hint}）`);
    const status = await ctx.pc.status();
    assert.equal(status.network.authBound, true);
    assert.equal(status.easytier.running, true);
    // The service enrolled this computer under the signed-in account.
    const computers = (await ctx.authority.devices(accessToken)).filter((d) => d.kind === 'computer');
    assert.deepEqual(computers.map((d) => d.address), [status.network.virtualIp]);
    ctx.deviceId = status.network.deviceId;
    ctx.computerIp = status.network.virtualIp;
  });

  test('user metadata round-trips through the service', async () => {
    assert.deepEqual(await ctx.page.updateUserMetadata({ telemetry_opt_in: true }), { telemetry_opt_in: true });
    const fresh = await loadPageModule();
    assert.equal((await fresh.getUserMetadata()).telemetry_opt_in, true);
  });

  test('a ticket is created, polled, redeemed by the phone from its payload and then joins', async () => {
    const ticket = await ctx.page.insertTicket();
    assert.match(ticket.id, /^[0-9a-f-]{36}$/);
    assert.ok(Date.parse(ticket.expires_at) > Date.now());
    assert.deepEqual(await ctx.page.readTicket(ticket.id), { status: 'pending', device_label: null });

    const payload = `crv2|${ticket.id}|${ctx.deviceId}`;
    const phone = await startPhone(ctx.w, ctx.w.addPhone(), payload, 'Lin 的 iPhone');
    try {
      assert.equal(phone.computer, ctx.computerIp, 'the phone names the computer of the code');
      assert.deepEqual(await ctx.page.readTicket(ticket.id), { status: 'redeemed', device_label: 'Lin 的 iPhone' });
      // The computer sees it over the mesh under its label, with a measured path and latency.
      const peer = await waitFor(() => ctx.pc.peer(phone.address), 10_000, 'the phone in /status');
      assert.equal(peer.hostname, 'Lin 的 iPhone');
      assert.ok(['p2p', 'relay'].includes(peer.pathType), peer.pathType);
      assert.equal(typeof peer.latMs, 'number');

      const again = await runPhone(ctx.w, ctx.refusing, [payload]);
      assert.equal(again.code, 1);
      assert.match(again.output, /配对码已被使用/);
    } finally {
      await phone.leave();
    }
  });

  test('the phone reads the code from a screenshot', async () => {
    const ticket = await ctx.page.insertTicket();
    const file = path.join(ctx.w.dir, 'screenshot.png');
    // The code drawn as the panel draws it, placed on a larger light-grey "window".
    const qr = PNG.sync.read(
      await QRCode.toBuffer(`crv2|${ticket.id}|${ctx.deviceId}`, { width: 240, margin: 1, errorCorrectionLevel: 'M' }),
    );
    const shot = new PNG({ width: 480, height: 400 });
    shot.data.fill(235);
    PNG.bitblt(qr, shot, 0, 0, qr.width, qr.height, 120, 80);
    writeFileSync(file, PNG.sync.write(shot));

    const phone = await startPhone(ctx.w, ctx.w.addPhone(), ['--image', file], 'Pixel');
    try {
      assert.equal(phone.computer, ctx.computerIp);
      assert.deepEqual(await ctx.page.readTicket(ticket.id), { status: 'redeemed', device_label: 'Pixel' });
    } finally {
      await phone.leave();
    }

    const blank = path.join(ctx.w.dir, 'blank.png');
    const empty = new PNG({ width: 64, height: 64 });
    empty.data.fill(255);
    writeFileSync(blank, PNG.sync.write(empty));
    const none = await runPhone(ctx.w, ctx.refusing, ['--image', blank]);
    assert.equal(none.code, 1);
    assert.match(none.output, /没有找到二维码/);
  });

  test('the phone refuses bad codes without spending the ticket', async () => {
    const ticket = await ctx.page.insertTicket();
    const cases = [
      [`crv1|${ticket.id}`, /不是 Corvanta 登录二维码/],
      [`crv2|${ticket.id}|${ctx.deviceId}|x`, /不是 Corvanta 登录二维码/],
      [`crv2|${ticket.id}|`, /设备 ID 为空/],
    ];
    for (const [payload, message] of cases) {
      const phone = await runPhone(ctx.w, ctx.refusing, [payload]);
      assert.equal(phone.code, 1, payload);
      assert.match(phone.output, message);
    }
    assert.deepEqual(await ctx.page.readTicket(ticket.id), { status: 'pending', device_label: null });
  });

  test("another account cannot see this account's tickets", async () => {
    const ticket = await ctx.page.insertTicket();
    const otherStorage = memoryStorage();
    globalThis.localStorage = otherStorage;
    const other = await loadPageModule();
    await other.signInWithPassword(OTHER, PASSWORD);
    assert.equal(await other.readTicket(ticket.id), null);
    await other.signOut();
    globalThis.localStorage = ctx.storage;
  });

  test('past the bound of live tickets the page gets its own plain text, and no ticket', async () => {
    const { accessToken } = await ctx.page.getSession();
    // The account's own tickets, as the service's row rule shows them to its owner.
    const live = async () =>
      (await ctx.authority.call('GET', '/rest/v1/pairing_tickets?select=status,expires_at', { token: accessToken })).filter(
        (t) => t.status === 'pending' && Date.parse(t.expires_at) > Date.now(),
      ).length;
    const ids = [];
    let refusal = null;
    for (let i = 0; i < 11 && !refusal; i++) {
      await ctx.page.insertTicket().then((t) => ids.push(t.id), (error) => (refusal = error));
    }
    assert.ok(refusal, 'the eleventh live ticket is refused');
    assert.equal(refusal.message, '此账号同时有效的登录二维码已达上限（可能有其他窗口或电脑正在显示），请稍候约一分钟再试');
    assert.ok(!refusal.unreachable);
    assert.equal(await live(), 10);
  });

  test('sign-out clears the stored session and the daemon refuses the old token', async () => {
    const { accessToken } = await ctx.page.getSession();
    await ctx.page.signOut();
    assert.equal(await ctx.page.getSession(), null);
    assert.equal([...ctx.storage.items.keys()].filter((k) => k.endsWith('-auth-token')).length, 0);
    const refused = await ctx.pc.call('POST', '/bind-auth', { accessToken });
    assert.equal(refused.status, 401, refused.text);
    // Signed out, the page is the anonymous role, which holds no rights on the table.
    await assert.rejects(ctx.page.insertTicket(), /permission denied/);
  });
});
