#!/usr/bin/env node
// The TideDeck console: a phone-first web terminal. It listens on loopback (IPv4 and IPv6) and,
// while the mesh is up, on the mesh address; it hands a shell only to a holder of the current
// auto-login ticket or the administrator password, from its own origin. The manager starts it
// detached; it reads its settings on every sign-in, so a new ticket works without a restart.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { ensurePrivateDir, writeFileAtomic } from '#companion/private-files.js';
import { parseBoundedJson, readBoundedBody } from '#companion/json-input.js';
import { consolePort, files, readSettings, sameSecret } from '../lib/settings.js';
import { findOnPath } from '../lib/providers.js';
import { HostRule, SECRET_HEADER, SignIns, secretFromProtocols } from './guard.js';
import { MeshWatch } from './mesh.js';
import { loadAssets } from './assets.js';
import { DEFAULT_IDLE_MS, Sessions } from './terminals.js';
import { recentFolders, rememberFolder } from './folders.js';

const MAX_CONNECTIONS = 128;
const MAX_SOCKETS = 32; // attached terminal pages
const BODY_LIMIT = 16 * 1024;
const PING_MS = 25 * 1000;

function log(line) {
  process.stdout.write(`${new Date().toISOString()} tidedeck: ${line}\n`);
}

function settingsOrEmpty() {
  try {
    return readSettings();
  } catch (err) {
    log(`settings unreadable: ${err.message}`);
    return {};
  }
}

// The page's own script and styles only; xterm.js sets styles of its own elements at run time.
const CSP = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const SECURITY_HEADERS = {
  'Content-Security-Policy': CSP,
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
  'X-Frame-Options': 'DENY',
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Cache-Control': 'no-store',
};

function send(res, status, body, type, extra = {}) {
  res.writeHead(status, { ...SECURITY_HEADERS, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra });
  res.end(body);
}

const sendJson = (res, status, value, extra) =>
  send(res, status, JSON.stringify(value), 'application/json; charset=utf-8', extra);

function redirect(res, location, extra = {}) {
  res.writeHead(303, { ...SECURITY_HEADERS, Location: location, 'Content-Length': 0, ...extra });
  res.end();
}

async function readJson(req) {
  if (!/^application\/json\b/.test(req.headers['content-type'] ?? '')) {
    throw Object.assign(new Error('请求须为 JSON'), { status: 415 });
  }
  try {
    const value = parseBoundedJson(
      await readBoundedBody(req, BODY_LIMIT, () => Object.assign(new Error('请求体过大'), { status: 413 })),
      8,
    );
    if (value && typeof value === 'object' && !Array.isArray(value)) return value;
  } catch (err) {
    if (err.status) throw err;
  }
  throw Object.assign(new Error('请求内容不是有效的 JSON 对象'), { status: 400 });
}

function withTimeout(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(Object.assign(new Error('timeout'), { code: 'timeout' })), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

const FOLDER_ERRORS = {
  ENOENT: '文件夹不存在', EACCES: '无权限', EPERM: '无权限', ENOTDIR: '不是文件夹', timeout: 'timeout',
};

/** Lists each folder once; on macOS the first listing is what makes the system ask for access. */
async function warmupFolders() {
  const domains = {};
  await Promise.all(['Desktop', 'Documents', 'Downloads'].map(async (name) => {
    try {
      await withTimeout(fsp.readdir(path.join(os.homedir(), name)), 5000);
      domains[name] = 'ok';
    } catch (err) {
      domains[name] = `error:${FOLDER_ERRORS[err.code] ?? err.code ?? err.message}`;
    }
  }));
  return domains;
}

/** The coding tools offered as one-tap sessions, as the manager detects them. */
function tools() {
  const claude = findOnPath('claude');
  return claude ? [{ id: 'claude', label: 'Claude Code', path: claude }] : [];
}

class Console {
  constructor(port, { idleMs, signInMs }) {
    this.port = port;
    this.hosts = new HostRule(port);
    this.signIns = new SignIns(signInMs);
    this.assets = loadAssets();
    this.connections = new Set();
    this.sockets = new Set();
    this.sessions = new Sessions({ idleMs, onChange: (list) => this.publish(list) });
    this.wss = new WebSocketServer({
      noServer: true,
      maxPayload: 64 * 1024,
      perMessageDeflate: false,
      handleProtocols: (protocols) => (protocols.has('tidedeck') ? 'tidedeck' : false),
    });
    this.servers = new Map(); // address → http.Server
  }

  /** The session list for the manager (and so the panel): names only, no secrets. */
  publish(list) {
    clearTimeout(this.publishTimer);
    this.publishTimer = setTimeout(() => {
      try {
        writeFileAtomic(files.sessions(), `${JSON.stringify({ pid: process.pid, sessions: list.map((s) => ({
          name: s.name, kind: s.kind, attached: s.attached, createdAt: s.createdAt,
        })) })}\n`);
      } catch (err) {
        log(`session list not written: ${err.message}`);
      }
    }, 100);
  }

  makeServer(address, { meshOnly }) {
    // Node checks the header and request timeouts only as often as connectionsCheckingInterval
    // (30 s unless told): every 2 s, a slow sender is cut off near the bound.
    const server = http.createServer({
      headersTimeout: 10000, requestTimeout: 20000, keepAliveTimeout: 5000, connectionsCheckingInterval: 2000,
    },
      (req, res) => {
        this.handle(req, res).catch((err) => {
          if (err.status) return sendJson(res, err.status, { ok: false, error: err.message });
          log(`error on ${req.method} ${req.url.split('?')[0]}: ${err.message}`);
          if (!res.headersSent) sendJson(res, 500, { ok: false, error: '控制台内部错误' });
          else res.destroy();
        });
      });
    server.timeout = 60000;
    server.on('connection', (socket) => {
      if (meshOnly && !meshOnly(socket.remoteAddress)) {
        socket.destroy();
        return;
      }
      // At the cap, the oldest connection with no request under way makes room: idle
      // connections someone opened by the thousand never lock the user out.
      if (this.connections.size >= MAX_CONNECTIONS) {
        const idle = [...this.connections].find((c) => !c.busy);
        if (!idle) {
          socket.destroy();
          return;
        }
        idle.destroy();
        this.connections.delete(idle);
      }
      this.connections.add(socket);
      socket.once('close', () => this.connections.delete(socket));
    });
    server.on('request', (req, res) => {
      req.socket.busy = true;
      res.once('close', () => { req.socket.busy = false; });
    });
    server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
    server.on('clientError', (err, socket) => socket.destroy());
    return server;
  }

  listen(address, opts = {}) {
    return new Promise((resolve, reject) => {
      const server = this.makeServer(address, opts);
      server.once('error', reject);
      server.listen({ host: address, port: this.port, ipv6Only: address.includes(':') }, () => {
        server.removeListener('error', reject);
        server.on('error', (err) => log(`listener ${address}: ${err.code ?? err.message}`));
        this.servers.set(address, server);
        resolve(server);
      });
    });
  }

  unlisten(address) {
    const server = this.servers.get(address);
    if (!server) return;
    this.servers.delete(address);
    server.close();
    server.closeAllConnections();
  }

  originOk(req) {
    const own = this.hosts.originOf(req.headers.host);
    return own !== null && req.headers.origin === own;
  }

  /** The sign-in when the request carries the cookie and the page secret (and, to change anything, our Origin). */
  signedIn(req, changing) {
    if (changing && !this.originOk(req)) return null;
    return this.signIns.check(req, req.headers[SECRET_HEADER]);
  }

  async handle(req, res) {
    if (this.hosts.originOf(req.headers.host) === null) {
      return send(res, 421, '主机名不被接受', 'text/plain; charset=utf-8');
    }
    const url = new URL(req.url, 'http://console.invalid');
    const route = `${req.method} ${url.pathname}`;
    const asset = req.method === 'GET' ? this.assets.get(url.pathname) : null;
    if (asset) {
      const gzip = /\bgzip\b/.test(req.headers['accept-encoding'] ?? '');
      return send(res, 200, gzip ? asset.gzip : asset.body, asset.type,
        { ...(gzip ? { 'Content-Encoding': 'gzip' } : {}), Vary: 'Accept-Encoding' });
    }
    switch (route) {
      case 'GET /api/health':
        return sendJson(res, 200, { ok: true, service: 'tidedeck', pid: process.pid, port: this.port });
      case 'GET /api/auth/auto': {
        if (!sameSecret(url.searchParams.get('ticket'), settingsOrEmpty().autoLoginToken)) {
          return redirect(res, '/?auto=failed');
        }
        // The ticket leaves the address bar; the page secret travels in the fragment, which the
        // browser never sends anywhere and the page removes at once.
        const s = this.signIns.create();
        return redirect(res, `/#k=${s.secret}`, { 'Set-Cookie': s.cookie });
      }
      case 'POST /api/auth/login': {
        if (!this.originOk(req)) return sendJson(res, 403, { ok: false, error: '来源不被接受' });
        const wait = this.signIns.passwordWait();
        if (wait > 0) {
          return sendJson(res, 429, { ok: false, error: `尝试次数过多，请 ${wait} 秒后再试` }, { 'Retry-After': String(wait) });
        }
        const form = await readJson(req);
        const settings = settingsOrEmpty();
        const ok = typeof settings.adminUser === 'string' && form.username === settings.adminUser &&
          sameSecret(form.password, settings.adminPassword);
        if (!ok) {
          this.signIns.passwordFailed();
          return sendJson(res, 401, { ok: false, error: '用户名或密码错误' });
        }
        const s = this.signIns.create();
        return sendJson(res, 200, { ok: true, secret: s.secret }, { 'Set-Cookie': s.cookie });
      }
      case 'POST /api/tcc/warmup': {
        // The daemon asks this with the cookie of a ticket sign-in; it only lists three folders
        // and answers whether that worked. A browser's request from another origin is refused.
        if (req.headers.origin !== undefined && !this.originOk(req)) {
          return sendJson(res, 403, { ok: false, error: '来源不被接受' });
        }
        if (!this.signIns.fromCookie(req)) return sendJson(res, 401, { ok: false, error: '未登录' });
        return sendJson(res, 200, { ok: true, domains: await warmupFolders() });
      }
      default:
        break;
    }
    if (!url.pathname.startsWith('/api/')) return sendJson(res, 404, { ok: false, error: '未找到' });
    const changing = req.method !== 'GET' && req.method !== 'HEAD';
    const me = this.signedIn(req, changing);
    if (route === 'GET /api/session') return sendJson(res, 200, { authenticated: me !== null });
    if (!me) return sendJson(res, 401, { ok: false, error: '未登录或登录已过期' });
    return this.api(req, res, url, route, me);
  }

  async api(req, res, url, route, me) {
    if (route === 'POST /api/auth/logout') {
      this.signIns.end(me.id);
      for (const ws of this.sockets) if (ws.signIn === me.id) ws.close(4001);
      return sendJson(res, 200, { ok: true }, { 'Set-Cookie': 'tidedeck_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0' });
    }
    if (route === 'GET /api/sessions') {
      return sendJson(res, 200, {
        ok: true, sessions: this.sessions.list(), tools: tools().map(({ id, label }) => ({ id, label })),
        folders: recentFolders(this.sessions.folders()),
      });
    }
    if (route === 'POST /api/sessions') {
      const body = await readJson(req);
      let tool = null;
      let cwd = os.homedir();
      if (body.tool !== undefined) {
        tool = tools().find((t) => t.id === body.tool);
        if (!tool) return sendJson(res, 404, { ok: false, error: '未找到该编程工具' });
        if (typeof body.cwd === 'string') cwd = body.cwd;
        if (!path.isAbsolute(cwd) || !fs.statSync(cwd, { throwIfNoEntry: false })?.isDirectory()) {
          return sendJson(res, 400, { ok: false, error: '文件夹不存在' });
        }
      }
      const session = this.sessions.create({
        name: body.name, tool: tool?.path ?? null, toolName: tool?.label, cwd, cols: body.cols, rows: body.rows,
      });
      if (tool) rememberFolder(cwd);
      return sendJson(res, 200, { ok: true, session: session.summary() });
    }
    const m = /^POST \/api\/sessions\/([A-Za-z0-9_-]{1,32})\/(rename|close)$/.exec(route);
    const session = m && this.sessions.get(m[1]);
    if (!session) return sendJson(res, 404, { ok: false, error: '会话不存在或已结束' });
    if (m[2] === 'close') {
      session.close();
      return sendJson(res, 200, { ok: true });
    }
    const body = await readJson(req);
    if (!this.sessions.rename(session.id, body.name)) return sendJson(res, 400, { ok: false, error: '名称不能为空' });
    return sendJson(res, 200, { ok: true, session: session.summary() });
  }

  upgrade(req, socket, head) {
    // A terminal socket counts against its own cap, not the connection cap.
    this.connections.delete(socket);
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      socket.destroy();
    };
    socket.on('error', () => {});
    const url = new URL(req.url, 'http://console.invalid');
    if (this.hosts.originOf(req.headers.host) === null) return refuse(421, 'Misdirected Request');
    if (url.pathname !== '/api/terminal') return refuse(404, 'Not Found');
    if (!this.originOk(req)) return refuse(403, 'Forbidden');
    const me = this.signIns.check(req, secretFromProtocols(req.headers['sec-websocket-protocol']));
    if (!me) return refuse(401, 'Unauthorized');
    const session = this.sessions.get(url.searchParams.get('id') ?? '');
    if (!session) return refuse(404, 'Not Found');
    if (this.sockets.size >= MAX_SOCKETS) return refuse(503, 'Service Unavailable');
    this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(ws, session, url, me.id));
  }

  attach(ws, session, url, signIn) {
    this.sockets.add(ws);
    ws.signIn = signIn;
    const client = {
      unacked: 0,
      queue: null,
      send: (frame) => ws.send(frame, { binary: true }),
      control: (value) => ws.send(JSON.stringify(value)),
      buffered: () => ws.bufferedAmount,
    };
    let alive = true;
    ws.on('pong', () => { alive = true; });
    const ping = setInterval(() => {
      // A sign-in that expired or signed out takes its terminals with it.
      if (!alive || !this.signIns.live(signIn)) return ws.terminate();
      alive = false;
      ws.ping();
    }, PING_MS);
    ping.unref();
    ws.on('message', (data, binary) => {
      if (binary) return;
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        return;
      }
      if (msg?.t === 'in' && typeof msg.d === 'string') session.input(msg.d);
      else if (msg?.t === 'resize') session.resize(msg.cols, msg.rows);
      else if (msg?.t === 'ack') session.ack(client, msg.n, msg.e);
    });
    ws.on('close', () => {
      clearInterval(ping);
      this.sockets.delete(ws);
      session.detach(client);
    });
    ws.on('error', () => {});
    client.control({ t: 'hello', id: session.id, name: session.name });
    session.attach(client, Number(url.searchParams.get('cols')), Number(url.searchParams.get('rows')));
  }

  stop() {
    this.sessions.endAll();
    this.signIns.clear();
    for (const ws of this.sockets) ws.terminate();
    for (const address of [...this.servers.keys()]) this.unlisten(address);
    fs.rmSync(files.sessions(), { force: true });
  }
}

async function main() {
  ensurePrivateDir();
  const arg = Number(process.argv[2]);
  const port = Number.isInteger(arg) && arg > 0 && arg < 65536 ? arg : consolePort(settingsOrEmpty());
  // Shorter bounds for tests; the defaults are 8 hours idle and 12 hours per sign-in.
  const bound = (name) => {
    const v = Number(process.env[name]);
    return Number.isInteger(v) && v > 0 ? v : undefined;
  };
  const app = new Console(port, {
    idleMs: bound('TIDEDECK_IDLE_MS') ?? DEFAULT_IDLE_MS, signInMs: bound('TIDEDECK_SIGNIN_MS'),
  });
  try {
    await app.listen('127.0.0.1');
    try {
      await app.listen('::1');
    } catch (err) {
      // A machine without IPv6 has no ::1 to guard; anyone else holding it is an error, since
      // "localhost" would reach them.
      if (err.code !== 'EADDRNOTAVAIL' && err.code !== 'EAFNOSUPPORT') throw err;
      log('IPv6 loopback unavailable; listening on 127.0.0.1 only');
    }
  } catch (err) {
    process.stderr.write(`tidedeck: 无法监听端口 ${port}：${err.code ?? err.message}\n`);
    app.stop();
    process.exit(1);
  }
  const mesh = new MeshWatch({
    onAddress: async (address, previous) => {
      if (previous) app.unlisten(previous);
      app.hosts.meshAddress = address;
      if (!address) return;
      try {
        await app.listen(address, { meshOnly: (remote) => mesh.inMesh(remote) });
        log(`listening on mesh address ${address}:${port}`);
      } catch (err) {
        log(`mesh address ${address}: ${err.code ?? err.message}`);
      }
    },
  });
  mesh.start();
  fs.writeFileSync(files.pid(), `${process.pid}\n`, { mode: 0o600 });
  app.publish([]);
  log(`listening on http://127.0.0.1:${port} and [::1]:${port}`);
  const stop = () => {
    mesh.stop();
    app.stop();
    try {
      if (fs.readFileSync(files.pid(), 'utf8').trim() === String(process.pid)) fs.rmSync(files.pid());
    } catch {
      // Already gone.
    }
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGHUP', () => {}); // Outlives the terminal or app that started it.
}

main();
