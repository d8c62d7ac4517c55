// Runs a command (the end-to-end suite) inside the computer's namespace of a small namespaced
// internet (tests/mesh/world.mjs): the account service with its lighthouse and relay on the
// "internet", the computer behind a port-preserving home router, phones behind it and behind a
// port-changing one. Everything the suite starts (X server, buses, daemon, application, engine)
// lives in the computer's namespace; the world is deleted afterwards.
//
//   node tests/e2e/in-world.mjs -- node --test tests/e2e/product.test.mjs
//
// The command gets CORVANTA_E2E_WORLD: {prefix, accountUrl, direct: [namespaces], relayed: [...]},
// the phone namespaces it may run dev-tools/phone.js in (one phone at a time in each).
import { spawn } from 'node:child_process';
import { ACCOUNT_URL, startAccountService } from '../mesh/stack.mjs';
import { World } from '../mesh/world.mjs';
import { DEV_ACCOUNT } from './stack.mjs';

const at = process.argv.indexOf('--');
const command = at < 0 ? [] : process.argv.slice(at + 1);
if (command.length === 0) {
  process.stderr.write('usage: node tests/e2e/in-world.mjs -- COMMAND...\n');
  process.exit(2);
}
if (process.getuid() !== 0) {
  process.stderr.write('the end-to-end suite runs as root: it makes network namespaces\n');
  process.exit(2);
}

// Phones behind r1 reach the computer directly over their home network; behind the
// port-changing r2 they stay relayed.
const w = await new World({ randomPorts: { r2: true } }).create();
let code = 1;
try {
  await startAccountService(w, { users: [[DEV_ACCOUNT.email, DEV_ACCOUNT.password]] });
  const direct = [w.addPhone('r1'), w.addPhone('r1'), w.addPhone('r1')].map((n) => w.ns(n));
  const relayed = [w.addPhone('r2')].map((n) => w.ns(n));
  const env = {
    ...process.env,
    CORVANTA_E2E_WORLD: JSON.stringify({ prefix: w.prefix, accountUrl: ACCOUNT_URL, direct, relayed }),
  };
  const child = spawn('ip', ['netns', 'exec', w.ns('pc'), ...command], { env, stdio: 'inherit' });
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
  code = await new Promise((resolve) => child.once('exit', (c, s) => resolve(c ?? (s ? 1 : 0))));
} finally {
  await w.destroy();
}
process.exit(code);
