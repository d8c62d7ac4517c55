// How long the local account service takes to start on its embedded database (PGlite), from
// the process start to its "started" line: the very first start on a machine (the migrated
// template database is built), the first start of a new data folder (copied from the template),
// and later starts of that folder.
//
//   node bench/account_service_start.mjs [--runs 5]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const TEMPLATES = path.join(ROOT, 'node_modules', '.cache', 'corvanta-account-db');
const i = process.argv.indexOf('--runs');
const RUNS = i === -1 ? 5 : Number(process.argv[i + 1]);

function start(home) {
  return new Promise((resolve, reject) => {
    const began = process.hrtime.bigint();
    const child = spawn(process.execPath, ['account-service/server.js'], {
      cwd: ROOT,
      env: { ...process.env, HOME: home, CORVANTA_CLOUD_PORT: '0', CORVANTA_CLOUD_DATABASE_URL: '' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('账号服务已启动')) {
        const ms = Number(process.hrtime.bigint() - began) / 1e6;
        child.kill('SIGTERM');
        child.on('close', () => resolve(ms));
      }
    });
    child.stderr.on('data', (d) => (out += d));
    child.on('close', (code) => {
      if (!out.includes('账号服务已启动')) reject(new Error(`exited (${code}): ${out}`));
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const homes = [];
const newHome = () => {
  const home = mkdtempSync(path.join(os.tmpdir(), 'corvanta-start-'));
  homes.push(home);
  return home;
};
try {
  const veryFirst = [];
  const firstOfFolder = [];
  const later = [];
  for (let run = 0; run < RUNS; run++) {
    rmSync(TEMPLATES, { recursive: true, force: true });
    veryFirst.push(await start(newHome()));
    const home = newHome();
    firstOfFolder.push(await start(home));
    later.push(await start(home));
  }
  const show = (name, xs) => console.log(`${name}: median ${median(xs).toFixed(0)} ms (${xs.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`Node.js ${process.version}, ${RUNS} runs`);
  show('first start on this machine (template built)', veryFirst);
  show('first start of a new data folder', firstOfFolder);
  show('later start', later);
} finally {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
