// The service's lighthouse and relay: Debian's nebula with its tun device disabled (so it needs no
// privilege), on the public UDP endpoint devices are given, supervised (restarted when it dies,
// stopped with the service), and reloaded with the blocklist when a device is revoked.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, chmodSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { LIFETIME, MESH, nebulaBinary } from './mesh-ca.js';

const NAME = 'lighthouse';
const RESTART_FIRST_MS = 500;
const RESTART_MOST_MS = 30_000;
// A run this long counts as healthy: the next restart starts from the shortest wait again.
const HEALTHY_MS = 60_000;
const STOP_GRACE_MS = 3000;
// What nebula printed last, kept for the message when it dies.
const LOG_TAIL = 4096;

// "HOST:PORT" (HOST a name, an IPv4 address or a bracketed IPv6 one) → {host, port}; null if not.
export function parseEndpoint(text) {
  const match = /^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9.-]{1,253}):(\d{1,5})$/.exec(String(text ?? '').trim());
  if (!match) return null;
  const port = Number(match[2]);
  if (port < 1 || port > 65535) return null;
  return { host: match[1], port };
}

export function lighthouseConfig({ caFile, certFile, keyFile, blocklist, listen }) {
  return {
    pki: { ca: caFile, cert: certFile, key: keyFile, blocklist, disconnect_invalid: true },
    static_host_map: {},
    lighthouse: { am_lighthouse: true, interval: 60 },
    listen: { host: listen.host.replace(/^\[|\]$/g, ''), port: listen.port },
    punchy: { punch: true, respond: true },
    relay: { am_relay: true, use_relays: false },
    // No tun: nebula answers ICMP echo itself, which devices use to measure the relay.
    tun: { disabled: true, dev: MESH.tunDevice },
    logging: { level: 'warning', format: 'text' },
    firewall: {
      outbound: [{ port: 'any', proto: 'any', host: 'any' }],
      inbound: [{ port: 'any', proto: 'icmp', host: 'any' }],
    },
  };
}

export class Lighthouse {
  // authority: MeshAuthority; endpoint: the public {host, port}; listen: where nebula binds;
  // blocklist(): every fingerprint no node may accept.
  constructor({ authority, endpoint, listen, blocklist, env = process.env, log = console.error }) {
    this.authority = authority;
    this.endpoint = endpoint;
    this.listen = listen;
    this.blocklist = blocklist;
    this.env = env;
    this.log = log;
    this.dir = path.join(authority.dir, NAME);
    this.configFile = path.join(this.dir, 'config.json');
    this.child = null;
    this.stopping = false;
    this.restartTimer = null;
    this.wait = RESTART_FIRST_MS;
    this.tail = '';
    // Revocations and the renewal timer rewrite the configuration one at a time.
    this.writing = Promise.resolve();
  }

  // What devices are told: where the lighthouse is and that it relays.
  get lighthouses() {
    return [{ address: MESH.lighthouseAddress, endpoints: [`${this.endpoint.host}:${this.endpoint.port}`] }];
  }

  get relays() {
    return [MESH.lighthouseAddress];
  }

  async start() {
    mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    chmodSync(this.dir, 0o700);
    await this.#ensureCertificate();
    await this.#writeConfig();
    this.#spawn();
  }

  // A certificate of this authority with more than 30 days left is kept; otherwise a new one.
  // Returns whether it made a new one.
  async #ensureCertificate() {
    const certFile = path.join(this.dir, `${NAME}.crt`);
    const keyFile = path.join(this.dir, `${NAME}.key`);
    if (existsSync(certFile) && existsSync(keyFile)) {
      const held = await this.authority.inspect(certFile).catch(() => null);
      const ca = await this.authority.inspect(this.authority.certFile);
      if (held && held.details.issuer === ca.fingerprint && held.expiresAt - Date.now() > LIFETIME.lighthouseRenewBeforeMs) {
        this.certFile = certFile;
        this.keyFile = keyFile;
        return false;
      }
    }
    const own = await this.authority.issueOwn({ dir: this.dir, name: NAME, host: 1, groups: [NAME], hours: LIFETIME.lighthouseHours });
    this.certFile = own.certFile;
    this.keyFile = own.keyFile;
    return true;
  }

  // For a service that runs for months: a certificate near its end is replaced while it runs.
  async refresh() {
    if (await this.#ensureCertificate()) await this.reload();
  }

  #writeConfig() {
    const next = this.writing.then(() => this.#writeConfigNow());
    this.writing = next.catch(() => {});
    return next;
  }

  async #writeConfigNow() {
    const config = lighthouseConfig({
      caFile: this.authority.certFile,
      certFile: this.certFile,
      keyFile: this.keyFile,
      blocklist: await this.blocklist(),
      listen: this.listen,
    });
    const temp = `${this.configFile}.${process.pid}.tmp`;
    writeFileSync(temp, `${JSON.stringify(config, null, 2)}\n`, { mode: 0o600 });
    renameSync(temp, this.configFile);
  }

  #spawn() {
    if (this.stopping) return;
    const started = Date.now();
    const child = spawn(nebulaBinary(this.env), ['-config', this.configFile], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.child = child;
    const keep = (data) => {
      this.tail = (this.tail + data).slice(-LOG_TAIL);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    child.on('error', (error) => keep(`${error.message}\n`));
    child.on('close', (code, signal) => {
      if (this.child === child) this.child = null;
      if (this.stopping) return;
      if (Date.now() - started > HEALTHY_MS) this.wait = RESTART_FIRST_MS;
      const last = this.tail.trim().split('\n').slice(-3).join(' | ');
      this.log(`灯塔进程退出（${signal ?? code}），${this.wait} ms 后重启：${last}`);
      this.restartTimer = setTimeout(() => {
        this.restartTimer = null;
        this.#spawn();
      }, this.wait);
      this.wait = Math.min(this.wait * 2, RESTART_MOST_MS);
    });
  }

  get pid() {
    return this.child?.pid ?? null;
  }

  // The blocklist changed: nebula reads its configuration again on SIGHUP and, with
  // disconnect_invalid, drops the tunnels of certificates now blocked.
  async reload() {
    await this.#writeConfig();
    this.child?.kill('SIGHUP');
  }

  async stop() {
    this.stopping = true;
    clearTimeout(this.restartTimer);
    const child = this.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const closed = new Promise((resolve) => child.once('close', resolve));
    child.kill('SIGTERM');
    const killer = setTimeout(() => child.kill('SIGKILL'), STOP_GRACE_MS);
    await closed;
    clearTimeout(killer);
  }
}
