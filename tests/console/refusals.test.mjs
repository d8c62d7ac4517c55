// What the console refuses. It hands out a shell, so each door is tried the way an attacker on
// this machine would: another port's page holding the cookie, a rebound host name, a foreign
// origin, a password guesser, thousands of idle connections.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import { describe, test } from 'node:test';
import WebSocket from 'ws';
import { curl, startConsole } from './fixtures.mjs';

/** Signs in by ticket as a browser would: the cookie, and the page secret from the fragment. */
async function signIn(c) {
  const r = await fetch(c.ticketUrl(), { redirect: 'manual' });
  return {
    cookie: r.headers.get('set-cookie').split(';')[0],
    secret: /#k=(.+)$/.exec(r.headers.get('location'))[1],
  };
}

/** Whether a terminal socket opens: 'open', or the HTTP status it was refused with. */
function socketOutcome(c, id, { origin, secret, cookie }) {
  return new Promise((resolve) => {
    const protocols = ['tidedeck', ...(secret ? [`k.${secret}`] : [])];
    const ws = new WebSocket(`ws://127.0.0.1:${c.port}/api/terminal?id=${id}&cols=80&rows=24`, protocols, {
      headers: { ...(origin ? { Origin: origin } : {}), ...(cookie ? { Cookie: cookie } : {}) },
    });
    ws.on('open', () => {
      ws.close();
      resolve('open');
    });
    ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
    ws.on('error', () => resolve('error'));
  });
}

describe('refusals', () => {
  test('a table of requests that must not reach a shell', async (t) => {
    const c = await startConsole(t);
    const own = `http://127.0.0.1:${c.port}`;
    const me = await signIn(c);
    const json = (headers) => ({ 'Content-Type': 'application/json', ...headers });
    const created = await fetch(`${own}/api/sessions`, {
      method: 'POST', body: '{}', headers: json({ Cookie: me.cookie, 'X-TideDeck-Key': me.secret, Origin: own }),
    });
    assert.equal(created.status, 200);
    const { session } = await created.json();

    // The right request opens, so each refusal below is refused for its one difference.
    assert.equal(await socketOutcome(c, session.id, { origin: own, ...me }), 'open');
    const sockets = [
      ['a foreign origin', { ...me, origin: 'http://evil.test' }, 403],
      ['another port of this host', { ...me, origin: `http://127.0.0.1:${c.port + 1}` }, 403],
      ['no origin', { ...me }, 403],
      ['the cookie alone', { origin: own, cookie: me.cookie }, 401],
      ['the secret alone', { origin: own, secret: me.secret }, 401],
      ['a forged cookie', { origin: own, secret: me.secret, cookie: 'tidedeck_session=forged' }, 401],
    ];
    for (const [what, opts, status] of sockets) {
      assert.equal(await socketOutcome(c, session.id, opts), status, what);
    }

    const requests = [
      ['list with the cookie alone', 'GET', '/api/sessions', { Cookie: me.cookie }, 401],
      ['create with the cookie alone', 'POST', '/api/sessions', { Cookie: me.cookie, Origin: own }, 401],
      ['create from a foreign origin', 'POST', '/api/sessions', { Cookie: me.cookie, 'X-TideDeck-Key': me.secret, Origin: 'http://evil.test' }, 401],
      ['create without an origin', 'POST', '/api/sessions', { Cookie: me.cookie, 'X-TideDeck-Key': me.secret }, 401],
      ['close with the cookie alone', 'POST', `/api/sessions/${session.id}/close`, { Cookie: me.cookie, Origin: own }, 401],
      ['warm-up from a foreign origin', 'POST', '/api/tcc/warmup', { Cookie: me.cookie, Origin: 'http://evil.test' }, 403],
      ['password sign-in from a foreign origin', 'POST', '/api/auth/login', { Origin: 'http://evil.test' }, 403],
    ];
    for (const [what, method, urlPath, headers, status] of requests) {
      const r = await fetch(`${own}${urlPath}`, { method, headers: json(headers), ...(method === 'POST' ? { body: '{}' } : {}) });
      assert.equal(r.status, status, what);
    }
    // None of them made or ended a session.
    const list = await (await fetch(`${own}/api/sessions`, { headers: { Cookie: me.cookie, 'X-TideDeck-Key': me.secret } })).json();
    assert.deepEqual(list.sessions.map((s) => s.id), [session.id]);

    // Host names: only the console's own (curl, since fetch does not send the Host it is told).
    const hosts = [
      [`127.0.0.1:${c.port}`, 200], [`localhost:${c.port}`, 200], [`[::1]:${c.port}`, 200],
      [`evil.test:${c.port}`, 421], [`localhost.evil.test:${c.port}`, 421], [`127.0.0.1.nip.io:${c.port}`, 421],
      [`localhost:${c.port + 1}`, 421], ['localhost', 421], ['', 421],
    ];
    for (const [host, status] of hosts) {
      assert.equal(await curl(['-H', `Host: ${host}`, `${own}/`]), status, `Host ${host}`);
    }
    const upgrade = ['-H', 'Connection: Upgrade', '-H', 'Upgrade: websocket', '-H', 'Sec-WebSocket-Version: 13',
      '-H', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==', '-H', `Cookie: ${me.cookie}`,
      '-H', `Sec-WebSocket-Protocol: tidedeck, k.${me.secret}`];
    const wsUrl = `${own}/api/terminal?id=${session.id}`;
    assert.equal(await curl([...upgrade, '-H', `Origin: ${own}`, wsUrl]), 101, 'the same upgrade with our host opens');
    assert.equal(await curl([...upgrade, '-H', 'Host: evil.test', '-H', 'Origin: http://evil.test', wsUrl]), 421);

    // The page's headers: a strict policy without inline script.
    const page = await fetch(`${own}/`);
    const csp = page.headers.get('content-security-policy');
    assert.match(csp, /script-src 'self'(;|$)/);
    assert.doesNotMatch(csp, /unsafe-eval|script-src[^;]*unsafe-inline/);
    assert.doesNotMatch(await page.text(), /<script(?![^>]*\bsrc=)/, 'no inline script in the page');
  });

  test('password guesses are rate-limited, and then even the right password waits', async (t) => {
    const c = await startConsole(t);
    const own = `http://127.0.0.1:${c.port}`;
    const login = (password) => fetch(`${own}/api/auth/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Origin: own },
      body: JSON.stringify({ username: 'admin', password }),
    });
    const right = await login(c.password);
    assert.equal(right.status, 200);
    assert.match((await right.json()).secret, /^[A-Za-z0-9_-]{40,}$/);
    const statuses = [];
    for (let i = 0; i < 40; i++) statuses.push((await login(`guess-${i}`)).status);
    assert.deepEqual(statuses.slice(0, 5), [401, 401, 401, 401, 401]);
    assert.ok(statuses.slice(5).every((s) => s === 429), statuses.join());
    const locked = await login(c.password);
    assert.equal(locked.status, 429);
    assert.match((await locked.json()).error, /尝试次数过多/);
    assert.ok(Number(locked.headers.get('retry-after')) > 0);
  });

  test('thousands of idle connections do not lock the user out', async (t) => {
    const c = await startConsole(t);
    const idle = [];
    t.after(() => idle.forEach((s) => s.destroy()));
    for (let i = 0; i < 1500; i++) {
      const s = net.connect(c.port, '127.0.0.1');
      s.on('error', () => {});
      idle.push(s);
    }
    await Promise.all(idle.map((s) => new Promise((r) => { s.once('connect', r); s.once('close', r); })));
    const started = Date.now();
    const r = await fetch(`http://127.0.0.1:${c.port}/api/health`, { signal: AbortSignal.timeout(5000) });
    assert.equal(r.status, 200);
    assert.ok(Date.now() - started < 3000);
    const held = Number(execFileSync('sh', ['-c', `ls /proc/${c.pid}/fd | wc -l`]).toString());
    assert.ok(held < 400, `the console holds ${held} descriptors`);
  });

  test('a request whose headers never finish is cut off at the header timeout', async (t) => {
    const c = await startConsole(t);
    const socket = net.connect(c.port, '127.0.0.1');
    socket.on('error', () => {});
    t.after(() => socket.destroy());
    await new Promise((r) => socket.once('connect', r));
    const started = Date.now();
    socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${c.port}\r\n`);
    // A header line every second, never the blank line that ends them.
    const drip = setInterval(() => socket.write('X-Slow: 1\r\n'), 1000);
    t.after(() => clearInterval(drip));
    await new Promise((r) => socket.once('close', r));
    const took = Date.now() - started;
    assert.ok(took >= 9000 && took < 20000, `closed after ${took} ms`);
  });
});
