// The mesh end to end, against the underlay measured in the same run, on the namespaced small
// internet of tests/mesh (real account service and lighthouse, real daemon and nebula):
// - scan to the phone's first packet at the computer, and to the phone's first answered echo;
// - join to a direct path under port-preserving routers;
// - round trip and throughput direct (port-preserving routers) and relayed (port-changing
//   router on the phone's side), against the same routers without the mesh and through the relay;
// - /status time at 1, 50 and N peers;
// - PSS and idle CPU of the daemon and its engine (and a bare Node.js process beside them);
// - N phones, each in its own namespace with its own engine, joining one computer.
//
//   node bench/mesh_bench.mjs [--sections scan,direct,status,idle,relay,scale] [--phones 250]
//     [--idle-seconds 60] [--rtt-count 300] [--tcp-seconds 5] [--json FILE] [--limit-minutes 30]
//
// Runs as root. Nothing leaves the namespaces it makes; it deletes them and ends its processes
// when done, on SIGINT/SIGTERM and at the time limit.
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PRODUCT } from '../tests/helpers/product.mjs';
import { Computer, REPO, lightPhone as joinLightPhone, pings, startAccountService, startPhone } from '../tests/mesh/stack.mjs';
import { INTERNET, World, sleep, waitFor } from '../tests/mesh/world.mjs';

const SECTIONS = ['scan', 'direct', 'status', 'idle', 'relay', 'scale'];
const SELF = fileURLToPath(import.meta.url);
// The command line's options when run on its own; meshRun's when imported.
const opts = parseArgs([]);
const NODE = process.execPath;
const TCP_TOOL = path.join(REPO, 'bench', 'mesh_tcp.mjs');
const SNIFFER = path.join(REPO, 'bench', 'mesh_first_packet.py');
const PHONE_WAN = '203.0.113.22';
const CONSOLE_PORT = PRODUCT.console.defaultPort;
const FLOOR_PORT = 5201;
const STATUS_CALLS = 10;
// The account service keeps at most 10 unredeemed tickets per account: stay under it.
const JOIN_CONCURRENCY = 8;

function parseArgs(argv) {
  const o = { sections: SECTIONS, phones: 250, idleSeconds: 60, rttCount: 300, tcpSeconds: 5, json: null, limitMinutes: 30 };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = argv[++i];
    if (value === undefined) throw new Error(`${flag} needs a value`);
    if (flag === '--sections') {
      o.sections = value.split(',').map((s) => s.trim()).filter(Boolean);
      const bad = o.sections.filter((s) => !SECTIONS.includes(s));
      if (bad.length) throw new Error(`unknown section ${bad.join(', ')} (known: ${SECTIONS.join(', ')})`);
    } else if (flag === '--json') o.json = value;
    else if (['--phones', '--idle-seconds', '--rtt-count', '--tcp-seconds', '--limit-minutes'].includes(flag)) {
      const n = Number(value);
      if (!Number.isInteger(n) || n < 1 || n > 2000) throw new Error(`${flag} wants a whole number 1..2000`);
      o[flag.slice(2).replace(/-(\w)/g, (_, c) => c.toUpperCase())] = n;
    } else throw new Error(`unknown option ${flag}`);
  }
  return o;
}

const has = (s) => opts.sections.includes(s);
const worlds = new Set();
const prefixes = [];
let results;
let fig;

function machine() {
  const cpus = os.cpus();
  return { cores: os.availableParallelism(), model: cpus[0]?.model ?? 'unknown', memoryGB: Math.round(os.totalmem() / 2 ** 30), kernel: os.release(), node: process.version };
}

function log(text) {
  process.stderr.write(`[${new Date().toISOString().slice(11, 19)}] ${text}\n`);
}

// ---- numbers -------------------------------------------------------------------------------

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, median: quantile(s, 0.5), p90: quantile(s, 0.9), min: s[0] ?? null, max: s.at(-1) ?? null };
}

const ms = (v, d = 2) => (v === null || v === undefined ? '—' : `${v.toFixed(d)} ms`);

// ---- world -----------------------------------------------------------------------------------

/** A world with the account service, the owner's computer enrolled and connected. */
async function setUp(worldOpts) {
  const w = new World(worldOpts);
  prefixes.push(w.prefix);
  await w.create();
  worlds.add(w);
  const authority = await startAccountService(w);
  const owner = await authority.account(0);
  const pc = new Computer(w);
  await pc.start();
  await pc.json('POST', '/bind-auth', { accessToken: owner.accessToken });
  const c = await pc.json('POST', '/connect');
  if (c.error) throw new Error(`connect: ${c.error}（${c.hint}）`);
  const { network } = await pc.status();
  return { w, authority, owner, pc, network };
}

async function tearDown(s) {
  if (!s) return;
  await s.w.destroy();
  worlds.delete(s.w);
}

async function pairPhone(s, ns = s.w.addPhone()) {
  const ticket = await s.authority.ticket(s.owner.accessToken);
  return startPhone(s.w, ns, `crv2|${ticket}|${s.network.deviceId}`, `bench ${ns}`);
}

function runIn(w, ns, cmd, args, input) {
  return execFileSync('ip', ['netns', 'exec', w.ns(ns), cmd, ...args], { input, stdio: ['pipe', 'pipe', 'pipe'], timeout: 20_000 }).toString();
}

/**
 * The floor over the same routers: the phone's router forwards echo requests and one TCP port
 * arriving on its wan to the phone, as a port forward would, so the computer reaches the phone
 * over exactly the links its engine's packets take. It only admits what it forwards; the
 * engine's UDP is untouched.
 */
function openFloor(w, phoneIp) {
  runIn(w, 'r2', 'nft', ['-f', '-'], `table ip benchfloor {
  chain pre {
    type nat hook prerouting priority -100; policy accept;
    iifname "wan" icmp type echo-request dnat to ${phoneIp}
    iifname "wan" tcp dport ${FLOOR_PORT} dnat to ${phoneIp}
  }
}
insert rule ip home through iifname "wan" ip daddr ${phoneIp} icmp type echo-request accept
insert rule ip home through iifname "wan" ip daddr ${phoneIp} tcp dport ${FLOOR_PORT} accept
`);
}

function phoneLanIp(w, ns) {
  return /inet (\S+)\//.exec(runIn(w, ns, 'ip', ['-4', '-o', 'addr', 'show', 'dev', 'eth0']))[1];
}

// ---- measuring -------------------------------------------------------------------------------

/** `count` echoes from `ns` to `address`, `gapS` apart (10 ms): per-echo round trips summarised. */
async function rtt(w, ns, address, count = opts.rttCount, gapS = 0.01) {
  const out = await w.exec(ns, 'ping', ['-n', '-c', String(count), '-i', String(gapS), '-W', '1', address], { timeoutMs: count * 20 + 20_000 })
    .catch((err) => err.stdout ?? '');
  const times = [...String(out).matchAll(/time=([\d.]+) ms/g)].map((m) => Number(m[1]));
  return { ...summary(times), lost: count - times.length };
}

/** One TCP stream: `listener` = [ns, host, mode], `connector` = [ns, host, mode]; the receiver's figures. */
async function stream(w, listener, connector, port, seconds = opts.tcpSeconds) {
  const l = w.spawnIn(listener[0], NODE, [TCP_TOOL, 'listen', listener[1], String(port), listener[2], String(seconds)]);
  const lExit = new Promise((resolve) => l.once('exit', resolve));
  await waitFor(() => l.output.includes('listening') || l.exitCode !== null, 10_000, 'the stream listener');
  const c = w.spawnIn(connector[0], NODE, [TCP_TOOL, 'connect', connector[1], String(port), connector[2], String(seconds)]);
  const cExit = new Promise((resolve) => c.once('exit', resolve));
  await Promise.all([lExit, cExit]);
  const receiver = listener[2] === 'recv' ? l : c;
  const m = /\{.*\}/.exec(receiver.output);
  if (!m) throw new Error(`stream ${listener.join(' ')} ← ${connector.join(' ')}: ${l.output} ${c.output}`);
  return JSON.parse(m[0]);
}

/** `/status` as the panel calls it, timed by curl inside the computer's namespace. */
async function statusTimes(s, calls = STATUS_CALLS) {
  const times = [];
  for (let i = 0; i < calls; i++) {
    const out = await s.w.exec('pc', 'curl', ['-s', '-o', '/dev/null', '-m', '30', '-w', '%{http_code} %{time_total}',
      '-H', `Authorization: Bearer ${s.pc.token}`, `http://${PRODUCT.daemon.host}:${PRODUCT.daemon.port}/status`], { timeoutMs: 40_000 });
    const [code, seconds] = out.trim().split(' ');
    if (code !== '200') throw new Error(`/status answered ${code}`);
    times.push(Number(seconds) * 1000);
  }
  const peers = (await s.pc.status()).peers;
  const paths = {};
  for (const p of peers) paths[p.pathType] = (paths[p.pathType] ?? 0) + 1;
  return { ...summary(times), peers: peers.length, paths };
}

/**
 * One fping over every peer, as the daemon runs it per poll (the echo part of a /status), and
 * the same with 1 ms and with no gap between targets instead of fping's default 10 ms: its time
 * and how many peers answered.
 */
async function fpingTime(s, addresses) {
  const once = (extra) => new Promise((resolve) => {
    const started = process.hrtime.bigint();
    execFile('ip', ['netns', 'exec', s.w.ns('pc'), 'fping', '-C', '1', '-q', '-t', '1000', '-r', '0', '-B1', ...extra, ...addresses],
      { timeout: 30_000 }, (err, stdout, stderr) => {
        const answered = String(stderr).split('\n').filter((l) => /:\s*[\d.]+\s*$/.test(l)).length;
        resolve({ ms: Number(process.hrtime.bigint() - started) / 1e6, answered });
      });
  });
  return { asDaemon: await once([]), interval1ms: await once(['-i', '1']), interval0: await once(['-i', '0']) };
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return null;
  }
}

function pssKB(pid, field = 'Pss') {
  try {
    return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
  } catch {
    return null;
  }
}

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

/** CPU of a process in ms: its own, and that of the children it reaped. */
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // Fields after the name start at field 3: utime is 14, stime 15, cutime 16, cstime 17.
  return { own: (Number(f[11]) + Number(f[12])) * TICK_MS, children: (Number(f[13]) + Number(f[14])) * TICK_MS };
}

function enginePid(s) {
  return s.w.pids('pc').find((pid) => comm(pid) === 'nebula');
}

/** CPU of the daemon and its engine over `seconds`, while `during` runs (or nothing does). */
async function cpuMinute(s, seconds, during = null, more = {}) {
  const pids = { daemon: s.pc.child.pid, engine: enginePid(s), ...more };
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuMs(pid)]));
  const end = Date.now() + seconds * 1000;
  if (during) await during(end);
  await sleep(Math.max(0, end - Date.now()));
  const perMinute = (a, b) => ((b - a) * 60) / seconds;
  const out = {};
  for (const [k, pid] of Object.entries(pids)) {
    const after = cpuMs(pid);
    out[k] = { ownMsPerMin: perMinute(before[k].own, after.own), childrenMsPerMin: perMinute(before[k].children, after.children) };
  }
  return out;
}

/** PSS, and its anonymous part (heap and stacks; the rest is mapped files shared with others). */
function memory(s) {
  const d = s.pc.child.pid;
  const e = enginePid(s);
  return { daemonMB: pssKB(d) / 1024, daemonAnonMB: pssKB(d, 'Pss_Anon') / 1024, engineMB: pssKB(e) / 1024, engineAnonMB: pssKB(e, 'Pss_Anon') / 1024 };
}

/** The daemon's and engine's CPU for one /status, over `calls` back to back. */
async function cpuPerStatus(s, calls = 20) {
  const pids = [s.pc.child.pid, enginePid(s)];
  const before = pids.map(cpuMs);
  for (let i = 0; i < calls; i++) await s.pc.status();
  const after = pids.map(cpuMs);
  const per = (i) => (after[i].own + after[i].children - before[i].own - before[i].children) / calls;
  return { daemonMs: per(0), engineMs: per(1) };
}

/**
 * The engine's CPU for each debug command the daemon may use, `calls` back to back over one
 * session with the daemon's own key, and for one echo to every peer: what a poll is made of.
 */
async function engineReadCosts(s, addresses, calls = 10) {
  const config = JSON.parse(fs.readFileSync(path.join(s.pc.home, '.corvanta', 'mesh', 'nebula.json'), 'utf8'));
  const port = Number(config.sshd.listen.split(':')[1]);
  const keys = path.join(s.pc.home, '.corvanta', 'mesh');
  const commands = ['list-hostmap -json', 'list-hostmap', `print-tunnel ${addresses[0]}`];
  // Runs inside the computer's namespace, where the engine's debug interface listens.
  const script = `import fs from 'node:fs'; import { DebugShell, ensureSshKeys, pingAll } from ${JSON.stringify(path.join(REPO, 'desktop', 'lib', 'mesh.js'))};
    const ssh = ensureSshKeys(${JSON.stringify(keys)}); const shell = new DebugShell(${port}, ssh.clientKey, ssh.hostPublic);
    const tick = ${TICK_MS}; const cpu = () => { const f = fs.readFileSync('/proc/${enginePid(s)}/stat', 'utf8').split(') ')[1].split(' '); return (Number(f[11]) + Number(f[12])) * tick; };
    await shell.run('version'); const out = {};
    for (const c of ${JSON.stringify(commands)}) { const a = cpu(); const t = Date.now(); let bytes = 0;
      try { for (let i = 0; i < ${calls}; i++) bytes = (await shell.run(c)).length; } catch (e) { out[c] = { error: e.message }; continue; }
      out[c] = { engineMs: (cpu() - a) / ${calls}, wallMs: (Date.now() - t) / ${calls}, bytes }; }
    const a = cpu(); const t = Date.now(); await pingAll(${JSON.stringify(addresses)});
    out['fping all peers'] = { engineMs: cpu() - a, wallMs: Date.now() - t };
    shell.close(); console.log(JSON.stringify(out));`;
  const child = s.w.spawnIn('pc', NODE, ['--input-type=module', '-e', script], { cwd: REPO });
  await new Promise((resolve) => child.once('exit', resolve));
  try {
    return JSON.parse(child.output.trim().split('\n').at(-1));
  } catch {
    return { error: child.output.slice(-500) };
  }
}

// ---- sections --------------------------------------------------------------------------------

async function portPreserving() {
  log('world with port-preserving routers');
  const s = await setUp({});
  try {
    const sniffer = s.w.spawnIn('pc', '/usr/bin/python3', [SNIFFER, PRODUCT.mesh.tunDevice, '60', s.network.virtualIp, PRODUCT.mesh.lighthouseAddress]);
    await waitFor(() => sniffer.output.includes('ready') || sniffer.exitCode !== null, 10_000, 'the packet listener');
    const ns = s.w.addPhone();
    const scanAt = Date.now();
    const phone = await pairPhone(s, ns);
    const reachableMs = Date.now() - scanAt;
    const listedMs = await waitFor(async () => ((await s.pc.peer(phone.address)) ? Date.now() - scanAt : null), 30_000, 'the phone in /status');
    const directMs = await waitFor(async () => ((await s.pc.peer(phone.address))?.pathType === 'p2p' ? Date.now() - scanAt : null), 60_000, 'a direct path')
      .catch(() => null);
    await waitFor(() => sniffer.exitCode !== null, 5000, 'the first packet').catch(() => {});
    const first = /first (\S+) (\S+)/.exec(sniffer.output);
    if (has('scan')) {
      fig.scan = {
        firstPacketMs: first && first[2] === phone.address ? Number(first[1]) * 1000 - scanAt : null,
        reachableMs, listedMs,
      };
    }
    if (has('direct')) fig.joinToDirect = { fromScanMs: directMs, fromReachableMs: directMs === null ? null : directMs - reachableMs };
    log(`phone ${phone.address} reachable ${reachableMs} ms, direct at ${directMs} ms`);

    if (has('direct')) {
      const lan = phoneLanIp(s.w, ns);
      openFloor(s.w, lan);
      const peer = await s.pc.peer(phone.address);
      fig.direct = {
        path: peer?.pathType,
        underlayRtt: await rtt(s.w, 'pc', PHONE_WAN),
        meshRtt: await rtt(s.w, 'pc', phone.address),
        // Echoes 2 ms apart keep the engines' threads awake: what the path costs without wake-ups.
        meshRttBusy: await rtt(s.w, 'pc', phone.address, opts.rttCount, 0.002),
        underlayTput: await stream(s.w, [ns, lan, 'send'], ['pc', PHONE_WAN, 'recv'], FLOOR_PORT),
        meshTput: await stream(s.w, ['pc', s.network.virtualIp, 'recv'], [ns, s.network.virtualIp, 'send'], CONSOLE_PORT),
        pathAfter: (await s.pc.peer(phone.address))?.pathType,
      };
      log(`direct: rtt ${ms(fig.direct.meshRtt.median)} against ${ms(fig.direct.underlayRtt.median)}`);
    }
    if (has('status')) fig.status1 = await statusTimes(s);
    if (has('idle')) {
      // The daemon alone, as a closed panel leaves it, then with the panel's 5-second /status poll.
      await sleep(15_000);
      // The phone's engine beside it: the same program, with nobody polling it.
      const phoneEngine = s.w.pids(ns).find((pid) => comm(pid) === 'nebula');
      fig.idle = { quiet: await cpuMinute(s, opts.idleSeconds, null, { phoneEngine, service: s.authority.child.pid }) };
      fig.idle.polled = await cpuMinute(s, opts.idleSeconds, async (end) => {
        while (Date.now() + 5000 < end) {
          await s.pc.status();
          await sleep(5000);
        }
      });
      fig.idle.memory = memory(s);
      fig.idle.perStatus = await cpuPerStatus(s);
      // What any Node.js process costs here, beside the daemon.
      const bare = s.w.spawnIn('pc', NODE, ['-e', 'setInterval(() => {}, 1e9)']);
      await sleep(3000);
      fig.idle.bareNodeMB = pssKB(bare.pid) / 1024;
      bare.kill('SIGKILL');
      log(`idle: ${JSON.stringify(fig.idle)}`);
    }
    await phone.leave();
  } finally {
    await tearDown(s);
  }
}

async function relayed() {
  log('world with a port-changing router on the phone side');
  const s = await setUp({ randomPorts: { r2: true } });
  try {
    const ns = s.w.addPhone();
    const phone = await pairPhone(s, ns);
    await waitFor(() => s.pc.peer(phone.address), 30_000, 'the phone in /status');
    // Past the engine's first tries at a direct path (one every 1,000 packets, the phone's burst).
    await sleep(5000);
    const lan = phoneLanIp(s.w, ns);
    openFloor(s.w, lan);
    const legPc = await rtt(s.w, 'pc', INTERNET.cloud);
    const legPhone = await rtt(s.w, ns, INTERNET.cloud);
    fig.relay = {
      path: (await s.pc.peer(phone.address))?.pathType,
      underlayRtt: await rtt(s.w, 'pc', PHONE_WAN),
      viaRelayRtt: { pcLeg: legPc, phoneLeg: legPhone, median: legPc.median + legPhone.median },
      meshRtt: await rtt(s.w, 'pc', phone.address),
      underlayTput: await stream(s.w, [ns, lan, 'send'], ['pc', PHONE_WAN, 'recv'], FLOOR_PORT),
      meshTput: await stream(s.w, ['pc', s.network.virtualIp, 'recv'], [ns, s.network.virtualIp, 'send'], CONSOLE_PORT),
      pathAfter: (await s.pc.peer(phone.address))?.pathType,
    };
    log(`relay: rtt ${ms(fig.relay.meshRtt.median)} against ${ms(fig.relay.viaRelayRtt.median)} through the relay`);
    await phone.leave();
  } finally {
    await tearDown(s);
  }
}

/**
 * Phone namespaces for the scale run, behind r2. The world's own phones take one address each
 * from a /24 shared with the router's count; this lays out as many as asked, 200 per /24 of the
 * phone side's home range, each namespace routed only to the internet.
 */
function scaleHosts(w, count) {
  const made = [];
  for (let k = 0; k < count; k++) {
    const subnet = 2 + Math.floor(k / 200);
    const lan = `198.18.${subnet}`;
    if (k % 200 === 0 && subnet !== 2) runIn(w, 'r2', 'ip', ['addr', 'add', `${lan}.1/24`, 'dev', 'lan']);
    const name = `s${k}`;
    w.addNs(name);
    w.link(name, 'eth0', 'r2', `h-${name}`);
    runIn(w, 'r2', 'ip', ['link', 'set', `h-${name}`, 'master', 'lan', 'up']);
    runIn(w, name, 'ip', ['addr', 'add', `${lan}.${20 + (k % 200)}/24`, 'dev', 'eth0']);
    runIn(w, name, 'ip', ['link', 'set', 'eth0', 'up']);
    runIn(w, name, 'ip', ['route', 'add', INTERNET.cidr, 'via', `${lan}.1`]);
    made.push(name);
  }
  return made;
}

/**
 * A phone as the scale run makes it: its own key, a ticket redeemed at the account service, and
 * its own engine in its own namespace, joined once it has an echo from the computer. (The phone
 * simulator does the same in one Node.js process per phone; 250 of those would cost gigabytes
 * of this shared machine for nothing the computer sees.)
 */
async function lightPhone(s, ns) {
  const started = Date.now();
  const phone = await joinLightPhone(s, ns, `bench ${ns}`);
  await waitFor(async () => phone.child.exitCode === null && (await pings(s.w, ns, s.network.virtualIp, 1)), 60_000, `phone ${ns}`);
  return { ...phone, joinMs: Date.now() - started };
}

async function joinAll(s, names) {
  const joined = [];
  const queue = [...names];
  const started = Date.now();
  await Promise.all(Array.from({ length: JOIN_CONCURRENCY }, async () => {
    while (queue.length) joined.push(await lightPhone(s, queue.shift()));
  }));
  return { phones: joined, ms: Date.now() - started };
}

async function scale() {
  const n = opts.phones;
  log(`scale: ${n} phones`);
  const s = await setUp({});
  try {
    const setupStart = Date.now();
    const names = scaleHosts(s.w, n);
    const namespacesMs = Date.now() - setupStart;
    const baseline = memory(s);
    const stages = [...new Set([Math.min(50, n), n])];
    const phones = [];
    const out = { phones: n, namespacesMs, baseline, stages: [] };
    let joinMs = 0;
    for (const stage of stages) {
      const batch = await joinAll(s, names.slice(phones.length, stage));
      phones.push(...batch.phones);
      joinMs += batch.ms;
      const listed = await waitFor(async () => {
        const st = await s.pc.status();
        return st.peers.length >= stage ? Date.now() : null;
      }, 120_000, `${stage} peers in /status`);
      const status = await statusTimes(s);
      const fping = await fpingTime(s, phones.map((p) => p.address));
      out.stages.push({ peers: stage, joinMs, listedAfterMs: listed - setupStart - namespacesMs, status, fpingMs: fping, memory: memory(s), load: os.loadavg()[0] });
      log(`${stage} phones joined in ${joinMs} ms; /status ${ms(status.median, 0)} (${status.peers} peers ${JSON.stringify(status.paths)})`);
    }
    out.perPhoneJoin = summary(phones.map((p) => p.joinMs));
    const phonePss = phones.map((p) => pssKB(p.child.pid) ?? 0);
    out.phoneEnginesMB = phonePss.reduce((a, b) => a + b, 0) / 1024;
    await sleep(15_000);
    out.idle = await cpuMinute(s, opts.idleSeconds);
    out.memoryAfterIdle = memory(s);
    // The engine's own cost with 250 tunnels: the daemon held still, so nothing polls or echoes.
    process.kill(s.pc.child.pid, 'SIGSTOP');
    try {
      out.engineAlone = (await cpuMinute(s, Math.ceil(opts.idleSeconds / 2), null, {})).engine;
    } finally {
      process.kill(s.pc.child.pid, 'SIGCONT');
    }
    out.perStatus = await cpuPerStatus(s, 5);
    out.engineReads = await engineReadCosts(s, phones.map((p) => p.address));
    out.paths = (await s.pc.status()).peers.reduce((m, p) => ({ ...m, [p.pathType]: (m[p.pathType] ?? 0) + 1 }), {});
    log(`engine reads ${JSON.stringify(out.engineReads)}; paths after the idle minute ${JSON.stringify(out.paths)}`);
    fig.scale = out;
  } finally {
    await tearDown(s);
  }
}

// ---- report ----------------------------------------------------------------------------------

function goals() {
  const rows = [];
  const row = (figure, measured, floor, goal, met) => rows.push({ figure, measured, floor, goal, met: met === null ? '—' : met ? 'yes' : 'NO' });
  if (fig.scan) {
    row('scan to first packet at the computer', ms(fig.scan.firstPacketMs, 0), '—', '≤ 1,500 ms', fig.scan.firstPacketMs === null ? null : fig.scan.firstPacketMs <= 1500);
    row('scan to the phone\'s first answered echo', ms(fig.scan.reachableMs, 0), '—', '≤ 1,500 ms', fig.scan.reachableMs <= 1500);
  }
  if (fig.joinToDirect) {
    const d = fig.joinToDirect.fromReachableMs;
    row('join to direct path (port-preserving routers)', ms(d, 0), '—', '≤ 30,000 ms', d === null ? false : d <= 30_000);
  }
  if (fig.direct) {
    const { meshRtt, underlayRtt } = fig.direct;
    row('round trip direct (median)', ms(meshRtt.median), `${ms(underlayRtt.median)} underlay`, `≤ floor + 0.5 ms (${ms(underlayRtt.median + 0.5)})`,
      fig.direct.path === 'p2p' && meshRtt.median <= underlayRtt.median + 0.5);
    row('round trip direct, echoes 2 ms apart (median)', ms(fig.direct.meshRttBusy.median), `${ms(underlayRtt.median)} underlay`, '—', null);
    row('throughput direct', `${fig.direct.meshTput.mbitPerS.toFixed(0)} Mbit/s`, `${fig.direct.underlayTput.mbitPerS.toFixed(0)} Mbit/s`,
      `— (${(fig.direct.meshTput.mbitPerS / fig.direct.underlayTput.mbitPerS).toFixed(2)}× floor)`, null);
  }
  if (fig.relay) {
    const { meshRtt, viaRelayRtt } = fig.relay;
    row('round trip relayed (median)', ms(meshRtt.median), `${ms(viaRelayRtt.median)} through the relay host`, `≤ floor + 2 ms (${ms(viaRelayRtt.median + 2)})`,
      fig.relay.path === 'relay' && meshRtt.median <= viaRelayRtt.median + 2);
    row('throughput relayed', `${fig.relay.meshTput.mbitPerS.toFixed(0)} Mbit/s`, `${fig.relay.underlayTput.mbitPerS.toFixed(0)} Mbit/s`,
      `— (${(fig.relay.meshTput.mbitPerS / fig.relay.underlayTput.mbitPerS).toFixed(2)}× floor)`, null);
  }
  if (fig.status1) row('/status at 1 peer (median)', ms(fig.status1.median, 1), '—', '—', null);
  for (const st of fig.scale?.stages ?? []) {
    const last = st.peers === opts.phones;
    row(`/status at ${st.peers} peers (median; max)`, `${ms(st.status.median, 0)}; ${ms(st.status.max, 0)}`,
      `${ms(st.fpingMs.asDaemon.ms, 0)} one fping of all (${ms(st.fpingMs.interval1ms.ms, 0)} at 1 ms apart; ${ms(st.fpingMs.interval0.ms, 0)}, ${st.fpingMs.interval0.answered} answered, at no gap)`,
      last ? '≤ 250 ms' : '—', last ? st.status.median <= 250 : null);
  }
  if (fig.idle) {
    const { quiet, polled, memory: m } = fig.idle;
    for (const k of ['daemon', 'engine']) {
      row(`${k} CPU per idle minute`, `${quiet[k].ownMsPerMin.toFixed(0)} ms (+${quiet[k].childrenMsPerMin.toFixed(0)} reaped)`, '—', '≤ 100 ms',
        quiet[k].ownMsPerMin + quiet[k].childrenMsPerMin <= 100);
      if (k === 'engine') row('the phone\'s engine CPU per idle minute (nobody polls it)', `${quiet.phoneEngine.ownMsPerMin.toFixed(0)} ms`, '—', '—', null);
      // The daemon's blocklist read every 3 s while the phone is connected lands here.
      if (k === 'engine' && quiet.service) row('account service CPU in that minute (its lighthouse apart)', `${quiet.service.ownMsPerMin.toFixed(0)} ms`, '—', '—', null);
      row(`${k} CPU per minute, /status every 5 s`, `${polled[k].ownMsPerMin.toFixed(0)} ms (+${polled[k].childrenMsPerMin.toFixed(0)} reaped)`, '—', '—', null);
    }
    row('CPU of one /status, daemon (with its fping) / engine', `${fig.idle.perStatus.daemonMs.toFixed(1)} / ${fig.idle.perStatus.engineMs.toFixed(1)} ms`, '—', '—', null);
    row('daemon PSS (anonymous part)', `${m.daemonMB.toFixed(1)} MB (${m.daemonAnonMB.toFixed(1)})`, `${fig.idle.bareNodeMB.toFixed(1)} MB bare Node.js`, '≤ 40 MB', m.daemonMB <= 40);
    row('engine PSS (anonymous part)', `${m.engineMB.toFixed(1)} MB (${m.engineAnonMB.toFixed(1)})`, '—', '≤ 40 MB', m.engineMB <= 40);
  }
  if (fig.scale) {
    const sc = fig.scale;
    const last = sc.stages.at(-1);
    row(`${sc.phones} phones: all joined (own namespaces, ${JOIN_CONCURRENCY} at a time)`, ms(last.joinMs, 0), `${ms(sc.namespacesMs, 0)} namespaces before`, '—', null);
    row(`daemon / engine PSS at ${sc.phones} peers`, `${last.memory.daemonMB.toFixed(1)} / ${last.memory.engineMB.toFixed(1)} MB`,
      `${sc.baseline.daemonMB.toFixed(1)} / ${sc.baseline.engineMB.toFixed(1)} MB at 0`, '≤ 40 MB each', last.memory.daemonMB <= 40 && last.memory.engineMB <= 40);
    row(`daemon / engine CPU per idle minute at ${sc.phones} peers`, `${(sc.idle.daemon.ownMsPerMin + sc.idle.daemon.childrenMsPerMin).toFixed(0)} / ${sc.idle.engine.ownMsPerMin.toFixed(0)} ms`,
      `engine alone (daemon stopped) ${sc.engineAlone.ownMsPerMin.toFixed(0)} ms`, '≤ 100 ms each',
      sc.idle.daemon.ownMsPerMin + sc.idle.daemon.childrenMsPerMin <= 100 && sc.idle.engine.ownMsPerMin <= 100);
    row(`daemon / engine PSS after the idle minute at ${sc.phones} peers`, `${sc.memoryAfterIdle.daemonMB.toFixed(1)} / ${sc.memoryAfterIdle.engineMB.toFixed(1)} MB`,
      '—', '≤ 40 MB each', sc.memoryAfterIdle.daemonMB <= 40 && sc.memoryAfterIdle.engineMB <= 40);
    const reads = Object.entries(sc.engineReads).map(([c, r]) => `${c} ${r.engineMs ?? '?'} ms`).join('; ');
    row(`engine CPU of one read at ${sc.phones} peers`, reads, '—', '—', null);
    row(`CPU of one /status at ${sc.phones} peers, daemon / engine`, `${sc.perStatus.daemonMs.toFixed(0)} / ${sc.perStatus.engineMs.toFixed(0)} ms`, '—', '—', null);
  }
  return rows;
}

function printTable(rows) {
  const cols = ['figure', 'measured', 'floor', 'goal', 'met'];
  const lines = [`| ${cols.join(' | ')} |`, `|${cols.map(() => '---').join('|')}|`];
  for (const r of rows) lines.push(`| ${cols.map((c) => r[c]).join(' | ')} |`);
  process.stdout.write(`${lines.join('\n')}\n`);
}

/** Deletes what is left and says whether any namespace of this run survived. */
async function cleanUp() {
  for (const w of worlds) await w.destroy().catch(() => {});
  worlds.clear();
  const left = execFileSync('ip', ['netns', 'list']).toString().split('\n')
    .filter((line) => prefixes.some((p) => line.startsWith(`${p}-`)));
  log(`namespaces of this run left: ${left.length}${left.length ? ` (${left.join(', ')})` : ''}`);
  if (left.length) process.exitCode = 1;
}

/**
 * Runs the sections asked for (options as the command line's, in camelCase) and returns the
 * results with their goals table; the run's namespaces are gone when it returns or throws.
 */
export async function meshRun(options = {}) {
  Object.assign(opts, options);
  results = { machine: machine(), loadBefore: os.loadavg(), sections: opts.sections, figures: {} };
  fig = results.figures;
  try {
    await measure();
  } finally {
    await cleanUp();
  }
  return results;
}

async function measure() {
  if (process.getuid() !== 0) throw new Error('the mesh bench runs as root: it makes network namespaces');
  const limit = setTimeout(async () => {
    log(`time limit of ${opts.limitMinutes} min reached: cleaning up`);
    await cleanUp();
    process.exit(1);
  }, opts.limitMinutes * 60_000);
  // The limit must not keep a failed run alive.
  limit.unref();
  const onSignal = async () => {
    await cleanUp();
    process.exit(130);
  };
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, onSignal);
  try {
    log(`machine ${JSON.stringify(results.machine)}; load ${results.loadBefore.map((l) => l.toFixed(2)).join(' ')}`);
    results.started = new Date().toISOString();
    if (['scan', 'direct', 'status', 'idle'].some(has)) await portPreserving();
    if (has('relay')) await relayed();
    if (has('scale')) await scale();
    results.loadAfter = os.loadavg();
    results.ended = new Date().toISOString();
    results.goals = goals();
  } finally {
    // An importer goes on after this run: neither the limit nor the handlers may outlive it.
    clearTimeout(limit);
    for (const sig of ['SIGINT', 'SIGTERM']) process.off(sig, onSignal);
  }
}

async function main() {
  Object.assign(opts, parseArgs(process.argv.slice(2)));
  await meshRun();
  const m = results.machine;
  process.stdout.write(`\nMachine: ${m.cores} cores, ${m.model}, ${m.memoryGB} GB, Linux ${m.kernel}, Node.js ${m.node}\n`);
  process.stdout.write(`Load (1/5/15 min) before ${results.loadBefore.map((l) => l.toFixed(2)).join(' ')}, after ${results.loadAfter.map((l) => l.toFixed(2)).join(' ')}\n\n`);
  printTable(results.goals);
  if (opts.json) fs.writeFileSync(opts.json, `${JSON.stringify(results, null, 2)}\n`);
}

if (process.argv[1] === SELF) {
  main().catch((err) => {
    process.stderr.write(`mesh bench: ${err.stack ?? err.message}\n`);
    process.exitCode = 1;
  });
}
