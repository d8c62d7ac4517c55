#!/usr/bin/env node
// Test authority: the mesh's HTTP calls of the agreed contract (enrol computer and phone, renew,
// blocklist, revoke), signing with Debian's nebula-cert, and the lighthouse + relay on nebula.
// It stands in for the account service's authority in these tests until that one is merged; the
// engine, the certificates and the packets are all real. Runs inside the world's "internet".
//
//   node tests/mesh/authority.mjs DIR LISTEN_HOST:PORT LIGHTHOUSE_HOST:PORT
// Accounts: POST /fixture/accounts {} → {accessToken, accountId}; tickets: POST /fixture/tickets
// {accessToken} → {ticketId}; POST /fixture/lighthouse/restart.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { PRODUCT } from '../helpers/product.mjs';

const [dir, listen, lighthouseEndpoint] = process.argv.slice(2);
const { cidr, lighthouseAddress: LH } = PRODUCT.mesh;
const prefix = cidr.split('.').slice(0, 2).join('.');
const [host, port] = listen.split(':');
const lhPort = Number(lighthouseEndpoint.split(':')[1]);
fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
const f = (n) => path.join(dir, n);
const cert = (...args) => execFileSync('nebula-cert', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();

if (!fs.existsSync(f('ca.crt'))) cert('ca', '-name', 'Corvanta test authority', '-out-crt', f('ca.crt'), '-out-key', f('ca.key'), '-duration', '87600h');
if (!fs.existsSync(f('lh.crt'))) {
  cert('sign', '-ca-crt', f('ca.crt'), '-ca-key', f('ca.key'), '-name', 'lighthouse', '-ip', `${LH}/16`,
    '-groups', 'lighthouse', '-out-crt', f('lh.crt'), '-out-key', f('lh.key'));
}
const ca = fs.readFileSync(f('ca.crt'), 'utf8');

const accounts = new Map(); // access token → account id
const tickets = new Map(); // ticket id → {accountId, used}
const devices = new Map(); // device id → {accountId, key, address, name, kind, fingerprint, token, revoked}
const blocklist = [];
let nextHost = 2;
let durationH = Number(process.env.CORVANTA_TEST_CERT_HOURS || 720);

function lighthouseConfig() {
  return {
    pki: { ca: f('ca.crt'), cert: f('lh.crt'), key: f('lh.key'), blocklist, disconnect_invalid: true },
    lighthouse: { am_lighthouse: true },
    relay: { am_relay: true, use_relays: false },
    listen: { host: '0.0.0.0', port: lhPort },
    tun: { disabled: true },
    punchy: { punch: true, respond: true },
    logging: { level: 'info' },
    firewall: { outbound: [{ port: 'any', proto: 'any', host: 'any' }], inbound: [] },
  };
}

let lighthouse = null;
function startLighthouse() {
  fs.writeFileSync(f('lighthouse.json'), JSON.stringify(lighthouseConfig()));
  lighthouse = spawn('nebula', ['-config', f('lighthouse.json')], { stdio: ['ignore', 'ignore', 'ignore'] });
}
function stopLighthouse() {
  return new Promise((resolve) => {
    if (!lighthouse || lighthouse.exitCode !== null) return resolve();
    lighthouse.once('exit', resolve);
    lighthouse.kill('SIGTERM');
  });
}

function sign(name, address, group, publicKey) {
  const id = crypto.randomBytes(6).toString('hex');
  fs.writeFileSync(f(`${id}.pub`), publicKey);
  cert('sign', '-ca-crt', f('ca.crt'), '-ca-key', f('ca.key'), '-name', name, '-ip', `${address}/16`, '-groups', group,
    '-duration', `${durationH}h`, '-in-pub', f(`${id}.pub`), '-out-crt', f(`${id}.crt`));
  const pem = fs.readFileSync(f(`${id}.crt`), 'utf8');
  const info = JSON.parse(cert('print', '-json', '-path', f(`${id}.crt`)).split('\n')[0]);
  return { pem, fingerprint: info.fingerprint, expiresAt: info.details.notAfter };
}

function answer(device, signed, withToken) {
  const computers = [...devices.entries()]
    .filter(([, d]) => d.accountId === device.accountId && d.kind === 'computer' && !d.revoked)
    .map(([id, d]) => ({ id, name: d.name, address: d.address, deviceId: d.deviceId }));
  const out = {
    device: { id: device.id, name: device.name, kind: device.kind, address: device.address },
    network: { cidr, group: `acct-${device.accountId}`, accountId: device.accountId },
    certificate: signed.pem, expiresAt: signed.expiresAt, caCertificate: ca,
    lighthouses: [{ address: LH, endpoints: [lighthouseEndpoint] }],
    relays: [LH], computers,
  };
  if (withToken) out.deviceToken = device.token;
  return out;
}

function enrol(accountId, kind, name, publicKey, deviceId) {
  let device = [...devices.values()].find((d) => d.accountId === accountId && deviceId && d.deviceId === deviceId && !d.revoked);
  if (!device) {
    device = { id: crypto.randomUUID(), accountId, kind, deviceId, address: `${prefix}.${nextHost >> 8}.${nextHost & 255}`, token: crypto.randomBytes(24).toString('hex') };
    nextHost += 1;
    devices.set(device.id, device);
  }
  Object.assign(device, { name, key: publicKey });
  const signed = sign(name, device.address, `acct-${accountId}`, publicKey);
  device.fingerprints = [...(device.fingerprints ?? []), signed.fingerprint];
  return answer(device, signed, true);
}

const bearer = (req) => (req.headers.authorization ?? '').replace(/^Bearer /, '');
const byToken = (token) => [...devices.values()].find((d) => d.token === token && !d.revoked);

const routes = {
  'POST /fixture/accounts': () => {
    const accessToken = crypto.randomBytes(16).toString('hex');
    const accountId = crypto.randomUUID();
    accounts.set(accessToken, accountId);
    return [200, { accessToken, accountId }];
  },
  'POST /fixture/tickets': (req, body) => {
    const accountId = accounts.get(body.accessToken);
    if (!accountId) return [401, { message: '未登录' }];
    const ticketId = crypto.randomUUID();
    tickets.set(ticketId, { accountId, used: false });
    return [200, { ticketId }];
  },
  'POST /fixture/lighthouse/restart': async () => {
    await stopLighthouse();
    startLighthouse();
    return [200, { ok: true }];
  },
  'POST /fixture/cert-hours': (req, body) => {
    durationH = body.hours;
    return [200, { ok: true }];
  },
  'POST /mesh/v1/enrol/computer': (req, body) => {
    const accountId = accounts.get(bearer(req));
    if (!accountId) return [401, { message: '登录已失效' }];
    return [200, enrol(accountId, 'computer', body.name, body.publicKey, body.deviceId)];
  },
  'POST /mesh/v1/enrol/phone': (req, body) => {
    const t = tickets.get(body.ticketId);
    if (!t) return [404, { message: '二维码无效' }];
    if (t.used) return [409, { message: '二维码已被使用' }];
    t.used = true;
    return [200, enrol(t.accountId, 'phone', body.deviceLabel, body.publicKey, null)];
  },
  'POST /mesh/v1/renew': (req, body) => {
    const d = byToken(bearer(req));
    if (!d) return [401, { message: '设备已被撤销' }];
    if (body.publicKey !== d.key) return [400, { message: '公钥不符' }];
    const signed = sign(d.name, d.address, `acct-${d.accountId}`, d.key);
    d.fingerprints.push(signed.fingerprint);
    return [200, answer(d, signed, false)];
  },
  'GET /mesh/v1/blocklist': (req) => {
    if (!byToken(bearer(req))) return [401, { message: '设备已被撤销' }];
    return [200, { blocklist, lighthouses: [{ address: LH, endpoints: [lighthouseEndpoint] }], relays: [LH] }];
  },
  'GET /fixture/devices': () => [200, { devices: [...devices.values()].map(({ id, name, kind, address, accountId }) => ({ id, name, kind, address, accountId })) }],
};

http.createServer((req, res) => {
  let text = '';
  req.on('data', (c) => {
    text += c;
  });
  req.on('end', async () => {
    const url = new URL(req.url, 'http://x');
    let result;
    const revoke = /^\/mesh\/v1\/devices\/([^/]+)\/revoke$/.exec(url.pathname);
    try {
      const body = text ? JSON.parse(text) : {};
      if (req.method === 'POST' && revoke) {
        const d = devices.get(revoke[1]);
        if (!d || d.accountId !== accounts.get(bearer(req))) result = [404, { message: '没有这台设备' }];
        else {
          d.revoked = true;
          blocklist.push(...d.fingerprints);
          fs.writeFileSync(f('lighthouse.json'), JSON.stringify(lighthouseConfig()));
          lighthouse.kill('SIGHUP');
          result = [200, { ok: true }];
        }
      } else {
        const handler = routes[`${req.method} ${url.pathname}`];
        result = handler ? await handler(req, body) : [404, { message: 'not found' }];
      }
    } catch (err) {
      result = [400, { message: err.message }];
    }
    res.writeHead(result[0], { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(result[1]));
  });
}).listen(Number(port), host, () => {
  startLighthouse();
  process.stdout.write('ready\n');
});

const stop = async () => {
  await stopLighthouse();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
