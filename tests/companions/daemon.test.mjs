import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { discoverServices } from '../../desktop/daemon/lib/services.js';
import { call, enrolAnswer, freePort, makeHome, manager, serve, startDaemon } from './helpers.mjs';
import { DAEMON_COMMANDS } from '../helpers/contract.mjs';
import { PRODUCT } from '../helpers/product.mjs';

// Every request the core's daemon commands send.
const ROUTES = [
  ...DAEMON_COMMANDS.map(({ daemon }) => [daemon.method, daemon.path]),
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
  test('connect before enrolment answers a Chinese error and hint; the device id is kept across restarts', async (t) => {
    const home = makeHome(t);
    let d = await startDaemon(t, home);
    const s = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    assert.deepEqual(s, { version: PRODUCT.version, network: null, easytier: { running: false }, peers: [], activeRelay: null, traffic: null });
    const c = await call(d.port, 'POST', '/connect', { token: d.token });
    assert.equal(c.status, 200);
    assert.match(c.json.error, /尚未登记/);
    assert.match(c.json.hint, /登录/);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).json.easytier.running, false);
    const saved = JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'daemon-network.json'), 'utf8'));
    assert.match(saved.deviceId, /^[0-9a-f-]{36}$/);
    await d.stop();
    d = await startDaemon(t, home);
    assert.equal(JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'daemon-network.json'), 'utf8')).deviceId, saved.deviceId);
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

  test('bind-auth enrols the public key only, keeps the key across enrolments, and binds only what the authority signed', async (t) => {
    const seen = [];
    let delayMs = 0;
    const account = await serve(t, (req, res) => {
      let text = '';
      req.on('data', (c) => { text += c; });
      req.on('end', () => {
        seen.push({ url: req.url, auth: req.headers.authorization, apikey: req.headers.apikey, body: JSON.parse(text || 'null') });
        setTimeout(() => {
          const ok = req.headers.authorization === 'Bearer good-access';
          res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(ok ? enrolAnswer('10.144.0.7') : { message: '登录已失效' }));
        }, delayMs);
      });
    });
    const home = makeHome(t);
    const state = path.join(home, 'state');
    const d = await startDaemon(t, home, { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${account}`, CORVANTA_DAEMON_STATE_DIR: state });

    const bad = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'expired' } });
    assert.equal(bad.status, 401);
    assert.match(bad.json.message, /登录已失效/);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).json.network, null);

    // A slow account service does not hold up other calls.
    delayMs = 1500;
    const started = Date.now();
    const binding = call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'good-access' } });
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).status, 200);
    assert.ok(Date.now() - started < 1000, 'status answered while bind-auth waits');
    assert.equal((await binding).status, 200);
    delayMs = 0;

    const { network } = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    assert.equal(network.authBound, true);
    assert.equal(network.virtualIp, '10.144.0.7');
    const last = seen.at(-1);
    assert.deepEqual([last.url, last.auth, last.apikey], ['/mesh/v1/enrol/computer', 'Bearer good-access', PRODUCT.accountService.developmentKey]);
    assert.equal(last.body.deviceId, network.deviceId);
    assert.match(last.body.publicKey, /^-----BEGIN NEBULA X25519 PUBLIC KEY-----/);
    assert.doesNotMatch(JSON.stringify(seen), /PRIVATE KEY/, 'the private key never leaves');

    const mesh = path.join(state, 'mesh');
    assert.equal(fs.statSync(state).mode & 0o777, 0o700);
    assert.equal(fs.statSync(mesh).mode & 0o777, 0o700);
    for (const f of ['host.key', 'enrolment.json']) assert.equal(fs.statSync(path.join(mesh, f)).mode & 0o777, 0o600, f);
    const key = fs.readFileSync(path.join(mesh, 'host.key'), 'utf8');
    assert.equal((await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'good-access' } })).status, 200);
    assert.equal(fs.readFileSync(path.join(mesh, 'host.key'), 'utf8'), key, 'a new enrolment keeps the key');
    assert.equal(seen.at(-1).body.publicKey, last.body.publicKey);
  });

  test('bind-auth reports an unreachable account service and an answer that is not an enrolment', async (t) => {
    const closed = await freePort();
    let d = await startDaemon(t, makeHome(t), { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${closed}` });
    let r = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'x' } });
    assert.equal(r.status, 502);
    assert.match(r.json.message, /无法连接账号服务/);
    await d.stop();
    const odd = await serve(t, (req, res) => res.end(JSON.stringify({ id: 'user-42' })));
    d = await startDaemon(t, makeHome(t), { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${odd}` });
    r = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'x' } });
    assert.equal(r.status, 502);
    assert.match(r.json.message, /拒绝/);
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).json.network, null);
  });

  test('bind-auth follows no redirect, bounds the answer, and names the system\'s reason', async (t) => {
    let followed = 0;
    const elsewhere = await serve(t, (req, res) => {
      followed += 1;
      res.end(JSON.stringify(enrolAnswer('10.144.0.9')));
    });
    const cases = [
      ['a redirect', (req, res) => { res.writeHead(307, { Location: `http://127.0.0.1:${elsewhere}${req.url}` }); res.end(); }, /^无法连接账号服务（.*redirect.*）$/],
      ['an answer one byte over 1 MB', (req, res) => res.end(`"${'x'.repeat(1024 * 1024 - 1)}"`), /^无法连接账号服务（账号服务的回答过大）$/],
      ['an answer of exactly 1 MB that is no enrolment', (req, res) => res.end(`"${'x'.repeat(1024 * 1024 - 2)}"`), /拒绝了本机的组网登记/],
    ];
    for (const [what, handler, message] of cases) {
      const port = await serve(t, handler);
      const d = await startDaemon(t, makeHome(t), { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${port}` });
      const r = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'x' } });
      assert.equal(r.status, 502, what);
      assert.match(r.json.message, message, what);
      await d.stop();
    }
    assert.equal(followed, 0, 'the redirect was not followed');
    const closed = await freePort();
    const d = await startDaemon(t, makeHome(t), { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${closed}` });
    const r = await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'x' } });
    assert.equal(r.json.message, '无法连接账号服务（ECONNREFUSED）');
  });

  test('connect names what is missing: the engine, the capability or the tun device', async (t) => {
    const account = await serve(t, (req, res) => res.end(JSON.stringify(enrolAnswer('10.144.0.9'))));
    const cases = [
      { env: { CORVANTA_NEBULA: '/nonexistent/nebula' }, error: /找不到组网引擎/, hint: /nebula/ },
      // A daemon started without the capability, as a plain user or a service unit lacking it.
      { wrap: ['setpriv', '--bounding-set', '-net_admin', '--'], error: /CAP_NET_ADMIN/, hint: /系统服务|root/ },
      // A machine (or container) without the tun device: a private mount hides /dev/net.
      { wrap: ['unshare', '-m', 'sh', '-c', 'mount -t tmpfs none /dev/net && exec "$@"', 'sh'], error: /TUN/, hint: /modprobe tun/ },
    ];
    for (const c of cases) {
      const env = { CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${account}`, ...c.env };
      const d = await startDaemon(t, makeHome(t), env, { wrap: c.wrap });
      assert.equal((await call(d.port, 'POST', '/bind-auth', { token: d.token, body: { accessToken: 'a' } })).status, 200);
      const r = (await call(d.port, 'POST', '/connect', { token: d.token })).json;
      assert.match(r.error, c.error);
      assert.match(r.hint, c.hint);
      await d.stop();
    }
  });
});

function fetchText(port, p = '/') {
  return fetch(`http://127.0.0.1:${port}${p}`, { signal: AbortSignal.timeout(5000) }).then((r) => r.text());
}

describe('bounded input', () => {
  test('the door holds: slow headers are cut, and connections beyond the cap are refused at once', async (t) => {
    const d = await startDaemon(t, makeHome(t));
    const open = () => new Promise((resolve, reject) => {
      const s = net.connect(d.port, '127.0.0.1', () => resolve(s));
      s.once('error', reject);
      // Read what comes (a 408), or the socket never reports its end.
      s.resume();
    });
    const closedWithin = (s, ms) => new Promise((resolve) => {
      if (s.destroyed) return resolve(true);
      const timer = setTimeout(() => resolve(false), ms);
      s.once('close', () => {
        clearTimeout(timer);
        resolve(true);
      });
    });
    const slow = await open();
    slow.on('error', () => {});
    slow.write('GET /status HTTP/1.1\r\nHost: x\r\n');
    const started = Date.now();
    assert.equal(await closedWithin(slow, 14_000), true, 'headers that never end are cut');
    assert.ok(Date.now() - started >= 9000, `cut after ${Date.now() - started} ms`);
    const idle = [];
    t.after(() => idle.forEach((s) => s.destroy()));
    for (let i = 0; i < 64; i++) idle.push(await open());
    const extra = await open();
    extra.on('error', () => {});
    assert.equal(await closedWithin(extra, 2000), true, 'the 65th connection is closed');
    idle.forEach((s) => s.destroy());
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await call(d.port, 'GET', '/status', { token: d.token })).status, 200);

  });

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
    // The fixed daemon port is left out as the daemon does: other suites' stand-ins listen there.
    const candidates = await discoverServices(new Set([PRODUCT.daemon.port]), { deadlineMs: 1500 });
    const took = Date.now() - started;
    // Without the bound, four rounds of one-second probes.
    assert.ok(took < 2500, `took ${took} ms`);
    const silentPorts = new Set(silent.map((server) => server.address().port));
    assert.equal(candidates.some((c) => silentPorts.has(c.localPort)), false);
    assert.deepEqual(candidates.find((c) => c.localPort === web), { name: 'Early', localPort: web, kind: 'website' });
  });

  test('a mount made while down is kept, survives a restart, and waits for the mesh', async (t) => {
    const web = await serve(t, (req, res) => res.end('pong'));
    const home = makeHome(t);
    let d = await startDaemon(t, home);
    const api = (m, p, b) => call(d.port, m, p, { token: d.token, body: b });
    const wanted = await freePort();
    assert.equal((await api('POST', '/services/mount', { name: 'localhost:1', localPort: web, externalPort: wanted })).status, 200);
    const chosen = await api('POST', '/services/mount', { name: 'auto', localPort: await freePort(), externalPort: null });
    assert.equal(chosen.status, 200);
    assert.ok(Number.isInteger(chosen.json.service.externalPort));
    await d.stop();
    d = await startDaemon(t, home);
    const [svc] = (await api('GET', '/services')).json.services;
    assert.deepEqual([svc.running, svc.url, svc.externalPort], [false, null, wanted]);
    await assert.rejects(fetchText(wanted), 'nothing listens on loopback for a mount');
    assert.equal((await api('POST', '/services/mount', { name: 'again', localPort: web, externalPort: null })).status, 409);
    assert.equal((await api('POST', '/services/mount', { name: 'clash', localPort: await freePort(), externalPort: wanted })).status, 409);
    assert.equal((await api('POST', '/services/unmount', { localPort: web })).status, 200);
    assert.equal((await api('POST', '/services/unmount', { localPort: web })).status, 404);
  });
});

describe('diagnostics', () => {
  test('doctor names the installed engine by its version, and says when it is missing', async (t) => {
    let d = await startDaemon(t, makeHome(t));
    let r = (await call(d.port, 'GET', '/doctor', { token: d.token })).json;
    assert.match(r.easytierBinary, /^\d+\.\d+\.\d+/);
    assert.equal(r.easytierRunning, false);
    assert.deepEqual(r.relays, [], 'no relays before enrolment');
    await d.stop();
    d = await startDaemon(t, makeHome(t), { CORVANTA_NEBULA: '/nonexistent/nebula' });
    r = (await call(d.port, 'GET', '/doctor', { token: d.token })).json;
    assert.doesNotMatch(r.easytierBinary, /^\d+\.\d+/);
    assert.match(r.easytierBinary, /未安装/);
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

  test('the ticket never goes to another user who took the console port', async (t) => {
    // A server of another user that answers like the console and notes every path it is asked.
    const squatter = `
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        print(self.path, flush=True)
        body = b'{"ok":true,"service":"tidedeck"}'
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
`;
    const child = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', squatter],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => child.kill('SIGKILL'));
    let seen = '';
    child.stdout.setEncoding('utf8').on('data', (chunk) => { seen += chunk; });
    for (let i = 0; i < 100 && !/^\d+\n/.test(seen); i++) await new Promise((r) => setTimeout(r, 50));
    const port = Number(seen.split('\n')[0]);
    assert.ok(port > 0, `the squatter did not start: ${seen}`);

    const home = makeHome(t);
    fs.mkdirSync(path.join(home, '.corvanta'), { mode: 0o700 });
    fs.writeFileSync(path.join(home, '.corvanta', 'tidedeck.json'), JSON.stringify({ port, autoLoginToken: 'secret-ticket' }));
    const d = await startDaemon(t, home);
    const r = (await call(d.port, 'POST', '/tcc-warmup', { token: d.token })).json;
    assert.equal(r.error, 'console_offline');
    assert.deepEqual(seen.split('\n').slice(1).filter(Boolean), ['/api/health'], 'the squatter got no ticket');
  });
});

describe('socket tables', () => {
  test('the owners of what 127.0.0.1:PORT reaches: IPv4 loopback and any, IPv6 any', async () => {
    const { loopbackOwners } = await import('../../desktop/daemon/lib/services.js');
    const head = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n';
    const row = (addr, state, uid) => `   0: ${addr} 00000000:0000 ${state} 00000000:00000000 00:00000000 00000000 ${uid} 0 1 1 0 10 0\n`;
    const cases = [
      [row('0100007F:1F90', '0A', 1000), [1000]], // 127.0.0.1:8080
      [row('00000000:1F90', '0A', 65534), [65534]], // 0.0.0.0:8080
      [row('0100007F:1F90', '01', 65534), []], // connected, not listening
      [row('0100007F:1F91', '0A', 65534), []], // another port
      [row('0200000A:1F90', '0A', 65534), []], // 10.0.0.2: not reached through loopback
      [row('00000000000000000000000000000000:1F90', '0A', 65534), [65534]], // [::]:8080
      [row('00000000000000000000000001000000:1F90', '0A', 65534), []], // [::1]:8080 takes no IPv4
    ];
    for (const [table, owners] of cases) assert.deepEqual(loopbackOwners(head + table, 8080), owners, table);
  });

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
