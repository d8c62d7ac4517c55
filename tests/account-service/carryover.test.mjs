// Development data of the earlier JSON-file service (~/.corvanta/cloud.json) on the first start
// with a database: carried over once, the file left in place.
import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { signJwt } from '../../account-service/jwt.js';
import { defaultDataFile, openStore } from '../../account-service/server.js';
import { createAccountService } from '../../account-service/service.js';
import { hashPassword, tokenDigest } from '../../account-service/store.js';
import { call, defer, signIn, storeEnv, tempHome } from './helpers.mjs';

const EMAIL = 'lin@example.com';
const PASSWORD = 'correct horse';

// A data file as the earlier service wrote it, with the entries a damaged one might hold too.
function legacyData() {
  const user = {
    id: randomUUID(),
    email: EMAIL,
    password: hashPassword(PASSWORD),
    user_metadata: { telemetry_opt_in: true },
    created_at: '2025-03-01T08:00:00.000Z',
    updated_at: '2025-03-02T08:00:00.000Z',
  };
  const refreshToken = randomBytes(24).toString('base64url');
  const session = { id: randomUUID(), user_id: user.id, refresh: tokenDigest(refreshToken), created_at: '2025-03-02T08:00:00.000Z' };
  const later = (ms) => new Date(Date.now() + ms).toISOString();
  const pending = {
    id: randomUUID(),
    user_id: user.id,
    created_at: later(0),
    expires_at: later(600_000),
    status: 'pending',
    device_label: null,
    redeemed_at: null,
  };
  const redeemed = { ...pending, id: randomUUID(), status: 'redeemed', device_label: 'Pixel', redeemed_at: later(0) };
  return {
    refreshToken,
    user,
    session,
    pending,
    redeemed,
    data: {
      version: 1,
      jwtSecret: randomBytes(32).toString('base64'),
      users: [user, { id: 'not-a-uuid', email: 'broken@example.com' }, { ...user, id: randomUUID() }],
      sessions: [session, { id: randomUUID(), user_id: randomUUID(), refresh: 'orphan' }],
      tickets: [pending, redeemed, { ...pending, id: randomUUID(), status: 'lost' }],
    },
  };
}

function writeLegacy(home, data) {
  const file = defaultDataFile(home);
  mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  writeFileSync(file, JSON.stringify(data, null, 2), { mode: 0o600 });
  return file;
}

async function serve(store) {
  const service = createAccountService({ store, port: 0 });
  const url = await service.listen();
  return { url, close: () => service.close() };
}

describe('carrying over cloud.json', { concurrency: false }, () => {
  test('accounts, sessions, secret and tickets move into the database once; the file stays', async (t) => {
    const home = tempHome(t);
    const env = await storeEnv(t);
    const legacy = legacyData();
    const file = writeLegacy(home, legacy.data);
    const original = readFileSync(file);

    const lines = [];
    const store = await openStore({ env, home, print: (l) => lines.push(l) });
    let closed = false;
    defer(t, () => closed || store.close());
    assert.equal(lines.length, 1);
    assert.match(lines[0], /1 个账号、1 个登录会话、2 张配对票据/);
    assert.match(lines[0], /原文件保留作备份/);

    const { url, close } = await serve(store);
    try {
      const session = await signIn(url, EMAIL, PASSWORD);
      assert.equal(session.user.id, legacy.user.id);
      assert.deepEqual(session.user.user_metadata, { telemetry_opt_in: true });
      assert.equal(session.user.created_at, legacy.user.created_at);

      // A token the earlier service issued still works: same secret, same session.
      const now = Math.floor(Date.now() / 1000);
      const oldToken = signJwt(
        { aud: 'authenticated', exp: now + 600, iat: now, sub: legacy.user.id, email: EMAIL, role: 'authenticated', session_id: legacy.session.id },
        Buffer.from(legacy.data.jwtSecret, 'base64'),
      );
      assert.equal((await call(`${url}/auth/v1/user`, { token: oldToken })).status, 200);
      const renewed = await call(`${url}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        body: { refresh_token: legacy.refreshToken },
      });
      assert.equal(renewed.status, 200);

      const read = (id) =>
        call(`${url}/rest/v1/pairing_tickets?select=status,device_label&id=eq.${id}`, { token: session.access_token });
      assert.deepEqual((await read(legacy.pending.id)).body, [{ status: 'pending', device_label: null }]);
      assert.deepEqual((await read(legacy.redeemed.id)).body, [{ status: 'redeemed', device_label: 'Pixel' }]);
      const redeem = (id) =>
        call(`${url}/rest/v1/rpc/redeem_pairing_ticket`, { method: 'POST', body: { ticket_id: id, device_label: 'iPhone' } });
      assert.equal((await redeem(legacy.pending.id)).status, 200);
      assert.equal((await redeem(legacy.redeemed.id)).status, 409);
    } finally {
      await close();
      await store.close();
      closed = true;
    }
    assert.deepEqual(readFileSync(file), original, 'the old file is kept as it was');

    // A later start does not read the file again, even when it has changed since.
    writeLegacy(home, { ...legacy.data, users: [...legacy.data.users, { ...legacy.user, id: randomUUID(), email: 'new@example.com' }] });
    const again = [];
    const reopened = await openStore({ env, home, print: (l) => again.push(l) });
    try {
      assert.deepEqual(again, []);
      assert.equal(await reopened.findUserByEmail('new@example.com'), null);
      assert.equal((await reopened.findUserByEmail(EMAIL)).id, legacy.user.id);
      assert.equal(await reopened.countUsers(), 1);
    } finally {
      await reopened.close();
    }
  });

  test('an unreadable file stops the first start with a message and is left alone', async (t) => {
    const home = tempHome(t);
    const env = await storeEnv(t);
    const file = writeLegacy(home, {});
    writeFileSync(file, '{"users": [');
    await assert.rejects(openStore({ env, home, print: () => {} }), (error) => {
      assert.match(error.message, /cloud\.json/);
      assert.match(error.message, /修复或移走该文件后重试/);
      return true;
    });
    assert.equal(readFileSync(file, 'utf8'), '{"users": [');
    // Nothing was half done: once the file is out of the way the database starts empty.
    writeFileSync(file, JSON.stringify({ users: [] }));
    const store = await openStore({ env, home, print: () => {} });
    try {
      assert.equal(await store.countUsers(), 0);
    } finally {
      await store.close();
    }
  });
});
