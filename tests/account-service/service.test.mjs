// The local account service over real HTTP: key check, CORS, sign-in, tokens,
// metadata, tickets and their redemption, malformed requests, first start.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { defaultDataDir, ensureDevAccount } from '../../account-service/server.js';
import { checkPassword } from '../../account-service/store.js';
import { call, defer, DEV_KEY, openTestStore, startProcess, signIn, startService, storeEnv, STORE_KIND, tempHome } from './helpers.mjs';

const EMAIL = 'lin@example.com';
const PASSWORD = 'correct horse';

async function withUser(t, options) {
  const ctx = await startService(t, options);
  await ctx.store.addUser(EMAIL, PASSWORD);
  return ctx;
}

describe('publishable key and CORS', () => {
  test('every request without the right key is refused before routing', async (t) => {
    const { url } = await withUser(t);
    const requests = [
      ['POST', '/auth/v1/token?grant_type=password', { email: EMAIL, password: PASSWORD }],
      ['GET', '/auth/v1/user'],
      ['GET', '/rest/v1/pairing_tickets?select=id'],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { ticket_id: 'x', device_label: 'p' }],
      ['GET', '/no/such/path'],
    ];
    for (const key of [null, 'sb_publishable_wrong', `${DEV_KEY}x`]) {
      for (const [method, p, body] of requests) {
        const res = await call(`${url}${p}`, { method, key, body });
        assert.equal(res.status, 401, `${method} ${p} with key ${key}`);
        assert.equal(res.body.message, 'Invalid API key');
      }
    }
  });

  test('a service with another key refuses the development key', async (t) => {
    const { url } = await startService(t, { key: 'sb_publishable_SomethingElse' });
    const probe = (key) => call(`${url}/auth/v1/token?grant_type=password`, { method: 'POST', key, body: { email: EMAIL, password: 'x' } });
    assert.equal((await probe(DEV_KEY)).status, 401);
    assert.equal((await probe('sb_publishable_SomethingElse')).status, 400, 'past the key check, refused as a sign-in');
  });

  test('preflights: the panel scheme and loopback pages are allowed, web sites are not', async (t) => {
    const { url } = await startService(t);
    const cases = [
      ['corvanta://main', true],
      ['http://127.0.0.1:5173', true],
      ['http://localhost:3000', true],
      ['https://[::1]:8443', true],
      ['https://evil.example', false],
      ['http://192.168.1.20', false],
      ['http://localhost.evil.example', false],
      ['null', false],
      ['javascript:alert(1)', false],
      ['app://main', false],
      ['corvanta://elsewhere', false],
      ['file:///home/lin/page.html', false],
      ['chrome-extension://abcdef', false],
    ];
    for (const [origin, allowed] of cases) {
      const res = await fetch(`${url}/auth/v1/token?grant_type=password`, {
        method: 'OPTIONS',
        headers: {
          Origin: origin,
          'Access-Control-Request-Method': 'POST',
          'Access-Control-Request-Headers': 'apikey,authorization,content-type,x-client-info',
        },
      });
      await res.arrayBuffer();
      assert.equal(res.status, allowed ? 204 : 403, origin);
      assert.equal(res.headers.get('access-control-allow-origin'), allowed ? origin : null, origin);
      if (allowed) assert.match(res.headers.get('access-control-allow-headers'), /apikey.*authorization.*prefer/);
    }
  });
});

describe('password sign-in and tokens', () => {
  test('unknown address and wrong password get the same refusal', async (t) => {
    const { url } = await withUser(t);
    for (const body of [
      { email: EMAIL, password: 'wrong' },
      { email: 'nobody@example.com', password: PASSWORD },
    ]) {
      const res = await call(`${url}/auth/v1/token?grant_type=password`, { method: 'POST', body });
      assert.equal(res.status, 400);
      assert.equal(res.body.code, 'invalid_credentials');
      assert.equal(res.body.msg, 'Invalid login credentials');
    }
  });

  test('a session holds a signed, expiring access token; the address is matched case-insensitively', async (t) => {
    const { url } = await withUser(t, { accessTtlSec: 600 });
    const session = await signIn(url, ' LIN@Example.com ', PASSWORD);
    assert.equal(session.user.email, EMAIL);
    assert.equal(session.expires_in, 600);
    const [header, payload] = session.access_token.split('.').slice(0, 2).map((p) => JSON.parse(Buffer.from(p, 'base64url')));
    assert.equal(header.alg, 'HS256');
    assert.equal(payload.sub, session.user.id);
    assert.equal(payload.exp - payload.iat, 600);
    const me = await call(`${url}/auth/v1/user`, { token: session.access_token });
    assert.equal(me.status, 200);
    assert.equal(me.body.id, session.user.id);
  });

  test('an expired access token is refused; the refresh token renews once', async (t) => {
    const { url, clock } = await withUser(t, { accessTtlSec: 60 });
    const session = await signIn(url, EMAIL, PASSWORD);
    clock.advance(61_000);
    const me = await call(`${url}/auth/v1/user`, { token: session.access_token });
    assert.equal(me.status, 403);
    assert.match(me.body.msg, /expired/);
    const rows = await call(`${url}/rest/v1/pairing_tickets?select=id`, { token: session.access_token });
    assert.equal(rows.status, 401);
    assert.equal(rows.body.code, 'PGRST303');

    const refresh = (token) =>
      call(`${url}/auth/v1/token?grant_type=refresh_token`, { method: 'POST', body: { refresh_token: token } });
    const renewed = await refresh(session.refresh_token);
    assert.equal(renewed.status, 200);
    assert.notEqual(renewed.body.refresh_token, session.refresh_token);
    assert.equal((await call(`${url}/auth/v1/user`, { token: renewed.body.access_token })).status, 200);
    // Refresh tokens are single use.
    assert.equal((await refresh(session.refresh_token)).status, 400);
  });

  test('forged tokens are refused', async (t) => {
    const { url } = await withUser(t);
    const session = await signIn(url, EMAIL, PASSWORD);
    const [h, p, s] = session.access_token.split('.');
    const claims = JSON.parse(Buffer.from(p, 'base64url'));
    const other = Buffer.from(JSON.stringify({ ...claims, sub: 'someone-else' })).toString('base64url');
    const none = Buffer.from(JSON.stringify({ alg: 'none', typ: 'JWT' })).toString('base64url');
    const forged = {
      'payload changed': `${h}.${other}.${s}`,
      'alg none': `${none}.${p}.`,
      'signature flipped': `${h}.${p}.${s.slice(0, -2)}${s.endsWith('AA') ? 'BB' : 'AA'}`,
      'not a JWT': 'garbage',
    };
    for (const [name, token] of Object.entries(forged)) {
      const res = await call(`${url}/auth/v1/user`, { token });
      assert.equal(res.status, 403, name);
    }
  });

  test('sign-out ends the session: its access and refresh tokens stop working', async (t) => {
    const { url } = await withUser(t);
    const a = await signIn(url, EMAIL, PASSWORD);
    const b = await signIn(url, EMAIL, PASSWORD);
    const out = await call(`${url}/auth/v1/logout?scope=local`, { method: 'POST', token: a.access_token });
    assert.equal(out.status, 204);
    assert.equal((await call(`${url}/auth/v1/user`, { token: a.access_token })).status, 403);
    assert.equal((await call(`${url}/auth/v1/user`, { token: b.access_token })).status, 200, 'scope=local keeps other sessions');
    await call(`${url}/auth/v1/logout?scope=global`, { method: 'POST', token: b.access_token });
    assert.equal((await call(`${url}/auth/v1/user`, { token: b.access_token })).status, 403);
    const refresh = await call(`${url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      body: { refresh_token: b.refresh_token },
    });
    assert.equal(refresh.status, 400);
  });

  test('metadata updates merge, null removes a key, and the change persists', async (t) => {
    const { url, store } = await withUser(t);
    const { access_token: token } = await signIn(url, EMAIL, PASSWORD);
    const put = (data) => call(`${url}/auth/v1/user`, { method: 'PUT', token, body: { data } });
    assert.deepEqual((await put({ telemetry_opt_in: true, theme: 'dark' })).body.user_metadata, {
      telemetry_opt_in: true,
      theme: 'dark',
    });
    assert.deepEqual((await put({ theme: null })).body.user_metadata, { telemetry_opt_in: true });
    const stored = await store.findUserByEmail(EMAIL);
    assert.deepEqual(stored.user_metadata, { telemetry_opt_in: true });
  });
});

describe('pairing tickets', () => {
  async function twoUsers(t, options) {
    const ctx = await withUser(t, options);
    await ctx.store.addUser('other@example.com', 'other password');
    ctx.a = (await signIn(ctx.url, EMAIL, PASSWORD)).access_token;
    ctx.b = (await signIn(ctx.url, 'other@example.com', 'other password')).access_token;
    return ctx;
  }

  const insert = (url, token, body = {}, headers = {}) =>
    call(`${url}/rest/v1/pairing_tickets?select=id,expires_at`, {
      method: 'POST',
      token,
      body,
      headers: { Prefer: 'return=representation', Accept: 'application/vnd.pgrst.object+json', ...headers },
    });
  const read = (url, token, id, headers = {}) =>
    call(`${url}/rest/v1/pairing_tickets?select=status,device_label&id=eq.${encodeURIComponent(id)}`, { token, headers });
  const redeem = (url, body) => call(`${url}/rest/v1/rpc/redeem_pairing_ticket`, { method: 'POST', body });

  test('insert returns one row with the configured lifetime', async (t) => {
    const { url, a } = await twoUsers(t, { ticketTtlMs: 5000 });
    const before = Date.now();
    const res = await insert(url, a);
    assert.equal(res.status, 201);
    assert.deepEqual(Object.keys(res.body).sort(), ['expires_at', 'id']);
    const life = Date.parse(res.body.expires_at) - before;
    assert.ok(life >= 4900 && life <= 6000, `lifetime ${life} ms`);
    const plain = await call(`${url}/rest/v1/pairing_tickets`, { method: 'POST', token: a, body: {} });
    assert.equal(plain.status, 201);
    assert.equal(plain.body, null, 'no representation unless asked for');
  });

  test('a user reads only their own tickets', async (t) => {
    const { url, a, b } = await twoUsers(t);
    const { id } = (await insert(url, a)).body;
    assert.deepEqual((await read(url, a, id)).body, [{ status: 'pending', device_label: null }]);
    assert.deepEqual((await read(url, b, id)).body, []);
    const anonymous = await read(url, null, id);
    assert.equal(anonymous.status, 401, 'the anonymous role holds no rights on the table');
    assert.equal(anonymous.body.code, '42501');
    const single = await read(url, b, id, { Accept: 'application/vnd.pgrst.object+json' });
    assert.equal(single.status, 406);
    assert.equal(single.body.code, 'PGRST116');
    assert.deepEqual((await call(`${url}/rest/v1/pairing_tickets?select=id`, { token: b })).body, []);
  });

  test('only the service sets ticket columns; anonymous inserts are refused', async (t) => {
    const { url, a } = await twoUsers(t);
    const forged = await insert(url, a, { status: 'redeemed', device_label: 'x' });
    assert.equal(forged.status, 400);
    assert.equal((await insert(url, null)).status, 401);
    const patch = await call(`${url}/rest/v1/pairing_tickets?id=eq.x`, {
      method: 'PATCH',
      token: a,
      body: { status: 'redeemed' },
    });
    assert.equal(patch.status, 405);
  });

  test('redemption: once, before expiry, with a printable label', async (t) => {
    const { url, a, store } = await twoUsers(t, { ticketTtlMs: 60_000 });
    const { id } = (await insert(url, a)).body;
    const ok = await redeem(url, { ticket_id: id, device_label: ' Lin 的 iPhone ' });
    assert.equal(ok.status, 200);
    assert.deepEqual((await read(url, a, id)).body, [{ status: 'redeemed', device_label: 'Lin 的 iPhone' }]);
    assert.equal((await redeem(url, { ticket_id: id, device_label: 'again' })).status, 409);
    assert.equal((await redeem(url, { ticket_id: 'no-such-ticket', device_label: 'p' })).status, 404);

    // Expiry is judged by the database's clock, so this ticket is given a short life and let run out.
    await store.setTicketLife(300);
    const late = (await insert(url, a)).body;
    await new Promise((r) => setTimeout(r, Math.max(0, Date.parse(late.expires_at) - Date.now()) + 50));
    const expired = await redeem(url, { ticket_id: late.id, device_label: 'p' });
    assert.equal(expired.status, 410);
    assert.deepEqual((await read(url, a, late.id)).body, [{ status: 'pending', device_label: null }]);
  });

  test('phones redeeming one ticket at the same time: exactly one succeeds', async (t) => {
    const { url, a } = await twoUsers(t);
    const { id } = (await insert(url, a)).body;
    const answers = await Promise.all(
      Array.from({ length: 6 }, (_, i) => redeem(url, { ticket_id: id, device_label: `phone ${i}` })),
    );
    const statuses = answers.map((r) => r.status).sort();
    assert.deepEqual(statuses, [200, 409, 409, 409, 409, 409]);
    const winner = answers.find((r) => r.status === 200).body.device_label;
    assert.deepEqual((await read(url, a, id)).body, [{ status: 'redeemed', device_label: winner }]);
  });

  test('request forms the service does not support are refused, never ignored or failed', async (t) => {
    const { url, a, store } = await twoUsers(t);
    await insert(url, a);
    const before = JSON.stringify(await store.allTickets());
    const tickets = '/rest/v1/pairing_tickets';
    const cases = [
      ['GET', `${tickets}?select=password`, {}, 400],
      ['GET', `${tickets}?status=like.*`, {}, 400],
      ['GET', `${tickets}?user_id=neq.x`, {}, 400],
      ['GET', `${tickets}?secret=eq.1`, {}, 400],
      ['GET', `${tickets}?select=${Array(101).fill('id').join(',')}`, {}, 400],
      ['GET', `${tickets}?select=id,status,id`, {}, 400],
      ['GET', `${tickets}?select=id:status`, {}, 400],
      ['GET', `${tickets}?select=id&limit=1`, {}, 400],
      ['GET', `${tickets}?order=created_at.desc`, {}, 400],
      ['GET', `${tickets}?offset=1`, {}, 400],
      ['GET', `${tickets}?or=(status.eq.pending,status.eq.redeemed)`, {}, 400],
      ['GET', tickets, { headers: { Range: '0-1' } }, 400],
      ['GET', tickets, { headers: { Prefer: 'count=exact' } }, 400],
      ['GET', tickets, { headers: { Accept: 'text/csv' } }, 406],
      ['POST', `${tickets}?columns=status`, { body: {} }, 400],
      ['POST', `${tickets}?id=eq.x`, { body: {} }, 400],
      ['POST', tickets, { body: {}, headers: { Prefer: 'resolution=merge-duplicates' } }, 400],
      ['POST', tickets, { body: {}, headers: { Prefer: 'tx=rollback' } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket?select=id', { body: { ticket_id: 'x', device_label: 'p' } }, 400],
    ];
    for (const [method, p, opts, status] of cases) {
      const res = await call(`${url}${p}`, { method, token: a, ...opts });
      assert.equal(res.status, status, `${method} ${p.slice(0, 80)} ${JSON.stringify(opts)}`);
      assert.deepEqual(Object.keys(res.body).sort(), ['code', 'details', 'hint', 'message'], p.slice(0, 80));
    }
    assert.equal(JSON.stringify(await store.allTickets()), before, 'nothing was inserted');
    // What the panel's client sends is understood.
    assert.equal((await insert(url, a, {}, { Prefer: 'return=representation,missing=default' })).status, 201);
  });

  test('a request refused after it began commits nothing', async (t) => {
    const { url, a, store } = await twoUsers(t);
    const before = (await store.allTickets()).length;
    // Two rows where one object was asked for.
    const two = await insert(url, a, [{}, {}]);
    assert.equal(two.status, 406);
    assert.equal(two.body.code, 'PGRST116');
    assert.equal((await store.allTickets()).length, before);
    // Rows that would pass the account's bound: the whole request fails, earlier rows included.
    for (let i = 0; i < 8; i++) assert.equal((await insert(url, a)).status, 201);
    const three = await call(`${url}/rest/v1/pairing_tickets`, { method: 'POST', token: a, body: [{}, {}, {}] });
    assert.equal(three.status, 429);
    assert.equal((await store.allTickets()).length, before + 8);
  });

  test('an account holds at most ten live tickets; the next insert answers 429', async (t) => {
    const { url, a, b } = await twoUsers(t);
    for (let i = 0; i < 10; i++) assert.equal((await insert(url, a)).status, 201);
    const refused = await insert(url, a);
    assert.equal(refused.status, 429);
    assert.equal(refused.body.code, 'PT429');
    assert.match(refused.body.message, /too many live pairing tickets/);
    assert.equal((await insert(url, b)).status, 201, 'another account is not affected');
  });

  test('the service sweeps long-expired tickets on a timer', async (t) => {
    const { store, a, url } = await twoUsers(t, { cleanupIntervalMs: 100 });
    const { id } = (await insert(url, a)).body;
    await store.db.query("update public.pairing_tickets set created_at = now() - interval '3 hours', expires_at = now() - interval '2 hours' where id = $1", [id]);
    const deadline = Date.now() + 10_000;
    while ((await store.allTickets()).some((row) => row.id === id)) {
      assert.ok(Date.now() < deadline, 'the expired ticket is still there');
      await new Promise((r) => setTimeout(r, 100));
    }
  });
});

describe('malformed requests', () => {
  test('are answered 4xx with a message and change nothing', async (t) => {
    const { url, store } = await withUser(t);
    const { access_token: token } = await signIn(url, EMAIL, PASSWORD);
    const before = JSON.stringify(await store.allTickets());
    const cases = [
      ['POST', '/auth/v1/token?grant_type=password', { raw: '{"email":' }, 400],
      ['POST', '/auth/v1/token?grant_type=password', { body: [EMAIL, PASSWORD] }, 400],
      ['POST', '/auth/v1/token?grant_type=password', { body: { email: EMAIL } }, 400],
      ['POST', '/auth/v1/token?grant_type=magic', { body: {} }, 400],
      ['POST', '/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: 42 } }, 400],
      ['PUT', '/auth/v1/user', { token, body: { data: 'not an object' } }, 400],
      ['PUT', '/auth/v1/user', { token, body: { password: 'new-password' } }, 422],
      ['PUT', '/auth/v1/user', { token, raw: 'nope' }, 400],
      ['POST', '/rest/v1/pairing_tickets', { token, raw: '{' }, 400],
      ['POST', '/rest/v1/pairing_tickets', { token, body: 'text' }, 400],
      ['POST', '/rest/v1/pairing_tickets', { token, body: [] }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { raw: '[' }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { body: { device_label: 'p' } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { body: { ticket_id: 'x', device_label: '' } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { body: { ticket_id: 'x', device_label: 'a\u0000b' } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { body: { ticket_id: 'x', device_label: 'x'.repeat(65) } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { body: { ticket_id: 'x', device_label: '\u200b\u3000' } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { body: { ticket_id: 'x', device_label: 'Lin\u200fPhone' } }, 400],
      ['POST', '/rest/v1/rpc/redeem_pairing_ticket', { raw: JSON.stringify({ pad: 'x'.repeat(70_000) }) }, 413],
      ['GET', '/auth/v1/user', { headers: { Authorization: 'Basic abc' } }, 403],
    ];
    for (const [method, p, opts, status] of cases) {
      const res = await call(`${url}${p}`, { method, ...opts });
      assert.equal(res.status, status, `${method} ${p} ${JSON.stringify(opts).slice(0, 80)}`);
      assert.ok(res.body && (res.body.msg || res.body.message), 'an explanation is given');
    }
    assert.equal(JSON.stringify(await store.allTickets()), before);
  });
});

describe('data and first start', () => {
  test('passwords are stored hashed, in an owner-only place', async (t) => {
    const { store, home } = await withUser(t);
    const user = await store.findUserByEmail(EMAIL);
    assert.equal(user.password.algo, 'scrypt');
    const rows = await store.db.query('select row_to_json(u)::text as row from auth.users u');
    assert.equal(rows.length, 1);
    assert.ok(!rows[0].row.includes(PASSWORD));
    if (STORE_KIND === 'embedded') {
      const dir = defaultDataDir(home);
      assert.equal(statSync(dir).mode & 0o777, 0o700);
      const secret = Buffer.from(PASSWORD);
      for (const entry of readdirSync(dir, { recursive: true, withFileTypes: true })) {
        if (!entry.isFile()) continue;
        const file = path.join(entry.parentPath, entry.name);
        assert.ok(!readFileSync(file).includes(secret), `${file} holds the password`);
      }
    }
  });

  test('the development account is created and printed once', async (t) => {
    const { store } = await startService(t);
    const lines = [];
    await ensureDevAccount(store, {}, (l) => lines.push(l));
    await ensureDevAccount(store, {}, (l) => lines.push(l));
    assert.equal(lines.length, 1);
    const [, email, password] = /已创建开发账号：(\S+)\s+密码：(\S+)（/.exec(lines[0]);
    assert.equal(email, 'dev@corvanta.local');
    assert.ok(await checkLogin(store, email, password));
  });

  test('the service process prints the account on first start only and never a token', async (t) => {
    const home = tempHome(t);
    const env = { HOME: home, CORVANTA_CLOUD_PORT: '0', ...(await storeEnv(t)) };
    const first = await startProcess(t, ['account-service/server.js'], { env, ready: /账号服务已启动：(http:\/\/127\.0\.0\.1:\d+)/ });
    const [, email, password] = /已创建开发账号：(\S+)\s+密码：(\S+)（/.exec(first.out.stdout);
    const url = first.match[1];
    const session = await signIn(url, email, password);
    assert.ok(!first.out.stdout.includes(session.access_token));
    first.child.kill('SIGTERM');
    await first.stopped;
    if (STORE_KIND === 'embedded') assert.equal(statSync(defaultDataDir(home)).mode & 0o777, 0o700);

    const second = await startProcess(t, ['account-service/server.js'], { env, ready: /账号服务已启动：(http:\/\/127\.0\.0\.1:\d+)/ });
    assert.ok(!second.out.stdout.includes('已创建开发账号'));
    await signIn(second.match[1], email, password);
    assert.doesNotMatch(first.out.stderr + second.out.stderr, /Warning/, 'no warnings from the database driver');
    assert.ok(!second.out.stdout.includes(password));
  });
});

describe('database connections', () => {
  test('new server connections are in UTC without a statement queued ahead of the first query', async (t) => {
    if (STORE_KIND !== 'server') {
      t.skip('needs a PostgreSQL server (tests/account-service/postgres.mjs)');
      return;
    }
    const warnings = [];
    const onWarning = (warning) => warnings.push(warning.message);
    process.on('warning', onWarning);
    t.after(() => process.off('warning', onWarning));
    const store = await openTestStore(t, tempHome(t));
    defer(t, () => store.close());
    // Enough at once that the pool opens every connection it may.
    const zones = await Promise.all(Array.from({ length: 20 }, () => store.db.query('select current_setting($1) as zone, pg_sleep(0.05)', ['TimeZone'])));
    assert.deepEqual([...new Set(zones.map(([row]) => row.zone))], ['UTC']);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(warnings, []);
  });
});

async function checkLogin(store, email, password) {
  const user = await store.findUserByEmail(email);
  return Boolean(user && (await checkPassword(password, user.password)));
}
