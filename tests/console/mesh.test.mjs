// The console's mesh listener follows the tun device: it listens on the device's address while
// it exists, answers only peers inside the mesh prefix, and goes when the device goes. Runs in
// the suite's own network namespace, with a device of a per-run name.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { curl, startConsole } from './fixtures.mjs';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(pred, what, ms = 10000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await pred()) return;
    await sleep(200);
  }
  throw new Error(`timed out: ${what}`);
}

test('the mesh address is served while the device exists, to mesh peers only', { skip: process.getuid() !== 0 && 'needs root for a network device' }, async (t) => {
  const device = `crv${crypto.randomBytes(3).toString('hex')}`;
  const mesh = '10.144.7.9';
  const add = () => {
    // A veth pair stands in for the engine's tun device: it is up and running only with a
    // peer end, as a tun device is only with the engine holding it.
    ip('link', 'add', device, 'type', 'veth', 'peer', 'name', `${device}p`);
    ip('addr', 'add', `${mesh}/16`, 'dev', device);
    ip('link', 'set', `${device}p`, 'up');
    ip('link', 'set', device, 'up');
  };
  add();
  t.after(() => { try { ip('link', 'del', device); } catch { /* gone */ } });
  // A neighbour's address outside the mesh, from which the mesh address is also routable here.
  ip('addr', 'add', '198.18.1.5/32', 'dev', 'lo');
  t.after(() => { try { ip('addr', 'del', '198.18.1.5/32', 'dev', 'lo'); } catch { /* gone */ } });

  const c = await startConsole(t, { env: { CORVANTA_MESH_DEVICE: device } });
  const health = (extra = []) => curl([...extra, '-H', `Host: ${mesh}:${c.port}`, `http://${mesh}:${c.port}/api/health`]);
  await until(async () => (await health()) === 200, 'the mesh listener');
  assert.equal(await health(['--interface', '198.18.1.5']), 0, 'a source outside the mesh is cut off');
  assert.equal(await curl(['-H', `Host: ${mesh}:${c.port}`, `http://127.0.0.1:${c.port}/`]), 200, 'the mesh name is ours');

  ip('link', 'del', device);
  await until(async () => (await curl(['-H', `Host: ${mesh}:${c.port}`, `http://127.0.0.1:${c.port}/`])) === 421,
    'the mesh name to stop being ours');
  add();
  await until(async () => (await health()) === 200, 'the listener to come back with the device');
});
