// The deployed service with its lighthouse and relay, inside network namespaces this test makes
// (TEST-NET addresses, no route out): a real nebula peer enrols over HTTP, reaches the lighthouse
// over the mesh and gets ICMP echo answers from it; the lighthouse is restarted when it dies, drops
// the device once it is revoked, and is stopped with the service.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { PRODUCT } from '../helpers/product.mjs';
import { defer, DEV_KEY, NODE, ROOT, storeEnv, tempHome } from './helpers.mjs';

const canNamespace = process.getuid?.() === 0 && existsSync('/usr/sbin/ip') && existsSync('/usr/bin/nebula');
const SERVICE_ADDRESS = '203.0.113.10';
const PEER_ADDRESS = '203.0.113.20';
const EMAIL = 'lin@example.com';
const PASSWORD = 'correct horse';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'], encoding: 'utf8' });
const inNs = (ns, args, options = {}) => execFileSync('ip', ['netns', 'exec', ns, ...args], { encoding: 'utf8', timeout: 20_000, ...options });
const nsPids = (ns) => ip('netns', 'pids', ns).split('\n').filter(Boolean).map(Number);
const commOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
};

// Two namespaces joined by one link; removed (with anything left in them) after the test.
function world(t) {
  const prefix = `crvlh${randomBytes(3).toString('hex')}`;
  const svc = `${prefix}-svc`;
  const peer = `${prefix}-peer`;
  defer(t, () => {
    for (const ns of [svc, peer]) {
      for (const pid of nsPids(ns)) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // gone already
        }
      }
      ip('netns', 'delete', ns);
    }
  });
  ip('netns', 'add', svc);
  ip('netns', 'add', peer);
  ip('link', 'add', `${prefix}a`, 'netns', svc, 'type', 'veth', 'peer', 'name', `${prefix}b`, 'netns', peer);
  for (const [ns, dev, address] of [[svc, `${prefix}a`, SERVICE_ADDRESS], [peer, `${prefix}b`, PEER_ADDRESS]]) {
    inNs(ns, ['ip', 'link', 'set', 'lo', 'up']);
    inNs(ns, ['ip', 'addr', 'add', `${address}/24`, 'dev', dev]);
    inNs(ns, ['ip', 'link', 'set', dev, 'up']);
  }
  return { svc, peer };
}

function startServiceIn(t, ns, env) {
  const child = spawn('ip', ['netns', 'exec', ns, NODE, 'account-service/server.js'], {
    cwd: ROOT,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { text: '' };
  child.stdout.on('data', (d) => (out.text += d));
  child.stderr.on('data', (d) => (out.text += d));
  const closed = new Promise((resolve) => child.on('close', resolve));
  defer(t, async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    await closed;
  });
  return { child, out, closed };
}

async function until(what, fn, ms = 15_000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// HTTP from inside the peer's namespace (the service is reachable only there).
function fetchFromPeer(ns, url, init) {
  const script = `const r = await fetch(${JSON.stringify(url)}, ${JSON.stringify(init)});
    process.stdout.write(JSON.stringify({ status: r.status, body: await r.json() }));`;
  return JSON.parse(inNs(ns, [NODE, '--input-type=module', '-e', script]));
}

test('the lighthouse answers a real peer over the mesh, is restarted when it dies, drops a revoked device and stops with the service', { skip: !canNamespace && 'needs root, ip and nebula' }, async (t) => {
  const { svc, peer } = world(t);
  const home = tempHome(t);
  const service = startServiceIn(t, svc, {
    ...(await storeEnv(t)),
    HOME: home,
    CORVANTA_CLOUD_PORT: '8080',
    CORVANTA_CLOUD_LISTEN: SERVICE_ADDRESS,
    CORVANTA_CLOUD_PLAIN_HTTP: '1',
    CORVANTA_CLOUD_DEV_EMAIL: EMAIL,
    CORVANTA_CLOUD_DEV_PASSWORD: PASSWORD,
    CORVANTA_MESH_LIGHTHOUSE: `${SERVICE_ADDRESS}:${PRODUCT.mesh.lighthousePort}`,
  });
  await until('the service', () => /灯塔与中继已启动/.test(service.out.text) || service.child.exitCode !== null, 60_000);
  assert.match(service.out.text, /账号服务已启动：http:\/\/203\.0\.113\.10:8080/, service.out.text);
  const caDir = path.join(home, '.corvanta', 'mesh-ca');
  assert.ok(existsSync(path.join(caDir, 'ca.key')));

  const base = `http://${SERVICE_ADDRESS}:8080`;
  const headers = { apikey: DEV_KEY, 'content-type': 'application/json' };
  const session = fetchFromPeer(peer, `${base}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers, body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  assert.equal(session.status, 200);

  const state = path.join(home, 'peer');
  mkdirSync(state, { mode: 0o700 });
  execFileSync('nebula-cert', ['keygen', '-out-key', path.join(state, 'host.key'), '-out-pub', path.join(state, 'host.pub')]);
  const enrolled = fetchFromPeer(peer, `${base}/mesh/v1/enrol/computer`, {
    method: 'POST',
    headers: { ...headers, authorization: `Bearer ${session.body.access_token}` },
    body: JSON.stringify({ publicKey: readFileSync(path.join(state, 'host.pub'), 'utf8'), name: 'desk', deviceId: 'desk-1' }),
  });
  assert.equal(enrolled.status, 200, JSON.stringify(enrolled.body));
  const a = enrolled.body;
  writeFileSync(path.join(state, 'host.crt'), a.certificate);
  writeFileSync(path.join(state, 'ca.crt'), a.caCertificate);
  const [lh] = a.lighthouses;
  writeFileSync(path.join(state, 'config.json'), JSON.stringify({
    pki: { ca: path.join(state, 'ca.crt'), cert: path.join(state, 'host.crt'), key: path.join(state, 'host.key') },
    static_host_map: { [lh.address]: lh.endpoints },
    lighthouse: { hosts: [lh.address], interval: 60 },
    relay: { relays: a.relays, use_relays: true },
    listen: { host: '0.0.0.0', port: 0 },
    punchy: { punch: true, respond: true },
    tun: { dev: 'crvlhtest0' },
    logging: { level: 'warning' },
    firewall: { outbound: [{ port: 'any', proto: 'any', host: 'any' }], inbound: [{ port: 'any', proto: 'icmp', host: 'any' }] },
  }));
  const engine = spawn('ip', ['netns', 'exec', peer, 'nebula', '-config', path.join(state, 'config.json')], { stdio: 'ignore' });
  const engineClosed = new Promise((resolve) => engine.on('close', resolve));
  defer(t, async () => {
    if (engine.exitCode === null && engine.signalCode === null) engine.kill('SIGTERM');
    await engineClosed;
  });

  const ping = () => {
    try {
      inNs(peer, ['ping', '-c', '1', '-W', '1', lh.address], { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  await until('an echo from the lighthouse over the mesh', ping);

  // The lighthouse dies: the service starts it again, and the mesh answers again.
  const lighthousePid = () => nsPids(svc).find((pid) => commOf(pid) === 'nebula');
  const first = lighthousePid();
  assert.ok(first, 'nebula runs in the service namespace');
  process.kill(first, 'SIGKILL');
  const second = await until('a new lighthouse', () => {
    const pid = lighthousePid();
    return pid && pid !== first ? pid : null;
  });
  assert.notEqual(second, first);
  await until('an echo from the restarted lighthouse', ping, 20_000);

  // Revoked, the device is dropped by the lighthouse (blocklist, reload, disconnect_invalid) and
  // not let back in.
  const revoked = fetchFromPeer(peer, `${base}/mesh/v1/devices/${a.device.id}/revoke`, {
    method: 'POST',
    headers: { ...headers, authorization: `Bearer ${session.body.access_token}` },
  });
  assert.equal(revoked.status, 200);
  await until('the revoked device dropped', () => !ping(), 15_000);
  for (let i = 0; i < 3; i++) assert.equal(ping(), false, 'a revoked device stays out');

  // Stopping the service stops its lighthouse.
  service.child.kill('SIGTERM');
  await service.closed;
  await until('no lighthouse left', () => !lighthousePid(), 5000);
});
