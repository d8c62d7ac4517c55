// The service faces the internet: password checks leave the event loop free, sign-in attempts are
// limited per client address and per account, an account's metadata and sessions are bounded,
// and deep JSON is a bad request, not a server error.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { METADATA_LIMIT, SESSION_LIMIT } from '../../account-service/store.js';
import { call, signIn, startService } from './helpers.mjs';

const EMAIL = 'lin@example.com';
const PASSWORD = 'correct horse';

async function withUser(t, options) {
  const ctx = await startService(t, options);
  await ctx.store.addUser(EMAIL, PASSWORD);
  await ctx.store.addUser('kai@example.com', PASSWORD);
  return ctx;
}

const attempt = (url, email, password, from) =>
  call(`${url}/auth/v1/token?grant_type=password`, {
    method: 'POST',
    body: { email, password },
    headers: from ? { 'X-Forwarded-For': `198.51.100.7, ${from}` } : {},
  });

describe('sign-in attempts', () => {
  test('wrong passwords being checked do not hold up other requests', async (t) => {
    const { url } = await withUser(t);
    const session = await signIn(url, EMAIL, PASSWORD);
    const finished = [];
    const guesses = Array.from({ length: 8 }, (_, i) =>
      attempt(url, i % 2 ? EMAIL : 'kai@example.com', `wrong ${i}`).then((res) => finished.push(`guess ${res.status}`)),
    );
    // Sent after every guess: with checks on the event loop it would be answered after all of them.
    const read = call(`${url}/auth/v1/user`, { token: session.access_token }).then((res) => finished.push(`read ${res.status}`));
    await Promise.all([...guesses, read]);
    assert.notEqual(finished.at(-1), 'read 200', finished.join(', '));
    assert.ok(finished.includes('read 200'));
    assert.equal(finished.filter((f) => f === 'guess 400').length, 8);
  });

  test('an address is limited, whichever accounts it tries', async (t) => {
    const { url, clock } = await withUser(t);
    const statuses = [];
    for (let i = 0; i < 11; i++) statuses.push((await attempt(url, `user${i}@example.com`, 'x')).status);
    assert.deepEqual(statuses, [...Array(10).fill(400), 429]);
    const refused = await attempt(url, EMAIL, PASSWORD);
    assert.equal(refused.status, 429, 'the right password too, while limited');
    assert.equal(refused.body.error_code, 'over_request_rate_limit');
    assert.ok(Number(refused.headers.get('retry-after')) >= 1);
    clock.advance(6_000);
    assert.equal((await attempt(url, EMAIL, PASSWORD)).status, 200, 'one attempt regained after six seconds');
  });

  test('an account is limited, from however many addresses (behind a proxy that names them)', async (t) => {
    const { url, clock } = await withUser(t, { trustProxy: true });
    const statuses = [];
    for (let i = 0; i < 6; i++) statuses.push((await attempt(url, EMAIL, `guess ${i}`, `203.0.113.${i + 1}`)).status);
    assert.deepEqual(statuses, [400, 400, 400, 400, 400, 429]);
    assert.equal((await attempt(url, EMAIL, PASSWORD, '203.0.113.99')).status, 429);
    assert.equal((await attempt(url, 'kai@example.com', PASSWORD, '203.0.113.99')).status, 200, 'another account is not held up');
    clock.advance(12_000);
    assert.equal((await attempt(url, EMAIL, PASSWORD, '203.0.113.99')).status, 200);
  });
});

describe("an account's size", () => {
  test('metadata holds a bounded amount; a write beyond it changes nothing', async (t) => {
    const { url } = await withUser(t);
    const session = await signIn(url, EMAIL, PASSWORD);
    const put = (data) => call(`${url}/auth/v1/user`, { method: 'PUT', token: session.access_token, body: { data } });
    const big = 'x'.repeat(METADATA_LIMIT / 2 - 100);
    assert.equal((await put({ a: big, telemetry_opt_in: true })).status, 200);
    const over = await put({ b: big, c: 'y'.repeat(200) });
    assert.equal(over.status, 400);
    assert.match(over.body.msg, /at most/);
    const me = await call(`${url}/auth/v1/user`, { token: session.access_token });
    assert.deepEqual(Object.keys(me.body.user_metadata).sort(), ['a', 'telemetry_opt_in']);
    // Replacing a key with one of the same size still fits.
    assert.equal((await put({ a: null, b: big })).status, 200);
    const again = await attempt(url, EMAIL, PASSWORD);
    assert.ok(JSON.stringify(again.body).length < METADATA_LIMIT + 4096);
  });

  test('sessions are bounded: a new sign-in beyond the bound ends the oldest', async (t) => {
    const { url, clock, store } = await withUser(t, { trustProxy: true });
    const sessions = [];
    for (let i = 0; i <= SESSION_LIMIT; i++) {
      clock.advance(12_000);
      const res = await attempt(url, EMAIL, PASSWORD, `203.0.113.${i + 1}`);
      assert.equal(res.status, 200, `sign-in ${i}`);
      sessions.push(res.body);
    }
    const [{ n }] = await store.db.query('select count(*)::int as n from auth.sessions');
    assert.equal(n, SESSION_LIMIT);
    assert.equal((await call(`${url}/auth/v1/user`, { token: sessions[0].access_token })).status, 403, 'the oldest ended');
    assert.equal((await call(`${url}/auth/v1/user`, { token: sessions[1].access_token })).status, 200);
    assert.equal((await call(`${url}/auth/v1/user`, { token: sessions.at(-1).access_token })).status, 200);
  });
});

test('deep JSON is a bad request on every route that reads a body', async (t) => {
  const { url } = await withUser(t);
  const session = await signIn(url, EMAIL, PASSWORD);
  const deepArray = `${'['.repeat(20000)}${']'.repeat(20000)}`;
  const deepObject = `{"data":{"a":${deepArray}},"ticket_id":"x","device_label":"p"}`;
  const routes = [
    ['PUT', '/auth/v1/user', deepObject],
    ['POST', '/auth/v1/token?grant_type=password', deepArray],
    ['POST', '/rest/v1/pairing_tickets', deepArray],
    ['POST', '/rest/v1/rpc/redeem_pairing_ticket', deepObject],
  ];
  for (const [method, p, raw] of routes) {
    const res = await call(`${url}${p}`, { method, token: session.access_token, raw });
    assert.equal(res.status, 400, `${method} ${p}`);
  }
  // Brackets inside strings are text, not nesting.
  const nested = await call(`${url}/auth/v1/user`, { method: 'PUT', token: session.access_token, body: { data: { note: '['.repeat(100) } } });
  assert.equal(nested.status, 200);
});
