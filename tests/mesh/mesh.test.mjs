// The mesh across a small internet of namespaces: the real daemon, phone and engine, two home
// routers apart. Runs as root; nothing leaves the namespaces the world makes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { parseHostList, parseHostmap, parseTunnel } from '../../desktop/lib/mesh.js';
import { PRODUCT } from '../helpers/product.mjs';
import { ACCOUNT_URL, lightPhone, pairPhone, pings, startMesh, tcpRead, webServer } from './stack.mjs';
import { INTERNET, sleep, waitFor } from './world.mjs';

// Namespaces, tun devices and routers need root; CI and this suite's ctest entry run as root.
assert.equal(process.getuid(), 0, 'the mesh suite runs as root: it makes network namespaces');

const CONSOLE_PORT = PRODUCT.console.defaultPort;
const MOUNT_PORT = 8088;

describe('two port-preserving home routers apart', () => {
  let s;
  before(async () => {
    s = await startMesh({});
  });
  after(() => s?.w.destroy());

  test('a phone pairs with one code, reaches the computer, and its path turns direct', async (t) => {
    assert.equal((await s.pc.json('POST', '/connect')).already, true);
    const phone = await pairPhone(s, '林的 iPhone');
    assert.equal(phone.computer, s.network.virtualIp, 'the phone names the computer of the code');
    // Listed at once; its latency comes with the echo round that listing started, which the
    // listing waits for briefly.
    const listed = await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');
    assert.equal(listed.hostname, '林的 iPhone');
    const peer = await waitFor(async () => {
      const p = await s.pc.peer(phone.address);
      return typeof p?.latMs === 'number' && p;
    }, 10_000, 'the phone\'s latency');
    assert.ok(await pings(s.w, 'pc', phone.address), 'the computer pings the phone over the mesh');
    const joined = Date.now();
    await waitFor(async () => (await s.pc.peer(phone.address))?.pathType === 'p2p', 30_000, 'a direct path');
    const direct = await s.pc.peer(phone.address);
    assert.ok(direct.latMs < 20, `direct latency ${direct.latMs} ms`);
    const status = await s.pc.status();
    assert.equal(status.easytier.running, true);
    assert.ok(status.traffic.rxBytes > 0 && status.traffic.txBytes > 0);
    t.diagnostic(`connect ${s.connectMs} ms; scan to reachable ${phone.joinMs} ms; direct ${Date.now() - joined} ms after joining; direct echo ${direct.latMs} ms`);
    s.phone = phone;
  });

  test('a lost echo leaves /status prompt, shows the latency as unknown, and the latency comes back', async () => {
    const phone = s.phone;
    // The phone's echo replies are lost on their way into the computer, past the engine.
    const table = `table ip lost {\n  chain in {\n    type filter hook input priority 0; policy accept;\n    ip saddr ${phone.address} icmp type echo-reply drop\n  }\n}\n`;
    execFileSync('ip', ['netns', 'exec', s.w.ns('pc'), 'nft', '-f', '-'], { input: table });
    const slow = [];
    let unknown = null;
    try {
      // Under the 6 s after which an unanswered tunnel is closed.
      const end = Date.now() + 3500;
      while (Date.now() < end) {
        const out = await s.w.exec('pc', 'curl', ['-s', '-m', '10', '-H', `Authorization: Bearer ${s.pc.token}`, '-w', '\n%{time_total}',
          `http://${PRODUCT.daemon.host}:${PRODUCT.daemon.port}/status`]);
        const cut = out.lastIndexOf('\n');
        const seconds = Number(out.slice(cut + 1));
        // fping waits a whole second for the lost echo: an answer that waited for it takes longer.
        if (!(seconds < 0.5)) slow.push(seconds);
        const peer = JSON.parse(out.slice(0, cut)).peers.find((p) => p.ipv4 === phone.address);
        if (peer && peer.latMs === null) unknown = peer;
        await sleep(200);
      }
    } finally {
      execFileSync('ip', ['netns', 'exec', s.w.ns('pc'), 'nft', 'delete', 'table', 'ip', 'lost']);
    }
    assert.deepEqual(slow, [], '/status answers within 0.5 s while an echo is lost');
    assert.ok(unknown, 'the phone is listed with its latency unknown');
    await waitFor(async () => typeof (await s.pc.peer(phone.address))?.latMs === 'number', 15_000, 'the latency again');
  });

  test('a mounted service and the console answer the phone over the mesh, and nobody else', async () => {
    const local = await webServer(s.w, 'pc', '127.0.0.1', 9300, 'board');
    const consoleStandIn = await webServer(s.w, 'pc', s.network.virtualIp, CONSOLE_PORT, 'console');
    // Listening on the mesh address but not opened in the engine's firewall.
    const closed = await webServer(s.w, 'pc', '0.0.0.0', 7000, 'closed');
    const m = await s.pc.json('POST', '/services/mount', { name: 'Board', localPort: 9300, externalPort: MOUNT_PORT });
    assert.equal(m.service.url, `http://${s.network.virtualIp}:${MOUNT_PORT}`);
    const listed = (await s.pc.json('GET', '/services')).services.find((x) => x.localPort === 9300);
    assert.deepEqual([listed.url, listed.running], [`http://${s.network.virtualIp}:${MOUNT_PORT}`, true]);

    const ip = s.network.virtualIp;
    assert.equal(await waitFor(() => tcpRead(s.w, s.phone.ns, ip, MOUNT_PORT), 5000, 'the mount from the phone'), 'board');
    assert.equal(await tcpRead(s.w, s.phone.ns, ip, CONSOLE_PORT), 'console');
    assert.equal(await tcpRead(s.w, s.phone.ns, ip, 7000, 2), null, 'a port the firewall does not open');
    // A home-network neighbour routing 10.144/16 at the computer, and the internet.
    assert.equal(await tcpRead(s.w, 'nb', ip, MOUNT_PORT, 2), null);
    assert.equal(await tcpRead(s.w, 'nb', '198.18.1.2', MOUNT_PORT, 2), null);
    assert.equal(await tcpRead(s.w, 'inet', '203.0.113.21', MOUNT_PORT, 2), null);

    await s.pc.json('POST', '/services/unmount', { localPort: 9300 });
    assert.equal(await tcpRead(s.w, s.phone.ns, ip, MOUNT_PORT, 2), null, 'unmount ends it at once');
    for (const c of [local, consoleStandIn, closed]) c.kill();
  });

  test("the engine's debug interface is on loopback and answers only the daemon's key", async () => {
    const meshDir = path.join(s.pc.home, '.corvanta', 'mesh');
    const config = JSON.parse(fs.readFileSync(path.join(meshDir, 'nebula.json'), 'utf8'));
    const [host, port] = config.sshd.listen.split(':');
    assert.equal(host, '127.0.0.1');
    for (const f of ['ssh-client.key', 'ssh-host.key', 'host.key', 'enrolment.json']) {
      assert.equal(fs.statSync(path.join(meshDir, f)).mode & 0o777, 0o600, f);
    }
    const other = path.join(s.w.dir, 'other-key');
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', other]);
    const ssh = (key) => s.pc.debug('version', key).then((out) => out, (err) => `refused: ${err.stderr}`);
    assert.match(await ssh(other), /^refused: .*Permission denied/s);
    assert.match(await ssh(path.join(meshDir, 'ssh-client.key')), /1\.6\.1/, 'the same call with the daemon\'s key answers');
  });

  test("the engine's plain hostmap and its one-tunnel answer say what its whole hostmap says", async () => {
    // The daemon's timer reads the cheap forms; the panel's /status reads the whole hostmap.
    const whole = parseHostmap(await s.pc.debug('list-hostmap -json'));
    assert.ok(whole.some((h) => h.ipv4 === s.phone.address) && whole.some((h) => h.ipv4 === PRODUCT.mesh.lighthouseAddress));
    assert.deepEqual(parseHostList(await s.pc.debug('list-hostmap')), whole.map((h) => h.ipv4));
    for (const h of whole) assert.deepEqual(parseTunnel(await s.pc.debug(`print-tunnel ${h.ipv4}`)), [h]);
    assert.deepEqual(parseTunnel(await s.pc.debug('print-tunnel 10.144.255.254')), [], 'no tunnel, no peer');
  });

  test('with nobody asking, a bare phone that joined through the relay is turned direct by the daemon', async (t) => {
    // No /status from here on: only the daemon's own timer sees the phone, through the engine's
    // cheap reads, asks the lighthouse for it and bursts.
    const phone = await lightPhone(s, s.w.addPhone(), 'bare phone');
    const pathType = async () => parseHostmap(await s.pc.debug('list-hostmap -json')).find((h) => h.ipv4 === phone.address)?.pathType;
    const from = Date.now();
    await waitFor(() => pings(s.w, phone.ns, s.network.virtualIp, 1), 20_000, 'the bare phone over the mesh');
    // The timer's first poll that sees the phone bursts once (within about 10 s); the engine
    // finding the phone's addresses on its own takes a second burst, 10 s later again.
    await waitFor(async () => (await pathType()) === 'p2p', 16_000, 'a direct path after one burst, without /status');
    t.diagnostic(`direct ${Date.now() - from} ms after the first echo was sent`);
    phone.child.kill();
  });

  test('a phone of another account reaches nothing on this computer', async () => {
    const stranger = await s.authority.account(1);
    const phone = await pairPhone(s, 'stranger', stranger);
    assert.equal(phone.computer, null, 'its account has no computer');
    await webServer(s.w, 'pc', s.network.virtualIp, 9444, 'secret');
    await s.pc.json('POST', '/services/mount', { name: 'x', localPort: 9444, externalPort: 9445 });
    assert.equal(await pings(s.w, phone.ns, s.network.virtualIp, 3), false);
    assert.equal(await tcpRead(s.w, phone.ns, s.network.virtualIp, 9445, 3), null);
    assert.equal(await tcpRead(s.w, phone.ns, s.network.virtualIp, CONSOLE_PORT, 2), null);
    assert.equal(await s.pc.peer(phone.address), null, 'not listed as a peer');
    await s.pc.json('POST', '/services/unmount', { localPort: 9444 });
    await phone.leave();
  });

  test('while the blocklist is unchanged its reads are 304s that touch nothing; a revoked phone is still dropped within 10 s', async (t) => {
    const phone = await pairPhone(s, 'to revoke');
    await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');
    const meshDir = path.join(s.pc.home, '.corvanta', 'mesh');
    const held = () => JSON.parse(fs.readFileSync(path.join(meshDir, 'enrolment.json'), 'utf8'));
    const written = () => ['enrolment.json', 'nebula.json'].map((f) => fs.statSync(path.join(meshDir, f)).mtimeMs);
    const askWith = (tag) => s.w.http('inet', 'GET', `${ACCOUNT_URL}/mesh/v1/blocklist`, {
      token: held().deviceToken, headers: { apikey: PRODUCT.accountService.developmentKey, 'If-None-Match': tag },
    });
    const before = written();
    const { blocklistTag: tag } = held();
    assert.match(tag, /^".+"$/, 'the daemon keeps the tag of its list');
    // Two reads of the daemon at least, with a phone connected: no file written, no reload.
    await sleep(6500);
    assert.deepEqual(written(), before);
    assert.equal((await askWith(tag)).status, 304, 'the tag the daemon sends is the current one');

    const device = (await s.authority.devices(s.owner.accessToken)).find((d) => d.address === phone.address);
    const revoked = Date.now();
    await s.authority.revoke(device.id, s.owner.accessToken);
    await waitFor(async () => !(await pings(s.w, 'pc', phone.address, 1)) && !(await s.pc.peer(phone.address)), 10_000, 'the revoked phone gone');
    t.diagnostic(`revoked phone gone after ${Date.now() - revoked} ms`);
    const now = held();
    assert.notEqual(now.blocklistTag, tag);
    assert.ok(now.blocklist.length > 0);
    assert.equal((await askWith(now.blocklistTag)).status, 304);
    await phone.leave();
  });

  test('a phone that leaves, or vanishes without a word, drops from the list within 30 s', async (t) => {
    const vanishing = await pairPhone(s, 'vanishing');
    await waitFor(() => s.pc.peer(vanishing.address), 10_000, 'the second phone in /status');
    let from = Date.now();
    await s.phone.leave();
    await waitFor(async () => !(await s.pc.peer(s.phone.address)), 30_000, 'the phone dropped');
    const left = Date.now() - from;
    // Its network goes away: no goodbye reaches the computer.
    from = Date.now();
    s.w.inNs(vanishing.ns, 'ip', 'link', 'set', 'eth0', 'down');
    await waitFor(async () => !(await s.pc.peer(vanishing.address)), 30_000, 'the vanished phone dropped');
    t.diagnostic(`left phone dropped after ${left} ms, vanished one after ${Date.now() - from} ms`);
    await vanishing.leave();
  });

  test('after a daemon restart, a lighthouse restart and a router flush the phone is back within 30 s', async (t) => {
    const phone = await pairPhone(s, 'steady');
    await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');
    const back = async (what) => {
      const from = Date.now();
      await waitFor(async () => (await pings(s.w, phone.ns, s.network.virtualIp, 1)) && (await s.pc.peer(phone.address)), 30_000, `the phone after ${what}`);
      return Date.now() - from;
    };
    const rows = [];

    await s.pc.stop();
    await s.pc.start();
    const restarted = await s.pc.status();
    assert.equal(restarted.easytier.running, false);
    assert.deepEqual(restarted.network, s.network, 'the address and network survive a restart');
    assert.equal((await s.pc.json('POST', '/connect')).already, false);
    rows.push(`daemon restart ${await back('a daemon restart')} ms`);

    await s.authority.restartLighthouse();
    rows.push(`lighthouse restart ${await back('a lighthouse restart')} ms`);

    s.w.flushRouter('r2');
    s.w.flushRouter('r1');
    rows.push(`router flush ${await back('a router flush')} ms`);
    t.diagnostic(rows.join('; '));
    await phone.leave();
  });
  test('an engine that dies is started again and the phone is back', async (t) => {
    const phone = await pairPhone(s, 'after a crash');
    await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');
    const engine = () => s.w.pids('pc').find((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'nebula');
    const first = engine();
    const from = Date.now();
    process.kill(first, 'SIGKILL');
    await waitFor(() => { const pid = engine(); return pid && pid !== first; }, 10_000, 'a new engine');
    await waitFor(async () => (await pings(s.w, phone.ns, s.network.virtualIp, 1)) && (await s.pc.peer(phone.address)), 30_000, 'the phone after the crash');
    assert.equal((await s.pc.status()).easytier.running, true);
    t.diagnostic(`phone back ${Date.now() - from} ms after the engine was killed`);
    await phone.leave();
  });

  test('connect says so when the lighthouse cannot be reached, and works again once it can', async () => {
    await s.pc.json('POST', '/disconnect');
    assert.equal((await s.pc.status()).easytier.running, false);
    // The home router loses the way out to the lighthouse's UDP port.
    s.w.inNs('r1', 'nft', 'add', 'rule', 'ip', 'home', 'through', 'udp', 'dport', String(PRODUCT.mesh.lighthousePort), 'drop');
    const failed = await s.pc.json('POST', '/connect');
    assert.match(failed.error, /连不上灯塔/);
    assert.equal(typeof failed.hint, 'string');
    assert.equal((await s.pc.status()).easytier.running, false, 'no engine left running');
    s.w.inNs('r1', 'nft', 'flush', 'chain', 'ip', 'home', 'through');
    s.w.inNs('r1', 'nft', 'add', 'rule', 'ip', 'home', 'through', 'iifname', 'wan', 'ct', 'state', 'new', 'drop');
    assert.equal((await s.pc.json('POST', '/connect')).error, undefined);
  });
});

describe('behind a port-changing router, 40 ms away', () => {
  let s;
  before(async () => {
    s = await startMesh({ randomPorts: { r2: true }, delayMs: 40 });
  });
  after(() => s?.w.destroy());

  test('the phone stays relayed, through the named relay, and its latency follows the delay', async (t) => {
    const phone = await pairPhone(s, 'far phone');
    const underlay = Number(/time=([\d.]+)/.exec(await s.w.exec(phone.ns, 'ping', ['-c', '1', INTERNET.cloud]))[1]);
    // The filter's timer is coarse: a round trip can come in a little under the delay set.
    assert.ok(underlay >= 36, `underlay ${underlay} ms`);
    await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');
    // Long enough for the bursts and the engine's own tries to turn a possible path direct.
    await sleep(12_000);
    const status = await s.pc.status();
    const peer = status.peers.find((p) => p.ipv4 === phone.address);
    assert.equal(peer.pathType, 'relay');
    assert.equal(status.activeRelay.name, 'lighthouse');
    assert.equal(typeof status.activeRelay.latMs, 'number');
    assert.ok(peer.latMs >= 36 && peer.latMs < underlay + 40, `relayed ${peer.latMs} ms, underlay to the relay ${underlay} ms`);
    const doctor = await s.pc.json('GET', '/doctor');
    assert.equal(doctor.easytierBinary, '1.6.1');
    assert.equal(doctor.easytierRunning, true);
    assert.deepEqual(doctor.relays.map((r) => r.host), [`${INTERNET.cloud}:${PRODUCT.mesh.lighthousePort}`]);
    assert.equal(typeof doctor.relays[0].latencyMs, 'number');
    t.diagnostic(`relayed echo ${peer.latMs} ms against ${underlay} ms underlay phone→relay`);
    await phone.leave();
  });
});
