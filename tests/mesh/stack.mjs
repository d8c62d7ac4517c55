// The parts of a mesh run inside a World: the account service with its lighthouse on the
// internet, the computer's daemon behind r1, phones behind r2.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ensureKeyPair, nebulaConfig, writeEngineFiles } from '../../desktop/lib/mesh.js';
import { PRODUCT } from '../helpers/product.mjs';
import { INTERNET, World, waitFor } from './world.mjs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const NODE = process.execPath;
const ACCOUNT_PORT = Number(new URL(PRODUCT.accountService.developmentUrl).port);
export const ACCOUNT_URL = `http://${INTERNET.cloud}:${ACCOUNT_PORT}`;
const DEV_KEY = PRODUCT.accountService.developmentKey;
const PASSWORD = 'correct horse battery';
const EMAILS = ['lin@example.com', 'stranger@example.com'];

/**
 * The account service (account-service) on the internet with its lighthouse and relay, as it is
 * deployed: plain HTTP on this closed test network. Two accounts: the owner and a stranger.
 */
export async function startAccountService(w, { env: extra = {}, users = [] } = {}) {
  const home = path.join(w.dir, 'cloud-home');
  fs.mkdirSync(home, { recursive: true, mode: 0o700 });
  const env = {
    ...process.env, HOME: home, CORVANTA_CLOUD_LISTEN: INTERNET.cloud, CORVANTA_CLOUD_PLAIN_HTTP: '1',
    CORVANTA_MESH_LIGHTHOUSE: `${INTERNET.cloud}:${PRODUCT.mesh.lighthousePort}`, ...extra,
  };
  const server = path.join(REPO, 'account-service', 'server.js');
  for (const [email, password] of [...EMAILS.map((e) => [e, PASSWORD]), ...users]) {
    const added = w.spawnIn('inet', NODE, [server, 'add-user', email, password], { env, cwd: REPO });
    await new Promise((resolve) => added.once('exit', resolve));
    if (added.exitCode !== 0) throw new Error(`add-user: ${added.output}`);
  }
  const service = {
    child: null,
    async start() {
      this.child = w.spawnIn('inet', NODE, [server], { env, cwd: REPO });
      await waitFor(() => /灯塔与中继已启动/.test(this.child.output) || this.child.exitCode !== null, 60_000, 'the account service');
      if (this.child.exitCode !== null) throw new Error(`account service: ${this.child.output}`);
    },
    /** Ends the service and the lighthouse it runs. */
    async stop() {
      await terminate(this.child);
      await waitFor(() => !w.pids('inet').some((pid) => comm(pid) === 'nebula'), 10_000, 'the lighthouse to end');
    },
    /** The folder of the authority's key and of the lighthouse's files. */
    caDir: path.join(home, '.corvanta', 'mesh-ca'),
    async call(method, p, { body, token, headers } = {}) {
      const r = await w.http('inet', method, `${ACCOUNT_URL}${p}`, { body, token, headers: { apikey: DEV_KEY, ...headers } });
      if (r.status !== 200 && r.status !== 201) throw new Error(`${method} ${p}: ${r.status} ${r.text}`);
      return r.json;
    },
    async account(which = 0) {
      const session = await this.call('POST', '/auth/v1/token?grant_type=password', { body: { email: EMAILS[which], password: PASSWORD } });
      return { accessToken: session.access_token, accountId: session.user.id };
    },
    async ticket(accessToken) {
      const row = await this.call('POST', '/rest/v1/pairing_tickets?select=id,expires_at', {
        body: {}, token: accessToken, headers: { Prefer: 'return=representation', Accept: 'application/vnd.pgrst.object+json' },
      });
      return row.id;
    },
    async devices(accessToken) {
      return (await this.call('GET', '/mesh/v1/devices', { token: accessToken })).devices;
    },
    revoke(id, accessToken) {
      return this.call('POST', `/mesh/v1/devices/${id}/revoke`, { body: {}, token: accessToken });
    },
    /** Kills the lighthouse the service supervises; resolves once a new one runs. */
    async restartLighthouse() {
      const lighthouse = () => w.pids('inet').find((pid) => comm(pid) === 'nebula');
      const first = lighthouse();
      process.kill(first, 'SIGKILL');
      await waitFor(() => { const p = lighthouse(); return p && p !== first; }, 15_000, 'a new lighthouse');
    },
  };
  await service.start();
  return service;
}

/** SIGTERM to a child of ours that still runs; resolves once it ended. */
async function terminate(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await ended;
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
}

/** The computer's daemon, started directly as root inside the pc namespace. */
export class Computer {
  constructor(w) {
    this.w = w;
    this.home = path.join(w.dir, 'pc-home');
    fs.mkdirSync(this.home, { recursive: true, mode: 0o700 });
    this.env = {
      ...process.env, HOME: this.home, CORVANTA_ACCOUNT_URL: ACCOUNT_URL,
      CORVANTA_PRODUCTION_TOKEN_FILE: path.join(this.home, 'no-production-token'),
    };
  }

  async start() {
    this.child = this.w.spawnIn('pc', NODE, [path.join(REPO, 'desktop', 'daemon', 'engine.js')], { env: this.env, cwd: REPO });
    await waitFor(() => /listening on/.test(this.child.output) || this.child.exitCode !== null, 15_000, 'the daemon');
    if (this.child.exitCode !== null) throw new Error(`daemon: ${this.child.output}`);
    this.token = fs.readFileSync(path.join(this.home, '.corvanta', 'api-token'), 'utf8').trim();
  }

  stop() {
    return terminate(this.child);
  }

  /** The daemon's private mesh folder: keys, enrolment, certificates, nebula's configuration. */
  get meshDir() {
    return path.join(this.home, '.corvanta', 'mesh');
  }

  /** One command to the running engine's debug interface, with the daemon's key, through OpenSSH. */
  debug(command, key = path.join(this.meshDir, 'ssh-client.key')) {
    const config = JSON.parse(fs.readFileSync(path.join(this.meshDir, 'nebula.json'), 'utf8'));
    const [host, port] = config.sshd.listen.split(':');
    return this.w.exec('pc', 'ssh', ['-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
      '-o', 'IdentitiesOnly=yes', '-o', 'LogLevel=ERROR', '-i', key, '-p', port, `corvanta@${host}`, command], { timeoutMs: 10_000 });
  }

  async call(method, p, body) {
    return this.w.http('pc', method, `http://${PRODUCT.daemon.host}:${PRODUCT.daemon.port}${p}`, { token: this.token, body, timeoutS: 60 });
  }

  async json(method, p, body) {
    const r = await this.call(method, p, body);
    if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.text}`);
    return r.json;
  }

  status() {
    return this.json('GET', '/status');
  }

  async peer(address) {
    return (await this.status()).peers.find((p) => p.ipv4 === address) ?? null;
  }
}

function spawnPhone(w, ns, args) {
  return w.spawnIn(ns, NODE, [path.join(REPO, 'dev-tools', 'phone.js'), ...args],
    { env: { ...process.env, CORVANTA_ACCOUNT_URL: ACCOUNT_URL }, cwd: REPO });
}

/** A phone that is expected to refuse: resolves with its exit code and output once it ended. */
export async function runPhone(w, ns, args) {
  const child = spawnPhone(w, ns, args);
  const code = await new Promise((resolve) => child.once('exit', resolve));
  return { code, output: child.output };
}

/**
 * A phone: dev-tools/phone.js in its own namespace; resolves once it printed its addresses.
 * `payload` is the code's text, or the arguments that stand for it (['--image', FILE]).
 */
export async function startPhone(w, ns, payload, label = 'iPhone 15') {
  const started = Date.now();
  const child = spawnPhone(w, ns, ['--label', label, ...(Array.isArray(payload) ? payload : [payload])]);
  await waitFor(() => /已扫码接入/.test(child.output) || child.exitCode !== null, 30_000, 'the phone');
  const m = /手机 (10\.144\.\d+\.\d+)(?:，电脑 .*（(10\.144\.\d+\.\d+)）)?/.exec(child.output);
  if (!m) throw new Error(`phone: ${child.output}`);
  return {
    child, ns, address: m[1], computer: m[2] ?? null, joinMs: Date.now() - started,
    leave: () => terminate(child),
  };
}

/**
 * A phone with nothing around its engine: its own key, a ticket of the owner redeemed at the
 * account service, and nebula in `ns`, without the simulator's bursts or watch. Resolves with
 * {ns, child, address} once the engine runs; it joins with the first packet sent over the mesh.
 */
export async function lightPhone(s, ns, label) {
  const dir = path.join(s.w.dir, `${ns}-phone`);
  const ticketId = await s.authority.ticket(s.owner.accessToken);
  const { publicKey } = await ensureKeyPair(dir);
  const enrolment = await s.authority.call('POST', '/mesh/v1/enrol/phone', { body: { ticketId, deviceLabel: label, publicKey } });
  const files = writeEngineFiles(dir, enrolment, (f) => nebulaConfig({ files: f, enrolment, ssh: null }));
  return { ns, child: s.w.spawnIn(ns, 'nebula', ['-config', files.config]), address: enrolment.device.address };
}

/** Connects a TCP client from `ns` to host:port; resolves with the first bytes read, or null. */
export async function tcpRead(w, ns, host, port, limitS = 3) {
  const out = await w.exec(ns, 'curl', ['-s', '-m', String(limitS), `http://${host}:${port}/`], { timeoutMs: (limitS + 3) * 1000 })
    .catch((err) => (err.stdout ? err.stdout : null));
  return out === '' ? null : out;
}

/** One ping from `ns`: true when answered within the limit. */
export async function pings(w, ns, address, limitS = 2) {
  return w.exec(ns, 'ping', ['-c', '1', '-W', String(limitS), address], { timeoutMs: (limitS + 2) * 1000 }).then(() => true, () => false);
}

/** A small HTTP server inside a namespace, answering `text` on host:port. */
export async function webServer(w, ns, host, port, text) {
  const script = `require('http').createServer((q, s) => s.end(${JSON.stringify(text)})).listen(${port}, ${JSON.stringify(host)}, () => console.log('up'))`;
  const child = w.spawnIn(ns, NODE, ['-e', script]);
  await waitFor(() => child.output.includes('up') || child.exitCode !== null, 10_000, 'the web server');
  if (child.exitCode !== null) throw new Error(`web server: ${child.output}`);
  return child;
}

/**
 * A loopback URL in the test process's own network that carries TCP to host:port inside `ns`,
 * through a Unix socket (namespaces share the filesystem): for code that runs in the test process
 * itself, such as the panel's page module. Resolves with {url, close}.
 */
export async function gateway(w, ns, host, port) {
  const sock = path.join(w.dir, `gw-${ns}-${port}.sock`);
  const pipe = (a, b) => {
    a.pipe(b).pipe(a);
    a.on('error', () => b.destroy());
    b.on('error', () => a.destroy());
  };
  const inside = `const net = require('net'); const pipe = ${pipe.toString()};
    net.createServer((s) => pipe(s, net.connect(${port}, ${JSON.stringify(host)}))).listen(${JSON.stringify(sock)}, () => console.log('up'));`;
  const child = w.spawnIn(ns, NODE, ['-e', inside]);
  await waitFor(() => child.output.includes('up') || child.exitCode !== null, 10_000, 'the gateway');
  if (child.exitCode !== null) throw new Error(`gateway: ${child.output}`);
  const open = new Set();
  const server = net.createServer((s) => {
    open.add(s);
    s.on('close', () => open.delete(s));
    pipe(s, net.connect(sock));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      child.kill();
      server.close(resolve);
      for (const s of open) s.destroy();
    }),
  };
}

/**
 * A world with the account service, and the owner's computer signed in and connected to the mesh.
 * Resolves with {w, authority, owner, pc, network, connectMs}; the caller destroys `w`.
 */
export async function startMesh({ cloudEnv, ...opts } = {}) {
  const w = await new World(opts).create();
  try {
    const authority = await startAccountService(w, { env: cloudEnv });
    const owner = await authority.account(0);
    const pc = new Computer(w);
    await pc.start();
    const bound = await pc.json('POST', '/bind-auth', { accessToken: owner.accessToken });
    if (bound.network?.authBound !== true) throw new Error(`bind-auth: ${JSON.stringify(bound)}`);
    const started = Date.now();
    const c = await pc.json('POST', '/connect');
    if (c.error !== undefined) throw new Error(`connect: ${c.error}（${c.hint}）`);
    const connectMs = Date.now() - started;
    const { network } = await pc.status();
    return { w, authority, owner, pc, network, connectMs };
  } catch (err) {
    await w.destroy();
    throw err;
  }
}

/** Pairs a phone of `account` (the owner by default) in a new namespace with the mesh's computer. */
export async function pairPhone(s, label, account = s.owner, ns = s.w.addPhone()) {
  const ticket = await s.authority.ticket(account.accessToken);
  return startPhone(s.w, ns, `crv2|${ticket}|${s.network.deviceId}`, label);
}
