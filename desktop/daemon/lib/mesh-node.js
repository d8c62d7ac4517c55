// The computer's place in the mesh: its enrolment at the authority, the engine it supervises,
// and what /status and /doctor read from that engine.
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { builtin } from '#companion/builtins.js';
import { parseBoundedJson } from '#companion/json-input.js';
import { ensurePrivateDir, writeFileAtomic } from '#companion/private-files.js';
import {
  DebugShell, Engine, MESH, RenewalTimer, burst, certificateInfo, engineVersion, ensureKeyPair,
  ensureSshKeys, freeLoopbackPort, nebulaConfig, parseHostList, parseHostmap, parseTunnel, pingAll,
  renewalAt, tunTraffic, writeEngineFiles,
} from '#companion/mesh.js';
import { readJsonFile } from './files.js';

const JOIN_LIMIT_MS = 20_000;
// A revoked peer must be gone within 10 s: while peers are connected the blocklist is read every
// 3 s. With none, a minute is enough (the lighthouse refuses a revoked device at once, and one
// that connects straight to us later is dropped at the next quick read); it keeps an idle
// computer's calls to the account service at one a minute.
const BLOCKLIST_EVERY_MS = 3000;
const BLOCKLIST_IDLE_MS = 60_000;
// A peer that answers no echo for this long is shown as gone, before the engine's own idle timeout.
const SILENT_DROP_MS = 15_000;
const POLL_IDLE_MS = 5000;
const MAX_BURSTS = 3;
const STALE_MS = 6000;
const FIRST_ECHO_WAIT_MS = 300;
const REVIVE_MS = 30_000;
const BURST_GAP_MS = 8000;
// More new tunnels than this at once are read in one whole hostmap instead of one by one.
const DETAIL_READS_MOST = 8;
const ACCOUNT_CALL_MS = 15_000;
// An engine that ends while connected is started again after 1 s, doubling to a minute while it
// keeps failing (an ended certificate the authority cannot renew yet, a missing binary); one that
// ran this long before it ended starts the sequence afresh.
const RESTART_FIRST_MS = 1000;
const RESTART_MOST_MS = 60_000;
const RESTART_CALM_MS = 60_000;
const NO_PEERS = Object.freeze({ peers: [], activeRelay: null });

export class MeshError extends Error {
  constructor(error, hint, status = 409) {
    super(error);
    this.hint = hint;
    this.status = status;
  }
}

// Signing in again enrols anew and connects; whether someone is signed in, only the panel knows.
const SIGN_IN_AGAIN = '登录账号后再点「连接」，本机会重新加入账号网络';

/** The authority no longer knows this computer: it has dropped its enrolment (`refused`). */
export class EnrolmentRefused extends MeshError {
  constructor(error) {
    super(error, SIGN_IN_AGAIN, 401);
    this.refused = true;
  }
}

// Said when a renewal is refused: it may have been removed, or gone unrenewed too long.
const NOT_KNOWN = '账号服务不再认得本机（本机已从账号网络移除，或太久没有续期证书）';
// Said when the authority refuses a computer whose certificate is still valid: it was removed.
const REMOVED = '本机已从账号网络移除，灯塔不再接受本机（账号服务不再认得本机）';

// The authority's own word that it no longer knows the device token. Any other refusal (a wrong
// publishable key, a proxy in between) proves nothing about the enrolment, which is kept.
const deviceUnknown = (r) => r.status === 401 && r.body?.code === 'device_unknown';

function hasCapNetAdmin() {
  try {
    const m = /^CapEff:\s*([0-9a-f]+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'));
    return m ? (BigInt(`0x${m[1]}`) & (1n << 12n)) !== 0n : false;
  } catch {
    return false;
  }
}

const ACCOUNT_ANSWER_MOST = 1024 * 1024;
const agents = new Map(); // protocol → a keep-alive agent: the blocklist is read every 3 s

/**
 * One bounded JSON exchange with the account service: {status, body, etag} or a thrown reason.
 * Node's own HTTP client: fetch brings a second HTTP stack with its WebAssembly parser, which
 * cost the daemon 11 MB of memory for three kinds of call. A redirect is never followed.
 */
function accountCall(url, { method = 'GET', bearer, body, apikey, ifNoneMatch }) {
  const headers = { apikey, Accept: 'application/json' };
  if (ifNoneMatch) headers['If-None-Match'] = ifNoneMatch;
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
  if (payload) {
    headers['Content-Type'] = 'application/json';
    headers['Content-Length'] = payload.length;
  }
  return new Promise((resolve, reject) => {
    let settled = false;
    let req = null;
    const finish = (err, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (err) {
        req?.destroy();
        reject(err);
      } else resolve(value);
    };
    const timer = setTimeout(() => finish(new Error('The operation was aborted due to timeout')), ACCOUNT_CALL_MS);
    try {
      const target = new URL(url);
      const client = builtin(target.protocol === 'https:' ? 'node:https' : 'node:http');
      if (!agents.has(target.protocol)) agents.set(target.protocol, new client.Agent({ keepAlive: true, maxSockets: 4 }));
      req = client.request(target, { method, headers, agent: agents.get(target.protocol) }, (res) => {
        if (res.statusCode >= 300 && res.statusCode < 400) {
          finish(new Error(`unexpected redirect (HTTP ${res.statusCode})`));
          return;
        }
        const chunks = [];
        let size = 0;
        res.on('data', (c) => {
          size += c.length;
          if (size > ACCOUNT_ANSWER_MOST) finish(new Error('账号服务的回答过大'));
          else chunks.push(c);
        });
        res.on('end', () => {
          let json = null;
          try {
            json = parseBoundedJson(Buffer.concat(chunks).toString('utf8'), 32);
          } catch {
            json = null;
          }
          finish(null, { status: res.statusCode, body: json, etag: res.headers.etag ?? null });
        });
        res.on('error', (err) => finish(err));
      });
      // The callers name the system's reason (ECONNREFUSED…) from `cause`, as fetch gave it.
      req.on('error', (err) => finish(Object.assign(new Error(err.message), { cause: err })));
      req.end(payload ?? undefined);
    } catch (err) {
      finish(err);
    }
  });
}

// A strong tag of sane size, as the authority sends it; anything else is not kept.
const ENTITY_TAG = /^"[\x21\x23-\x7e]{1,128}"$/;

function validEnrolment(e) {
  return e && typeof e.certificate === 'string' && typeof e.caCertificate === 'string' &&
    typeof e.device?.address === 'string' && typeof e.network?.group === 'string' &&
    Array.isArray(e.lighthouses) && e.lighthouses.every((l) => typeof l?.address === 'string' && Array.isArray(l.endpoints)) &&
    Array.isArray(e.relays);
}

export class MeshNode {
  constructor({ stateDir, account, log, env = process.env, onRefused = () => {} }) {
    this.dir = path.join(stateDir, 'mesh');
    this.onRefused = onRefused; // told once the enrolment was dropped
    this.account = account; // {url, key}
    this.log = log;
    this.env = env;
    this.engine = null;
    this.shell = null;
    this.inbound = [];
    this.blocklist = [];
    this.blocklistAt = 0;
    this.blocklistTag = null; // the authority's tag of this.blocklist
    this.seen = new Map(); // ipv4 → {firstSeen, lastAnswer, bursts, lastBurst}
    this.revive = new Map(); // ipv4 of a closed stale tunnel → until when it is still pinged
    this.poll = null;
    this.pollFull = false;
    this.lastPollAt = 0;
    this.tunnels = new Map(); // ipv4 → what the engine last said of that tunnel
    this.view = NO_PEERS;
    this.echoing = null; // the echo round under way
    this.infraLatency = new Map(); // lighthouse or relay host → ms of the last round (null: none)
    this.timers = [];
    // Set once a start reached the lighthouse, until stop(): the engine is then kept running.
    this.connected = false;
    this.restartTimer = null;
    this.restartTries = 0;
    this.restarting = false;
    this.engineStartedAt = 0;
    this.renewal = new RenewalTimer({
      certificate: () => this.enrolment.certificate, renew: () => this.renewCertificate(), dir: this.dir, env, log,
    });
    const { value } = readJsonFile(this.enrolmentFile());
    this.enrolment = validEnrolment(value) ? value : null;
    if (this.enrolment) {
      this.blocklist = this.enrolment.blocklist ?? [];
      if (ENTITY_TAG.test(this.enrolment.blocklistTag ?? '')) this.blocklistTag = this.enrolment.blocklistTag;
    }
  }

  enrolmentFile() {
    return path.join(this.dir, 'enrolment.json');
  }

  get running() {
    return this.engine?.running === true;
  }

  saveEnrolment(e) {
    ensurePrivateDir(this.dir);
    writeFileAtomic(this.enrolmentFile(), `${JSON.stringify(e, null, 2)}\n`);
    this.enrolment = e;
  }

  /** Enrols this computer with the account's access token; keeps the key, replaces the certificate. */
  async enrol(accessToken, { deviceId, name }) {
    const { publicKey } = await ensureKeyPair(this.dir, this.env);
    let r;
    try {
      r = await accountCall(`${this.account.url}/mesh/v1/enrol/computer`, {
        method: 'POST', bearer: accessToken, apikey: this.account.key, body: { publicKey, name, deviceId },
      });
    } catch (err) {
      throw new MeshError(`无法连接账号服务（${err.cause?.code ?? err.message}）`, '请检查网络与账号服务地址', 502);
    }
    if (r.status !== 200 || !validEnrolment(r.body)) {
      const why = typeof r.body?.message === 'string' ? r.body.message : `HTTP ${r.status}`;
      throw new MeshError(`账号服务拒绝了本机的组网登记：${why}`, '请重新登录后再试', r.status === 401 ? 401 : 502);
    }
    this.saveEnrolment({ ...r.body, blocklist: this.blocklist, blocklistTag: this.blocklistTag });
    return this.enrolment;
  }

  /**
   * Drops the enrolment the authority refused, unless a newer one (a sign-in meanwhile) replaced
   * the one whose token was refused. Its certificates are of no use any more, and the key of a
   * removed device is not used again: the next sign-in enrols afresh, as a new computer does.
   * Resolves with the error to answer.
   */
  async #refused(token, text) {
    const error = new EnrolmentRefused(text);
    if (this.enrolment?.deviceToken !== token) return error;
    await this.stop();
    if (this.enrolment?.deviceToken !== token) return error;
    for (const f of ['enrolment.json', 'host.crt', 'ca.crt', 'host.key', 'host.pub', 'nebula.json']) fs.rmSync(path.join(this.dir, f), { force: true });
    this.enrolment = null;
    this.blocklist = [];
    this.blocklistTag = null;
    this.log(`enrolment dropped: ${text}`);
    this.onRefused(error);
    return error;
  }

  /** Whether the authority still knows this computer: false only on its word, null when it did not answer. */
  async #stillKnown(token) {
    try {
      const r = await accountCall(`${this.account.url}/mesh/v1/blocklist`, {
        bearer: token, apikey: this.account.key, ifNoneMatch: this.blocklistTag,
      });
      return !deviceUnknown(r);
    } catch {
      return null;
    }
  }

  #writeConfig() {
    return writeEngineFiles(this.dir, this.enrolment, (files) => nebulaConfig({
      files, enrolment: this.enrolment, sshPort: this.sshPort, ssh: this.ssh, inbound: this.inbound, blocklist: this.blocklist,
    }));
  }

  /** Starts the engine and resolves once the lighthouse tunnel is up; `already` when it ran. */
  async start(inbound) {
    if (this.running) return { already: true };
    // What is left of a run whose engine ended (timers, a planned restart) goes first.
    if (this.connected || this.engine) await this.stop();
    if (!this.enrolment) throw new MeshError('本机尚未登记到账号网络', '请先在面板里登录账号，再点「连接」');
    if (!fs.existsSync('/dev/net/tun')) {
      throw new MeshError('系统没有 TUN 设备（/dev/net/tun）', '请加载 tun 内核模块（modprobe tun）；容器里需把 /dev/net/tun 交给 daemon');
    }
    if (!hasCapNetAdmin()) {
      throw new MeshError('daemon 没有创建虚拟网卡的权限（缺少 CAP_NET_ADMIN）', '请用 install-daemon.sh 安装系统服务（带 CAP_NET_ADMIN 运行），或以 root 启动 daemon');
    }
    this.inbound = inbound;
    ensurePrivateDir(this.dir);
    await this.#renewBeforeStart();
    this.ssh = ensureSshKeys(this.dir);
    this.sshPort = await freeLoopbackPort();
    const files = this.#writeConfig();
    this.engine = new Engine(files.config, this.env, this.log);
    this.engine.onUnexpectedExit = () => this.#engineEnded();
    this.restartTries = 0;
    this.engineStartedAt = Date.now();
    this.engine.start();
    this.shell = new DebugShell(this.sshPort, this.ssh.clientKey, this.ssh.hostPublic);
    const lighthouse = this.enrolment.lighthouses[0]?.address ?? MESH.lighthouseAddress;
    // A lighthouse that refuses a removed computer says nothing to it: the authority is asked
    // meanwhile, so that such a start ends at once with what happened, not as a network fault.
    const token = this.enrolment.deviceToken;
    let known = null;
    const asking = this.#stillKnown(token).then((k) => { known = k; });
    const end = Date.now() + JOIN_LIMIT_MS;
    let lastError = null;
    while (Date.now() < end) {
      await new Promise((r) => setTimeout(r, 100));
      if (known === false) throw await this.#refused(token, REMOVED);
      if (!this.engine.running) {
        const why = this.engine.failure() ?? { error: `组网引擎启动后退出：${this.engine.tail.trim().split('\n').at(-1) ?? ''}`, hint: '详见 daemon 日志' };
        this.engine = null;
        throw new MeshError(why.error, why.hint);
      }
      try {
        const hosts = parseHostmap(await this.shell.run('list-hostmap -json'));
        if (hosts.some((h) => h.ipv4 === lighthouse && h.pathType === 'p2p')) {
          this.connected = true;
          this.#startTimers();
          return { already: false };
        }
      } catch (err) {
        // The debug interface comes up a moment after the engine.
        lastError = err.message;
      }
    }
    await asking;
    if (known === false) throw await this.#refused(token, REMOVED);
    this.log(`lighthouse not reached (${lastError ?? 'no tunnel'}); engine said: ${this.engine.tail.slice(-1500)}`);
    const endpoints = this.enrolment.lighthouses.flatMap((l) => l.endpoints).join('、');
    await this.stop();
    throw new MeshError(`连不上灯塔（${endpoints}）`, '请检查本机能否访问互联网上的 UDP 端口，或稍后再试');
  }

  // While connected the engine is kept running: each end is followed by a restart, later and
  // later while it keeps failing, and never given up until a disconnect.
  #engineEnded() {
    if (!this.connected) return; // a start under way reports the end itself
    this.shell?.close();
    this.tunnels.clear();
    this.view = NO_PEERS;
    // The new engine has no tunnels: echoes to the phones it had make it handshake with them
    // instead of waiting for them to notice.
    const lighthouses = new Set(this.enrolment.lighthouses.map((l) => l.address));
    for (const ip of this.seen.keys()) if (!lighthouses.has(ip)) this.revive.set(ip, Date.now() + REVIVE_MS);
    this.seen.clear();
    if (Date.now() - this.engineStartedAt >= RESTART_CALM_MS) this.restartTries = 0;
    this.#planRestart();
  }

  #planRestart() {
    clearTimeout(this.restartTimer);
    const ms = Math.min(RESTART_MOST_MS, RESTART_FIRST_MS * 2 ** this.restartTries);
    this.restartTries += 1;
    this.restartTimer = setTimeout(() => {
      this.restartTimer = null;
      this.#restartEngine();
    }, ms);
  }

  async #restartEngine() {
    if (!this.connected || this.running || this.restarting) return;
    this.restarting = true;
    try {
      // An engine whose certificate ended would refuse to start: renew first.
      await this.#renewBeforeStart();
      if (!this.connected || this.running) return;
      this.log('restarting the engine');
      this.#writeConfig();
      this.engineStartedAt = Date.now();
      this.engine.start();
    } catch (err) {
      // A refused enrolment was dropped, and the run with it: only a sign-in helps, connect says so.
      if (!this.connected) return;
      this.log(`engine not restarted yet: ${err.message}`);
      this.#planRestart();
    } finally {
      this.restarting = false;
    }
  }

  async stop() {
    this.connected = false;
    clearTimeout(this.restartTimer);
    this.restartTimer = null;
    this.renewal.stop();
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    this.shell?.close();
    this.shell = null;
    await this.engine?.stop();
    this.engine = null;
    this.seen.clear();
    this.revive.clear();
    this.tunnels.clear();
    this.infraLatency.clear();
    this.view = NO_PEERS;
  }

  /** New firewall ports (console, mounts) take effect with a reload; the engine re-reads its rules. */
  setInbound(ports) {
    this.inbound = ports;
    if (!this.running) return;
    this.#writeConfig();
    this.engine.reload();
  }

  #startTimers() {
    this.timers.push(setInterval(() => this.#refreshBlocklist().catch((e) => this.log(`blocklist: ${e.message}`)), BLOCKLIST_EVERY_MS));
    // The panel may be closed: peers are still pinged, so a phone that left drops and a new one
    // gets its burst.
    this.timers.push(setInterval(() => {
      if (Date.now() - this.lastPollAt >= POLL_IDLE_MS) this.peers({ asked: false }).catch(() => {});
    }, POLL_IDLE_MS));
    this.renewal.start();
  }

  async #refreshBlocklist() {
    if (this.view.peers.length === 0 && Date.now() - this.blocklistAt < BLOCKLIST_IDLE_MS) return;
    this.blocklistAt = Date.now();
    const token = this.enrolment.deviceToken;
    // The tag of the list we hold: an unchanged list is a bodiless 304 that changes nothing here.
    const r = await accountCall(`${this.account.url}/mesh/v1/blocklist`, {
      bearer: token, apikey: this.account.key, ifNoneMatch: this.blocklistTag,
    });
    // Removed while connected: the lighthouse and the peers drop this computer already.
    if (deviceUnknown(r)) {
      await this.#refused(token, REMOVED);
      return;
    }
    if (r.status !== 200 || !Array.isArray(r.body?.blocklist)) return;
    const list = r.body.blocklist.filter((x) => typeof x === 'string' && /^[0-9a-f]{64}$/.test(x)).slice(0, 100_000);
    const tag = ENTITY_TAG.test(r.etag ?? '') ? r.etag : null;
    const same = list.length === this.blocklist.length && list.every((x, i) => x === this.blocklist[i]);
    if (same && tag === this.blocklistTag) return;
    this.blocklist = list;
    this.blocklistTag = tag;
    this.saveEnrolment({ ...this.enrolment, blocklist: list, blocklistTag: tag });
    if (same) return;
    if (!this.running) return;
    this.#writeConfig();
    this.engine.reload();
    // The engine would tear a blocked tunnel down on its own after some seconds; closing it now
    // keeps a revoked device's time under 10 s, and the reloaded blocklist refuses its return.
    const blocked = new Set(list);
    const hosts = parseHostmap(await this.shell.run('list-hostmap -json'));
    for (const h of hosts) {
      if (h.fingerprint && blocked.has(h.fingerprint)) {
        await this.shell.run(`close-tunnel ${h.ipv4}`);
        this.log(`closed the tunnel of revoked ${h.ipv4}`);
      }
    }
  }

  // A computer that was off past its certificate's end renews with its device token before the
  // engine starts: with the old certificate no node would answer it.
  async #renewBeforeStart() {
    const info = await certificateInfo(this.enrolment.certificate, this.dir, this.env);
    if (info && Date.now() < renewalAt(info)) return;
    try {
      await this.renewCertificate();
    } catch (err) {
      // Only the authority's refusal ends the start; with a valid certificate, any other failure waits.
      if (err instanceof EnrolmentRefused) throw err;
      if (!info || Date.now() >= info.notAfter) {
        throw new MeshError(`本机的组网证书已过期，续期失败（${err.message}）`, '请检查本机能否访问账号服务，再点「连接」');
      }
      this.log(`renew before start: ${err.message}`);
    }
  }

  /** Asks the authority for a new certificate; resolves true once it is written and the engine reloaded. */
  async renewCertificate() {
    if (!this.enrolment) throw new Error('本机尚未登记到账号网络');
    const { publicKey } = await ensureKeyPair(this.dir, this.env);
    const token = this.enrolment.deviceToken;
    let r;
    try {
      r = await accountCall(`${this.account.url}/mesh/v1/renew`, {
        method: 'POST', bearer: token, apikey: this.account.key, body: { publicKey },
      });
    } catch (err) {
      throw new Error(`无法连接账号服务（${err.cause?.code ?? err.message}）`);
    }
    if (deviceUnknown(r)) throw await this.#refused(token, NOT_KNOWN);
    if (r.status === 401) {
      const why = typeof r.body?.message === 'string' ? r.body.message.slice(0, 200) : 'HTTP 401';
      throw new MeshError(`账号服务拒绝了续期请求（${why}）`, '请检查账号服务地址与密钥配置，再点「连接」', 401);
    }
    if (r.status !== 200 || !validEnrolment(r.body)) throw new Error(`账号服务回答 HTTP ${r.status}`);
    if (r.body.certificate === this.enrolment.certificate) return false;
    this.saveEnrolment({ ...r.body, deviceToken: this.enrolment.deviceToken, blocklist: this.blocklist, blocklistTag: this.blocklistTag });
    this.log('certificate renewed');
    // nebula takes the new certificate on SIGHUP and keeps its tunnels; peers see it at their next handshake.
    if (this.running) {
      this.#writeConfig();
      this.engine.reload();
    } else if (this.connected && !this.restarting) {
      // An engine that ended waits for this certificate: start it now, not at its next try.
      clearTimeout(this.restartTimer);
      this.restartTimer = null;
      this.#restartEngine();
    }
    return true;
  }

  /**
   * Peers as the engine has them, with the latency of the last echo round (null when it brought
   * no answer, or none ran yet). Concurrent callers share one read. A caller who shows them
   * (`asked`) gets the whole hostmap read afresh; the timer's own polls read only what changed.
   * Each read starts an echo round unless one is under way, and waits for it only briefly, and only
   * when it has a new peer: a lost echo would hold the answer for fping's whole timeout.
   */
  peers({ asked = true } = {}) {
    if (!this.running) return Promise.resolve(NO_PEERS);
    if (this.poll && (this.pollFull || !asked)) return this.poll;
    const previous = this.poll;
    const poll = (async () => {
      await previous?.catch(() => {});
      return this.#pollOnce(asked);
    })().finally(() => {
      if (this.poll === poll) this.poll = null;
      this.lastPollAt = Date.now();
    });
    this.poll = poll;
    this.pollFull = asked;
    return poll;
  }

  /**
   * The engine's tunnels. The whole hostmap as JSON costs the engine a certificate encoding per
   * peer; the plain list names only the addresses, so the timer reads that and asks for the
   * tunnels it does not know yet, or that are still relayed while bursts may turn them direct.
   */
  async #hosts(full) {
    if (!full) {
      const listed = parseHostList(await this.shell.run('list-hostmap'));
      const unknown = listed.filter((ip) => {
        const h = this.tunnels.get(ip);
        return !h || (h.pathType === 'relay' && (this.seen.get(ip)?.bursts ?? 0) < MAX_BURSTS);
      });
      if (unknown.length <= DETAIL_READS_MOST) {
        for (const ip of unknown) {
          const [h] = parseTunnel(await this.shell.run(`print-tunnel ${ip}`));
          if (h?.ipv4 === ip) this.tunnels.set(ip, h);
        }
        const live = new Set(listed);
        for (const ip of this.tunnels.keys()) if (!live.has(ip)) this.tunnels.delete(ip);
        return listed.map((ip) => this.tunnels.get(ip)).filter(Boolean);
      }
    }
    const hosts = parseHostmap(await this.shell.run('list-hostmap -json'));
    this.tunnels = new Map(hosts.map((h) => [h.ipv4, h]));
    return hosts;
  }

  async #pollOnce(full) {
    const relays = new Set(this.enrolment.relays);
    const lighthouses = new Set(this.enrolment.lighthouses.map((l) => l.address));
    let hosts;
    try {
      hosts = await this.#hosts(full);
    } catch (err) {
      this.log(`engine hostmap: ${err.message}`);
      return this.view;
    }
    const infra = hosts.filter((h) => relays.has(h.ipv4) || lighthouses.has(h.ipv4));
    // Another account's device may complete a handshake (one authority signs all) but the
    // firewall admits none of its packets: it is no peer of ours.
    const group = this.enrolment.network.group;
    const peers = hosts.filter((h) => !relays.has(h.ipv4) && !lighthouses.has(h.ipv4) && h.groups.includes(group));
    const now = Date.now();
    for (const [ip, until] of this.revive) if (until < now || peers.some((p) => p.ipv4 === ip)) this.revive.delete(ip);
    const live = new Set(peers.map((p) => p.ipv4));
    for (const ip of this.seen.keys()) if (!live.has(ip) && !lighthouses.has(ip)) this.seen.delete(ip);
    let fresh = false;
    for (const p of peers) {
      let s = this.seen.get(p.ipv4);
      if (!s) {
        s = { firstSeen: now, lastAnswer: 0, bursts: 0, lastBurst: 0, latMs: null };
        this.seen.set(p.ipv4, s);
        fresh = true;
      }
      // A relayed peer gets a few bursts; behind a port-changing router it stays relayed anyway.
      if (p.pathType === 'relay' && s.bursts < MAX_BURSTS && now - s.lastBurst > BURST_GAP_MS) {
        s.bursts += 1;
        s.lastBurst = now;
        this.#burst(p.ipv4);
      }
    }
    // A peer seen for the first time is listed at once, with its latency when its first echo
    // comes back soon: a live path answers in milliseconds, and a lost echo holds only this one
    // read, and only briefly.
    const round = this.#echoRound(peers.map((p) => p.ipv4));
    if (fresh && round) await Promise.race([round, delay(FIRST_ECHO_WAIT_MS)]);
    const shown = [];
    for (const p of peers) {
      const s = this.seen.get(p.ipv4);
      if (!s) continue; // its tunnel was closed by the echo round just now
      if (now - Math.max(s.lastAnswer, s.firstSeen) > SILENT_DROP_MS) continue;
      if (s.latMs === null && s.lastAnswer > 0 && now - s.lastAnswer > STALE_MS) continue; // its tunnel is being closed
      shown.push({ ipv4: p.ipv4, hostname: p.hostname, pathType: p.pathType, latMs: s.latMs });
    }
    const listed = new Set(shown.map((p) => p.ipv4));
    const relayed = peers.find((p) => p.pathType === 'relay' && p.relayedBy && listed.has(p.ipv4));
    let activeRelay = null;
    if (relayed) {
      const host = infra.find((h) => h.ipv4 === relayed.relayedBy);
      const endpoint = this.#relayEndpoints().find((r) => r.address === relayed.relayedBy);
      const overMesh = this.infraLatency.get(relayed.relayedBy) ?? null;
      activeRelay = { name: host?.hostname ?? relayed.relayedBy, latMs: overMesh ?? (endpoint ? this.infraLatency.get(endpoint.host) ?? null : null) };
    }
    this.view = { peers: shown, activeRelay };
    return this.view;
  }

  /**
   * One fping of the peers, the peers being revived, the lighthouses and the relays' public
   * addresses, unless a round is under way; what it brings is used from the next read on.
   */
  #echoRound(peerIps) {
    if (this.echoing) return null;
    const lighthouses = this.enrolment.lighthouses.map((l) => l.address);
    const relayHosts = this.#relayEndpoints().map((r) => r.host);
    // A revived peer is pinged too: the echo makes the engine handshake with it again.
    // The lighthouses answer echoes themselves: that measures the relay over the mesh and tells
    // when a restarted lighthouse no longer knows our tunnel.
    const engine = this.engine;
    this.echoing = pingAll([...peerIps, ...this.revive.keys(), ...lighthouses, ...relayHosts])
      .then((pings) => (this.engine === engine && this.running ? this.#echoed(pings, peerIps, lighthouses, relayHosts) : null))
      .catch((err) => this.log(`echoes: ${err.message}`))
      .finally(() => {
        this.echoing = null;
      });
    return this.echoing;
  }

  async #echoed(pings, peerIps, lighthouses, relayHosts) {
    const now = Date.now();
    // Only this round's infrastructure is kept: the map never holds more than the enrolment names.
    this.infraLatency = new Map([...lighthouses, ...relayHosts].map((ip) => [ip, pings.get(ip) ?? null]));
    const stale = [];
    for (const ip of peerIps) {
      const s = this.seen.get(ip);
      if (!s) continue; // gone since the read
      s.latMs = pings.get(ip) ?? null;
      if (s.latMs !== null) s.lastAnswer = now;
      else if (s.lastAnswer > 0 && now - s.lastAnswer > STALE_MS) stale.push(ip);
    }
    // A tunnel that stopped carrying echoes (its relay restarted, a router forgot its ports) is
    // closed, so that the next echo handshakes afresh through the lighthouse instead of waiting
    // for the engine's own timeout; a phone that is really gone then drops at once.
    for (const ip of lighthouses) {
      let s = this.seen.get(ip);
      if (!s) this.seen.set(ip, (s = { firstSeen: now, lastAnswer: 0 }));
      if (pings.get(ip) !== null) s.lastAnswer = now;
      else if (s.lastAnswer > 0 && now - s.lastAnswer > STALE_MS) stale.push(ip);
    }
    for (const ip of stale) {
      await this.shell?.run(`close-tunnel ${ip}`).catch(() => {});
      this.seen.delete(ip);
      if (!lighthouses.includes(ip)) this.revive.set(ip, now + REVIVE_MS);
    }
  }

  // A phone that handshook with us through the relay is a tunnel whose addresses our engine
  // never asked for: its tries for a direct path (every 1,000 packets) go nowhere until it asks
  // the lighthouse on its own, after 5,000. Asking first also has the lighthouse tell the phone
  // to punch towards us, which opens the phone's router for those tries.
  #burst(ip) {
    this.shell.run(`query-lighthouse ${ip}`)
      .catch(() => {})
      .then(() => new Promise((resolve) => setTimeout(resolve, 100)))
      .then(() => burst(ip))
      .catch(() => {});
  }

  /** The relays' public endpoints: [{address, host, endpoint}]. */
  #relayEndpoints() {
    if (!this.enrolment) return [];
    const out = [];
    for (const address of this.enrolment.relays) {
      const lh = this.enrolment.lighthouses.find((l) => l.address === address);
      const endpoint = lh?.endpoints?.[0];
      if (typeof endpoint === 'string') out.push({ address, endpoint, host: endpoint.replace(/:\d+$/, '').replace(/^\[|\]$/g, '') });
    }
    return out;
  }

  /** The relays of the network with one measured echo each (null when unreachable). */
  async relayLatencies() {
    const list = this.#relayEndpoints();
    const pings = await pingAll(list.map((r) => r.host));
    return list.map((r) => ({ region: r.address, host: r.endpoint, latencyMs: pings.get(r.host) ?? null }));
  }

  traffic() {
    return this.running ? tunTraffic() : null;
  }

  version() {
    return engineVersion(this.env);
  }
}
