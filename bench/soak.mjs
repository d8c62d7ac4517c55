// Soak: the application with the development daemon, left alone and polling, for --minutes
// (default 30). Every minute it records the summed proportional memory (PSS) of the
// application and the processes it started (web, network), its threads and open descriptors,
// and how many Node.js processes it has started so far. Run under a display and a session bus:
//   xvfb-run -a dbus-run-session -- node_modules/.bin/node bench/soak.mjs --minutes 30
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';

const ROOT = path.resolve(import.meta.dirname, '..');
const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: '30' },
    json: { type: 'string' },
    app: { type: 'string', default: path.join(ROOT, 'build/bin/corvanta') },
  },
});
const minutes = Number(values.minutes);
const node = path.join(ROOT, 'node_modules/.bin/node');

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-soak-'));
const env = { ...process.env, HOME: path.join(root, 'home'), XDG_CONFIG_HOME: path.join(root, 'config'),
  XDG_DATA_HOME: path.join(root, 'data'), XDG_CACHE_HOME: path.join(root, 'cache'), NO_AT_BRIDGE: '1' };
for (const dir of [env.HOME, env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME]) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
}
// The application runs from a copy of the build's layout whose bundled runtime is a counter in
// front of Node.js, so every Node.js start of the application is seen.
const starts = path.join(root, 'node-starts.log');
const prefix = path.join(root, 'prefix');
const resources = path.join(prefix, 'share/corvanta');
fs.mkdirSync(path.join(prefix, 'bin'), { recursive: true });
fs.mkdirSync(path.join(resources, 'runtime/bin'), { recursive: true });
const built = path.join(path.dirname(values.app), '../share/corvanta');
for (const name of fs.readdirSync(built)) {
  if (name !== 'runtime') fs.symlinkSync(path.join(built, name), path.join(resources, name));
}
fs.writeFileSync(path.join(resources, 'runtime/bin/node'),
  `#!/bin/sh\necho x >> '${starts}'\nexec '${fs.realpathSync(node)}' "$@"\n`, { mode: 0o755 });
const appCopy = path.join(prefix, 'bin/corvanta');
fs.copyFileSync(values.app, appCopy);
fs.chmodSync(appCopy, 0o755);

const daemon = spawn(node, [path.join(ROOT, 'desktop/daemon/engine.js')], { env, stdio: 'ignore' });
await sleep(1500);
const app = spawn(appCopy, [], { env, stdio: 'ignore' });

function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // ended while listed
    }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

function pssKb(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+)/m.exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
}

function sample(minute) {
  const pids = descendants(app.pid);
  const threads = Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${app.pid}/status`, 'utf8'))[1]);
  const descriptors = fs.readdirSync(`/proc/${app.pid}/fd`).length;
  const nodeStarts = fs.existsSync(starts) ? fs.readFileSync(starts, 'utf8').split('\n').length - 1 : 0;
  return { minute, pssMb: Math.round(pids.reduce((sum, pid) => sum + pssKb(pid), 0) / 102.4) / 10,
    processes: pids.length, threads, descriptors, nodeStarts };
}

const rows = [];
try {
  await sleep(10000);
  for (let minute = 0; minute <= minutes; minute++) {
    if (app.exitCode !== null) throw new Error(`the application ended (status ${app.exitCode})`);
    rows.push(sample(minute));
    const r = rows.at(-1);
    console.log(`${r.minute}\t${r.pssMb} MB\t${r.processes} processes\t${r.threads} threads\t` +
      `${r.descriptors} fds\t${r.nodeStarts} node starts`);
    if (minute < minutes) await sleep(60000);
  }
} finally {
  app.kill('SIGTERM');
  daemon.kill('SIGTERM');
  await sleep(1000);
  fs.rmSync(root, { recursive: true, force: true });
}
const first = rows[1] ?? rows[0];
const last = rows.at(-1);
console.log(`growth after the first minute: ${Math.round((last.pssMb - first.pssMb) * 10) / 10} MB, ` +
  `${last.threads - first.threads} threads, ${last.descriptors - first.descriptors} descriptors; ` +
  `${Math.round(((last.nodeStarts - first.nodeStarts) / Math.max(1, last.minute - first.minute)) * 10) / 10} node starts a minute`);
if (values.json) fs.writeFileSync(values.json, JSON.stringify(rows, null, 2));
