#!/usr/bin/env node
// corvanta-daemon: supervises the mesh engine (Debian's nebula), answers the panel's calls from
// what the engine reports, and publishes mounted services on the computer's mesh address.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import v8 from 'node:v8';
import { parseBoundedJson, readBoundedBody } from '#companion/json-input.js';
import { ensurePrivateDir } from '#companion/private-files.js';
import { meshAddress } from '#companion/mesh.js';
import { product } from '#companion/product.js';
import { ensureUserToken, tokenMatches, userTokenFile } from './lib/files.js';
import { MeshError, MeshNode } from './lib/mesh-node.js';
import { DEV_ACCOUNT_KEY, consoleHealthy, consoleSettings, warmupThroughConsole } from './lib/probes.js';
import { MeshForwarder, discoverServices, pickFreePort } from './lib/services.js';
import { accountNetworkName, daemonStateDir, loadState, newDeviceId, saveState } from './lib/state.js';

// The daemon idles between short bursts of parsing (a hostmap of 250 peers is 230 KB of JSON):
// with V8's default growth the heap kept about 10 MB of garbage between collections. Its own
// work is small, so the slower, smaller heap costs little CPU.
v8.setFlagsFromString('--optimize-for-size');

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
    if (!this.state.deviceId) {
      this.state.deviceId = this.state.network?.deviceId ?? newDeviceId();
      this.save();
    }
    this.mesh = new MeshNode({
      stateDir: daemonStateDir(),
      account: {
        url: (process.env.CORVANTA_ACCOUNT_URL || product.accountService.developmentUrl).replace(/\/+$/, ''),
        key: process.env.CORVANTA_ACCOUNT_KEY || DEV_ACCOUNT_KEY,
      },
      log,
      onRefused: (err) => this.enrolmentRefused(err),
    });
    this.forwarders = new Map(); // localPort → MeshForwarder
    this.starting = null;
  }

  save() {
    try {
      saveState(this.state);
    } catch (err) {
      throw new HttpError(500, `保存组网配置失败：${err.message}`);
    }
  }

  // The authority refused the enrolment and the node dropped it: the computer is not enrolled any
  // more, and the panel is told why until a sign-in enrols it again.
  enrolmentRefused(err) {
    this.state.network = null;
    this.state.refused = { error: err.message, hint: err.hint };
    for (const localPort of this.forwarders.keys()) this.stopForwarder(localPort).catch(() => {});
    try {
      this.save();
    } catch (e) {
      log(e.message);
    }
  }

  networkView() {
    const n = this.state.network;
    return n && { name: n.name, virtualIp: n.virtualIp, deviceId: n.deviceId, authBound: n.authBound };
  }

  async status() {
    const { peers, activeRelay } = await this.mesh.peers();
    return {
      version: VERSION,
      network: this.networkView(),
      // Only while the refusal stands: the answer of an enrolled or new computer is unchanged.
      ...(this.state.refused ? { enrolmentRefused: this.state.refused } : {}),
      easytier: { running: this.mesh.running },
      peers,
      activeRelay,
      traffic: this.mesh.traffic(),
    };
  }

  /** The TCP ports the engine's firewall opens to the account's devices. */
  inboundPorts() {
    return [consoleSettings().port, ...this.state.mounts.map((m) => m.externalPort)];
  }

  async startForwarder(mount) {
    if (this.forwarders.has(mount.localPort)) return;
    const address = meshAddress();
    if (!address) throw new Error('mesh interface has no address');
    const f = new MeshForwarder(mount.localPort);
    await f.listen(address, mount.externalPort);
    this.forwarders.set(mount.localPort, f);
  }

  async stopForwarder(localPort) {
    const f = this.forwarders.get(localPort);
    if (!f) return;
    this.forwarders.delete(localPort);
    await f.close();
  }

  async connect() {
    // Overlapping connects wait for the same start.
    if (!this.starting) this.starting = this.#connect().finally(() => { this.starting = null; });
    return this.starting;
  }

  async #connect() {
    let started;
    try {
      started = await this.mesh.start(this.inboundPorts());
    } catch (err) {
      if (!(err instanceof MeshError)) throw err;
      if (err.refused) return { error: err.message, hint: err.hint, enrolled: false };
      // Not enrolled since the authority refused it: that is what the user needs to read.
      if (!this.mesh.enrolment && this.state.refused) return { ...this.state.refused, enrolled: false };
      return { error: err.message, hint: err.hint, ...(this.mesh.enrolment ? {} : { enrolled: false }) };
    }
    if (started.already) return { ok: true, already: true, network: this.networkView() };
    const failed = [];
    for (const mount of this.state.mounts) {
      try {
        await this.startForwarder(mount);
      } catch (err) {
        failed.push(`${mount.name}（:${mount.externalPort}：${err.code ?? err.message}）`);
      }
    }
    log(`mesh up as ${meshAddress()}`);
    const answer = { ok: true, already: false, network: this.networkView() };
    if (failed.length) answer.warning = `以下服务未能生效：${failed.join('、')}`;
    return answer;
  }

  async disconnect() {
    await this.starting?.catch(() => {});
    await Promise.all([...this.forwarders.keys()].map((p) => this.stopForwarder(p)));
    await this.mesh.stop();
    return { ok: true };
  }

  async bindAuth(body) {
    if (typeof body?.accessToken !== 'string') throw new HttpError(400, '缺少 accessToken');
    let e;
    try {
      e = await this.mesh.enrol(body.accessToken, { deviceId: this.state.deviceId, name: os.hostname().slice(0, 64) || 'computer' });
    } catch (err) {
      if (err instanceof MeshError) throw new HttpError(err.status, err.message);
      throw err;
    }
    this.state.network = {
      name: accountNetworkName(e.network.accountId ?? e.network.group),
      virtualIp: e.device.address,
      deviceId: this.state.deviceId,
      authBound: true,
      accountId: e.network.accountId ?? null,
    };
    this.state.refused = null;
    this.save();
    return { ok: true, network: this.networkView() };
  }

  serviceUrl(port) {
    const address = this.mesh.running ? meshAddress() : null;
    return address ? `http://${address}:${port}` : null;
  }

  async services() {
    const list = [];
    const { port } = consoleSettings();
    if (await consoleHealthy(port)) {
      list.push({
        name: 'TideDeck', localPort: port, externalPort: port, url: this.serviceUrl(port) ?? `http://127.0.0.1:${port}`,
        running: true, builtin: true,
      });
    }
    for (const m of this.state.mounts) {
      const running = this.forwarders.has(m.localPort);
      list.push({
        name: m.name, localPort: m.localPort, externalPort: m.externalPort,
        url: running ? this.serviceUrl(m.externalPort) : null, running, builtin: false,
      });
    }
    return { services: list };
  }

  async discover() {
    // The daemon's fixed port is never a service to mount, whichever port this one listens on.
    const exclude = new Set([this.port, product.daemon.port, consoleSettings().port]);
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
    if (externalPort && (this.state.mounts.some((m) => m.externalPort === externalPort) || externalPort === consoleSettings().port)) {
      throw new HttpError(409, `外部端口 ${externalPort} 已被其他服务使用`);
    }
    const mount = { name: name?.trim().slice(0, 80) || `localhost:${localPort}`, localPort, externalPort: externalPort ?? null };
    const address = this.mesh.running ? meshAddress() : null;
    if (address) {
      const f = new MeshForwarder(localPort);
      try {
        mount.externalPort = await f.listen(address, mount.externalPort ?? 0);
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
    this.mesh.setInbound(this.inboundPorts());
    log(`mounted ${localPort} on ${address ?? 'mesh'}:${mount.externalPort}`);
    return { ok: true, service: { ...mount, running: this.forwarders.has(localPort), url: this.serviceUrl(mount.externalPort) } };
  }

  async unmount(body) {
    const { localPort } = body ?? {};
    if (!isPort(localPort)) throw new HttpError(400, 'localPort 必须是 1–65535 的整数');
    const i = this.state.mounts.findIndex((m) => m.localPort === localPort);
    if (i < 0) throw new HttpError(404, `端口 ${localPort} 未挂载`);
    await this.stopForwarder(localPort);
    this.state.mounts.splice(i, 1);
    this.save();
    this.mesh.setInbound(this.inboundPorts());
    return { ok: true };
  }

  async doctor() {
    const [version, relays] = await Promise.all([this.mesh.version(), this.mesh.relayLatencies()]);
    return {
      easytierBinary: version ?? '未安装（找不到组网引擎 nebula：请安装 Debian 的 nebula 软件包）',
      easytierRunning: this.mesh.running,
      relays,
      tokenFile: userTokenFile(),
    };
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
    };
  }

  async shutdown() {
    await this.disconnect();
  }
}

function send(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

export function createServer(daemon) {
  const table = daemon.routes();
  const paths = new Set(Object.keys(table).map((k) => k.split(' ')[1]));
  const server = http.createServer({
    // Bounds of the door: slow or idle clients are cut off, headers are small, few at once.
    headersTimeout: 10_000, requestTimeout: 180_000, keepAliveTimeout: 5000, maxHeaderSize: 16 * 1024,
    // Checked every second, so a slow client is cut near its limit rather than up to 30 s later.
    connectionsCheckingInterval: 1000,
  }, async (req, res) => {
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
      const text = await readBoundedBody(req, MAX_BODY, () => new HttpError(413, '请求体过大'));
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
  server.maxConnections = 64;
  server.maxHeadersCount = 64;
  // A connection that sends nothing is closed; a connect may take up to 150 s to answer.
  server.setTimeout(200_000);
  return server;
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
  ensurePrivateDir(daemonStateDir());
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
    const pidFile = path.join(daemonStateDir(), 'daemon.pid');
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
