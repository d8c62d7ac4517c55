// The page tests' fake shell refuses from the contract what the core refuses: every argument
// fault of every command, run through corvantactl's real decoding, is refused by both, and a
// well-formed daemon call by neither (it reaches the network instead; nothing listens here).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { refusal } from '../../ui/build-contract.mjs';
import { ABSENT_KIND, CONTRACT, DAEMON_COMMANDS, sampleArguments } from '../helpers/contract.mjs';
import { PRODUCT } from '../helpers/product.mjs';
import { NODE, REPO, baseEnv, makeHome, run } from './helpers.mjs';

const CTL = process.env.CORVANTA_TEST_CLI || path.join(REPO, 'build', 'bin', 'corvantactl');

// Values of the wrong type or out of range, by the argument's type.
const WRONG = { text: [5, true, {}], bool: ['true', 1], u16: [70000, -1, 80.5, '81'] };

function faults(entry) {
  const good = sampleArguments(entry);
  const cases = [];
  for (const { key, type, optional } of entry.args) {
    for (const value of WRONG[type]) cases.push({ ...good, [key]: value });
    if (!optional) {
      const { [key]: _, ...missing } = good;
      cases.push(missing, { ...good, [key]: null });
    }
  }
  return cases;
}

test('the fake shell and the core refuse the same calls', async (t) => {
  const home = makeHome(t);
  fs.mkdirSync(path.join(home, '.corvanta'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, PRODUCT.daemon.userTokenFile), 'token\n', { mode: 0o600 });
  const env = baseEnv(home, { CORVANTA_NODE: NODE });
  const ctl = (name, args) => run(CTL, ['--resource-dir', home, name, JSON.stringify(args)], { env });
  const calls = [
    ...CONTRACT.commands.flatMap((entry) => faults(entry).map((args) => [entry.name, args])),
    ['daemon_Status', {}],
    ['notify_desktop', { kind: ABSENT_KIND, detail: '' }],
  ];
  for (const [name, args] of calls) {
    const what = `${name} ${JSON.stringify(args)}`;
    const core = await ctl(name, args);
    assert.equal(core.code, 1, `${what}: the core took it`);
    assert.notEqual(refusal(CONTRACT, name, args), null, `${what}: the fake shell took it (${core.stderr.trim()})`);
  }
  for (const entry of DAEMON_COMMANDS) {
    const args = sampleArguments(entry) ?? {};
    assert.equal(refusal(CONTRACT, entry.name, args), null, entry.name);
    const core = await ctl(entry.name, args);
    assert.match(core.stderr, /^无法连接 daemon/, `${entry.name}: ${core.stderr}`);
  }
});

// A subcommand the limits table misses would run under the catch-all limit, and a row whose name
// the script does not take (a typo) would bound nothing.
test('the console manager\'s time limits name exactly the subcommands its script takes', async (t) => {
  const home = makeHome(t);
  const script = path.join(REPO, 'app-tools', 'tidedeck-manager.js');
  const r = await run(NODE, [script, 'no-such-subcommand'], { env: baseEnv(home) });
  const answer = JSON.parse(r.stdout.trim().split('\n').at(-1));
  assert.match(answer.hint ?? '', /^可用：/, r.stdout);
  const taken = answer.hint.replace(/^可用：/, '').split('、').map((s) => s.split(' ')[0]);
  assert.deepEqual(Object.keys(CONTRACT.manager.timeLimitSeconds).sort(), taken.sort());
  for (const [subcommand, seconds] of Object.entries(CONTRACT.manager.timeLimitSeconds)) {
    assert.ok(Number.isInteger(seconds) && seconds > 0, `${subcommand}: ${seconds}`);
  }
});
