// The parts of a mesh run inside a World: the authority with its lighthouse on the internet, the
// computer's daemon behind r1, phones behind r2.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PRODUCT } from '../helpers/product.mjs';
import { INTERNET, waitFor } from './world.mjs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const NODE = process.execPath;
export const AUTHORITY_URL = `http://${INTERNET.cloud}:8080`;
const LIGHTHOUSE = `${INTERNET.cloud}:${PRODUCT.mesh.lighthousePort}`;

export async function startAuthority(w) {
  const child = w.spawnIn('inet', NODE, [path.join(REPO, 'tests', 'mesh', 'authority.mjs'), path.join(w.dir, 'authority'), `${INTERNET.cloud}:8080`, LIGHTHOUSE]);
  await waitFor(() => child.output.includes('ready') || child.exitCode !== null, 15_000, 'the authority');
  if (!child.output.includes('ready')) throw new Error(`authority: ${child.output}`);
  const call = async (method, p, body, token) => {
    const r = await w.http('inet', method, `${AUTHORITY_URL}${p}`, { body, token });
    if (r.status !== 200) throw new Error(`${method} ${p}: ${r.status} ${r.text}`);
    return r.json;
  };
  return {
    child,
    call,
    account: () => call('POST', '/fixture/accounts', {}),
    ticket: (accessToken) => call('POST', '/fixture/tickets', { accessToken }).then((r) => r.ticketId),
    devices: () => call('GET', '/fixture/devices').then((r) => r.devices),
    revoke: (id, accessToken) => call('POST', `/mesh/v1/devices/${id}/revoke`, {}, accessToken),
    restartLighthouse: () => call('POST', '/fixture/lighthouse/restart', {}),
  };
}

/** The computer's daemon, started directly as root inside the pc namespace. */
export class Computer {
  constructor(w) {
    this.w = w;
    this.home = path.join(w.dir, 'pc-home');
    fs.mkdirSync(this.home, { recursive: true, mode: 0o700 });
    this.env = {
      ...process.env, HOME: this.home, CORVANTA_ACCOUNT_URL: AUTHORITY_URL,
      CORVANTA_PRODUCTION_TOKEN_FILE: path.join(this.home, 'no-production-token'),
    };
  }

  async start() {
    this.child = this.w.spawnIn('pc', NODE, [path.join(REPO, 'desktop', 'daemon', 'engine.js')], { env: this.env, cwd: REPO });
    await waitFor(() => /listening on/.test(this.child.output) || this.child.exitCode !== null, 15_000, 'the daemon');
    if (this.child.exitCode !== null) throw new Error(`daemon: ${this.child.output}`);
    this.token = fs.readFileSync(path.join(this.home, '.corvanta', 'api-token'), 'utf8').trim();
  }

  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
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

/** A phone: desktop/phone.js in its own namespace; resolves once it printed its addresses. */
export async function startPhone(w, ns, payload, label = 'iPhone 15') {
  const started = Date.now();
  const child = w.spawnIn(ns, NODE, [path.join(REPO, 'desktop', 'phone.js'), '--label', label, payload],
    { env: { ...process.env, CORVANTA_ACCOUNT_URL: AUTHORITY_URL }, cwd: REPO });
  await waitFor(() => /已扫码接入/.test(child.output) || child.exitCode !== null, 30_000, 'the phone');
  const m = /手机 (10\.144\.\d+\.\d+)(?:，电脑 .*（(10\.144\.\d+\.\d+)）)?/.exec(child.output);
  if (!m) throw new Error(`phone: ${child.output}`);
  return {
    child, ns, address: m[1], computer: m[2] ?? null, joinMs: Date.now() - started,
    leave: async () => {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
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
