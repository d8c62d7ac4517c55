#!/usr/bin/env node
// The development stack inside network namespaces (as root), for scripts/run.sh: the account
// service with its lighthouse on a TEST-NET "internet", the computer's daemon behind one home
// router, and a phone namespace behind another. Prints the namespace names as one JSON line,
// stays up until SIGINT or SIGTERM, then deletes everything it made.
//
//   node scripts/mesh-stack.mjs STATE_FILE
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PRODUCT } from '../tests/helpers/product.mjs';
import { INTERNET, World, waitFor } from '../tests/mesh/world.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const NODE = process.execPath;
const stateFile = process.argv[2];
const accountPort = Number(new URL(PRODUCT.accountService.developmentUrl).port);
const accountUrl = `http://${INTERNET.cloud}:${accountPort}`;

// Inside the computer's namespace the panel still finds the account service at its development
// address on loopback: a forwarder carries it to the internet.
const FORWARD = `const net = require('net');
net.createServer((c) => { const u = net.connect(${accountPort}, ${JSON.stringify(INTERNET.cloud)}); c.pipe(u).pipe(c);
  u.on('error', () => c.destroy()); c.on('error', () => u.destroy()); })
  .listen(${accountPort}, '127.0.0.1', () => console.log('forwarding'));`;

async function waitOutput(child, pattern, what, ms = 60_000) {
  await waitFor(() => pattern.test(child.output) || child.exitCode !== null, ms, what);
  if (child.exitCode !== null) throw new Error(`${what} ended: ${child.output}`);
}

const w = await new World({}).create();
let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await w.destroy();
  fs.rmSync(stateFile, { force: true });
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
try {
  const env = { ...process.env };
  const accountService = w.spawnIn('inet', NODE, [path.join(REPO, 'account-service', 'server.js')], {
    cwd: REPO,
    env: {
      ...env,
      CORVANTA_CLOUD_LISTEN: INTERNET.cloud,
      // A closed test network of namespaces: nothing outside can listen in.
      CORVANTA_CLOUD_PLAIN_HTTP: '1',
      CORVANTA_MESH_LIGHTHOUSE: `${INTERNET.cloud}:${PRODUCT.mesh.lighthousePort}`,
    },
  });
  accountService.stdout.pipe(process.stdout);
  accountService.stderr.pipe(process.stderr);
  await waitFor(async () => (await w.http('inet', 'GET', `${accountUrl}/`, { timeoutS: 1 })).status > 0 || accountService.exitCode !== null,
    120_000, 'the account service');
  if (accountService.exitCode !== null) throw new Error('the account service ended');
  const forward = w.spawnIn('pc', NODE, ['-e', FORWARD]);
  await waitOutput(forward, /forwarding/, 'the account forwarder');
  const daemon = w.spawnIn('pc', NODE, [path.join(REPO, 'desktop', 'daemon', 'engine.js')], {
    cwd: REPO, env: { ...env, CORVANTA_ACCOUNT_URL: accountUrl },
  });
  daemon.stdout.pipe(process.stdout);
  daemon.stderr.pipe(process.stderr);
  await waitOutput(daemon, /listening on/, 'the daemon');
  const phone = w.addPhone();
  fs.writeFileSync(stateFile, `${JSON.stringify({ computer: w.ns('pc'), phone: w.ns(phone), accountUrl })}\n`);
  process.stdout.write('mesh-stack: ready\n');
} catch (err) {
  process.stderr.write(`mesh-stack: ${err.message}\n`);
  await stop();
}
