#!/usr/bin/env node
// The console as the phone uses it, on loopback, in one run:
//   - keystroke echo p50/p99 through the console (WebSocket → pty → shell → back) against the
//     round trip of a bare WebSocket echo on the same path, measured in the same run;
//   - ticket URL to prompt in Debian's chromium at a phone's size (new session, and reattach);
//   - the console's resident memory and CPU while idle with 0 and 5 sessions;
//   - output throughput to the phone (chromium's page) and to a client that acknowledges at once;
//   - as root, keystroke echo over a direct and a relayed mesh path (bench/console_mesh.mjs;
//     BENCH_MESH=0 leaves it out).
// Run inside a private network namespace, from the repository root:
//   unshare -n sh -c 'ip link set lo up && node bench/console_bench.mjs'
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';
import { freePort, manager } from '../tests/companions/helpers.mjs';
import { launch } from '../tests/helpers/chromium.mjs';
import { keystrokeEcho, ms, pct, signIn, track, waitOutput } from './console_client.mjs';
import { fileURLToPath } from 'node:url';
import { meshEchoFigures, meshEchoRows } from './console_mesh.mjs';

const SELF = fileURLToPath(import.meta.url);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const afters = [];
const t = { after: (fn) => afters.push(fn) };

async function bareRoundTrip(rounds) {
  const server = http.createServer();
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws) => ws.on('message', (d) => ws.send(d)));
  await new Promise((r) => server.listen({ host: '127.0.0.1', port: 0 }, r));
  const ws = new WebSocket(`ws://127.0.0.1:${server.address().port}/`);
  await new Promise((r) => ws.once('open', r));
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await new Promise((r) => {
      ws.once('message', r);
      ws.send('x');
    });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  ws.close();
  server.close();
  return times;
}

async function throughputNode(client, megabytes) {
  const session = await client.newSession();
  const ws = await client.attach(session.id);
  const state = track(ws);
  await sleep(300);
  const t0 = Date.now();
  ws.send(JSON.stringify({ t: 'in', d: `head -c ${megabytes * 1e6} /dev/zero | tr '\\0' 'y' | fold -w 100; echo; echo FLOOD''END\r` }));
  await waitOutput(ws, 'FLOODEND', state);
  ws.close();
  return megabytes / ((Date.now() - t0) / 1000);
}

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

const rssMb = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function idle(pid, seconds) {
  const before = cpuTicks(pid);
  await sleep(seconds * 1000);
  const ticks = cpuTicks(pid) - before;
  return { cpuPercent: (ticks / 100 / seconds) * 100, rss: rssMb(pid) };
}

/**
 * Every figure above in one run: `figures` (ms unless named otherwise) and the printed `rows`.
 * `mesh` adds the mesh paths (root only).
 */
export async function consoleRun({ rounds = 400, idleSeconds = 10, mesh = true } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-bench-'));
  fs.writeFileSync(path.join(home, '.bash_profile'), "PS1='ready> '\n");
  const port = await freePort();
  const env = { CORVANTA_CONSOLE_PORT: String(port), SHELL: '/bin/bash' };
  const started = await manager(null, home, ['start'], env);
  const { pid } = started.answer;
  const ticket = () => JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'tidedeck.json'), 'utf8')).autoLoginToken;
  try {
    await sleep(3000); // past the start's own work
    const idle0 = await idle(pid, idleSeconds);

    const bare = await bareRoundTrip(rounds);
    const client = await signIn(`http://127.0.0.1:${port}`, ticket());
    const echo = await keystrokeEcho(client, rounds);

    const browser = await launch(t);
    const page = await browser.page();
    const open = async () => {
      const t0 = Date.now();
      await page.goto(`http://127.0.0.1:${port}/api/auth/auto?ticket=${encodeURIComponent(ticket())}`);
      await page.waitScreen(/ready> /, 20000);
      return Date.now() - t0;
    };
    // The browser's first page pays for its own start; the console's figure is the next ones.
    await page.goto('about:blank');
    const firstPrompt = await open();
    const reattach = [];
    for (let i = 0; i < 5; i++) reattach.push(await open());

    const t0 = Date.now();
    await page.line("head -c 20000000 /dev/zero | tr '\\0' 'y' | fold -w 100; echo; echo flood-done");
    await page.waitScreen(/^flood-done$/m, 120000);
    const phoneMBs = 20 / ((Date.now() - t0) / 1000);
    const nodeMBs = await throughputNode(client, 50);

    // Five sessions in all, the browser's page closed: what a console costs left alone.
    await page.goto('about:blank');
    while ((await (await fetch(`http://127.0.0.1:${port}/api/sessions`, { headers: client.headers })).json()).sessions.length < 5) {
      await client.newSession();
    }
    await sleep(1000);
    const idle5 = await idle(pid, idleSeconds);

    const rows = [
      ['bare WebSocket round trip, loopback', `p50 ${ms(pct(bare, 50))}  p99 ${ms(pct(bare, 99))}`],
      ['keystroke echo through the console', `p50 ${ms(pct(echo, 50))}  p99 ${ms(pct(echo, 99))}`],
      ['echo minus round trip (goal ≤ 2 ms at p50)', ms(pct(echo, 50) - pct(bare, 50))],
      ['ticket URL → prompt, new session (goal ≤ 300 ms)', `${firstPrompt} ms`],
      ['ticket URL → prompt, reattach', `median ${pct(reattach, 50)} ms, max ${Math.max(...reattach)} ms`],
      ['output to the phone page (20 MB)', `${phoneMBs.toFixed(1)} MB/s`],
      ['output to a client acknowledging at once (50 MB)', `${nodeMBs.toFixed(1)} MB/s`],
      ['idle, 0 sessions', `CPU ${idle0.cpuPercent.toFixed(2)} %  RSS ${idle0.rss.toFixed(1)} MB`],
      ['idle, 5 sessions', `CPU ${idle5.cpuPercent.toFixed(2)} %  RSS ${idle5.rss.toFixed(1)} MB`],
    ];
    const figures = {
      bareRoundTrip: { p50: pct(bare, 50), p99: pct(bare, 99) },
      echo: { p50: pct(echo, 50), p99: pct(echo, 99) },
      firstPromptMs: firstPrompt,
      reattachMs: { median: pct(reattach, 50), max: Math.max(...reattach) },
      phoneMBs,
      nodeMBs,
      idle0,
      idle5,
      mesh: mesh && process.getuid() === 0 ? await meshEchoFigures(rounds) : null,
    };
    if (figures.mesh) rows.push(...meshEchoRows(figures.mesh));
    return { figures, rows };
  } finally {
    for (const fn of afters.reverse()) await fn();
    await manager(null, home, ['stop'], env);
    fs.rmSync(home, { recursive: true, force: true });
  }
}

if (process.argv[1] === SELF) {
  const run = consoleRun({
    rounds: Number(process.env.BENCH_ROUNDS) || 400,
    idleSeconds: Number(process.env.BENCH_IDLE_S) || 10,
    mesh: process.env.BENCH_MESH !== '0',
  });
  run.then(({ rows }) => {
    // Other work on the machine moves the absolute figures: ratios to the same run's round trip hold.
    rows.push(['load average (1 min) at the end, cores', `${os.loadavg()[0].toFixed(1)}, ${os.availableParallelism()}`]);
    const width = Math.max(...rows.map(([k]) => k.length));
    for (const [k, v] of rows) console.log(`${k.padEnd(width)}  ${v}`);
    process.exit(0);
  }, (err) => {
    console.error(err);
    process.exit(1);
  });
}
