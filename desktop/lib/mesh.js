// The mesh engine (Debian's nebula) as both companions run it: its key, its configuration (JSON,
// which nebula reads as YAML), the supervised process, its debug SSH interface on loopback, and
// one ICMP echo per peer. The computer's daemon and the phone share all of it.
import { builtin } from './builtins.js';
import { parseBoundedJson } from './json-input.js';
import { ensurePrivateDir, writeFileAtomic } from './private-files.js';
import { product } from './product.js';

const { execFile, spawn } = builtin('node:child_process');
const fs = builtin('node:fs');
const net = builtin('node:net');
const path = builtin('node:path');

export const MESH = product.mesh;
export const SSH_USER = 'corvanta';
// Bounds of what the engine may hand back: a hostmap of 250 peers is about 210 KB.
export const MAX_ENGINE_ANSWER = 4 * 1024 * 1024;
export const MAX_PEERS = 1024;
const ENGINE_CALL_MS = 5000;

export function binaries(env = process.env) {
  return { nebula: env.CORVANTA_NEBULA || 'nebula', cert: env.CORVANTA_NEBULA_CERT || 'nebula-cert' };
}

function execBounded(cmd, args, { timeoutMs = ENGINE_CALL_MS, maxBuffer = 256 * 1024 } = {}) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: timeoutMs, maxBuffer, killSignal: 'SIGKILL' }, (err, stdout, stderr) => {
      resolve({ ok: !err, code: err?.code, stdout: String(stdout), stderr: String(stderr) });
    });
  });
}

/** The engine's version ("1.6.1"), or null when it cannot be run. */
export async function engineVersion(env = process.env) {
  const r = await execBounded(binaries(env).nebula, ['-version'], { timeoutMs: 5000 });
  const m = /Version:\s*(\S+)/.exec(r.stdout);
  return m ? m[1] : null;
}

/**
 * The device's nebula key pair in `dir` (made once, kept: the private key never leaves). Returns
 * {keyFile, publicKey}.
 */
export async function ensureKeyPair(dir, env = process.env) {
  ensurePrivateDir(dir);
  const keyFile = path.join(dir, 'host.key');
  const pubFile = path.join(dir, 'host.pub');
  if (!fs.existsSync(keyFile) || !fs.existsSync(pubFile)) {
    fs.rmSync(keyFile, { force: true });
    fs.rmSync(pubFile, { force: true });
    const r = await execBounded(binaries(env).cert, ['keygen', '-out-key', keyFile, '-out-pub', pubFile]);
    if (!r.ok) throw new Error(`nebula-cert keygen 失败：${(r.stderr || r.code || '').toString().trim()}`);
    fs.chmodSync(keyFile, 0o600);
  }
  return { keyFile, publicKey: fs.readFileSync(pubFile, 'utf8') };
}

let printed = 0;

/** Start and end (ms since epoch) and fingerprint of a certificate PEM, from nebula-cert print. */
export async function certificateInfo(pem, dir, env = process.env) {
  // One file per call: the renewal timer and a connect may read at the same moment.
  const file = path.join(dir, `print-${process.pid}-${++printed}.crt`);
  writeFileAtomic(file, pem);
  try {
    const r = await execBounded(binaries(env).cert, ['print', '-json', '-path', file]);
    if (!r.ok) return null;
    const first = parseBoundedJson(r.stdout.trim().split('\n')[0]);
    return {
      notBefore: Date.parse(first?.details?.notBefore),
      notAfter: Date.parse(first?.details?.notAfter),
      fingerprint: first?.fingerprint,
      name: first?.details?.name,
    };
  } catch {
    return null;
  } finally {
    fs.rmSync(file, { force: true });
  }
}

// A certificate is renewed once a third of its life is left (ten days of thirty), and a hundredth
// of its life after that: the authority hands the same one out again while more than a third is
// left, by its own clock.
export const RENEW_UNDER_MS = 10 * 24 * 3600_000;
const RENEW_CHECK_MOST_MS = 3600_000;
const RENEW_RETRY_MOST_MS = 5 * 60_000;

/** When a certificate ({notBefore, notAfter} in ms) is due for renewal, in ms since the epoch. */
export function renewalAt({ notBefore, notAfter }) {
  const life = notAfter - notBefore;
  if (!(life > 0)) return notAfter - RENEW_UNDER_MS;
  return notAfter - Math.min(RENEW_UNDER_MS, life / 3) + life / 100;
}

/**
 * Renews a device certificate when it is due, for as long as it runs. `certificate()` gives the
 * PEM in use; `renew()` asks the authority and resolves true once a new one is in use. A refusal
 * or an unchanged answer is tried again after a tenth of the time left (2 s to 5 min). Timers
 * wake at least hourly, so a suspended machine does not sleep past the moment.
 */
export class RenewalTimer {
  constructor({ certificate, renew, dir, env = process.env, log = () => {} }) {
    Object.assign(this, { certificate, renew, dir, env, log });
    this.timer = null;
    this.stopped = true;
  }

  start() {
    this.stopped = false;
    this.#plan(0);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }

  #plan(ms) {
    if (this.stopped) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.#check(), Math.min(Math.max(ms, 0), RENEW_CHECK_MOST_MS));
    this.timer.unref?.();
  }

  async #check() {
    const info = await certificateInfo(this.certificate(), this.dir, this.env);
    if (!info || !Number.isFinite(info.notAfter)) return this.#plan(RENEW_CHECK_MOST_MS);
    const now = Date.now();
    const at = renewalAt(info);
    if (now < at) return this.#plan(at - now);
    const retry = Math.min(RENEW_RETRY_MOST_MS, Math.max(2000, (info.notAfter - now) / 10));
    try {
      this.#plan((await this.renew()) ? 0 : retry);
    } catch (err) {
      this.log(`renew: ${err.message}`);
      this.#plan(retry);
    }
  }
}

/** A loopback TCP port the system picks, for the engine's debug interface. */
export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen({ host: '127.0.0.1', port: 0 }, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// ssh2 writes about one ed25519 key in 150 that its own parser then calls malformed: make another.
function sshKeyPair(utils) {
  for (;;) {
    const pair = utils.generateKeyPairSync('ed25519');
    if (!(utils.parseKey(pair.private) instanceof Error)) return pair;
  }
}

/** The SSH keys of the debug interface: host key and client key, both the caller's only. */
export function ensureSshKeys(dir) {
  const { utils } = builtin('ssh2');
  const files = { host: path.join(dir, 'ssh-host.key'), client: path.join(dir, 'ssh-client.key'), clientPub: path.join(dir, 'ssh-client.pub') };
  const readable = (f) => fs.existsSync(f) && !(utils.parseKey(fs.readFileSync(f, 'utf8')) instanceof Error);
  if (!readable(files.host)) writeFileAtomic(files.host, sshKeyPair(utils).private);
  if (!readable(files.client) || !fs.existsSync(files.clientPub)) {
    const pair = sshKeyPair(utils);
    writeFileAtomic(files.client, pair.private);
    writeFileAtomic(files.clientPub, pair.public);
  }
  const hostKey = utils.parseKey(fs.readFileSync(files.host, 'utf8'));
  return {
    hostKeyFile: files.host,
    // What the engine must present: any other listener on that port is not our engine.
    hostPublic: hostKey.getPublicSSH(),
    clientKey: fs.readFileSync(files.client, 'utf8'),
    clientPublic: fs.readFileSync(files.clientPub, 'utf8').trim(),
  };
}

/**
 * nebula's configuration for a device. `enrolment` is the authority's answer; `inbound` lists
 * the TCP ports the device serves to its own account (ICMP is always admitted).
 */
export function nebulaConfig({ files, enrolment, sshPort, ssh, inbound = [], blocklist = [], listenPort = 0, lighthouseEverySec = 10 }) {
  const group = enrolment.network.group;
  const hostMap = {};
  for (const lh of enrolment.lighthouses) hostMap[lh.address] = lh.endpoints;
  return {
    pki: { ca: files.ca, cert: files.cert, key: files.key, blocklist, disconnect_invalid: true },
    static_host_map: hostMap,
    lighthouse: { am_lighthouse: false, interval: lighthouseEverySec, hosts: enrolment.lighthouses.map((l) => l.address) },
    listen: { host: '0.0.0.0', port: listenPort },
    punchy: { punch: true, respond: true },
    relay: { relays: enrolment.relays, use_relays: true, am_relay: false },
    tun: { disabled: false, dev: MESH.tunDevice, mtu: 1300 },
    logging: { level: 'info', format: 'text' },
    sshd: ssh ? {
      enabled: true,
      listen: `127.0.0.1:${sshPort}`,
      host_key: ssh.hostKeyFile,
      authorized_users: [{ user: SSH_USER, keys: [ssh.clientPublic] }],
    } : { enabled: false },
    firewall: {
      conntrack: { tcp_timeout: '12m', udp_timeout: '3m', default_timeout: '10m' },
      outbound: [{ port: 'any', proto: 'any', host: 'any' }],
      inbound: [
        { port: 'any', proto: 'icmp', group },
        ...[...new Set(inbound)].map((port) => ({ port, proto: 'tcp', group })),
      ],
    },
  };
}

/** Writes the enrolment's certificates and the configuration into `dir` (0600 files). */
export function writeEngineFiles(dir, enrolment, configOf) {
  ensurePrivateDir(dir);
  const files = { ca: path.join(dir, 'ca.crt'), cert: path.join(dir, 'host.crt'), key: path.join(dir, 'host.key'), config: path.join(dir, 'nebula.json') };
  writeFileAtomic(files.ca, enrolment.caCertificate);
  writeFileAtomic(files.cert, enrolment.certificate);
  writeFileAtomic(files.config, `${JSON.stringify(configOf(files), null, 2)}\n`);
  return files;
}

/** The supervised engine process: its last log lines (bounded), start, reload, stop. */
export class Engine {
  constructor(configFile, env = process.env, log = () => {}) {
    this.configFile = configFile;
    this.env = env;
    this.log = log;
    this.child = null;
    this.tail = '';
    this.onUnexpectedExit = null;
  }

  get running() {
    return this.child !== null && this.child.exitCode === null && this.child.signalCode === null;
  }

  start() {
    if (this.running) return;
    this.tail = '';
    const child = spawn(binaries(this.env).nebula, ['-config', this.configFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    const keep = (c) => {
      this.tail = (this.tail + c).slice(-16 * 1024);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    child.on('error', (err) => {
      this.tail += `\n${err.message}`;
    });
    child.on('exit', (code, signal) => {
      if (this.child !== child) return;
      this.log(`engine ended (${signal ?? code})`);
      this.onUnexpectedExit?.();
    });
  }

  reload() {
    if (this.running) this.child.kill('SIGHUP');
  }

  /** Ends the engine: SIGTERM, then SIGKILL after 3 s. */
  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await ended;
    clearTimeout(timer);
  }

  /** Why a start failed, in Chinese with a hint, from the engine's own words; null if unknown. */
  failure() {
    const t = this.tail;
    if (/ENOENT|executable file not found|spawn .* ENOENT/.test(t)) {
      return { error: '找不到组网引擎 nebula', hint: '请安装 Debian 的 nebula 软件包（apt install nebula），或用 CORVANTA_NEBULA 指定路径' };
    }
    if (/operation not permitted|permission denied/i.test(t) && /tun|TUN|device/.test(t)) {
      return { error: '没有创建虚拟网卡的权限（缺少 CAP_NET_ADMIN）', hint: '请以系统服务安装 daemon（它带 CAP_NET_ADMIN 运行），或以 root 启动' };
    }
    if (/no such file or directory/i.test(t) && /tun/i.test(t)) {
      return { error: '系统没有 TUN 设备（/dev/net/tun）', hint: '请加载 tun 内核模块（modprobe tun），容器里需把 /dev/net/tun 交给它' };
    }
    return null;
  }
}

/** One persistent session to the engine's debug SSH interface; each command bounded. */
export class DebugShell {
  constructor(port, privateKey, hostPublic) {
    this.port = port;
    this.privateKey = privateKey;
    this.hostPublic = hostPublic;
    this.conn = null;
    this.ready = null;
    this.queue = Promise.resolve();
  }

  #connect() {
    if (this.ready) return this.ready;
    const { Client } = builtin('ssh2');
    const conn = new Client();
    this.conn = conn;
    this.ready = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        conn.end();
        reject(new Error('debug interface did not answer'));
      }, ENGINE_CALL_MS);
      conn.once('ready', () => {
        clearTimeout(timer);
        // Each command is a few small writes; Nagle held each one for the engine's delayed ACK,
        // about 40 ms a command.
        conn.setNoDelay(true);
        resolve(conn);
      });
      conn.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
    const drop = () => {
      if (this.conn === conn) {
        this.conn = null;
        this.ready = null;
      }
    };
    conn.on('close', drop);
    conn.on('error', drop);
    // The engine presents the host key we wrote for it; a process that took the port first does not.
    conn.connect({
      host: '127.0.0.1', port: this.port, username: SSH_USER, privateKey: this.privateKey, readyTimeout: ENGINE_CALL_MS,
      hostVerifier: (key) => Buffer.isBuffer(this.hostPublic) && Buffer.compare(key, this.hostPublic) === 0,
    });
    this.ready.catch(drop);
    return this.ready;
  }

  /** Runs one debug command; resolves with its output (at most MAX_ENGINE_ANSWER bytes). */
  run(command) {
    // A reload restarts the engine's SSH server and ends the session: one more try, on a new one.
    const once = () => this.#exec(command).catch(async (err) => {
      if (err.timedOut || err.tooLarge) throw err;
      this.close();
      await new Promise((r) => setTimeout(r, 200));
      return this.#exec(command);
    });
    const next = this.queue.then(once);
    this.queue = next.catch(() => {});
    return next;
  }

  async #exec(command) {
    const conn = await this.#connect();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.close();
        reject(Object.assign(new Error(`${command}: engine did not answer within ${ENGINE_CALL_MS} ms`), { timedOut: true }));
      }, ENGINE_CALL_MS);
      conn.exec(command, (err, stream) => {
        if (err) {
          clearTimeout(timer);
          this.close();
          reject(err);
          return;
        }
        const chunks = [];
        let size = 0;
        stream.on('data', (c) => {
          size += c.length;
          if (size > MAX_ENGINE_ANSWER) {
            clearTimeout(timer);
            stream.destroy();
            this.close();
            reject(Object.assign(new Error(`${command}: answer over ${MAX_ENGINE_ANSWER} bytes`), { tooLarge: true }));
            return;
          }
          chunks.push(c);
        });
        stream.stderr.on('data', () => {});
        stream.on('close', () => {
          clearTimeout(timer);
          resolve(Buffer.concat(chunks).toString('utf8'));
        });
      });
    });
  }

  close() {
    const conn = this.conn;
    this.conn = null;
    this.ready = null;
    conn?.end();
  }
}

const IPV4 = /^(?:(?:25[0-5]|2[0-4]\d|1?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|1?\d?\d)$/;

/**
 * Peers from `list-hostmap -json`: [{ipv4, hostname, pathType, relayedBy, groups, fingerprint}]. Defensive: 1.6 names
 * the address `vpnIp`, later versions `vpnAddrs`; anything malformed is skipped, at most MAX_PEERS.
 */
export function parseHostmap(text) {
  const list = engineJson(text);
  return Array.isArray(list) ? peersOf(list) : [];
}

/** The one tunnel `print-tunnel IP` answers, as parseHostmap reads it: [peer], or [] for none. */
export function parseTunnel(text) {
  const one = engineJson(text);
  return one !== null && typeof one === 'object' && !Array.isArray(one) ? peersOf([one]) : [];
}

function engineJson(text) {
  try {
    return parseBoundedJson(text, 16);
  } catch {
    return null;
  }
}

function peersOf(list) {
  const peers = [];
  for (const h of list) {
    if (peers.length >= MAX_PEERS) break;
    const ip = typeof h?.vpnIp === 'string' ? h.vpnIp : Array.isArray(h?.vpnAddrs) ? h.vpnAddrs[0] : null;
    if (typeof ip !== 'string' || !IPV4.test(ip)) continue;
    const name = h?.cert?.details?.name;
    const groups = Array.isArray(h?.cert?.details?.groups) ? h.cert.details.groups.filter((g) => typeof g === 'string') : [];
    const relays = Array.isArray(h?.currentRelaysToMe) ? h.currentRelaysToMe.filter((r) => typeof r === 'string' && IPV4.test(r)) : [];
    // 1.6 gives the remote as {ip, port} (null while relayed); accept a plain "ip:port" too.
    const remote = h?.currentRemote;
    const direct = (typeof remote === 'string' && remote !== '') ||
      (remote !== null && typeof remote === 'object' && typeof remote.ip === 'string' && remote.ip !== '');
    peers.push({
      ipv4: ip,
      // 64 characters, as the label rule counts them: cutting UTF-16 units would split an emoji.
      hostname: typeof name === 'string' ? [...name].slice(0, 64).join('') : ip,
      pathType: direct ? 'p2p' : 'relay',
      relayedBy: direct ? null : relays[0] ?? null,
      groups,
      fingerprint: typeof h?.cert?.fingerprint === 'string' ? h.cert.fingerprint : null,
    });
  }
  return peers;
}

/** Addresses from plain `list-hostmap` ("10.144.0.5: [203.0.113.22:4242]" a line), at most MAX_PEERS. */
export function parseHostList(text) {
  const out = [];
  for (const line of String(text).split('\n')) {
    if (out.length >= MAX_PEERS) break;
    const m = /^(\S+): /.exec(line);
    if (m && IPV4.test(m[1])) out.push(m[1]);
  }
  return out;
}

/**
 * One ICMP echo to each address with one fping process: Map address → ms (one decimal) or null.
 * The echoes leave back to back (-i 0): at fping's default 10 ms apart, 250 peers took 2.5 s.
 */
export async function pingAll(addresses, { timeoutMs = 1000 } = {}) {
  const out = new Map(addresses.map((a) => [a, null]));
  const valid = addresses.filter((a) => IPV4.test(a));
  if (valid.length === 0) return out;
  const r = await execBounded('fping', ['-C', '1', '-q', '-i', '0', '-t', String(timeoutMs), '-r', '0', '-B1', ...valid],
    { timeoutMs: timeoutMs + 3000 });
  // -C prints "addr : 1.23" (or "addr : -") on stderr.
  for (const line of r.stderr.split('\n')) {
    const m = /^(\S+)\s*:\s*(\S+)/.exec(line);
    if (m && out.has(m[1]) && m[2] !== '-') {
      const ms = Number(m[2]);
      if (Number.isFinite(ms)) out.set(m[1], Math.round(ms * 10) / 10);
    }
  }
  return out;
}

/**
 * Sends small UDP datagrams to a peer over the mesh, one a millisecond: the engine tries a direct
 * path every 1,000 packets it sends, and the first try often comes before the routers' holes are
 * punched, so the burst spans three tries.
 */
export function burst(address, count = 3000) {
  return new Promise((resolve) => {
    const dgram = builtin('node:dgram');
    const s = dgram.createSocket('udp4');
    const payload = Buffer.alloc(8);
    let sent = 0;
    const step = () => {
      for (let i = 0; i < 10 && sent < count; i++, sent++) s.send(payload, 9, address);
      if (sent < count) setTimeout(step, 10);
      else setTimeout(() => s.close(() => resolve()), 20);
    };
    s.on('error', () => {});
    step();
  });
}

/** The IPv4 address on the mesh interface, or null. */
export function meshAddress() {
  const list = builtin('node:os').networkInterfaces()[MESH.tunDevice] ?? [];
  return list.find((a) => a.family === 'IPv4')?.address ?? null;
}

/** rx/tx byte counters of the mesh interface, or null when it does not exist. */
export function tunTraffic() {
  const dir = `/sys/class/net/${MESH.tunDevice}/statistics`;
  try {
    return {
      rxBytes: Number(fs.readFileSync(`${dir}/rx_bytes`, 'utf8')),
      txBytes: Number(fs.readFileSync(`${dir}/tx_bytes`, 'utf8')),
    };
  } catch {
    return null;
  }
}

/** True when `ip` lies in the mesh CIDR. */
export function inMesh(ip) {
  const [base, bits] = MESH.cidr.split('/');
  const v = (a) => a.split('.').reduce((n, x) => (n << 8) + Number(x), 0) >>> 0;
  const mask = Number(bits) === 0 ? 0 : (~0 << (32 - Number(bits))) >>> 0;
  const addr = ip.startsWith('::ffff:') ? ip.slice(7) : ip;
  return IPV4.test(addr) && ((v(addr) & mask) >>> 0) === ((v(base) & mask) >>> 0);
}
