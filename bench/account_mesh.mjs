// The account service as the mesh's authority and as a service on the internet, measured against
// a real server process on its embedded database, with its lighthouse on loopback:
// - a user read, quiet and while 64 wrong-password sign-ins are being checked;
// - enrolment of computers, and of 250 phones into one account (ticket, redemption, signing);
// - the device list and the blocklist of that account, and a revocation (with the lighthouse's reload).
//
//   node bench/account_mesh.mjs [--phones 250]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PRODUCT } from '../tests/helpers/product.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const KEY = PRODUCT.accountService.developmentKey;
const EMAIL = 'bench@example.com';
const PASSWORD = 'bench password';
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i === -1 ? fallback : Number(process.argv[i + 1]);
};
const PHONES = arg('--phones', 250);
const COMPUTERS = 20;

const home = mkdtempSync(path.join(os.tmpdir(), 'corvanta-bench-mesh-'));
const child = spawn(process.execPath, ['account-service/server.js'], {
  cwd: ROOT,
  env: {
    ...process.env,
    HOME: home,
    CORVANTA_CLOUD_PORT: '0',
    CORVANTA_CLOUD_DATABASE_URL: '',
    CORVANTA_CLOUD_DEV_EMAIL: EMAIL,
    CORVANTA_CLOUD_DEV_PASSWORD: PASSWORD,
    CORVANTA_CLOUD_TRUST_PROXY: '1',
    CORVANTA_MESH_LIGHTHOUSE: `127.0.0.1:${PRODUCT.mesh.lighthousePort}`,
    CORVANTA_MESH_LISTEN: '127.0.0.1:0',
  },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const url = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const m = /灯塔与中继已启动/.test(out) && /账号服务已启动：(\S+)/.exec(out);
    if (m) resolve(m[1]);
  });
  child.on('close', (code) => reject(new Error(`service exited (${code}): ${out}`)));
});

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms (n=${s.length})`;
};

async function call(p, { method = 'GET', token, body, from, ifNoneMatch } = {}) {
  const headers = { apikey: KEY, 'content-type': 'application/json' };
  if (ifNoneMatch) headers['if-none-match'] = ifNoneMatch;
  if (token) headers.authorization = `Bearer ${token}`;
  if (from) headers['x-forwarded-for'] = from;
  const res = await fetch(`${url}${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null, etag: res.headers.get('etag') };
}

// The service's own CPU so far, in ms.
const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const serviceCpuMs = () => {
  const f = readFileSync(`/proc/${child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * TICK_MS;
};

const keys = mkdtempSync(path.join(home, 'keys-'));
function publicKey(i) {
  execFileSync('nebula-cert', ['keygen', '-out-key', path.join(keys, `${i}.key`), '-out-pub', path.join(keys, `${i}.pub`)]);
  return readFileSync(path.join(keys, `${i}.pub`), 'utf8');
}

try {
  const session = (await call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: EMAIL, password: PASSWORD }, from: '203.0.113.1' })).body;
  const token = session.access_token;

  const read = async () => {
    const t0 = process.hrtime.bigint();
    const res = await call('/auth/v1/user', { token });
    if (res.status !== 200) throw new Error(`read ${res.status}`);
    return ms(t0);
  };
  const quiet = [];
  for (let i = 0; i < 50; i++) quiet.push(await read());
  console.log(`user read, quiet: ${stats(quiet)}`);

  // 64 wrong passwords at once, each from its own address at its own account, so that every one
  // reaches the password check; user reads meanwhile.
  const t0 = process.hrtime.bigint();
  const guesses = Promise.all(
    Array.from({ length: 64 }, (_, i) =>
      call('/auth/v1/token?grant_type=password', { method: 'POST', body: { email: `guess${i}@example.com`, password: 'wrong' }, from: `198.51.100.${i + 1}` }),
    ),
  );
  let done = false;
  guesses.then(() => (done = true));
  const loaded = [];
  while (!done) loaded.push(await read());
  const answered = await guesses;
  console.log(`64 wrong passwords: all answered in ${ms(t0).toFixed(0)} ms (${[...new Set(answered.map((r) => r.status))].join(', ')}); user reads meanwhile: ${stats(loaded)}`);

  const computers = [];
  for (let i = 0; i < COMPUTERS; i++) {
    const pub = publicKey(`c${i}`);
    const t = process.hrtime.bigint();
    const res = await call('/mesh/v1/enrol/computer', { method: 'POST', token, body: { publicKey: pub, name: `desk ${i}`, deviceId: `desk-${i}` } });
    if (res.status !== 200) throw new Error(`computer ${res.status} ${JSON.stringify(res.body)}`);
    computers.push(ms(t));
  }
  console.log(`computer enrolment (new device, signed): ${stats(computers)}`);
  const again = [];
  for (let i = 0; i < COMPUTERS; i++) {
    const t = process.hrtime.bigint();
    await call('/mesh/v1/enrol/computer', { method: 'POST', token, body: { publicKey: readFileSync(path.join(keys, `c${i}.pub`), 'utf8'), name: `desk ${i}`, deviceId: `desk-${i}` } });
    again.push(ms(t));
  }
  console.log(`computer enrolment again (same key, certificate handed out again): ${stats(again)}`);

  const phonePubs = Array.from({ length: PHONES }, (_, i) => publicKey(`p${i}`));
  const tickets = [];
  const phones = [];
  const all0 = process.hrtime.bigint();
  let last;
  for (let i = 0; i < PHONES; i++) {
    let t = process.hrtime.bigint();
    const ticket = await fetch(`${url}/rest/v1/pairing_tickets?select=id`, {
      method: 'POST',
      headers: { apikey: KEY, authorization: `Bearer ${token}`, 'content-type': 'application/json', prefer: 'return=representation', accept: 'application/vnd.pgrst.object+json' },
      body: '{}',
    }).then((r) => r.json());
    tickets.push(ms(t));
    t = process.hrtime.bigint();
    last = await call('/mesh/v1/enrol/phone', { method: 'POST', body: { ticketId: ticket.id, deviceLabel: `phone ${i}`, publicKey: phonePubs[i] } });
    if (last.status !== 200) throw new Error(`phone ${i}: ${last.status} ${JSON.stringify(last.body)}`);
    phones.push(ms(t));
  }
  console.log(`${PHONES} phones into one account: ${ms(all0).toFixed(0)} ms in all; ticket ${stats(tickets)}; phone enrolment ${stats(phones)}`);
  console.log(`  last phone's address ${last.body.device.address}, ${last.body.computers.length} computers listed, answer ${JSON.stringify(last.body).length} bytes`);

  const lists = [];
  let listed;
  for (let i = 0; i < 20; i++) {
    const t = process.hrtime.bigint();
    listed = await call('/mesh/v1/devices', { token });
    lists.push(ms(t));
  }
  console.log(`device list of ${listed.body.devices.length} devices (${JSON.stringify(listed.body).length} bytes): ${stats(lists)}`);

  const revokes = [];
  for (const d of listed.body.devices.filter((x) => x.kind === 'phone').slice(0, 20)) {
    const t = process.hrtime.bigint();
    const res = await call(`/mesh/v1/devices/${d.id}/revoke`, { method: 'POST', token });
    if (res.status !== 200) throw new Error(`revoke ${res.status}`);
    revokes.push(ms(t));
  }
  console.log(`revocation (database, blocklist written, lighthouse SIGHUP): ${stats(revokes)}`);
  const blocklists = [];
  let blocked;
  for (let i = 0; i < 20; i++) {
    const t = process.hrtime.bigint();
    blocked = await call('/mesh/v1/blocklist', { token: last.body.deviceToken });
    blocklists.push(ms(t));
  }
  console.log(`blocklist of ${blocked.body.blocklist.length} fingerprints: ${stats(blocklists)}`);
  // What a computer's 3-second poll costs the service: the whole list, and the same list unchanged
  // (its tag sent back, a 304), each 300 times back to back.
  for (const [what, tag] of [['whole list (200)', null], ['unchanged (304)', blocked.etag]]) {
    const times = [];
    const cpu0 = serviceCpuMs();
    for (let i = 0; i < 300; i++) {
      const t = process.hrtime.bigint();
      const res = await call('/mesh/v1/blocklist', { token: last.body.deviceToken, ifNoneMatch: tag });
      times.push(ms(t));
      if (res.status !== (tag ? 304 : 200)) throw new Error(`blocklist ${what}: ${res.status}`);
    }
    const perRead = (serviceCpuMs() - cpu0) / 300;
    console.log(`blocklist poll, ${what}: ${stats(times)}; service CPU ${perRead.toFixed(2)} ms a read, ${(perRead * 20).toFixed(0)} ms a minute per computer polling every 3 s`);
  }
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  console.log(`service ${/VmRSS:\s+(\d+ kB)/.exec(status)[1]} resident after the run`);
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.on('close', r));
  rmSync(home, { recursive: true, force: true });
}
