// What the daemon keeps per peer follows the engine's tunnels down as well as up: 250 peers that
// leave leave nothing behind, whichever read (the panel's whole hostmap, or the timer's plain
// list) sees them go. The engine is a stand-in answering the debug commands; the echoes are
// real fping to loopback addresses (this file runs in a network of its own).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { MeshNode } from '../../desktop/daemon/lib/mesh-node.js';
import { waitFor } from '../mesh/world.mjs';

const GROUP = 'acct-1';
const LIGHTHOUSE = '127.0.0.1';
const address = (i) => `127.0.${1 + (i >> 8)}.${1 + (i & 255)}`;

function entry(ip, name = `phone ${ip}`, groups = [GROUP]) {
  return { vpnIp: ip, cert: { details: { name, groups }, fingerprint: 'ab'.repeat(32) }, currentRemote: { ip: '198.18.2.2', port: 4242 }, currentRelaysToMe: [] };
}

/** A stand-in for the engine's debug session: its tunnels are whatever `hosts` holds now. */
function fakeShell(state) {
  return {
    async run(command) {
      state.commands.push(command.split(' ')[0] + (command.endsWith('-json') ? ' -json' : ''));
      const all = [entry(LIGHTHOUSE, 'lighthouse', ['lighthouse']), ...state.hosts];
      if (command === 'list-hostmap -json') return JSON.stringify(all);
      if (command === 'list-hostmap') return all.map((h) => `${h.vpnIp}: [198.18.2.2:4242]`).join('\n');
      const [verb, ip] = command.split(' ');
      if (verb === 'print-tunnel') return JSON.stringify(all.find((h) => h.vpnIp === ip) ?? null);
      return '';
    },
    close() {},
  };
}

function node(t, state) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-mesh-node-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const n = new MeshNode({ stateDir: dir, account: { url: 'http://127.0.0.1:9', key: 'k' }, log: () => {} });
  n.enrolment = {
    network: { group: GROUP }, relays: [], lighthouses: [{ address: LIGHTHOUSE, endpoints: [] }],
    certificate: '', caCertificate: '', device: { address: '127.0.0.250' },
  };
  n.engine = { running: true, reload() {}, async stop() {} };
  n.shell = fakeShell(state);
  return n;
}

const perPeer = (n) => ({ seen: [...n.seen.keys()].filter((ip) => ip !== LIGHTHOUSE).length, tunnels: n.tunnels.size, revive: n.revive.size });

test('250 peers that leave leave nothing behind, whichever read sees them go', async (t) => {
  for (const asked of [true, false]) {
    const state = { hosts: Array.from({ length: 250 }, (_, i) => entry(address(i))), commands: [] };
    const n = node(t, state);
    const read = async () => {
      const view = await n.peers({ asked });
      await waitFor(() => n.echoing === null, 10_000, 'the echo round');
      return view;
    };
    // New peers are listed by the read that first sees them; their latency comes with the first
    // echo round, which that read waits for only briefly.
    assert.equal((await read()).peers.length, 250, `asked ${asked}: listed at once`);
    const full = await read();
    assert.equal(full.peers.length, 250, `asked ${asked}`);
    assert.ok(full.peers.every((p) => typeof p.latMs === 'number'), `asked ${asked}: each peer's echo measured`);
    assert.equal(perPeer(n).seen, 250);

    // All but two leave; one of another account appears, which is no peer of ours.
    state.hosts = [state.hosts[3], state.hosts[200], entry('127.0.9.9', 'stranger', ['acct-2'])];
    const after = await read();
    assert.deepEqual(after.peers.map((p) => p.ipv4).sort(), [address(200), address(3)].sort(), `asked ${asked}`);
    assert.deepEqual(perPeer(n), { seen: 2, tunnels: 4, revive: 0 }, `asked ${asked}: the lighthouse, two peers and the stranger's tunnel`);
    assert.ok(n.infraLatency.size <= 1, 'only the lighthouse\'s latency is kept');
    // The timer's read never fetched the whole hostmap: the plain list and the new tunnels only.
    if (!asked) assert.equal(state.commands.filter((c) => c === 'list-hostmap -json').length, 1, 'one whole hostmap: 250 new tunnels at once');

    state.hosts = [];
    assert.deepEqual((await read()).peers, []);
    assert.deepEqual(perPeer(n), { seen: 0, tunnels: 1, revive: 0 }, `asked ${asked}: only the lighthouse's tunnel`);
  }
});

test('a stopped node keeps nothing of its peers, and shows none', async (t) => {
  const state = { hosts: Array.from({ length: 20 }, (_, i) => entry(address(i))), commands: [] };
  const n = node(t, state);
  await n.peers();
  await waitFor(() => n.echoing === null, 10_000, 'the echo round');
  await n.stop();
  assert.deepEqual([n.seen.size, n.tunnels.size, n.revive.size, n.infraLatency.size], [0, 0, 0, 0]);
  assert.deepEqual(await n.peers(), { peers: [], activeRelay: null });
});

test('a new peer is listed by the read that first sees it, with the latency of its first echo', async (t) => {
  const state = { hosts: [entry(address(0))], commands: [] };
  const n = node(t, state);
  const [peer] = (await n.peers()).peers;
  assert.equal(peer?.ipv4, address(0));
  assert.equal(typeof peer.latMs, 'number', 'its first echo, answered on loopback, is in the first listing');
  await waitFor(() => n.echoing === null, 10_000, 'the echo round');
  await n.stop();
});
