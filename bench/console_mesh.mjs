#!/usr/bin/env node
// Keystroke echo across the mesh, in the namespaced world, on a direct path (two port-preserving
// home routers) and on a relayed one (the phone's router changes ports, 10 ms from the internet):
// a client in the phone's namespace signs in by ticket at the computer's mesh address and times
// each keystroke from send to echo; ICMP echo from the phone to the same address, in the same
// run, gives the path's round trip. Runs as root, from the repository root:
//   unshare -n sh -c 'ip link set lo up && node bench/console_mesh.mjs'
// (bench/console_bench.mjs runs it too, after its loopback rows.)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { manager } from '../tests/companions/helpers.mjs';
import { PRODUCT } from '../tests/helpers/product.mjs';
import { pairPhone, startMesh } from '../tests/mesh/stack.mjs';
import { waitFor } from '../tests/mesh/world.mjs';
import { keystrokeEcho, ms, pct, signIn } from './console_client.mjs';

const SELF = fileURLToPath(import.meta.url);
const PORT = PRODUCT.console.defaultPort;

/** Inside the phone's namespace: the keystroke times, one JSON line. */
async function client(base, ticket, rounds) {
  const c = await signIn(base, ticket);
  console.log(JSON.stringify(await keystrokeEcho(c, rounds)));
}

async function pingTimes(w, ns, address, count) {
  const out = await w.exec(ns, 'ping', ['-n', '-c', String(count), '-i', '0.02', address], { timeoutMs: 60_000 });
  return [...out.matchAll(/time=([\d.]+) ms/g)].map((m) => Number(m[1]));
}

async function onePath(label, opts, rounds, want) {
  const s = await startMesh(opts);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-bench-mesh-'));
  const env = { CORVANTA_CONSOLE_PORT: String(PORT), SHELL: '/bin/bash' };
  const wrap = ['ip', 'netns', 'exec', s.w.ns('pc')];
  try {
    fs.writeFileSync(path.join(home, '.bash_profile'), "PS1='ready> '\n");
    const phone = await pairPhone(s, 'bench phone');
    const ip = s.network.virtualIp;
    const started = await manager(null, home, ['start'], env, { wrap });
    if (started.answer.ok !== true) throw new Error(`console: ${started.stdout}${started.stderr}`);
    await waitFor(async () => (await s.w.http(phone.ns, 'GET', `http://${ip}:${PORT}/api/health`, { timeoutS: 2 })).status === 200,
      20_000, 'the console on the mesh address');
    await waitFor(async () => (await s.pc.peer(phone.address))?.pathType === want, 30_000, `a ${want} path`);
    const settings = JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'tidedeck.json'), 'utf8'));
    const before = await pingTimes(s.w, phone.ns, ip, Math.ceil(rounds / 2));
    const run = s.w.spawnIn(phone.ns, process.execPath, [SELF, '--client', `http://${ip}:${PORT}`, settings.autoLoginToken, String(rounds)]);
    await new Promise((resolve) => run.once('exit', resolve));
    if (run.exitCode !== 0) throw new Error(`client: ${run.output}`);
    const echo = JSON.parse(run.output.trim().split('\n').pop());
    const rtt = [...before, ...await pingTimes(s.w, phone.ns, ip, Math.ceil(rounds / 2))];
    const path_ = (await s.pc.peer(phone.address))?.pathType;
    if (path_ !== want) throw new Error(`the path turned ${path_} during the run`);
    return {
      label,
      rtt: { p50: pct(rtt, 50), p99: pct(rtt, 99) },
      echo: { p50: pct(echo, 50), p99: pct(echo, 99) },
    };
  } finally {
    await manager(null, home, ['stop'], env, { wrap }).catch(() => {});
    await s.w.destroy();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

/** Keystroke echo and the path's round trip (p50, p99 in ms), direct and relayed. */
export async function meshEchoFigures(rounds) {
  return [
    await onePath('direct', {}, rounds, 'p2p'),
    await onePath('relayed, 10 ms', { randomPorts: { r2: true }, delayMs: 10 }, rounds, 'relay'),
  ];
}

/** The figures as printed rows. */
export function meshEchoRows(figures) {
  return figures.flatMap(({ label, rtt, echo }) => [
    [`mesh ${label}: ICMP round trip phone → computer`, `p50 ${ms(rtt.p50)}  p99 ${ms(rtt.p99)}`],
    [`mesh ${label}: keystroke echo through the console`, `p50 ${ms(echo.p50)}  p99 ${ms(echo.p99)}`],
    [`mesh ${label}: echo − round trip (goal ≤ 2 ms at p50)`,
      `p50 ${ms(echo.p50 - rtt.p50)}  ratio p50 ${(echo.p50 / rtt.p50).toFixed(2)}  p99 ${(echo.p99 / rtt.p99).toFixed(2)}`],
  ]);
}

if (process.argv[1] === SELF) {
  const rounds = Number(process.env.BENCH_ROUNDS) || 400;
  const main = process.argv[2] === '--client'
    ? client(process.argv[3], process.argv[4], Number(process.argv[5]))
    : meshEchoFigures(rounds).then((figures) => {
      const rows = meshEchoRows(figures);
      const width = Math.max(...rows.map(([k]) => k.length));
      for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
    });
  main.then(() => process.exit(0), (err) => {
    console.error(err);
    process.exit(1);
  });
}
