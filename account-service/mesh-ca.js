// The mesh's certificate authority: its key in an owner-only file in an owner-only folder beside
// the service's data (never in the database, never on a device), and signing with Debian's
// nebula-cert from a device's public key alone.
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { product } from '#companion/product.js';

export const MESH = product.mesh;
const [NETWORK, PREFIX] = MESH.cidr.split('/');
const TIMEOUT_MS = 10_000;
// Output of nebula-cert is small; more than this is not a certificate.
const MAX_OUTPUT = 64 * 1024;
// Signings at once: each is a short child process; more wait their turn, up to a bound.
const PARALLEL = 4;
const QUEUE = 256;

export class SigningBusy extends Error {}

// A device's certificate is handed out again while more than a third of its life remains (the
// database decides), and renewed after.
export const LIFETIME = {
  deviceHours: 720,
  // The shortest a trial may ask for (36 s): a device must still join and renew within it.
  shortestDeviceHours: 0.01,
  lighthouseHours: 24 * 365,
  caHours: 24 * 3650,
  lighthouseRenewBeforeMs: 30 * 24 * 3600_000,
};

export function defaultCaDir(home = process.env.HOME || os.homedir()) {
  return path.join(home, '.corvanta', 'mesh-ca');
}

export const nebulaCertBinary = (env = process.env) => env.CORVANTA_NEBULA_CERT || 'nebula-cert';
export const nebulaBinary = (env = process.env) => env.CORVANTA_NEBULA || 'nebula';

// The mesh address of host number `host` (1 is the lighthouse).
export function meshAddress(host) {
  const base = NETWORK.split('.').reduce((n, part) => n * 256 + Number(part), 0);
  const n = base + host;
  return [24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.');
}

export const accountGroup = (accountId) => `acct-${accountId}`;

const PUBLIC_KEY = /^-----BEGIN NEBULA X25519 PUBLIC KEY-----\r?\n([A-Za-z0-9+/]{43}=)\r?\n-----END NEBULA X25519 PUBLIC KEY-----\r?\n?$/;

// The key in the one form the database stores, or null when it is not a nebula X25519 public key.
export function canonicalPublicKey(text) {
  if (typeof text !== 'string' || text.length > 200) return null;
  const match = PUBLIC_KEY.exec(text.trim() + '\n');
  if (!match || Buffer.from(match[1], 'base64').length !== 32) return null;
  return `-----BEGIN NEBULA X25519 PUBLIC KEY-----\n${match[1]}\n-----END NEBULA X25519 PUBLIC KEY-----\n`;
}

function runTool(binary, args) {
  return new Promise((resolve, reject) => {
    execFile(binary, args, { timeout: TIMEOUT_MS, maxBuffer: MAX_OUTPUT, encoding: 'utf8' }, (error, stdout, stderr) => {
      if (error) {
        const why = error.code === 'ENOENT' ? `找不到 ${binary}（请安装 Debian 的 nebula 软件包）` : String(stderr || error.message).trim();
        reject(new Error(`nebula-cert ${args[0]} 失败：${why}`));
      } else resolve(stdout);
    });
  });
}

// A folder only its owner may enter; refuses a link or someone else's folder in its place.
function ownerOnlyFolder(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const info = lstatSync(dir);
  if (!info.isDirectory() || (typeof process.getuid === 'function' && info.uid !== process.getuid())) {
    throw new Error(`${dir} 不是本用户自己的目录`);
  }
  chmodSync(dir, 0o700);
}

export class MeshAuthority {
  // dir: the folder of the key (created 0700); the CA is made there on first start.
  static async open({ dir, env = process.env } = {}) {
    const ca = new MeshAuthority(dir, nebulaCertBinary(env));
    if (env.CORVANTA_MESH_CERT_HOURS) {
      const hours = Number(env.CORVANTA_MESH_CERT_HOURS);
      if (!Number.isFinite(hours) || hours < LIFETIME.shortestDeviceHours || hours > LIFETIME.deviceHours) {
        throw new Error(`CORVANTA_MESH_CERT_HOURS 须为 ${LIFETIME.shortestDeviceHours} 到 ${LIFETIME.deviceHours} 之间的小时数`);
      }
      ca.deviceHours = hours;
    }
    ownerOnlyFolder(dir);
    const haveKey = existsSync(ca.keyFile);
    if (haveKey !== existsSync(ca.certFile)) {
      // Half an authority (a restore that missed a file): never replace a key that exists.
      throw new Error(`${dir} 中只有 ${haveKey ? 'ca.key' : 'ca.crt'}：请从备份恢复 ca.key 与 ca.crt 两个文件，或清空该目录以新建证书颁发机构（已登记的设备须重新登记）`);
    }
    if (!haveKey) {
      await runTool(ca.binary, ['ca', '-name', `${product.name} mesh`, '-ips', MESH.cidr,
        '-duration', `${LIFETIME.caHours}h`, '-out-key', ca.keyFile, '-out-crt', ca.certFile]);
    }
    chmodSync(ca.keyFile, 0o600);
    ca.certificate = readFileSync(ca.certFile, 'utf8');
    return ca;
  }

  constructor(dir, binary) {
    this.dir = dir;
    this.binary = binary;
    this.keyFile = path.join(dir, 'ca.key');
    this.certFile = path.join(dir, 'ca.crt');
    this.certificate = null;
    // CORVANTA_MESH_CERT_HOURS: shorter device certificates, for trials of expiry and renewal.
    this.deviceHours = LIFETIME.deviceHours;
    this.running = 0;
    this.waiting = [];
  }

  // Whether a signing asked for now would be refused: checked before a ticket is spent on it.
  get busy() {
    return this.waiting.length >= QUEUE;
  }

  async #turn(fn) {
    if (this.running >= PARALLEL) {
      if (this.waiting.length >= QUEUE) throw new SigningBusy('too many signings waiting');
      await new Promise((resolve) => this.waiting.push(resolve));
    }
    this.running += 1;
    try {
      return await fn();
    } finally {
      this.running -= 1;
      this.waiting.shift()?.();
    }
  }

  // Signs `publicKey` (canonical PEM) as `name` at host number `host` in `groups` for `hours`;
  // returns the certificate, its fingerprint and its end as nebula-cert reads them.
  sign({ publicKey, name, host, groups, hours = this.deviceHours }) {
    return this.#turn(async () => {
      const work = mkdtempSync(path.join(this.dir, 'sign-'));
      try {
        const pub = path.join(work, 'host.pub');
        const crt = path.join(work, 'host.crt');
        writeFileSync(pub, publicKey, { mode: 0o600 });
        await runTool(this.binary, ['sign', '-ca-crt', this.certFile, '-ca-key', this.keyFile, '-name', name,
          '-ip', `${meshAddress(host)}/${PREFIX}`, '-groups', groups.join(','), '-duration', `${hours}h`,
          '-in-pub', pub, '-out-crt', crt]);
        return { certificate: readFileSync(crt, 'utf8'), ...(await this.inspect(crt)) };
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    });
  }

  async inspect(file) {
    const printed = JSON.parse(await runTool(this.binary, ['print', '-json', '-path', file]));
    return { fingerprint: printed.fingerprint, expiresAt: new Date(printed.details.notAfter), details: printed.details };
  }

  // A fresh key pair for a node the service itself runs (the lighthouse), signed; files in `dir`.
  async issueOwn({ dir, name, host, groups, hours }) {
    const key = path.join(dir, `${name}.key`);
    const pub = path.join(dir, `${name}.pub`);
    rmSync(key, { force: true });
    rmSync(pub, { force: true });
    await runTool(this.binary, ['keygen', '-out-key', key, '-out-pub', pub]);
    chmodSync(key, 0o600);
    const signed = await this.sign({ publicKey: readFileSync(pub, 'utf8'), name, host, groups, hours });
    rmSync(pub, { force: true });
    writeFileSync(path.join(dir, `${name}.crt`), signed.certificate, { mode: 0o600 });
    return { keyFile: key, certFile: path.join(dir, `${name}.crt`), ...signed };
  }
}
