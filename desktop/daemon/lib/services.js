// Local services: finding HTTP servers that listen on loopback, and the TCP forwarders that
// publish a mounted one on its external port.
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { freeLoopbackPort, inMesh } from '#companion/mesh.js';

/** A free port chosen by the system, for a mount whose forwarder starts with the mesh. */
export const pickFreePort = freeLoopbackPort;

const LISTEN = '0A';

function hexWordToBytes(word) {
  // /proc prints each 32-bit word in host (little-endian) order.
  const b = [];
  for (let i = 6; i >= 0; i -= 2) b.push(parseInt(word.slice(i, i + 2), 16));
  return b;
}

function procAddress(hex) {
  if (hex.length === 8) return { family: 4, bytes: hexWordToBytes(hex) };
  const bytes = [];
  for (let i = 0; i < 32; i += 8) bytes.push(...hexWordToBytes(hex.slice(i, i + 8)));
  return { family: 6, bytes };
}

/** Which host to dial for a listener at this address, or null when loopback cannot reach it. */
function dialHost({ family, bytes }) {
  if (family === 4) {
    if (bytes.every((x) => x === 0)) return '127.0.0.1';
    return bytes[0] === 127 ? bytes.join('.') : null;
  }
  const zeros = (from, to) => bytes.slice(from, to).every((x) => x === 0);
  if (zeros(0, 16)) return '::1';
  if (zeros(0, 15) && bytes[15] === 1) return '::1';
  if (zeros(0, 10) && bytes[10] === 0xff && bytes[11] === 0xff) {
    if (zeros(12, 16)) return '127.0.0.1';
    return bytes[12] === 127 ? bytes.slice(12).join('.') : null;
  }
  return null;
}

/** Listening TCP sockets from a /proc/net/tcp or tcp6 table: [{port, host}] reachable on loopback. */
export function parseProcNetTcp(text) {
  const out = [];
  for (const line of text.split('\n').slice(1)) {
    const cols = line.trim().split(/\s+/);
    if (cols.length < 4 || cols[3] !== LISTEN) continue;
    const [addr, portHex] = cols[1].split(':');
    if (!addr || !portHex) continue;
    const host = dialHost(procAddress(addr));
    if (host) out.push({ port: parseInt(portHex, 16), host });
  }
  return out;
}

/**
 * The owners (uids) of the listeners a connection to 127.0.0.1:port can reach, from a
 * /proc/net/tcp or tcp6 table: IPv4 loopback or any-address sockets, and IPv6 any-address
 * sockets, which take IPv4 connections too.
 */
export function loopbackOwners(text, port) {
  const owners = [];
  for (const line of text.split('\n').slice(1)) {
    const cols = line.trim().split(/\s+/);
    if (cols.length < 8 || cols[3] !== LISTEN) continue;
    const [addr, portHex] = cols[1].split(':');
    if (!addr || parseInt(portHex, 16) !== port) continue;
    const where = procAddress(addr);
    const anyV6 = where.family === 6 && where.bytes.every((x) => x === 0);
    if (anyV6 || dialHost(where) === '127.0.0.1') owners.push(Number(cols[7]));
  }
  return owners;
}

/** Whether everything that listens at 127.0.0.1:port belongs to this process's user (Linux). */
export async function ownLoopbackListener(port) {
  const owners = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    try {
      owners.push(...loopbackOwners(await fs.readFile(table, 'utf8'), port));
    } catch {
      // A kernel without IPv6 has no tcp6 table.
    }
  }
  return owners.length > 0 && owners.every((uid) => uid === process.getuid());
}

/** Listening sockets from `lsof -nP -iTCP -sTCP:LISTEN -Fn` (macOS). */
export function parseLsof(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line.startsWith('n')) continue;
    const m = /^n(?:\[([^\]]+)\]|([^:]+)):(\d+)$/.exec(line.trim());
    if (!m) continue;
    const addr = m[1] ?? m[2];
    const port = Number(m[3]);
    let host = null;
    if (addr === '*' || addr === '0.0.0.0') host = '127.0.0.1';
    else if (addr === '::' || addr === '::1') host = '::1';
    else if (/^127\./.test(addr)) host = addr;
    else if (addr === 'localhost') host = '127.0.0.1';
    if (host) out.push({ port, host });
  }
  return out;
}

async function listeningSockets() {
  if (process.platform === 'linux') {
    const out = [];
    for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
      try {
        out.push(...parseProcNetTcp(await fs.readFile(table, 'utf8')));
      } catch {
        // A kernel without IPv6 has no tcp6 table.
      }
    }
    return out;
  }
  const text = await new Promise((resolve) => {
    execFile('lsof', ['-nP', '-iTCP', '-sTCP:LISTEN', '-Fn'], { timeout: 3000 },
      (err, stdout) => resolve(err && !stdout ? '' : stdout));
  });
  return parseLsof(text);
}

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

export function pageTitle(html) {
  const m = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(html);
  if (!m) return null;
  const text = m[1]
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (all, e) => {
      if (e[0] === '#') {
        const code = e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
        return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : all;
      }
      return ENTITIES[e.toLowerCase()] ?? all;
    })
    .replace(/\s+/g, ' ')
    .trim();
  return text === '' ? null : text.slice(0, 80);
}

/** One HTTP GET of at most `limitMs`; resolves to {contentType, body} or null when not HTTP. */
export function probeHttp(host, port, limitMs = 1000) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      req.destroy();
      resolve(value);
    };
    const req = http.get({
      host, port, path: '/',
      headers: { Accept: 'text/html,application/json;q=0.9,*/*;q=0.8', 'User-Agent': 'corvanta-daemon' },
      agent: false,
    }, (res) => {
      const contentType = String(res.headers['content-type'] ?? '');
      const chunks = [];
      let size = 0;
      const settle = () => finish({ status: res.statusCode, contentType, body: Buffer.concat(chunks).toString('utf8') });
      res.on('data', (c) => {
        chunks.push(c);
        size += c.length;
        if (size >= 65536) settle();
      });
      res.on('end', settle);
      res.on('error', settle);
    });
    req.on('error', () => finish(null));
    const timer = setTimeout(() => finish(null), limitMs);
  });
}

async function mapLimited(items, limit, fn) {
  const results = new Array(items.length);
  let next = 0;
  const workers = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await fn(items[i]);
    }
  });
  await Promise.all(workers);
  return results;
}

// The daemon client gives up after 15 s; discovery answers well before that, however many
// silent listeners there are.
export const DISCOVER_DEADLINE_MS = 10000;

/**
 * HTTP services listening on loopback, except the ports in `exclude`. Within `deadlineMs` it
 * answers with the services confirmed so far; ports not yet probed by then are left out.
 */
export async function discoverServices(exclude, { deadlineMs = DISCOVER_DEADLINE_MS } = {}) {
  const deadline = Date.now() + deadlineMs;
  const byPort = new Map();
  for (const s of await listeningSockets()) {
    if (exclude.has(s.port)) continue;
    // Prefer IPv4 when a port listens on both families.
    if (!byPort.has(s.port) || s.host.includes('.')) byPort.set(s.port, s.host);
  }
  const ports = [...byPort.keys()].sort((a, b) => a - b);
  const found = await mapLimited(ports, 16, async (port) => {
    const left = deadline - Date.now();
    if (left <= 0) return null;
    const answer = await probeHttp(byPort.get(port), port, Math.min(1000, left));
    if (!answer) return null;
    const html = /text\/html|application\/xhtml/i.test(answer.contentType);
    const title = html ? pageTitle(answer.body) : null;
    return { name: title ?? `localhost:${port}`, localPort: port, kind: html ? 'website' : 'api' };
  });
  return found.filter(Boolean);
}

// A busy service gets this many connections from the mesh at once; more wait in the kernel.
const MAX_MESH_CONNECTIONS = 256;

/**
 * Carries TCP connections from the computer's mesh address to a local service. Only mesh
 * addresses are served: a packet for the mesh address that came in on the home network (a
 * neighbour routing 10.144/16 at this computer) has a home-network source and is closed at once.
 */
export class MeshForwarder {
  constructor(localPort) {
    this.localPort = localPort;
    this.sockets = new Set();
    this.server = net.createServer({ allowHalfOpen: true }, (client) => this.#accept(client));
    this.server.maxConnections = MAX_MESH_CONNECTIONS;
  }

  listen(host, port) {
    return new Promise((resolve, reject) => {
      const onError = (err) => reject(err);
      this.server.once('error', onError);
      this.server.listen({ host, port, exclusive: true }, () => {
        this.server.off('error', onError);
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  #dial(hosts) {
    return new Promise((resolve, reject) => {
      const s = net.connect({ host: hosts[0], port: this.localPort, allowHalfOpen: true });
      const timer = setTimeout(() => s.destroy(new Error('connect timeout')), 5000);
      s.once('connect', () => {
        clearTimeout(timer);
        s.off('error', onError);
        resolve(s);
      });
      const onError = (err) => {
        clearTimeout(timer);
        if (hosts.length > 1 && err.code === 'ECONNREFUSED') this.#dial(hosts.slice(1)).then(resolve, reject);
        else reject(err);
      };
      s.once('error', onError);
    });
  }

  #accept(client) {
    if (!inMesh(client.remoteAddress ?? '')) {
      client.destroy();
      return;
    }
    this.sockets.add(client);
    client.on('close', () => this.sockets.delete(client));
    client.on('error', () => client.destroy());
    client.pause();
    this.#dial(['127.0.0.1', '::1']).then((upstream) => {
      if (client.destroyed) return upstream.destroy();
      this.sockets.add(upstream);
      upstream.on('close', () => {
        this.sockets.delete(upstream);
        client.destroy();
      });
      client.on('close', () => upstream.destroy());
      upstream.on('error', () => upstream.destroy());
      client.pipe(upstream);
      upstream.pipe(client);
      client.resume();
    }, () => client.destroy());
  }

  close() {
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
