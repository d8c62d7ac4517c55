#!/usr/bin/env node
// Development stand-in for corvanta-daemon. There is no mesh engine on development machines:
// the "network" is a configuration this daemon keeps, its peers are phones that join through the
// phone simulator, and mounted services are forwarded on loopback only.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseBoundedJson } from '#companion/json-input.js';
import { corvantaDir, ensurePrivateDir } from '#companion/private-files.js';
import { product } from '#companion/product.js';
import { ensureUserToken, tokenMatches, userTokenFile } from './lib/files.js';
import {
  accountUser, configuredRelays, consoleHealthy, consoleSettings, measureConnect,
  warmupThroughConsole,
} from './lib/probes.js';
import { Forwarder, discoverServices, pickFreePort } from './lib/services.js';
import { accountNetworkName, loadState, newNetwork, saveState } from './lib/state.js';

export const VERSION = product.version;
const MAX_BODY = 64 * 1024;

function log(line) {
  process.stdout.write(`corvanta-daemon: ${line}\n`);
}

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function isPort(n) {
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}

class Daemon {
  constructor(port) {
    this.port = port;
    this.state = loadState(log);
    this.running = false;
    this.peers = new Map(); // hostname → peer
    this.forwarders = new Map(); // localPort → Forwarder
    this.traffic = { rxBytes: 0, txBytes: 0 };
  }

  save() {
    try {
      saveState(this.state);
    } catch (err) {
      throw new HttpError(500, `保存组网配置失败：${err.message}`);
    }
  }

  networkView() {
    const n = this.state.network;
    return n && { name: n.name, virtualIp: n.virtualIp, deviceId: n.deviceId, authBound: n.authBound };
  }

  status() {
    return {
      version: VERSION,
      network: this.networkView(),
      easytier: { running: this.running },
      peers: [...this.peers.values()].map(({ ipv4, hostname, pathType, latMs }) => ({ ipv4, hostname, pathType, latMs })),
      // Nothing is relayed on this machine: phones that report a relay path show no relay name.
      activeRelay: null,
      traffic: this.running ? { ...this.traffic } : null,
    };
  }

  async startForwarder(mount) {
    if (this.forwarders.has(mount.localPort)) return;
    const f = new Forwarder(mount.localPort, this.traffic);
    await f.listen(mount.externalPort);
    this.forwarders.set(mount.localPort, f);
  }

  async stopForwarder(localPort) {
    const f = this.forwarders.get(localPort);
    if (!f) return;
    this.forwarders.delete(localPort);
    await f.close();
  }

  async connect() {
    if (this.running) return { ok: true, already: true };
    if (!this.state.network) {
      this.state.network = newNetwork();
      this.save();
    }
    this.running = true;
    const failed = [];
    for (const mount of this.state.mounts) {
      try {
        await this.startForwarder(mount);
      } catch (err) {
        failed.push(`${mount.name}（:${mount.externalPort}：${err.code ?? err.message}）`);
      }
    }
    log(`network ${this.state.network.name} up`);
    const answer = { ok: true, already: false, network: this.networkView() };
    if (failed.length) answer.warning = `以下服务未能生效：${failed.join('、')}`;
    return answer;
  }

  async disconnect() {
    this.running = false;
    this.peers.clear();
    await Promise.all([...this.forwarders.keys()].map((p) => this.stopForwarder(p)));
    return { ok: true };
  }

  async bindAuth(body) {
    if (typeof body?.accessToken !== 'string') throw new HttpError(400, '缺少 accessToken');
    const who = await accountUser(body.accessToken);
    if (who.unreachable) throw new HttpError(502, `无法连接账号服务（${who.reason}）`);
    if (!who.userId) throw new HttpError(401, `账号校验失败（账号服务返回 HTTP ${who.status}）`);
    const network = this.state.network ?? newNetwork();
    network.name = accountNetworkName(who.userId);
    network.authBound = true;
    network.accountId = who.userId;
    this.state.network = network;
    this.save();
    return { ok: true, network: this.networkView() };
  }

  async services() {
    const list = [];
    const { port } = consoleSettings();
    // Addresses are loopback ones: without a virtual network nothing here listens elsewhere.
    if (await consoleHealthy(port)) {
      list.push({
        name: 'TideDeck', localPort: port, externalPort: port, url: `http://127.0.0.1:${port}`,
        running: true, builtin: true,
      });
    }
    for (const m of this.state.mounts) {
      const running = this.forwarders.has(m.localPort);
      list.push({
        name: m.name, localPort: m.localPort, externalPort: m.externalPort,
        url: running ? `http://127.0.0.1:${m.externalPort}` : null, running, builtin: false,
      });
    }
    return { services: list };
  }

  async discover() {
    const exclude = new Set([this.port, consoleSettings().port]);
    for (const m of this.state.mounts) {
      exclude.add(m.localPort);
      exclude.add(m.externalPort);
    }
    return { candidates: await discoverServices(exclude) };
  }

  async mount(body) {
    const { name, localPort, externalPort } = body ?? {};
    if (!isPort(localPort)) throw new HttpError(400, 'localPort 必须是 1–65535 的整数');
    if (externalPort !== null && externalPort !== undefined && !isPort(externalPort)) {
      throw new HttpError(400, 'externalPort 必须是 1–65535 的整数或 null');
    }
    if (name !== undefined && typeof name !== 'string') throw new HttpError(400, 'name 必须是文本');
    if (localPort === this.port) throw new HttpError(400, '不能挂载 daemon 自己的端口');
    if (this.state.mounts.some((m) => m.localPort === localPort)) {
      throw new HttpError(409, `端口 ${localPort} 已挂载`);
    }
    if (externalPort && this.state.mounts.some((m) => m.externalPort === externalPort)) {
      throw new HttpError(409, `外部端口 ${externalPort} 已被其他服务使用`);
    }
    const mount = { name: name?.trim() || `localhost:${localPort}`, localPort, externalPort: externalPort ?? null };
    if (this.running) {
      const f = new Forwarder(localPort, this.traffic);
      try {
        mount.externalPort = await f.listen(mount.externalPort ?? 0);
      } catch (err) {
        throw new HttpError(409, `外部端口 ${mount.externalPort} 无法监听（${err.code ?? err.message}）`);
      }
      this.forwarders.set(localPort, f);
    } else if (mount.externalPort === null) {
      mount.externalPort = await pickFreePort();
    }
    this.state.mounts.push(mount);
    try {
      this.save();
    } catch (err) {
      this.state.mounts.pop();
      await this.stopForwarder(localPort);
      throw err;
    }
    log(`mounted ${localPort} on ${mount.externalPort}`);
    return { ok: true, service: { ...mount, running: this.running } };
  }

  async unmount(body) {
    const { localPort } = body ?? {};
    if (!isPort(localPort)) throw new HttpError(400, 'localPort 必须是 1–65535 的整数');
    const i = this.state.mounts.findIndex((m) => m.localPort === localPort);
    if (i < 0) throw new HttpError(404, `端口 ${localPort} 未挂载`);
    await this.stopForwarder(localPort);
    this.state.mounts.splice(i, 1);
    this.save();
    return { ok: true };
  }

  async doctor() {
    const relays = configuredRelays(log);
    const latencies = await Promise.all(relays.map((r) => measureConnect(r.host)));
    return {
      easytierBinary: `未安装（开发版 daemon：desktop/daemon/engine.js ${VERSION}，无组网引擎）`,
      easytierRunning: this.running,
      relays: relays.map((r, i) => ({ region: r.region, host: r.host, latencyMs: latencies[i] })),
      tokenFile: userTokenFile(),
    };
  }

  peerJoin(body) {
    if (!this.running) throw new HttpError(409, '组网未运行：请先在面板里点「连接」');
    const { hostname, pathType = 'p2p', latMs = 12 } = body ?? {};
    if (typeof hostname !== 'string' || hostname.trim() === '') throw new HttpError(400, '缺少 hostname');
    if (pathType !== 'p2p' && pathType !== 'relay') throw new HttpError(400, 'pathType 只能是 p2p 或 relay');
    if (typeof latMs !== 'number' || !Number.isFinite(latMs) || latMs < 0) {
      throw new HttpError(400, 'latMs 必须是非负数');
    }
    const key = hostname.trim();
    const old = this.peers.get(key);
    const peer = { ipv4: old?.ipv4 ?? this.peerAddress(), hostname: key, pathType, latMs };
    this.peers.set(key, peer);
    return { ok: true, peer };
  }

  peerAddress() {
    const [a, b, c, own] = this.state.network.virtualIp.split('.').map(Number);
    const used = new Set([own, ...[...this.peers.values()].map((p) => Number(p.ipv4.split('.')[3]))]);
    for (let d = 201; d < 255; d++) if (!used.has(d)) return `${a}.${b}.${c}.${d}`;
    throw new HttpError(409, '对端数量已达上限');
  }

  peerLeave(body) {
    const hostname = typeof body?.hostname === 'string' ? body.hostname.trim() : '';
    if (hostname === '') throw new HttpError(400, '缺少 hostname');
    if (!this.peers.delete(hostname)) throw new HttpError(404, `没有名为 ${hostname} 的对端`);
    return { ok: true };
  }

  routes() {
    return {
      'GET /status': () => this.status(),
      'GET /doctor': () => this.doctor(),
      'POST /connect': () => this.connect(),
      'POST /disconnect': () => this.disconnect(),
      'POST /bind-auth': (b) => this.bindAuth(b),
      'GET /services': () => this.services(),
      'GET /services/discover': () => this.discover(),
      'POST /services/mount': (b) => this.mount(b),
      'POST /services/unmount': (b) => this.unmount(b),
      'POST /tcc-warmup': () => warmupThroughConsole(),
      'POST /dev/peers/join': (b) => this.peerJoin(b),
      'POST /dev/peers/leave': (b) => this.peerLeave(b),
    };
  }

  async shutdown() {
    await this.disconnect();
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new HttpError(413, '请求体过大'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

export function createServer(daemon) {
  const table = daemon.routes();
  const paths = new Set(Object.keys(table).map((k) => k.split(' ')[1]));
  return http.createServer(async (req, res) => {
    try {
      if (!tokenMatches(req.headers.authorization)) {
        send(res, 401, { error: '未授权：缺少或错误的 API token（见 ~/.corvanta/api-token）' });
        return;
      }
      const urlPath = new URL(req.url, 'http://127.0.0.1').pathname;
      const handler = table[`${req.method} ${urlPath}`];
      if (!handler) {
        if (paths.has(urlPath)) throw new HttpError(405, `${urlPath} 不支持 ${req.method}`);
        throw new HttpError(404, `没有这个接口：${urlPath}`);
      }
      const text = await readBody(req);
      let body = null;
      if (text.trim() !== '') {
        try {
          body = parseBoundedJson(text);
        } catch (err) {
          throw new HttpError(400, `请求体不是合法 JSON：${err.message}`);
        }
      }
      send(res, 200, await handler(body));
    } catch (err) {
      if (err instanceof HttpError) {
        send(res, err.status, { message: err.message });
      } else {
        log(`internal error on ${req.method} ${req.url}: ${err.stack ?? err}`);
        send(res, 500, { message: `daemon 内部错误：${err.message}` });
      }
    }
  });
}

function configuredPort() {
  const raw = process.env.CORVANTA_DAEMON_PORT;
  if (raw === undefined || raw === '') return product.daemon.port;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < 0 || n > 65535) {
    process.stderr.write(`corvanta-daemon: CORVANTA_DAEMON_PORT 无效：${raw}\n`);
    process.exit(2);
  }
  return n;
}

async function main() {
  ensurePrivateDir();
  if (ensureUserToken()) log(`created API token file ${userTokenFile()}`);
  const daemon = new Daemon(configuredPort());
  const server = createServer(daemon);
  server.on('error', (err) => {
    const why = err.code === 'EADDRINUSE'
      ? `端口 ${daemon.port} 已被占用（是否已有 daemon 在运行？）`
      : err.message;
    process.stderr.write(`corvanta-daemon: 无法监听 127.0.0.1:${daemon.port}：${why}\n`);
    process.exit(1);
  });
  server.listen({ host: '127.0.0.1', port: daemon.port }, () => {
    daemon.port = server.address().port;
    const pidFile = path.join(corvantaDir(), 'daemon.pid');
    fs.writeFileSync(pidFile, `${process.pid}\n`, { mode: 0o600 });
    log(`${VERSION} listening on http://127.0.0.1:${daemon.port}`);
    let stopping = false;
    const stop = async () => {
      if (stopping) return;
      stopping = true;
      server.close();
      server.closeAllConnections();
      await daemon.shutdown();
      try {
        if (fs.readFileSync(pidFile, 'utf8').trim() === String(process.pid)) fs.rmSync(pidFile);
      } catch {
        // Already gone.
      }
      process.exit(0);
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  });
}

main().catch((err) => {
  process.stderr.write(`corvanta-daemon: ${err.message}\n`);
  process.exit(1);
});
