// What one run of the console manager costs in CPU, split into the Node.js start, loading the
// script and the subcommand's work, and what the panel's idle polling (status and config every
// 10 s) costs a minute. CPU is user+system time of the child and the children it reaped, as
// wait4() reports it (microseconds): the same account as the application's "ended children".
// Several versions of the script can be measured side by side, their runs interleaved:
//   node_modules/.bin/node bench/manager_runs.mjs [--runs 20] [--script LABEL=PATH ...]
//     [--node node_modules/.bin/node] [--ctl build/bin/corvantactl] [--json FILE]
// Needs python3 for wait4(); Node.js cannot read a reaped child's usage.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { PRODUCT } from '../tests/helpers/product.mjs';

const ROOT = path.resolve(import.meta.dirname, '..');
const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '20' },
    script: { type: 'string', multiple: true, default: [`now=${path.join(ROOT, 'app-tools/tidedeck-manager.js')}`] },
    node: { type: 'string', default: path.join(ROOT, 'node_modules/.bin/node') },
    ctl: { type: 'string', default: path.join(ROOT, 'build/bin/corvantactl') },
    json: { type: 'string' },
  },
});
const runs = Number(values.runs);
const node = fs.realpathSync(values.node);
const scripts = values.script.map((option) => {
  const eq = option.indexOf('=');
  const file = path.resolve(eq > 0 ? option.slice(eq + 1) : option);
  if (path.basename(file) !== 'tidedeck-manager.js' || !fs.existsSync(file)) {
    throw new Error(`--script ${option}: not a tidedeck-manager.js`);
  }
  return { label: eq > 0 ? option.slice(0, eq) : file, file };
});

// One child, reaped with wait4(); prints {"cpu_us", "wall_us", "code", "out"}.
const REAPER = `
import json, os, subprocess, sys, tempfile, time
out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
t = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
_, status, ru = os.wait4(p.pid, 0)
wall = time.perf_counter() - t
p.returncode = 0
def tail(f):
    f.seek(0)
    return f.read().decode("utf8", "replace")[-20000:]
print(json.dumps({"cpu_us": round((ru.ru_utime + ru.ru_stime) * 1e6), "wall_us": round(wall * 1e6),
                  "code": os.waitstatus_to_exitcode(status), "out": tail(out), "err": tail(err)}))
`;

// The interpreter itself, not a version manager's shim in front of it.
const python = (() => {
  const r = spawnSync('python3', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' });
  if (r.error || r.status !== 0) {
    throw new Error(`python3 is needed to read a child's CPU: ${r.error?.message ?? r.stderr}`);
  }
  return r.stdout.trim();
})();

function reaped(argv, env) {
  const r = spawnSync(python, ['-c', REAPER, ...argv], { env, encoding: 'utf8' });
  if (r.error || r.status !== 0) throw new Error(`the CPU reader failed: ${r.error?.message ?? r.stderr}`);
  return JSON.parse(r.stdout);
}

function lastJson(text) {
  const line = text.trimEnd().split('\n').at(-1) ?? '';
  try {
    return JSON.parse(line);
  } catch {
    return null;
  }
}

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// ---- a private home with the development daemon, as the idle panel sees it ----

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvanta-manager-runs-'));
const home = path.join(root, 'home');
fs.mkdirSync(home, { mode: 0o700 });
const env = {
  ...process.env,
  HOME: home,
  XDG_CACHE_HOME: path.join(root, 'cache'),
  CORVANTA_RELAYS: '[]',
  CORVANTA_PRODUCTION_TOKEN_FILE: path.join(root, 'no-production-token'),
  CORVANTA_ACCOUNT_URL: 'http://127.0.0.1:9',
  // The runner puts the chosen Node.js first on the child's search path.
  PATH: `${path.dirname(node)}:${process.env.PATH}`,
};

const daemon = spawn(node, [path.join(ROOT, 'desktop/daemon/engine.js')], {
  env: { ...env, CORVANTA_DAEMON_PORT: '0' }, stdio: ['ignore', 'pipe', 'ignore'],
});
const daemonPort = await new Promise((resolve, reject) => {
  let out = '';
  const timer = setTimeout(() => reject(new Error(`the development daemon did not start: ${out}`)), 10000);
  daemon.stdout.on('data', (c) => {
    out += c;
    const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
    if (m) {
      clearTimeout(timer);
      resolve(Number(m[1]));
    }
  });
  daemon.once('exit', (code) => reject(new Error(`the development daemon ended (${code}): ${out}`)));
});
env.CORVANTA_DAEMON_PORT = String(daemonPort);
const daemonToken = fs.readFileSync(path.join(home, PRODUCT.daemon.userTokenFile), 'utf8').trim();
// Connected, so config has a network to read, as on a panel in use.
await fetch(`http://127.0.0.1:${daemonPort}/connect`, {
  method: 'POST', headers: { Authorization: `Bearer ${daemonToken}` }, signal: AbortSignal.timeout(10000),
});
// Nothing listens there: status finds the console stopped, as on an idle panel before connecting.
env.CORVANTA_CONSOLE_PORT = '9';

function cleanUp() {
  daemon.kill('SIGKILL');
  fs.rmSync(root, { recursive: true, force: true });
}
process.on('exit', cleanUp);

// ---- the cases ----

const shell = env.SHELL || '/bin/sh';
const common = [
  { name: 'node -e 0', argv: [node, '-e', '0'] },
  // What config's provider scan starts: the user's login shell, for its environment.
  { name: `${shell} -l -i -c 'echo; env' (inside config)`, argv: [shell, '-l', '-i', '-c', 'echo; env'], any: true },
];
const ctlUsable = fs.existsSync(values.ctl);
if (ctlUsable) common.push({ name: 'corvantactl --help (its own start)', argv: [values.ctl, '--help'], any: true });
const perScript = [];
for (const [i, { label, file }] of scripts.entries()) {
  const argv = (sub) => [node, file, ...sub];
  const list = [
    { key: 'usage', name: 'usage answer (start + entry loading)', argv: argv([]), expectFail: true },
    { key: 'status', name: 'status', argv: argv(['status']), check: (a) => a?.ok === true && a.running === false },
    {
      key: 'config', name: 'config', argv: argv(['config']),
      check: (a) => a?.ok === true && typeof a.networkName === 'string',
    },
  ];
  if (ctlUsable) {
    // The real runner, from a resource folder holding this script and this Node.js as its runtime.
    const resources = path.join(root, `resources-${i}`);
    fs.mkdirSync(path.join(resources, 'runtime', 'bin'), { recursive: true });
    fs.symlinkSync(path.dirname(file), path.join(resources, 'app-tools'));
    fs.symlinkSync(node, path.join(resources, 'runtime', 'bin', 'node'));
    const ctl = (command) => [values.ctl, '--resource-dir', resources, command];
    list.push(
      { key: 'ctlStatus', name: 'corvantactl tidedeck_status', argv: ctl('tidedeck_status'), viaCtl: true },
      { key: 'ctlConfig', name: 'corvantactl tidedeck_config', argv: ctl('tidedeck_config'), viaCtl: true },
    );
  }
  perScript.push(list.map((c) => ({ ...c, label })));
}
const cases = [...common, ...perScript.flat()];
const id = (c) => (c.label ? `${c.label}: ${c.name}` : c.name);

// Settings as after a first start, so status and config read a real file.
reaped([node, scripts[0].file, 'telemetry', 'off'], env);
const startLoad = load();
console.log(`node ${execFileSync(node, ['--version'], { encoding: 'utf8' }).trim()} (${node})`);
for (const { label, file } of scripts) console.log(`${label}: ${file}`);
console.log(`SHELL=${shell}; ${os.availableParallelism()} CPUs (${os.cpus()[0]?.model}); load at start ${startLoad}`);

// One warm-up of every case, then the runs interleaved so that a change of load hits all alike.
const samples = new Map(cases.map((c) => [id(c), []]));
for (let i = -1; i < runs; i++) {
  for (const c of cases) {
    const r = reaped(c.argv, env);
    const answer = c.viaCtl ? (r.code === 0 ? JSON.parse(r.out) : null) : lastJson(r.out);
    const good = c.any || (c.expectFail ? r.code === 1 && answer?.ok === false
      : c.viaCtl ? r.code === 0 && answer?.ok === true : r.code === 0 && (c.check ? c.check(answer) : true));
    if (!good) throw new Error(`${id(c)}: unexpected outcome ${JSON.stringify(r)}`);
    if (i >= 0) samples.get(id(c)).push(r);
  }
}
const endLoad = load();

const stats = (c) => {
  const s = samples.get(id(c));
  return {
    cpuMs: median(s.map((r) => r.cpu_us)) / 1000,
    minMs: Math.min(...s.map((r) => r.cpu_us)) / 1000,
    maxMs: Math.max(...s.map((r) => r.cpu_us)) / 1000,
    wallMs: median(s.map((r) => r.wall_us)) / 1000,
  };
};
const f = (x) => `${x.toFixed(1)} ms`;
const cell = (st) => `${f(st.cpuMs)} (${st.minMs.toFixed(1)}–${st.maxMs.toFixed(1)}), wall ${f(st.wallMs)}`;
console.log(`\nCPU of the child and what it reaped: median (min–max) of ${runs} runs; load at end ${endLoad}\n`);
const rows = common.map((c) => ({ name: c.name, ...stats(c) }));
console.log('| run | CPU |');
console.log('|---|---|');
for (const r of rows) console.log(`| ${r.name} | ${cell(r)} |`);

const labels = scripts.map((s) => s.label);
console.log(`\n| run | ${labels.join(' | ')} |`);
console.log(`|---|${labels.map(() => '---|').join('')}`);
const byScript = perScript.map((list) => Object.fromEntries(list.map((c) => [c.key, stats(c)])));
for (const [k, c] of perScript[0].entries()) {
  console.log(`| ${c.name} | ${byScript.map((b) => cell(Object.values(b)[k])).join(' | ')} |`);
}
const bare = rows[0].cpuMs;
const ctlOwn = ctlUsable ? rows[2].cpuMs : 0;
console.log(`\n| part (medians) | ${labels.map((l) => `${l}: status | ${l}: config`).join(' | ')} |`);
console.log(`|---|${labels.map(() => '---|---|').join('')}`);
const parts = [
  ['Node.js start (node -e 0)', () => [bare, bare]],
  ['entry loading (usage answer − start)', (b) => [b.usage.cpuMs - bare, b.usage.cpuMs - bare]],
  ['the subcommand (run − usage answer)', (b) => [b.status.cpuMs - b.usage.cpuMs, b.config.cpuMs - b.usage.cpuMs]],
  ['whole run', (b) => [b.status.cpuMs, b.config.cpuMs]],
  ...(ctlUsable ? [['through corvantactl, its own start taken off',
    (b) => [b.ctlStatus.cpuMs - ctlOwn, b.ctlConfig.cpuMs - ctlOwn]]] : []),
];
for (const [name, pick] of parts) {
  console.log(`| ${name} | ${byScript.map((b) => pick(b).map(f).join(' | ')).join(' | ')} |`);
}

console.log('\nidle panel, status and config every 10 s (12 runs a minute), child CPU a minute:');
for (const [i, b] of byScript.entries()) {
  const direct = 6 * (b.status.cpuMs + b.config.cpuMs);
  const runner = 6 * (b.ctlStatus?.cpuMs + b.ctlConfig?.cpuMs - 2 * ctlOwn);
  const viaCtl = ctlUsable ? `; through the runner ${runner.toFixed(0)} ms` : '';
  console.log(`  ${labels[i]}: ${direct.toFixed(0)} ms (${(direct / 600).toFixed(2)} % of a core)${viaCtl}`);
}
console.log(`  floor, 12 bare Node.js starts: ${(12 * bare).toFixed(0)} ms`);
if (values.json) {
  const out = {
    node, scripts, runs, load: [startLoad, endLoad], common: rows,
    byScript: Object.fromEntries(byScript.map((b, i) => [labels[i], b])),
  };
  fs.writeFileSync(values.json, `${JSON.stringify(out, null, 2)}\n`);
}
process.exit(0);
