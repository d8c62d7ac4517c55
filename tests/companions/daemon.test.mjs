import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { discoverServices } from '../../desktop/daemon/lib/services.js';
import { call, freePort, makeHome, manager, serve, startDaemon } from './helpers.mjs';
import { DAEMON_COMMANDS } from '../helpers/contract.mjs';
import { PRODUCT } from '../helpers/product.mjs';

// Every request the core's daemon commands send, and the development routes.
const ROUTES = [
  ...DAEMON_COMMANDS.map(({ daemon }) => [daemon.method, daemon.path]),
  ['POST', '/dev/peers/join'], ['POST', '/dev/peers/leave'],
];

describe('token', () => {
  test('every call is refused without the exact token, and the token file is owner-only', async (t) => {
    const home = makeHome(t);
    const d = await startDaemon(t, home);
    const dir = path.join(home, '.corvanta');
    assert.equal(fs.statSync(dir).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(dir, 'api-token')).mode & 0o777, 0o600);
    assert.ok(d.token.length >= 32);

    for (const [method, p] of ROUTES) {
      for (const token of [undefined, 'wrong', `${d.token}x`, d.token.slice(0, -1)]) {
        const r = await call(d.port, method, p, { token });
        assert.equal(r.status, 401, `${method} ${p} with ${token === undefined ? 'no' : 'a wrong'} token`);
        assert.equal(typeof r.json.error, 'string');
      }
    }
    // With the token, every path answers something other than 401 or 404.
    for (const [method, p] of ROUTES) {
      const r = await call(d.port, method, p, { token: d.token, body: method === 'POST' ? {} : undefined });
      assert.ok(![401, 404].includes(r.status), `${method} ${p} → ${r.status}`);
    }
  });

  test('a restart keeps the token; a production token file takes precedence when it holds one', async (t) => {
    const home = makeHome(t);
    const prod = path.join(home, 'production-token');
    const first = await startDaemon(t, home, { CORVANTA_PRODUCTION_TOKEN_FILE: prod });
    await first.stop();
    fs.writeFileSync(prod, ' \n\t');
    const d = await startDaemon(t, home, { CORVANTA_PRODUCTION_TOKEN_FILE: prod });
    assert.equal(d.token, first.token);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).status, 200, 'blank production file is skipped');

    fs.writeFileSync(prod, 'production-secret\n');
    assert.equal((await call(d.port, 'GET', '/status', { token: 'production-secret' })).status, 200);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).status, 401);
  });

  test('unknown paths, wrong methods and malformed bodies get clear errors', async (t) => {
    const d = await startDaemon(t, makeHome(t));
    const cases = [
      ['GET', '/nope', {}, 404],
      ['GET', '/connect', {}, 405],
      ['POST', '/services/mount', { raw: '{"localPort": 80' }, 400],
      ['POST', '/bind-auth', { raw: 'not json' }, 400],
      ['POST', '/services/mount', { body: { name: 'x', localPort: 70000, externalPort: null } }, 400],
      ['POST', '/services/mount', { body: [1, 2] }, 400],
      ['POST', '/bind-auth', { body: {} }, 400],
    ];
    for (const [method, p, opts, status] of cases) {
      const r = await call(d.port, method, p, { token: d.token, ...opts });
      assert.equal(r.status, status, `${method} ${p} ${JSON.stringify(opts)}`);
      assert.equal(typeof r.json.message, 'string');
      assert.notEqual(r.json.message, '');
    }
  });
});

describe('network', () => {
  test('connect creates the network once; a restarted daemon finds it configured but down', async (t) => {
    const home = makeHome(t);
    let d = await startDaemon(t, home);
    let s = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    assert.deepEqual(s, { version: PRODUCT.version, network: null, easytier: { running: false }, peers: [], activeRelay: null, traffic: null });

    const c = (await call(d.port, 'POST', '/connect', { token: d.token })).json;
    assert.equal(c.already, false);
    assert.equal(c.error, undefined);
    const { network } = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    assert.match(network.virtualIp, /^10\.\d+\.\d+\.\d+$/);
    assert.match(network.deviceId, /^[0-9a-f-]{36}$/);
    assert.equal(network.authBound, false);
    assert.equal((await call(d.port, 'POST', '/connect', { token: d.token })).json.already, true);
    s = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    assert.equal(s.easytier.running, true);
    assert.deepEqual(s.traffic, { rxBytes: 0, txBytes: 0 });
    assert.equal(fs.statSync(path.join(home, '.corvanta', 'daemon-network.json')).mode & 0o777, 0o600);

    await d.stop();
    d = await startDaemon(t, home);
    s = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    assert.deepEqual(s.network, network);
    assert.equal(s.easytier.running, false);
    await call(d.port, 'POST', '/connect', { token: d.token });
    assert.deepEqual((await call(d.port, 'GET', '/status', { token: d.token })).json.network, network);
    await call(d.port, 'POST', '/disconnect', { token: d.token });
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).json.easytier.running, false);
  });

  test('a damaged state file is kept aside, not overwritten', async (t) => {
    const home = makeHome(t);
    fs.mkdirSync(path.join(home, '.corvanta'), { mode: 0o700 });
    fs.writeFileSync(path.join(home, '.corvanta', 'daemon-network.json'), '{"network": ');
    const d = await startDaemon(t, home);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).json.network, null);
    const aside = fs.readdirSync(path.join(home, '.corvanta')).filter((f) => f.startsWith('daemon-network.json.invalid-'));
    assert.equal(aside.length, 1);
    assert.equal(fs.readFileSync(path.join(home, '.corvanta', aside[0]), 'utf8'), '{"network": ');
  });

  test('bind-auth asks the account service and binds only a confirmed user', async (t) => {
    const seen = [];
    let delayMs = 0;
    const account = await serve(t, (req, res) => {
      seen.push({ url: req.url, auth: req.headers.authorization, apikey: req.headers.apikey });
      setTimeout(() => {
        const ok = req.headers.authorization === 'Bearer good-access';
        res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(ok ? { id: 'user-42', email: 'a@b.c' } : { msg: 'invalid JWT' }));
      }, delayMs);
    });
    const home = makeHome(t);
    const d = await startDaemon(t, home, { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${account}` });
    await call(d.port, 'POST', '/connect', { token: d.token });
    const before = (await call(d.port, 'GET', '/status', { token: d.token })).json.network;

    const bad = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'expired' } });
    assert.equal(bad.status, 401);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).json.network.authBound, false);

    // A slow account service does not hold up other calls.
    delayMs = 1500;
    const started = Date.now();
    const binding = call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'good-access' } });
    const status = await call(d.port, 'GET', '/status', { token: d.token });
    assert.equal(status.status, 200);
    assert.ok(Date.now() - started < 1000, 'status answered while bind-auth waits');
    assert.equal((await binding).status, 200);

    const after = (await call(d.port, 'GET', '/status', { token: d.token })).json.network;
    assert.equal(after.authBound, true);
    assert.equal(after.deviceId, before.deviceId);
    assert.notEqual(after.name, before.name, 'the account network replaces the local one');
    assert.deepEqual(seen.at(-1), { url: '/auth/v1/user', auth: 'Bearer good-access', apikey: PRODUCT.accountService.developmentKey });
    const saved = JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'daemon-network.json'), 'utf8'));
    assert.equal(saved.network.authBound, true);
  });

  test('bind-auth reports an unreachable account service', async (t) => {
    const closed = await freePort();
    const d = await startDaemon(t, makeHome(t), { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${closed}` });
    const r = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'x' } });
    assert.ok(r.status >= 400);
    assert.match(r.json.message, /账号服务/);
  });

  test('phones join and leave only while the network runs', async (t) => {
    const d = await startDaemon(t, makeHome(t));
    const join = (body) => call(d.port, 'POST', '/dev/peers/join', { token: d.token, body });
    const early = await join({ hostname: 'iPhone' });
    assert.equal(early.status, 409);
    assert.match(early.json.message, /未运行/);

    await call(d.port, 'POST', '/connect', { token: d.token });
    const a = (await join({ hostname: 'iPhone' })).json.peer;
    assert.deepEqual({ ...a, ipv4: undefined }, { ipv4: undefined, hostname: 'iPhone', pathType: 'p2p', latMs: 12 });
    const b = (await join({ hostname: 'Pad', pathType: 'relay', latMs: 80 })).json.peer;
    assert.notEqual(a.ipv4, b.ipv4);
    const again = (await join({ hostname: 'iPhone', pathType: 'relay', latMs: 30 })).json.peer;
    assert.equal(again.ipv4, a.ipv4, 'a rejoining phone keeps its address');
    for (const body of [{}, { hostname: 'x', pathType: 'lan' }, { hostname: 'x', latMs: -1 }]) {
      assert.equal((await join(body)).status, 400, JSON.stringify(body));
    }
    let peers = (await call(d.port, 'GET', '/status', { token: d.token })).json.peers;
    assert.deepEqual(peers.map((p) => [p.hostname, p.pathType, p.latMs]), [['iPhone', 'relay', 30], ['Pad', 'relay', 80]]);

    assert.equal((await call(d.port, 'POST', '/dev/peers/leave', { token: d.token, body: { hostname: 'Pad' } })).status, 200);
    assert.equal((await call(d.port, 'POST', '/dev/peers/leave', { token: d.token, body: { hostname: 'Pad' } })).status, 404);
    await call(d.port, 'POST', '/disconnect', { token: d.token });
    peers = (await call(d.port, 'GET', '/status', { token: d.token })).json.peers;
    assert.deepEqual(peers, []);
  });
});

function fetchText(port, p = '/') {
  return fetch(`http://127.0.0.1:${port}${p}`, { signal: AbortSignal.timeout(5000) }).then((r) => r.text());
}

describe('bounded input', () => {
  test('a body nested past the limit is refused with 400 and the daemon stays up', async (t) => {
    const d = await startDaemon(t, makeHome(t));
    for (const depth of [513, 20000]) {
      const deep = `{"name":${'['.repeat(depth)}${']'.repeat(depth)}}`;
      const r = await call(d.port, 'POST', '/services/mount', { token: d.token, raw: deep });
      assert.equal(r.status, 400);
      assert.match(r.json.message, /嵌套超过 512 层/);
    }
    const status = await call(d.port, 'GET', '/status', { token: d.token });
    assert.equal(status.status, 200);
  });
});

describe('services', () => {
  test('discovery finds loopback HTTP services by title, marks JSON ones as api, skips non-HTTP', async (t) => {
    const web = await serve(t, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<html><head><title>\n 笔记 &amp; 草稿 </title></head><body>hi</body></html>');
    });
    const bare = await serve(t, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<p>no title</p>');
    });
    const api = await serve(t, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
    const raw = net.createServer((s) => s.end('SSH-2.0-not-http\r\n'));
    await new Promise((r) => raw.listen({ host: '127.0.0.1', port: 0 }, r));
    t.after(() => raw.close());

    const d = await startDaemon(t, makeHome(t));
    const started = Date.now();
    const { candidates } = (await call(d.port, 'GET', '/services/discover', { token: d.token })).json;
    assert.ok(Date.now() - started < 8000);
    const byPort = new Map(candidates.map((c) => [c.localPort, c]));
    assert.deepEqual(byPort.get(web), { name: '笔记 & 草稿', localPort: web, kind: 'website' });
    assert.deepEqual(byPort.get(bare), { name: `localhost:${bare}`, localPort: bare, kind: 'website' });
    assert.deepEqual(byPort.get(api), { name: `localhost:${api}`, localPort: api, kind: 'api' });
    assert.equal(byPort.has(raw.address().port), false);
    assert.equal(byPort.has(d.port), false, 'the daemon does not offer itself');
  });

  test('discovery answers within its bound with what it has confirmed, however many listeners stay silent', async (t) => {
    const web = await serve(t, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<title>Early</title>');
    });
    // Silent listeners on the ports just above: they accept and never answer.
    const silent = [];
    for (let port = web + 1; silent.length < 60 && port < 65535; port++) {
      const server = net.createServer(() => {});
      const bound = await new Promise((resolve) => {
        server.once('error', () => resolve(false));
        server.listen({ host: '127.0.0.1', port }, () => resolve(true));
      });
      if (bound) silent.push(server);
    }
    t.after(() => silent.forEach((server) => server.close()));

    const started = Date.now();
    const candidates = await discoverServices(new Set(), { deadlineMs: 1500 });
    const took = Date.now() - started;
    // Without the bound, four rounds of one-second probes.
    assert.ok(took < 2500, `took ${took} ms`);
    const silentPorts = new Set(silent.map((server) => server.address().port));
    assert.equal(candidates.some((c) => silentPorts.has(c.localPort)), false);
    assert.deepEqual(candidates.find((c) => c.localPort === web), { name: 'Early', localPort: web, kind: 'website' });
  });

  test('a mount forwards real bytes, counts them, and stops forwarding when unmounted', async (t) => {
    const body = 'x'.repeat(5000);
    const web = await serve(t, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<title>Board</title>${body}`);
    });
    const d = await startDaemon(t, makeHome(t));
    const api = (m, p, b) => call(d.port, m, p, { token: d.token, body: b });
    await api('POST', '/connect');

    const mounted = await api('POST', '/services/mount', { name: 'Board', localPort: web, externalPort: null });
    assert.equal(mounted.status, 200);
    const ext = mounted.json.service.externalPort;
    assert.ok(Number.isInteger(ext) && ext !== web);
    assert.equal(await fetchText(ext), `<title>Board</title>${body}`);

    const { traffic } = (await api('GET', '/status')).json;
    assert.ok(traffic.txBytes > 5000, `tx ${traffic.txBytes}`);
    assert.ok(traffic.rxBytes > 20, `rx ${traffic.rxBytes}`);

    const { services } = (await api('GET', '/services')).json;
    assert.deepEqual(services, [{ name: 'Board', localPort: web, externalPort: ext, url: `http://127.0.0.1:${ext}`, running: true, builtin: false }]);
    const { candidates } = (await api('GET', '/services/discover')).json;
    assert.equal(candidates.some((c) => c.localPort === web || c.localPort === ext), false, 'mounted ports are not offered again');

    assert.equal((await api('POST', '/services/mount', { name: 'again', localPort: web, externalPort: null })).status, 409);
    assert.equal((await api('POST', '/services/unmount', { localPort: web })).status, 200);
    await assert.rejects(fetchText(ext));
    assert.equal((await api('POST', '/services/unmount', { localPort: web })).status, 404);
    assert.deepEqual((await api('GET', '/services')).json.services, []);
  });

  test('a mount made while down waits for connect, survives a restart, and an occupied port is refused', async (t) => {
    const web = await serve(t, (req, res) => res.end('pong'));
    const home = makeHome(t);
    let d = await startDaemon(t, home);
    const api = (m, p, b) => call(d.port, m, p, { token: d.token, body: b });
    const wanted = await freePort();
    const m = await api('POST', '/services/mount', { name: 'localhost:1', localPort: web, externalPort: wanted });
    assert.equal(m.status, 200);
    let [svc] = (await api('GET', '/services')).json.services;
    assert.deepEqual([svc.running, svc.url, svc.externalPort], [false, null, wanted]);
    await assert.rejects(fetchText(wanted));

    await d.stop();
    d = await startDaemon(t, home);
    await api('POST', '/connect');
    [svc] = (await api('GET', '/services')).json.services;
    assert.equal(svc.running, true);
    assert.equal(await fetchText(wanted), 'pong');

    const blocker = net.createServer();
    await new Promise((r) => blocker.listen({ host: '127.0.0.1', port: 0 }, r));
    t.after(() => blocker.close());
    const other = await serve(t, (req, res) => res.end('other'));
    const clash = await api('POST', '/services/mount', { name: 'o', localPort: other, externalPort: blocker.address().port });
    assert.equal(clash.status, 409);
    assert.match(clash.json.message, /无法监听/);
    assert.equal((await api('GET', '/services')).json.services.length, 1, 'the failed mount is not kept');
  });
});

describe('diagnostics', () => {
  test('doctor measures each relay with a bounded connect and names the development daemon', async (t) => {
    const relay = net.createServer((s) => s.destroy());
    await new Promise((r) => relay.listen({ host: '127.0.0.1', port: 0 }, r));
    t.after(() => relay.close());
    const closed = await freePort();
    const relays = [
      { region: '本机', host: `127.0.0.1:${relay.address().port}` },
      { region: '关闭', host: `127.0.0.1:${closed}` },
      { region: '坏地址', host: 'no-port-here' },
    ];
    const d = await startDaemon(t, makeHome(t), { CORVANTA_RELAYS: JSON.stringify(relays) });
    const r = (await call(d.port, 'GET', '/doctor', { token: d.token })).json;
    assert.doesNotMatch(r.easytierBinary, /^\d+\.\d+/, 'not presented as an engine version');
    assert.match(r.easytierBinary, /开发版 daemon/);
    assert.equal(r.easytierRunning, false);
    assert.deepEqual(r.relays.map((x) => [x.region, x.host]), relays.map((x) => [x.region, x.host]));
    assert.equal(typeof r.relays[0].latencyMs, 'number');
    assert.equal(r.relays[1].latencyMs, null);
    assert.equal(r.relays[2].latencyMs, null);
    await call(d.port, 'POST', '/connect', { token: d.token });
    assert.equal((await call(d.port, 'GET', '/doctor', { token: d.token })).json.easytierRunning, true);
  });

  test('warm-up goes through the running console and reports each folder', async (t) => {
    const home = makeHome(t);
    const consolePort = await freePort();
    const env = { CORVANTA_CONSOLE_PORT: String(consolePort) };
    const d = await startDaemon(t, home, env);
    const offline = (await call(d.port, 'POST', '/tcc-warmup', { token: d.token })).json;
    assert.equal(offline.ok, false);
    assert.equal(offline.error, 'console_offline');
    assert.equal(typeof offline.hint, 'string');

    fs.mkdirSync(path.join(home, 'Desktop'));
    fs.mkdirSync(path.join(home, 'Documents'));
    fs.writeFileSync(path.join(home, 'Downloads'), 'a file, not a folder');
    assert.equal((await manager(t, home, ['start'], env)).answer.ok, true);

    const r = (await call(d.port, 'POST', '/tcc-warmup', { token: d.token })).json;
    assert.deepEqual(r.domains, { Desktop: 'ok', Documents: 'ok', Downloads: 'error:不是文件夹' });
    assert.equal(r.ok, false);
    fs.rmSync(path.join(home, 'Downloads'));
    fs.mkdirSync(path.join(home, 'Downloads'));
    assert.deepEqual((await call(d.port, 'POST', '/tcc-warmup', { token: d.token })).json,
      { ok: true, domains: { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' } });

    // The running console is the built-in service.
    const { services } = (await call(d.port, 'GET', '/services', { token: d.token })).json;
    assert.deepEqual(services.filter((s) => s.builtin).map((s) => [s.name, s.localPort, s.running]), [['TideDeck', consolePort, true]]);
  });

  test('warm-up names the step that failed on the way through the console', async (t) => {
    const cases = [
      { ticket: null, auto: 303, warmup: 200, error: 'no_ticket' },
      { ticket: 't1', auto: 401, warmup: 200, error: 'auth_failed' },
      { ticket: 't1', auto: 303, warmup: 404, error: 'endpoint_missing' },
      { ticket: 't1', auto: 303, warmup: 500, error: 'warmup_failed' },
    ];
    for (const c of cases) {
      const fake = await serve(t, (req, res) => {
        const url = new URL(req.url, 'http://x');
        if (url.pathname === '/api/health') return res.end(JSON.stringify({ ok: true, service: 'tidedeck' }));
        if (url.pathname === '/api/auth/auto') {
          const okTicket = url.searchParams.get('ticket') === c.ticket;
          res.writeHead(okTicket ? c.auto : 401, okTicket && c.auto < 400 ? { 'Set-Cookie': 'tidedeck_session=s; HttpOnly' } : {});
          return res.end();
        }
        if (url.pathname === '/api/tcc/warmup' && req.headers.cookie === 'tidedeck_session=s') {
          res.writeHead(c.warmup);
          return res.end('{}');
        }
        res.writeHead(404);
        res.end();
      });
      const home = makeHome(t);
      fs.mkdirSync(path.join(home, '.corvanta'), { mode: 0o700 });
      fs.writeFileSync(path.join(home, '.corvanta', 'tidedeck.json'), JSON.stringify({ port: fake, autoLoginToken: c.ticket }));
      const d = await startDaemon(t, home);
      const r = (await call(d.port, 'POST', '/tcc-warmup', { token: d.token })).json;
      assert.equal(r.ok, false, c.error);
      assert.equal(r.error, c.error);
      await d.stop();
    }
  });
});

describe('socket tables', () => {
  test('only listening sockets reachable on loopback are candidates', async () => {
    const { parseProcNetTcp, parseLsof } = await import('../../desktop/daemon/lib/services.js');
    const tcp = `  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode
   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 10 0
   1: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0 10 0
   2: 0200000A:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3 1 0 10 0
   3: 0100007F:1F91 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 4 1 0 10 0
   4: 0101007F:2328 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 5 1 0 10 0
`;
    assert.deepEqual(parseProcNetTcp(tcp), [
      { port: 8080, host: '127.0.0.1' }, { port: 3000, host: '127.0.0.1' }, { port: 9000, host: '127.0.1.1' },
    ]);
    const tcp6 = `  sl  local_address                         remote_address                        st
   0: 00000000000000000000000001000000:1388 00000000000000000000000000000000:0000 0A
   1: 00000000000000000000000000000000:1389 00000000000000000000000000000000:0000 0A
   2: 0000000000000000FFFF00000100007F:138A 00000000000000000000000000000000:0000 0A
   3: 0000000000000000FFFF00000200000A:138B 00000000000000000000000000000000:0000 0A
   4: 20010DB8000000000000000000000001:138C 00000000000000000000000000000000:0000 0A
`;
    assert.deepEqual(parseProcNetTcp(tcp6), [
      { port: 5000, host: '::1' }, { port: 5001, host: '::1' }, { port: 5002, host: '127.0.0.1' },
    ]);
    const lsof = 'p123\ncnode\nf20\nn127.0.0.1:5173\nf21\nn*:3000\nf22\nn[::1]:8888\nf23\nn192.168.1.5:22\nn[fe80::1]:99\n';
    assert.deepEqual(parseLsof(lsof), [
      { port: 5173, host: '127.0.0.1' }, { port: 3000, host: '127.0.0.1' }, { port: 8888, host: '::1' },
    ]);
  });
});
