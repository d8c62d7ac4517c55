// Certificates that end within a minute: the daemon and the phone renew them while the tunnel
// keeps carrying traffic, a computer that was off past the end comes back, a revoked one is
// refused, and the lighthouse replaces a certificate near its end when the service starts.
// Runs as root; nothing leaves the namespaces the world makes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PRODUCT } from '../helpers/product.mjs';
import { connectIsRefused, enrolsAgain } from './refusal.mjs';
import { ACCOUNT_URL, pairPhone, pings, startMesh } from './stack.mjs';
import { sleep, waitFor } from './world.mjs';

assert.equal(process.getuid(), 0, 'the mesh suite runs as root: it makes network namespaces');

// 36 s, the shortest the authority accepts: renewal is due about 24 s after signing.
const CERT_HOURS = '0.01';
const LIFE_MS = 36_000;

/** Asks the computer's running engine itself, over its debug interface. */
const engine = async (s, command) => JSON.parse(await s.pc.debug(command));

function certFile(file) {
  const printed = JSON.parse(execFileSync('nebula-cert', ['print', '-json', '-path', file]).toString());
  return { fingerprint: printed.fingerprint, notAfter: Date.parse(printed.details.notAfter), details: printed.details };
}

const enrolment = (s) => JSON.parse(fs.readFileSync(path.join(s.pc.meshDir, 'enrolment.json'), 'utf8'));
const nebulaPid = (s, ns) => s.w.pids(ns).find((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'nebula');

/** Echoes every 200 ms from `ns` to `address`; stop() resolves with the longest run without an answer, in ms. */
function echoes(s, ns, address) {
  const child = s.w.spawnIn(ns, 'ping', ['-i', '0.2', '-W', '1', address]);
  return {
    stop: async () => {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGINT');
      await ended;
      const answered = [...child.output.matchAll(/icmp_seq=(\d+) ttl/g)].map((m) => Number(m[1]));
      assert.ok(answered.length > 0, `no echo answered: ${child.output.slice(-500)}`);
      let gap = 0;
      for (let i = 1; i < answered.length; i++) gap = Math.max(gap, answered[i] - answered[i - 1] - 1);
      return { answered: answered.length, longestGapMs: gap * 200 };
    },
  };
}

/** One TCP connection from `ns`, held open: a line every 250 ms, echoed back by the other end. */
function heldConnection(s, ns, host, port) {
  const script = `const c = require('net').connect(${port}, ${JSON.stringify(host)});
    let n = 0; setInterval(() => c.write(String(n++) + '\\n'), 250);
    c.on('data', (d) => { for (const l of String(d).split('\\n')) if (l) console.log('echo ' + l + ' ' + Date.now()); });
    c.on('close', () => { console.log('closed'); process.exit(0); }); c.on('error', (e) => console.log('error ' + e.code));`;
  const child = s.w.spawnIn(ns, process.execPath, ['-e', script]);
  return {
    child,
    lastEcho: () => Number([...child.output.matchAll(/echo \d+ (\d+)/g)].at(-1)?.[1] ?? 0),
    closed: () => /closed|error/.test(child.output),
  };
}

describe('certificates that end within a minute', () => {
  let s;
  before(async () => {
    s = await startMesh({ cloudEnv: { CORVANTA_MESH_CERT_HOURS: CERT_HOURS } });
  });
  after(() => s?.w.destroy());

  test('the daemon and the phone renew before the end, the engine reloads, and the tunnel carries on', async (t) => {
    const phone = await pairPhone(s, 'renewing phone');
    await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');
    const ip = s.network.virtualIp;
    const echoServer = s.w.spawnIn('pc', process.execPath, ['-e',
      "require('net').createServer((c) => c.pipe(c)).listen(9500, '127.0.0.1', () => console.log('up'))"]);
    await waitFor(() => echoServer.output.includes('up'), 10_000, 'the echo server');
    await s.pc.json('POST', '/services/mount', { name: 'echo', localPort: 9500, externalPort: 9501 });

    const first = certFile(path.join(s.pc.meshDir, 'host.crt'));
    assert.ok(first.notAfter - Date.now() < LIFE_MS + 1000, 'the authority signed the short lifetime');
    const peerCert = async () => (await engine(s, 'list-hostmap -json')).find((h) => h.vpnIp === phone.address)?.cert;
    const phoneFirst = await peerCert();
    assert.ok(phoneFirst, 'the engine has a tunnel to the phone');
    const pid = nebulaPid(s, 'pc');
    const line = echoes(s, phone.ns, ip);
    const held = heldConnection(s, phone.ns, ip, 9501);
    await waitFor(() => held.lastEcho() > 0, 10_000, 'the held connection');

    // /status must keep answering all along.
    const failures = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        const r = await s.pc.call('GET', '/status').catch((err) => ({ status: err.message }));
        if (r.status !== 200 || r.json.easytier.running !== true) failures.push(r.status);
        await sleep(1000);
      }
    })();

    await waitFor(() => certFile(path.join(s.pc.meshDir, 'host.crt')).fingerprint !== first.fingerprint, LIFE_MS, 'the daemon to renew');
    const renewedAt = Date.now();
    assert.ok(renewedAt < first.notAfter, 'renewed before the end');
    const second = certFile(path.join(s.pc.meshDir, 'host.crt'));
    assert.ok(second.notAfter > first.notAfter);
    assert.deepEqual([second.details.ips, second.details.groups], [first.details.ips, first.details.groups], 'same address and group');
    await waitFor(async () => (await engine(s, 'print-cert -json')).fingerprint === second.fingerprint, 5000, 'the engine to take the new certificate');
    assert.equal(nebulaPid(s, 'pc'), pid, 'reloaded, not restarted');

    // Past the first certificates' ends the peers' engines tear down tunnels that still carry
    // them; what runs then was handshaken with the new ones.
    await sleep(Math.max(first.notAfter, Date.parse(phoneFirst.details.notAfter)) - Date.now() + 12_000);
    const phoneNow = await peerCert();
    assert.ok(phoneNow, 'the phone still has a tunnel');
    assert.notEqual(phoneNow.fingerprint, phoneFirst.fingerprint, 'the phone renewed and the tunnel carries its new certificate');
    assert.ok(Date.parse(phoneNow.details.notAfter) > Date.now());
    assert.ok(await pings(s.w, phone.ns, ip), 'the phone reaches the computer');
    assert.ok(Date.now() - held.lastEcho() < 2000, 'the held TCP connection still echoes');
    assert.equal(held.closed(), false);
    polling = false;
    await poller;
    const { answered, longestGapMs } = await line.stop();
    assert.deepEqual(failures, [], '/status answered all along');
    assert.ok(longestGapMs <= 3000, `echoes went unanswered for ${longestGapMs} ms`);
    assert.ok(s.pc.child.output.includes('certificate renewed'));
    assert.match(phone.child.output, /证书已续期/);
    t.diagnostic(`daemon renewed ${first.notAfter - renewedAt} ms before the end; ${answered} echoes, longest gap ${longestGapMs} ms`);
    held.child.kill();
    echoServer.kill();
    await s.pc.json('POST', '/services/unmount', { localPort: 9500 });
    s.phone = phone;
  });

  test('a computer that was off past its certificate\'s end renews at connect and is reached again', async () => {
    await s.pc.stop();
    const held = certFile(path.join(s.pc.meshDir, 'host.crt'));
    await sleep(held.notAfter - Date.now() + 1000);
    await s.pc.start();
    const c = await s.pc.json('POST', '/connect');
    assert.equal(c.error, undefined, `${c.error}（${c.hint}）`);
    const renewed = certFile(path.join(s.pc.meshDir, 'host.crt'));
    assert.notEqual(renewed.fingerprint, held.fingerprint);
    assert.ok(renewed.notAfter > Date.now() + LIFE_MS / 2);
    await waitFor(async () => (await pings(s.w, s.phone.ns, s.network.virtualIp, 1)) && (await s.pc.peer(s.phone.address)), 30_000, 'the phone again');
  });

  test('the lighthouse replaces a certificate near its end when the service starts', async () => {
    const dir = path.join(s.authority.caDir, 'lighthouse');
    await s.authority.stop();
    // The same authority signs the lighthouse for an hour: far under the 30 days it must have left.
    const work = fs.mkdtempSync(path.join(s.w.dir, 'lh-'));
    const cert = (...args) => execFileSync('nebula-cert', args);
    cert('keygen', '-out-key', path.join(work, 'k'), '-out-pub', path.join(work, 'p'));
    cert('sign', '-ca-crt', path.join(s.authority.caDir, 'ca.crt'), '-ca-key', path.join(s.authority.caDir, 'ca.key'),
      '-name', 'lighthouse', '-ip', `${PRODUCT.mesh.lighthouseAddress}/${PRODUCT.mesh.cidr.split('/')[1]}`, '-groups', 'lighthouse',
      '-duration', '1h', '-in-pub', path.join(work, 'p'), '-out-crt', path.join(work, 'c'));
    fs.copyFileSync(path.join(work, 'c'), path.join(dir, 'lighthouse.crt'));
    fs.copyFileSync(path.join(work, 'k'), path.join(dir, 'lighthouse.key'));
    const planted = certFile(path.join(dir, 'lighthouse.crt'));
    assert.ok(planted.notAfter - Date.now() <= 3600_000);

    await s.authority.start();
    const now = certFile(path.join(dir, 'lighthouse.crt'));
    assert.notEqual(now.fingerprint, planted.fingerprint);
    assert.ok(now.notAfter - Date.now() > 360 * 24 * 3600_000, `lighthouse certificate ends ${new Date(now.notAfter).toISOString()}`);
    assert.deepEqual([now.details.name, now.details.groups, now.details.ips], ['lighthouse', ['lighthouse'], planted.details.ips]);
    // The running lighthouse presents the new certificate: the computer's engine handshakes with it.
    await waitFor(async () => (await engine(s, 'list-hostmap -json'))
      .find((h) => h.vpnIp === PRODUCT.mesh.lighthouseAddress)?.cert?.fingerprint === now.fingerprint, 30_000, 'a tunnel to the renewed lighthouse');
    await waitFor(() => pings(s.w, s.phone.ns, s.network.virtualIp, 1), 30_000, 'the phone over the mesh again');
  });

  test('a revoked computer that was off past its certificate\'s end is refused at connect, drops the enrolment, and a sign-in enrols it anew', async () => {
    // Off, the daemon reads no blocklist: the refused renewal at connect is what it learns from.
    await s.pc.stop();
    const e = enrolment(s);
    const oldKey = fs.readFileSync(path.join(s.pc.meshDir, 'host.pub'), 'utf8');
    const device = (await s.authority.devices(s.owner.accessToken)).find((d) => d.address === s.network.virtualIp);
    await s.authority.revoke(device.id, s.owner.accessToken);
    const refused = await s.w.http('inet', 'POST', `${ACCOUNT_URL}/mesh/v1/renew`, {
      token: e.deviceToken, body: { publicKey: oldKey }, headers: { apikey: PRODUCT.accountService.developmentKey },
    });
    assert.equal(refused.status, 401);
    assert.equal(refused.json.code, 'device_unknown');
    assert.match(refused.json.message, /[\u4e00-\u9fff]/);
    // A wrong publishable key is refused too, but says nothing about the device.
    const wrongKey = await s.w.http('inet', 'GET', `${ACCOUNT_URL}/mesh/v1/blocklist`, { token: e.deviceToken, headers: { apikey: 'sb_publishable_wrong' } });
    assert.equal(wrongKey.status, 401);
    assert.notEqual(wrongKey.json?.code, 'device_unknown');

    const held = certFile(path.join(s.pc.meshDir, 'host.crt'));
    await sleep(held.notAfter - Date.now() + 1000);
    await s.pc.start();
    assert.equal((await s.pc.status()).network.authBound, true, 'nothing dropped before the authority said so');
    const c = await connectIsRefused(s.pc, '账号服务不再认得本机（本机已从账号网络移除，或太久没有续期证书）');
    // Asked again, and after a restart, it says the same.
    assert.equal((await s.pc.json('POST', '/connect')).error, c.error);
    await s.pc.stop();
    await s.pc.start();
    assert.deepEqual((await s.pc.status()).enrolmentRefused, { error: c.error, hint: c.hint });

    // The sign-in enrols a new device with a new key, and the network comes up.
    await enrolsAgain(s.pc, (await s.authority.account(0)).accessToken, oldKey);
  });
});
