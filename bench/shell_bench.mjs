// Benchmarks of the desktop application against the floor of its stack, measured side by side
// in one run:
//   start     launch to the first command answered in the page: the application, the bare
//             WebKitGTK window (bench_bare_window) and any --variant through WebKitWebDriver,
//             and the bare window alone without the driver
//   roundtrip 1,000 calls of a command without I/O (fixture program), and of the bare window's
//             message handler
//   tray      update_tray while 50 slow daemon commands are in flight
//   idle      after settling, PSS and CPU of each program with all its processes over an idle
//             minute: the application with its panel polling, the bare window, and the built page
//             in headless Chromium's app mode (skipped when chromium is absent)
//   hidden    signed in, connected, a code on screen: a minute with the window shown, then a
//             minute with it closed to the status item, of the application and every --variant:
//             requests to the account service by kind, tickets created, Node.js starts, CPU of
//             its own processes and of the children they reaped, summed PSS, changes to the page;
//             then the time from showing the window again to a new code
//   size      the stripped application with its embedded page
//   console   the phone terminal (bench/console_bench.mjs): keystroke echo against a bare
//             WebSocket round trip, ticket URL to prompt, and as root the echo over a direct and a
//             relayed mesh path against that path's round trip
//   mesh      the mesh in network namespaces (bench/mesh_bench.mjs, as root; --mesh-sections):
//             scan to first packet, join to a direct path, round trips against the underlay
// It ends with the goals: each figure of the application against its floor from the same run,
// the ratio, and whether the goal is met, then the console's and the mesh's, with the machine and
// its load.
// Run from the repository root under a display and a private session bus:
//   xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- \
//     node_modules/.bin/node bench/shell_bench.mjs [--sections start,idle] [--variant l=PATH]
// The application always talks to the daemon at product.json's address; when that port is free the
// bench puts a daemon there (a slow stand-in for `tray`, the development daemon for `idle`).
import { execFileSync, spawn } from 'node:child_process';
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { AppSession, alive, freePort, launchAgain, makeTempHome } from '../tests/shell/webdriver.mjs';
import { terminate } from '../tests/e2e/children.mjs';
import { PANEL_ARGS, run as runTool, startLogged, waitForTrayHost, writePanelConfig } from '../tests/e2e/desktop.mjs';
import { SHOWN_WITH_CODE, WATCH_SHOW } from '../tests/e2e/page.mjs';
// The account the namespaced world's account service holds.
import { DEV_ACCOUNT } from '../tests/e2e/stack.mjs';
import { PRODUCT } from '../tests/helpers/product.mjs';
import { consoleRun } from './console_bench.mjs';
import { meshRun } from './mesh_bench.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BIN = path.join(REPO, 'build', 'bin');
const DAEMON_PORT = PRODUCT.daemon.port;

const { values } = parseArgs({
  options: {
    sections: { type: 'string', default: 'start,roundtrip,tray,idle,hidden,size,console,mesh' },
    app: { type: 'string', default: path.join(BIN, 'corvanta') },
    fixture: { type: 'string', default: process.env.CORVANTA_TEST_FIXTURE || path.join(BIN, 'corvanta_fixture') },
    bare: { type: 'string', default: path.join(BIN, 'bench_bare_window') },
    page: { type: 'string', default: path.join(REPO, 'build', 'ui-dist') },
    chromium: { type: 'string', default: 'chromium' },
    variant: { type: 'string', multiple: true, default: [] },
    runs: { type: 'string', default: '10' },
    calls: { type: 'string', default: '1000' },
    'idle-runs': { type: 'string', default: '3' },
    'idle-seconds': { type: 'string', default: '60' },
    'settle-seconds': { type: 'string', default: '10' },
    'hidden-seconds': { type: 'string', default: '60' },
    // The X11 helper that presses the window's close button, from the test build.
    'x11-input': { type: 'string', default: path.join(BIN, 'corvanta_x11_input') },
    // The mesh bench's sections (its --sections) and the console bench's keystrokes.
    'mesh-sections': { type: 'string', default: 'scan,direct,relay' },
    'console-rounds': { type: 'string', default: '400' },
    json: { type: 'string' },
    // Leaves the daemon's address alone, for example while another suite may need it.
    'no-daemon': { type: 'boolean', default: false },
  },
});
const sections = new Set(values.sections.split(','));
const results = { machine: machine() };

// ---- figures ----

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { n: s.length, median: at(0.5), p99: at(0.99), min: s[0], max: s[s.length - 1] };
}

const ms = (v) => `${v.toFixed(v < 10 ? 2 : 0)} ms`;
const spread = (st, unit = ms) =>
  st.n === 0 ? 'none' : `median ${unit(st.median)} (${unit(st.min)}–${unit(st.max)}, n=${st.n})`;

// The machine's load average over the last minute, noted before and after the run.
function loadNow() {
  return Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
}

function machine() {
  const cpu = /model name\s*:\s*(.*)/.exec(readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? '?';
  let webkit = '?';
  try {
    webkit = execFileSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim();
  } catch {
    // reported as unknown
  }
  return { cpu, cores: os.availableParallelism(), kernel: os.release(), webkit, loadBefore: loadNow() };
}

// ---- processes ----

function readStat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const fields = text.slice(close + 2).split(' ');
    // Fields from the third on: ppid is 4th, utime..cstime are 14th..17th.
    return {
      pid,
      name: text.slice(text.indexOf('(') + 1, close),
      ppid: Number(fields[1]),
      ticks: Number(fields[11]) + Number(fields[12]),
      childTicks: Number(fields[13]) + Number(fields[14]),
    };
  } catch {
    return null;
  }
}

// The process and all its descendants alive now.
function tree(root) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).map(readStat).filter(Boolean);
  const byParent = new Map();
  for (const p of all) byParent.set(p.ppid, [...(byParent.get(p.ppid) ?? []), p]);
  const rootStat = all.find((p) => p.pid === root);
  if (!rootStat) return [];
  const found = [rootStat];
  for (let i = 0; i < found.length; i++) found.push(...(byParent.get(found[i].pid) ?? []));
  return found;
}

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// CPU of the tree: the live processes' own time, and what they reaped from children that ended
// (short-lived helpers such as the console manager's runs).
function cpuOf(procs) {
  return {
    own: procs.reduce((sum, p) => sum + p.ticks, 0) * TICK_MS,
    reaped: procs.reduce((sum, p) => sum + p.childTicks, 0) * TICK_MS,
  };
}

// Every live thread's time on a CPU (ns, exact where the tick counts above move by 10 ms) and
// how often it was scheduled in, keyed by process and thread name: where an idle minute goes.
function threadsOf(procs) {
  const found = new Map();
  for (const p of procs) {
    let tids = [];
    try {
      tids = readdirSync(`/proc/${p.pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      try {
        const [runNs, , slices] = readFileSync(`/proc/${p.pid}/task/${tid}/schedstat`, 'utf8').split(' ').map(Number);
        const comm = readFileSync(`/proc/${p.pid}/task/${tid}/comm`, 'utf8').trim();
        // Threads a library left unnamed carry the process's name: the main thread is told apart.
        const name = Number(tid) === p.pid ? `${comm} (main)` : comm;
        found.set(`${p.pid}/${tid}`, { key: `${p.name} / ${name}`, runNs, slices });
      } catch {
        // the thread ended between the listing and the read
      }
    }
  }
  return found;
}

// What ran between two readings, by process and thread name (threads that ended in between are
// missed; an idle program keeps its threads).
function threadDelta(before, after) {
  const byKey = new Map();
  for (const [id, t] of after) {
    const b = before.get(id) ?? { runNs: 0, slices: 0 };
    const sum = byKey.get(t.key) ?? { ms: 0, wakes: 0 };
    sum.ms += (t.runNs - b.runNs) / 1e6;
    sum.wakes += t.slices - b.slices;
    byKey.set(t.key, sum);
  }
  return byKey;
}

// Proportional set size, and the private part alone, which other programs sharing the same
// libraries cannot shrink.
function memoryOf(procs) {
  let pss = 0;
  let own = 0;
  // Per process name, since PSS depends on who else maps the same libraries: MB PSS and private.
  const byName = {};
  const field = (text, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1] ?? 0);
  for (const p of procs) {
    try {
      const text = readFileSync(`/proc/${p.pid}/smaps_rollup`, 'utf8');
      const mine = { pss: field(text, 'Pss'), own: field(text, 'Private_Clean') + field(text, 'Private_Dirty') };
      pss += mine.pss;
      own += mine.own;
      const entry = (byName[p.name] ??= { pss: 0, own: 0 });
      entry.pss += mine.pss / 1024;
      entry.own += mine.own / 1024;
    } catch {
      // ended meanwhile
    }
  }
  return { pss: pss / 1024, own: own / 1024, byName };
}

// PSS as if nothing else on the machine ran: each resident page counted once across the
// program's own processes, split among those of them that map it. Other programs mapping the same
// WebKit move the kernel's PSS by tens of MB between runs; this is the figure of a quiet machine.
// Reads the page frames from /proc/PID/pagemap (root only; null otherwise).
function ownPssOf(procs) {
  if (process.getuid() !== 0) return null;
  const PAGE = 4096;
  const mappers = new Map(); // frame → how many of the processes map it
  const framesOf = [];
  for (const p of procs) {
    const frames = new Set();
    let fd;
    try {
      fd = openSync(`/proc/${p.pid}/pagemap`, 'r');
      // Only mappings with resident pages: the web process reserves tens of GB it never touches.
      const smaps = readFileSync(`/proc/${p.pid}/smaps`, 'utf8');
      const ranges = [...smaps.matchAll(/^([0-9a-f]+)-([0-9a-f]+) [^\n]*\n(?:[^\n]*\n)*?Rss:\s+(\d+) kB/gm)];
      for (const [, start, end, rss] of ranges) {
        if (rss === '0') continue;
        const first = parseInt(start, 16) / PAGE;
        const count = (parseInt(end, 16) - parseInt(start, 16)) / PAGE;
        const buffer = Buffer.alloc(count * 8);
        readSync(fd, buffer, 0, buffer.length, first * 8);
        for (let i = 0; i < count; i++) {
          const entry = buffer.readBigUInt64LE(i * 8);
          // Bit 63: present; bits 0–54: the frame.
          if (entry >> 63n) frames.add(entry & 0x7fffffffffffffn);
        }
      }
    } catch {
      // ended meanwhile
    } finally {
      if (fd !== undefined) closeSync(fd);
    }
    for (const frame of frames) mappers.set(frame, (mappers.get(frame) ?? 0) + 1);
    framesOf.push({ name: p.name, frames });
  }
  let total = 0;
  const byName = {};
  for (const { name, frames } of framesOf) {
    let mine = 0;
    for (const frame of frames) mine += PAGE / mappers.get(frame);
    total += mine;
    byName[name] = (byName[name] ?? 0) + mine / 1048576;
  }
  return { pss: total / 1048576, byName };
}

const perProcessText = (byName) =>
  Object.entries(byName ?? {}).map(([name, m]) => `${name} ${m.pss.toFixed(0)}/${m.own.toFixed(0)}`).join(', ');

async function endTree(child, pids) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline && pids.some(alive)) await sleep(50);
  for (const pid of pids.filter(alive)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // gone
    }
  }
}

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => server.close(() => resolve(true)));
  });
}

// ---- WebDriver ----

// Ends the session and every process the driver started, then removes the private folders
// (a web process still writing its caches would race the removal).
async function closeDriven(session) {
  const pids = tree(session.driver.pid).map((p) => p.pid);
  const { home } = session;
  session.home = { cleanup() {} };
  await session.close();
  await endTree(session.driver, pids);
  home.cleanup();
}

// ---- programs under test ----

const TRAY = { state: 'p2p', statusText: 'P2P 直连', connected: true, daemonOk: true };
const TRAY_OTHER = { state: 'relay', statusText: '中继连接', connected: true, daemonOk: true };

// The script (body of an async function) that makes one cheap call and answers when it was
// answered, in wall-clock milliseconds of the page.
const FIRST_CALL = {
  app: `await __corvanta.invoke('update_tray', ${JSON.stringify(TRAY)});`,
  bare: `await window.webkit.messageHandlers.bare.postMessage('first');`,
};

function programs() {
  const list = [
    { label: 'application', kind: 'app', binary: values.app },
    { label: 'bare window', kind: 'bare', binary: values.bare },
  ];
  for (const entry of values.variant) {
    const at = entry.indexOf('=');
    if (at < 1) throw new Error(`--variant LABEL=PATH, not ${entry}`);
    list.push({ label: entry.slice(0, at), kind: 'app', binary: path.resolve(entry.slice(at + 1)) });
  }
  return list;
}

// What every run of the application needs: the console on a port of its own (the fixed one may
// be taken), and Node.js for the console manager.
function appEnv() {
  return { CORVANTA_NODE: process.execPath, CORVANTA_RELAYS: '[]' };
}

async function withConsolePort(env) {
  return { ...env, CORVANTA_CONSOLE_PORT: String(await freePort()) };
}

// ---- start ----

async function startSection() {
  const list = programs();
  const runs = Number(values.runs);
  const samples = new Map(list.map((p) => [p.label, { answer: [], paint: [], steps: {} }]));
  // Interleaved, so drift in the machine's load spreads over every program alike.
  for (let i = 0; i < runs; i++) {
    for (const program of list) {
      const env = program.kind === 'app' ? await withConsolePort(appEnv()) : {};
      // Answers once the driver has launched the program, before its page is up.
      const session = await AppSession.start({ binary: program.binary, env, waitForPage: false });
      const { startedAt } = session;
      try {
        const answer = await session.executeAsync(`
          // When the driver's script began: what comes before is the driver's, what follows the
          // program's answer to one call.
          const calledAt = performance.timeOrigin + performance.now();
          ${FIRST_CALL[program.kind]}
          const answeredAt = performance.timeOrigin + performance.now();
          const paint = performance.getEntriesByType('paint')[0];
          const nav = performance.getEntriesByType('navigation')[0];
          const at = (t) => (t ? performance.timeOrigin + t : null);
          // The start script's own fetch from the page's scheme (the rest is running it and the
          // first layout and paint).
          const script = performance.getEntriesByType('resource')
            .filter((e) => e.name.endsWith('.js')).sort((a, b) => b.responseEnd - a.responseEnd)[0];
          return {
            answeredAt,
            paintAt: paint ? at(paint.startTime) : null,
            steps: {
              navigation: performance.timeOrigin,
              response: at(nav?.responseEnd),
              parsed: at(nav?.domInteractive),
              script: at(script?.responseEnd),
              scripts: at(nav?.domContentLoadedEventEnd),
              loaded: at(nav?.loadEventEnd),
              called: calledAt,
            },
          };`);
        if (answer.thrown) throw new Error(`${program.label}: ${answer.thrown}`);
        const s = samples.get(program.label);
        s.answer.push(answer.answeredAt - startedAt);
        if (answer.paintAt) s.paint.push(answer.paintAt - startedAt);
        for (const [step, at] of Object.entries(answer.steps)) {
          if (at) (s.steps[step] ??= []).push(at - startedAt);
        }
      } finally {
        await closeDriven(session);
      }
    }
  }
  // The floor without the driver: the bare window's page sends its first message by itself.
  const direct = [];
  for (let i = 0; i < runs; i++) direct.push(await bareDirectStart());
  results.start = {};
  console.log('\n== launch to first answered command (through WebKitWebDriver) ==');
  for (const [label, s] of samples) {
    const steps = Object.fromEntries(
      Object.entries({ ...s.steps, paint: s.paint, answer: s.answer }).map(([step, v]) => [step, stats(v)]),
    );
    results.start[label] = { answer: stats(s.answer), paint: stats(s.paint), steps };
    console.log(`${label.padEnd(24)} answer ${spread(stats(s.answer))}   first paint ${spread(stats(s.paint))}`);
  }
  console.log(`${'bare window, no driver'.padEnd(24)} answer ${spread(stats(direct))}`);
  // Where the time goes: medians of each step of the page's own navigation timing, from launch.
  console.log(`\n${'after launch (medians)'.padEnd(24)} ${START_STEPS.map(([, name]) => name.padStart(13)).join('')}`);
  for (const [label, r] of Object.entries(results.start)) {
    const cell = (step) => (r.steps[step]?.n ? ms(r.steps[step].median) : '—').padStart(13);
    console.log(`${label.padEnd(24)} ${START_STEPS.map(([step]) => cell(step)).join('')}`);
  }
  results.start['bare window, no driver'] = { answer: stats(direct) };
}

// The page's navigation timing, in order, then its first answer.
const START_STEPS = [
  ['navigation', 'navigation'],
  ['response', 'page served'],
  ['parsed', 'parsed'],
  ['script', 'script served'],
  ['scripts', 'scripts run'],
  ['loaded', 'load event'],
  ['paint', 'first paint'],
  ['called', 'call made'],
  ['answer', 'answered'],
];

async function bareDirectStart() {
  const home = makeTempHome();
  const startedAt = performance.timeOrigin + performance.now();
  const child = spawn(values.bare, [], { env: home.env, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    let output = '';
    const answeredAt = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('bare window: no answer in 20 s')), 20000);
      child.stdout.setEncoding('utf8').on('data', (chunk) => {
        output += chunk;
        const match = /first-answer-at ([\d.]+)/.exec(output);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
    });
    return answeredAt - startedAt;
  } finally {
    await endTree(child, tree(child.pid).map((p) => p.pid));
    home.cleanup();
  }
}

// ---- round trips ----

// The page's clock ticks in whole milliseconds, so each sample is the mean of 10 sequential
// calls; the slowest single call is timed on its own.
const roundTrips = (call, calls) => `
  const samples = [];
  let slowest = 0;
  for (let i = 0; i < ${Math.ceil(calls / 10)}; i++) {
    const start = performance.now();
    for (let j = 0; j < 10; j++) {
      const one = performance.now();
      await ${call};
      slowest = Math.max(slowest, performance.now() - one);
    }
    samples.push((performance.now() - start) / 10);
  }
  return { samples, slowest };`;

const invokeCall = (command, args) => `__corvanta.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})`;

// The mean over all calls is exact; medians and p99 of 10-call means sit on a 0.1 ms grid.
function tripStats(samples, slowest) {
  return { ...stats(samples), mean: samples.reduce((a, b) => a + b, 0) / samples.length, slowest };
}

const tripLine = (st) =>
  `mean ${ms(st.mean)}  median ${ms(st.median)}  p99 ${ms(st.p99)}  slowest single call ${ms(st.slowest)}`;

async function measureTrips(session, label, call, calls) {
  await session.executeAsync(roundTrips(call, 100));
  const { samples, slowest, thrown } = await session.executeAsync(roundTrips(call, calls));
  if (thrown) throw new Error(`${label}: ${thrown}`);
  const st = tripStats(samples, slowest);
  console.log(`${label.padEnd(40)} ${tripLine(st)}  (${calls} calls)`);
  return st;
}

async function roundTripSection() {
  const calls = Number(values.calls);
  results.roundtrip = {};
  console.log(`\n== round trip of a command without I/O (${calls} calls) ==`);
  const app = await AppSession.start({
    binary: values.fixture,
    env: await withConsolePort({ ...appEnv(), CORVANTA_FIXTURE_APP_ID: `com.corvanta.app.bench.r${process.pid}` }),
  });
  try {
    results.roundtrip['application, worker pool'] = await measureTrips(
      app, 'application, worker-pool command', invokeCall('fixture_echo', { text: 'x' }), calls);
    results.roundtrip['application, main thread'] = await measureTrips(
      app, 'application, main-thread command', invokeCall('fixture_main_echo', { text: 'x' }), calls);
  } finally {
    await closeDriven(app);
  }
  const bare = await AppSession.start({ binary: values.bare });
  try {
    results.roundtrip['bare window'] = await measureTrips(
      bare, 'bare window, message handler', `window.webkit.messageHandlers.bare.postMessage('x')`, calls);
  } finally {
    await closeDriven(bare);
  }
}

// ---- update_tray under load ----

// Answers the daemon's status after `delayMs`, counting the requests it holds.
function slowDaemon(delayMs) {
  const server = http.createServer((request, response) => {
    server.held++;
    server.maxHeld = Math.max(server.maxHeld, server.held);
    setTimeout(() => {
      server.held--;
      response.writeHead(200, { 'content-type': 'application/json' });
      response.end(JSON.stringify({ ok: true, running: false }));
    }, delayMs);
  });
  server.held = 0;
  server.maxHeld = 0;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: DAEMON_PORT, exclusive: true }, () => resolve(server));
  });
}

async function traySection() {
  const home = makeTempHome();
  let daemon = null;
  let slowCall = invokeCall('fixture_slow', { ms: 8000 });
  if (!values['no-daemon'] && (await portFree(DAEMON_PORT))) {
    daemon = await slowDaemon(8000);
    mkdirSync(path.join(home.env.HOME, '.corvanta'), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(home.env.HOME, PRODUCT.daemon.userTokenFile), 'bench-token\n', { mode: 0o600 });
    slowCall = invokeCall('daemon_status', {});
  } else {
    console.log(`\n(port ${DAEMON_PORT} not used: 50 fixture_slow commands stand in for daemon calls)`);
  }
  const app = await AppSession.start({
    binary: values.fixture,
    home,
    env: await withConsolePort({ ...appEnv(), CORVANTA_FIXTURE_APP_ID: `com.corvanta.app.bench.t${process.pid}` }),
  });
  results.tray = {};
  try {
    console.log('\n== update_tray round trip (1000 calls) ==');
    results.tray.idle = await measureTrips(app, 'idle', invokeCall('update_tray', TRAY), 1000);
    // The same call with the dot and the menu changing every time: what a status change costs.
    const flip = `__corvanta.invoke('update_tray', (window.__benchFlip = !window.__benchFlip) ? ${JSON.stringify(TRAY)} : ${JSON.stringify(TRAY_OTHER)})`;
    results.tray.changing = await measureTrips(app, 'status changing every call', flip, 1000);
    const busy = await app.executeAsync(`
      const slow = [];
      for (let i = 0; i < 50; i++) slow.push(${slowCall}.catch((e) => ({ failed: String(e.message ?? e) })));
      await new Promise((resolve) => setTimeout(resolve, 300));
      const measured = await (async () => { ${roundTrips(invokeCall('update_tray', TRAY), 1000)} })();
      const answers = await Promise.all(slow);
      return { ...measured, failed: answers.filter((a) => a && a.failed).length };`);
    if (busy.thrown) throw new Error(busy.thrown);
    const st = tripStats(busy.samples, busy.slowest);
    const held = daemon ? `, daemon held ${daemon.maxHeld} at once` : '';
    console.log(
      `${'50 slow daemon commands in flight'.padEnd(40)} ${tripLine(st)}  ` +
        `(${busy.failed} of 50 slow calls failed${held})`,
    );
    results.tray.busy = { ...st, slowCommand: daemon ? 'daemon_status' : 'fixture_slow', failed: busy.failed };
  } finally {
    await closeDriven(app);
    daemon?.close();
    daemon?.closeAllConnections();
  }
}

// ---- idle ----

function serveFolder(root) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  const server = http.createServer((request, response) => {
    const route = new URL(request.url, 'http://x').pathname;
    const file = path.join(root, route === '/' ? 'index.html' : path.normalize(route));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function chromiumPath() {
  try {
    return execFileSync('sh', ['-c', 'command -v "$1"', 'sh', values.chromium], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

// Starts the development daemon for the application's home, when its fixed port is free.
async function startDevDaemon(home) {
  if (values['no-daemon'] || !(await portFree(DAEMON_PORT))) return null;
  const child = spawn(process.execPath, [path.join(REPO, 'desktop', 'daemon', 'engine.js')], {
    env: { ...home.env, CORVANTA_RELAYS: '[]' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`daemon did not start: ${output}`)), 10000);
    const take = (chunk) => {
      output += chunk;
      if (/listening on http/.test(output)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    child.once('exit', () => reject(new Error(`daemon ended: ${output}`)));
  });
  return child;
}

async function launchIdle(program, home, extra) {
  if (program.kind === 'chromium') {
    const profile = mkdtempSync(path.join(os.tmpdir(), 'bench-chromium-'));
    // Root cannot use Chromium's sandbox (WebKit's is off too); background networking and
    // first-run work are browser chores the application does not have.
    const child = spawn(
      program.binary,
      ['--headless=new', '--no-sandbox', '--no-first-run', '--disable-background-networking',
        `--user-data-dir=${profile}`, '--window-size=480,760', `--app=${extra.url}`],
      { env: home.env, stdio: 'ignore' },
    );
    child.cleanup = () => rmSync(profile, { recursive: true, force: true });
    return child;
  }
  const env = program.kind === 'app' ? await withConsolePort({ ...home.env, ...appEnv() }) : home.env;
  const child = spawn(program.binary, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  child.stdout.resume();
  return child;
}

// The threads that ran, busiest first, a line each: mean ms and times scheduled in, per run.
const threadText = (threads) =>
  [...threads]
    .filter(([, t]) => t.ms >= 0.5)
    .sort((a, b) => b[1].ms - a[1].ms)
    .map(([key, t]) => `${''.padEnd(28)}${ms(t.ms).padStart(9)} ${String(Math.round(t.wakes)).padStart(6)}×  ${key}`)
    .join('\n');

async function idleSection() {
  const list = programs();
  const chromium = chromiumPath();
  if (chromium) {
    list.splice(2, 0, { label: 'headless Chromium', kind: 'chromium', binary: chromium });
  } else {
    console.log(`\n(no ${values.chromium} on PATH: the headless Chromium column is skipped)`);
  }
  const page = await serveFolder(path.resolve(values.page));
  const url = `http://127.0.0.1:${page.address().port}/index.html`;
  const runs = Number(values['idle-runs']);
  const settle = Number(values['settle-seconds']) * 1000;
  const idle = Number(values['idle-seconds']) * 1000;
  const samples = new Map(list.map((p) => [p.label, { pss: [], own: [], alone: [], cpu: [], run: [], reaped: [], procs: '', byName: {}, threads: new Map() }]));
  let withDaemon = true;
  try {
    for (let i = 0; i < runs; i++) {
      for (const program of list) {
        const home = makeTempHome();
        const daemon = program.kind === 'app' ? await startDevDaemon(home) : null;
        if (program.kind === 'app' && !daemon) withDaemon = false;
        const child = await launchIdle(program, home, { url });
        let pids = [];
        try {
          await sleep(settle);
          const startProcs = tree(child.pid);
          const before = cpuOf(startProcs);
          const threadsBefore = threadsOf(startProcs);
          await sleep(idle);
          const procs = tree(child.pid);
          pids = procs.map((p) => p.pid);
          const after = cpuOf(procs);
          const threads = threadDelta(threadsBefore, threadsOf(procs));
          const s = samples.get(program.label);
          s.run.push([...threads.values()].reduce((sum, t) => sum + t.ms, 0));
          for (const [key, t] of threads) {
            const sum = s.threads.get(key) ?? { ms: 0, wakes: 0 };
            sum.ms += t.ms / runs;
            sum.wakes += t.wakes / runs;
            s.threads.set(key, sum);
          }
          const memory = memoryOf(procs);
          s.pss.push(memory.pss);
          s.own.push(memory.own);
          const alone = ownPssOf(procs);
          if (alone) s.alone.push(alone.pss);
          s.aloneByName = alone?.byName;
          s.cpu.push(after.own - before.own);
          s.reaped.push(after.reaped - before.reaped);
          s.procs = procs.map((p) => p.name).join(', ');
          s.byName = memory.byName;
          if (procs.length === 0) throw new Error(`${program.label} ended before it was measured`);
        } finally {
          await endTree(child, [child.pid, ...pids]);
          child.cleanup?.();
          if (daemon) await endTree(daemon, [daemon.pid]);
          home.cleanup();
        }
      }
    }
  } finally {
    page.close();
  }
  results.idle = { settleSeconds: settle / 1000, idleSeconds: idle / 1000, withDaemon };
  const secs = idle / 1000;
  console.log(`\n== after ${settle / 1000} s settling, over ${secs} s idle (${runs} runs each) ==`);
  if (!withDaemon) console.log(`(port ${DAEMON_PORT} not used: the application polled no daemon)`);
  const mb = (v) => `${v.toFixed(0)} MB`;
  const pct = (v) => `${((v / (secs * 1000)) * 100).toFixed(2)} %`;
  for (const [label, s] of samples) {
    const r = {
      pss: stats(s.pss),
      private: stats(s.own),
      pssAlone: stats(s.alone),
      cpu: stats(s.cpu),
      run: stats(s.run),
      threads: Object.fromEntries(s.threads),
      reaped: stats(s.reaped),
      processes: s.procs,
      memoryByProcess: s.byName,
    };
    results.idle[label] = r;
    console.log(
      `${label.padEnd(24)} PSS ${spread(r.pss, mb)}, private ${mb(r.private.median)}\n${''.padEnd(24)} ` +
        (r.pssAlone.n ? `PSS among its own processes only ${spread(r.pssAlone, mb)} (last run: ` +
          `${Object.entries(s.aloneByName).map(([n, v]) => `${n} ${v.toFixed(0)}`).join(', ')})\n${''.padEnd(24)} ` : '') +
        `CPU ${spread(r.cpu, ms)} = ${pct(r.cpu.median)} of a core, + ended children ` +
        `${ms(r.reaped.median)}\n${''.padEnd(24)} [${s.procs}]\n${''.padEnd(24)} ` +
        `MB PSS/private by process (last run): ${perProcessText(s.byName)}\n${''.padEnd(24)} ` +
        `time on a CPU by thread (schedstat) ${spread(r.run, ms)}:\n${threadText(s.threads)}`,
    );
  }
}

// ---- idle with the window closed ----

const ACCOUNT_PORT = Number(new URL(PRODUCT.accountService.developmentUrl).port);

// The application finds its resource folder beside its own executable: a copy of it in a folder
// whose runtime is a counter in front of Node.js, so every Node.js start is seen.
function countingLayout(binary) {
  const root = mkdtempSync(path.join(os.tmpdir(), 'bench-layout-'));
  const built = path.join(path.dirname(binary), '..', 'share', 'corvanta');
  const resources = path.join(root, 'share', 'corvanta');
  mkdirSync(path.join(resources, 'runtime', 'bin'), { recursive: true });
  mkdirSync(path.join(root, 'bin'));
  for (const name of readdirSync(built)) {
    if (name !== 'runtime') symlinkSync(path.join(built, name), path.join(resources, name));
  }
  const starts = path.join(root, 'node-starts.log');
  writeFileSync(path.join(resources, 'runtime', 'bin', 'node'),
    `#!/bin/sh\nprintf '%s\\n' "$*" >> '${starts}'\nexec '${process.execPath}' "$@"\n`, { mode: 0o755 });
  const copy = path.join(root, 'bin', path.basename(binary));
  copyFileSync(binary, copy);
  chmodSync(copy, 0o755);
  return {
    binary: copy,
    starts: () => (existsSync(starts) ? readFileSync(starts, 'utf8').split('\n').filter(Boolean) : []),
    cleanup: () => rmSync(root, { recursive: true, force: true }),
  };
}

// Sits on the account service's fixed port in front of the real service and notes every request.
function recordingRelay(upstreamUrl) {
  const seen = [];
  const { hostname, port } = new URL(upstreamUrl);
  const server = http.createServer((request, response) => {
    seen.push({ at: Date.now(), method: request.method, url: request.url });
    const upstream = http.request(
      { host: hostname, port, method: request.method, path: request.url, headers: request.headers },
      (answer) => {
        response.writeHead(answer.statusCode, answer.headers);
        answer.pipe(response);
      },
    );
    upstream.on('error', () => response.writeHead(502).end());
    request.pipe(upstream);
  });
  server.seen = seen;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: ACCOUNT_PORT, exclusive: true }, () => resolve(server));
  });
}

function requestKind({ method, url }) {
  const route = url.split('?')[0];
  if (method === 'OPTIONS') return 'CORS preflight';
  if (route.endsWith('/pairing_tickets')) {
    return { POST: 'ticket insert', GET: 'ticket read' }[method] ?? `ticket ${method}`;
  }
  if (route.endsWith('/auth/v1/token')) return url.includes('refresh_token') ? 'session refresh' : 'sign-in';
  return `${method} ${route}`;
}

const countKinds = (requests) => {
  const kinds = {};
  for (const r of requests) kinds[requestKind(r)] = (kinds[requestKind(r)] ?? 0) + 1;
  return kinds;
};

// Counts changes to the page (a change of text, attribute or children is one record).
const WATCH_PAGE = `
  window.__benchChanges = 0;
  window.__benchObserver?.disconnect();
  window.__benchObserver = new MutationObserver((records) => { window.__benchChanges += records.length; });
  window.__benchObserver.observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true });
  return true;`;

// One measured stretch: what the application and everything it started did meanwhile.
async function measureStretch(session, app, relay, layout, seconds) {
  await session.execute(WATCH_PAGE);
  const procsBefore = tree(app);
  const before = cpuOf(procsBefore);
  const byNameBefore = cpuByName(procsBefore);
  const requestsFrom = relay.seen.length;
  const startsFrom = layout.starts().length;
  await sleep(seconds * 1000);
  const procs = tree(app);
  const after = cpuOf(procs);
  const byName = cpuByName(procs);
  const requests = relay.seen.slice(requestsFrom);
  const starts = layout.starts().slice(startsFrom);
  return {
    requests: requests.length,
    kinds: countKinds(requests),
    ticketsCreated: requests.filter((r) => requestKind(r) === 'ticket insert').length,
    nodeStarts: starts.length,
    managerRuns: starts.filter((line) => line.includes('tidedeck-manager')).length,
    cpuOwn: after.own - before.own,
    cpuChildren: after.reaped - before.reaped,
    cpuByProcess: Object.fromEntries(
      Object.entries(byName).map(([name, ms]) => [name, ms - (byNameBefore[name] ?? 0)]),
    ),
    pss: memoryOf(procs).pss,
    private: memoryOf(procs).own,
    memoryByProcess: memoryOf(procs).byName,
    pageChanges: await session.execute('return window.__benchChanges'),
  };
}

function cpuByName(procs) {
  const out = {};
  for (const p of procs) out[p.name] = (out[p.name] ?? 0) + p.ticks * TICK_MS;
  return out;
}

// The program the driver launched (its child), not the driver.
async function appPid(session) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const child = tree(session.driver.pid).find((p) => p.ppid === session.driver.pid);
    if (child) return child.pid;
    await sleep(100);
  }
  throw new Error('the application did not start');
}

// The console the application started through the manager outlives the application; it ends
// with the run, or every run would leave one behind.
function stopStartedConsole(home) {
  try {
    const pid = Number(readFileSync(path.join(home.env.HOME, '.corvanta', 'tidedeck.pid'), 'utf8'));
    if (pid > 0) process.kill(pid, 'SIGTERM');
  } catch {
    // None was started, or it has ended.
  }
}

async function hiddenRun(program, relay) {
  const layout = countingLayout(program.binary);
  const home = makeTempHome();
  const daemon = await startDevDaemon(home);
  if (!daemon) throw new Error(`port ${DAEMON_PORT} is taken: the hidden section needs the daemon there`);
  const env = await withConsolePort({ ...appEnv(), CORVANTA_TEST_UNIQUE: '1' });
  let session = null;
  try {
    session = await AppSession.start({ binary: layout.binary, home: { ...home, cleanup() {} }, env });
    const app = await appPid(session);
    // As a new user: sign in (the computer enrols with the account's mesh on connecting), connect,
    // a code on screen.
    await session.waitFor(`return !document.getElementById('btn-connect').disabled`, 30000);
    await session.execute(`
      document.getElementById('auth-email-input').value = arguments[0];
      document.getElementById('auth-password-input').value = arguments[1];
      document.getElementById('btn-login').click();
      return true;`, [DEV_ACCOUNT.email, DEV_ACCOUNT.password]);
    await session.waitFor(`return !document.getElementById('auth-done').classList.contains('hidden')`, 60000);
    // Signing in may connect by itself; a click then would toggle the connection off.
    const code = `return !document.getElementById('qr-box').classList.contains('hidden')`;
    const connected = await session.waitFor(code, 20000).then(() => true, () => false);
    if (!connected) {
      await session.waitFor(`return !document.getElementById('btn-connect').disabled`, 30000);
      await session.execute(`document.getElementById('btn-connect').click(); return true;`);
    }
    await session.waitFor(code, 120000)
      .catch(async (error) => {
        // What the panel said instead, for the report.
        const said = await session.execute(`return ['status-text', 'status-sub', 'toast', 'qr-hint', 'auth-error']
          .map((id) => document.getElementById(id).textContent.trim()).join(' | ')`);
        throw new Error(`${error.message}; the panel shows: ${said}`);
      });

    const settle = Number(values['settle-seconds']);
    const seconds = Number(values['hidden-seconds']);
    await sleep(settle * 1000);
    const visible = await measureStretch(session, app, relay, layout, seconds);

    execFileSync(values['x11-input'], ['close', String(app)], { env: home.env, timeout: 10000, stdio: 'pipe' });
    await session.waitFor(`return document.visibilityState === 'hidden'`, 10000);
    await sleep(settle * 1000);
    const hidden = await measureStretch(session, app, relay, layout, seconds);

    // Shown again through a second launch, as from the application menu.
    await session.execute(WATCH_SHOW);
    const insertsBefore = relay.seen.filter((r) => requestKind(r) === 'ticket insert').length;
    const shownAt = Date.now();
    const again = await launchAgain(layout.binary, [], { ...home.env, ...env });
    if (again.code !== 0) throw new Error(`second launch: ${again.stderr}`);
    const show = await session.waitFor(SHOWN_WITH_CODE, 20000);
    const inserted = relay.seen.filter((r) => requestKind(r) === 'ticket insert').length > insertsBefore;
    return {
      visible,
      hidden,
      show: {
        launchToVisible: show.visibleAt - shownAt,
        visibleToCode: show.codeAt - show.visibleAt,
        newTicket: inserted,
      },
      processes: tree(app).map((p) => p.name).join(', '),
    };
  } finally {
    if (session) await closeDriven(session);
    stopStartedConsole(home);
    await endTree(daemon, [daemon.pid]);
    home.cleanup();
    layout.cleanup();
  }
}

async function hiddenSection() {
  if (!existsSync(values['x11-input'])) {
    console.log(`\n(${values['x11-input']} missing: the section with the window closed is skipped; build ` +
      'corvanta_x11_input)');
    return;
  }
  if (values['no-daemon'] || !(await portFree(DAEMON_PORT)) || !(await portFree(ACCOUNT_PORT))) {
    console.log(`\n(the section with the window closed needs 127.0.0.1:${DAEMON_PORT} and :${ACCOUNT_PORT}: ` +
      'skipped; run it in a private network namespace)');
    return;
  }
  // Connecting enrols the computer with the mesh authority: the account service and its
  // lighthouse live in the namespaced world the end-to-end suite runs in.
  const world = process.env.CORVANTA_E2E_WORLD ? JSON.parse(process.env.CORVANTA_E2E_WORLD) : null;
  if (!world) {
    console.log('\n(the section with the window closed connects to the mesh: run the bench under ' +
      '`node tests/e2e/in-world.mjs --`; skipped)');
    return;
  }
  const list = programs().filter((p) => p.kind === 'app');
  const serviceHome = makeTempHome();
  // XFCE's panel hosts status items (a real watcher and host), so closing hides the window.
  writePanelConfig(serviceHome.env.XDG_CONFIG_HOME);
  const panelEnv = { ...process.env, XDG_CONFIG_HOME: serviceHome.env.XDG_CONFIG_HOME };
  // xfconfd, which serves the panel its configuration, is started by the bus.
  await runTool('dbus-update-activation-environment', ['DISPLAY', 'XDG_CONFIG_HOME'], panelEnv);
  const panel = startLogged('xfce4-panel', PANEL_ARGS, panelEnv);
  await waitForTrayHost(panelEnv, panel);
  const relay = await recordingRelay(world.accountUrl);
  results.hidden = { seconds: Number(values['hidden-seconds']) };
  try {
    for (const program of list) results.hidden[program.label] = await hiddenRun(program, relay);
  } finally {
    relay.closeAllConnections();
    relay.close();
    await terminate(panel);
    serviceHome.cleanup();
  }
  const secs = results.hidden.seconds;
  const perMin = (v) => (v * 60) / secs;
  console.log(`\n== signed in and connected, window shown then closed, ${secs} s each ==`);
  const kinds = (k) => Object.entries(k).map(([kind, n]) => `${perMin(n).toFixed(0)} ${kind}`).join(', ') || 'none';
  for (const [label, r] of Object.entries(results.hidden)) {
    if (label === 'seconds') continue;
    for (const [state, m] of [['shown', r.visible], ['closed', r.hidden]]) {
      console.log(
        `${`${label}, ${state}`.padEnd(28)} account requests ${perMin(m.requests).toFixed(0)}/min (${kinds(m.kinds)}); ` +
          `tickets ${perMin(m.ticketsCreated).toFixed(0)}; Node.js starts ${perMin(m.nodeStarts).toFixed(0)}\n${''.padEnd(28)} ` +
          `CPU ${perMin(m.cpuOwn).toFixed(0)} ms own + ${perMin(m.cpuChildren).toFixed(0)} ms children per min ` +
          `(${Object.entries(m.cpuByProcess).map(([n, v]) => `${n} ${perMin(v).toFixed(0)}`).join(', ')}); ` +
          `PSS ${m.pss.toFixed(0)} MB (private ${m.private.toFixed(0)} MB); page changes ${perMin(m.pageChanges).toFixed(0)}/min\n` +
          `${''.padEnd(28)} MB PSS/private by process: ${perProcessText(m.memoryByProcess)}`,
      );
    }
    console.log(
      `${''.padEnd(28)} shown again: visible ${r.show.launchToVisible} ms after the launch, code ` +
        `${r.show.visibleToCode} ms after that${r.show.newTicket ? ' (a new ticket)' : ' (no new ticket)'}`,
    );
  }
}

// ---- the goals, side by side ----

// Each figure of the application against the floor measured in the same run, and the goal for
// the ratio; a row whose sections did not run is left out.
function summary() {
  const { start, roundtrip, tray, idle } = results;
  const perMinute = (v) => (v * 60) / (idle?.idleSeconds ?? 60);
  const app = idle?.application;
  const bare = idle?.['bare window'];
  const chromium = idle?.['headless Chromium'];
  const rows = [
    start && ['launch to first answered command', start.application.answer.median,
      start['bare window'].answer.median, 1.1, ms],
    idle && ['summed PSS after idle', app.pss.median, bare.pss.median, 1.1, (v) => `${v.toFixed(0)} MB`],
    // The same, as a quiet machine gives it: pages shared only among the program's own processes.
    idle?.application?.pssAlone?.n && ['summed PSS, own processes only', app.pssAlone.median,
      bare.pssAlone.median, 1.1, (v) => `${v.toFixed(0)} MB`],
    // Not a goal of its own: what the PSS figure hides when other programs map WebKit too.
    idle && ['summed private memory after idle', app.private.median, bare.private.median, null,
      (v) => `${v.toFixed(0)} MB`],
    roundtrip && ['round trip, worker-pool command (mean)', roundtrip['application, worker pool'].mean,
      roundtrip['bare window'].mean, 1.2, ms],
    roundtrip && tray && ['update_tray round trip (mean)', tray.idle.mean, roundtrip['bare window'].mean, 1.5, ms],
    idle && ['idle CPU of its own processes', perMinute(app.cpu.median), perMinute(bare.cpu.median), 2,
      (v) => `${v.toFixed(0)} ms/min`],
    chromium && ['summed PSS against headless Chromium', app.pss.median, chromium.pss.median, 0.6,
      (v) => `${v.toFixed(0)} MB`],
  ].filter(Boolean);
  results.summary = rows.map(([figure, value, floor, goal]) => ({ figure, value, floor, ratio: value / floor, goal }));
  const m = results.machine;
  console.log(`\n== against the floor, measured in this run: ${m.cpu}, ${m.cores} cores, load ${m.loadBefore} ` +
    `before, ${m.loadAfter} after ==`);
  console.log(`${'figure'.padEnd(40)} ${'application'.padStart(14)} ${'floor'.padStart(14)} ${'ratio'.padStart(7)}   goal`);
  for (const [figure, value, floor, goal, unit] of rows) {
    const ratio = value / floor;
    const verdict = goal === null ? '(no goal)' : `≤ ${goal.toFixed(2)}× ${ratio <= goal ? 'met' : 'NOT met'}`;
    console.log(
      `${figure.padEnd(40)} ${unit(value).padStart(14)} ${unit(floor).padStart(14)} ` +
        `${`${ratio.toFixed(2)}×`.padStart(7)}   ${verdict}`,
    );
  }
  // Figures with a goal of their own, not a ratio.
  const absolute = (figure, value, goal, unit) => {
    results.summary.push({ figure, value, goal });
    console.log(
      `${figure.padEnd(40)} ${unit(value).padStart(14)} ${'—'.padStart(14)} ${'—'.padStart(7)}   ` +
        `≤ ${unit(goal)} ${value <= goal ? 'met' : 'NOT met'}`,
    );
  };
  const steps = start?.application?.steps;
  if (steps?.parsed?.n && steps?.paint?.n) {
    absolute('page parsed → first paint', steps.paint.median - steps.parsed.median, 40, ms);
  }
  const shown = results.hidden?.application?.visible;
  if (shown) {
    const perMin = (v) => (v * 60) / results.hidden.seconds;
    absolute('shown, signed in: Node.js starts', perMin(shown.nodeStarts), 1, (v) => `${v.toFixed(0)}/min`);
    absolute('shown, signed in: CPU, own and children', perMin(shown.cpuOwn + shown.cpuChildren), 700,
      (v) => `${v.toFixed(0)} ms/min`);
  }
  // The window closed, per minute: what scales with the number of installed panels.
  const closed = results.hidden?.application?.hidden;
  if (closed) {
    const perMin = (v) => (v * 60) / results.hidden.seconds;
    // The daemon's own calls to the mesh authority (its blocklist) go through the same port; the
    // goal is about the panel's.
    const fromPanel = Object.entries(closed.kinds).filter(([kind]) => !kind.includes(' /mesh/'))
      .reduce((sum, [, n]) => sum + n, 0);
    const goals = [
      ['closed: the panel\'s account requests', perMin(fromPanel), 0, (v) => `${v.toFixed(0)}/min`],
      ['closed: tickets created', perMin(closed.ticketsCreated), 0, (v) => `${v.toFixed(0)}/min`],
      ['closed: Node.js starts', perMin(closed.nodeStarts), 1, (v) => `${v.toFixed(0)}/min`],
      ['closed: CPU, own and children', perMin(closed.cpuOwn + closed.cpuChildren), 150, (v) => `${v.toFixed(0)} ms/min`],
    ];
    for (const [figure, value, goal, unit] of goals) absolute(figure, value, goal, unit);
  }
  if (idle) {
    absolute('CPU of the children while idle', perMinute(app.reaped.median), 300, (v) => `${v.toFixed(0)} ms/min`);
  }
  // The console's and the mesh's figures, each against its own floor where it has one.
  const text = (figure, value, floor, goal) => {
    results.summary.push({ figure, value, floor, goal });
    console.log(`${figure.padEnd(40)} ${value.padStart(14)} ${floor.padStart(14)} ${'—'.padStart(7)}   ${goal}`);
  };
  const verdict = (goal, met) => (met === null ? goal : `${goal} ${met ? 'met' : 'NOT met'}`);
  const c = results.console;
  if (c) {
    // Against a bare WebSocket round trip on loopback, and against the path's ICMP round trip.
    const echo = [['loopback', c.echo, c.bareRoundTrip],
      ...(c.mesh ?? []).map((m) => [`mesh ${m.label}`, m.echo, m.rtt])];
    for (const [where, e, floor] of echo) {
      text(`keystroke echo p50, ${where}`, ms(e.p50), ms(floor.p50), verdict('≤ floor + 2 ms', e.p50 <= floor.p50 + 2));
      text(`keystroke echo p99, ${where}`, ms(e.p99), ms(floor.p99), '—');
    }
    text('ticket URL → prompt, new session', ms(c.firstPromptMs), '—', verdict('≤ 300 ms', c.firstPromptMs <= 300));
    text('ticket URL → prompt, reattach (median)', ms(c.reattachMs.median), '—', '—');
  }
  for (const row of results.mesh?.goals ?? []) {
    const met = row.met === '—' ? null : row.met === 'yes';
    text(row.figure, row.measured, row.floor.length > 14 ? '(below)' : row.floor, verdict(row.goal, met));
    if (row.floor.length > 14) console.log(`${''.padEnd(40)} floor: ${row.floor}`);
  }
}

// ---- the console and the mesh ----

async function consoleSection() {
  console.log('\n== the console (bench/console_bench.mjs) ==');
  const run = await consoleRun({ rounds: Number(values['console-rounds']), idleSeconds: 10 });
  results.console = run.figures;
  const width = Math.max(...run.rows.map(([k]) => k.length));
  for (const [k, v] of run.rows) console.log(`${k.padEnd(width)}  ${v}`);
}

async function meshSection() {
  if (process.getuid() !== 0) {
    console.log('\n(not root: the mesh section, which makes network namespaces, is skipped)');
    return;
  }
  console.log('\n== the mesh (bench/mesh_bench.mjs) ==');
  const run = await meshRun({ sections: values['mesh-sections'].split(',') });
  results.mesh = { figures: run.figures, goals: run.goals, loadBefore: run.loadBefore, loadAfter: run.loadAfter };
}

// ---- size ----

function sizeSection() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'bench-size-'));
  try {
    const copy = path.join(dir, 'corvanta');
    copyFileSync(values.app, copy);
    execFileSync('strip', [copy]);
    const stripped = statSync(copy).size;
    let page = 0;
    const walk = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        if (e.isDirectory()) walk(path.join(d, e.name));
        else page += statSync(path.join(d, e.name)).size;
      }
    };
    walk(path.resolve(values.page));
    results.size = { stripped, unstripped: statSync(values.app).size, page };
    console.log('\n== size ==');
    console.log(
      `stripped corvanta ${stripped} bytes (${(stripped / 1048576).toFixed(2)} MiB); ` +
        `unstripped ${results.size.unstripped} bytes; built page before compression ${page} bytes`,
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

console.log(
  `machine: ${results.machine.cpu}, ${results.machine.cores} cores, Linux ${results.machine.kernel}, ` +
    `WebKitGTK ${results.machine.webkit}, load ${results.machine.loadBefore}`,
);
if (sections.has('start')) await startSection();
if (sections.has('roundtrip')) await roundTripSection();
if (sections.has('tray')) await traySection();
if (sections.has('idle')) await idleSection();
if (sections.has('hidden')) await hiddenSection();
if (sections.has('size')) sizeSection();
if (sections.has('console')) await consoleSection();
if (sections.has('mesh')) await meshSection();
results.machine.loadAfter = loadNow();
summary();
if (values.json) writeFileSync(values.json, JSON.stringify(results, null, 2));
