// What the companions read from the mesh engine's debug interface, and which addresses count as
// the mesh's: a table of the engine's shapes, including hostile and malformed ones.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MAX_PEERS, inMesh, parseHostmap } from '../../desktop/lib/mesh.js';

const host = (over) => ({
  vpnIp: '10.144.0.7',
  cert: { details: { name: 'Lin 的 iPhone', groups: ['acct-1'] }, fingerprint: 'ab'.repeat(32) },
  currentRemote: { ip: '203.0.113.22', port: 4242 },
  currentRelaysToMe: [],
  ...over,
});

test('hostmap entries become peers with the path the engine has', () => {
  const cases = [
    ['direct (1.6: remote as an object)', host({}), { pathType: 'p2p', relayedBy: null }],
    ['direct (remote as text)', host({ currentRemote: '203.0.113.22:4242' }), { pathType: 'p2p', relayedBy: null }],
    ['relayed', host({ currentRemote: null, currentRelaysToMe: ['10.144.0.1'] }), { pathType: 'relay', relayedBy: '10.144.0.1' }],
    ['relayed, relay not a v4 address', host({ currentRemote: null, currentRelaysToMe: ['x'] }), { pathType: 'relay', relayedBy: null }],
    ['empty remote object', host({ currentRemote: {} }), { pathType: 'relay', relayedBy: null }],
    ['later versions: vpnAddrs', host({ vpnIp: undefined, vpnAddrs: ['10.144.0.7'] }), { ipv4: '10.144.0.7' }],
  ];
  for (const [what, entry, want] of cases) {
    const [peer] = parseHostmap(JSON.stringify([entry]));
    for (const [k, v] of Object.entries(want)) assert.deepEqual(peer[k], v, `${what}: ${k}`);
    assert.deepEqual(peer.groups, ['acct-1'], what);
  }
});

test('malformed, hostile and oversized answers give no made-up peers', () => {
  assert.deepEqual(parseHostmap('not json'), []);
  assert.deepEqual(parseHostmap('{"vpnIp":"10.144.0.7"}'), []);
  assert.deepEqual(parseHostmap(`[${'['.repeat(40)}${']'.repeat(40)}]`), [], 'nesting past the bound');
  const skipped = [
    host({ vpnIp: '10.144.0.300' }), host({ vpnIp: 'fe80::1' }), host({ vpnIp: 42 }), null, 'x',
    host({ vpnIp: '10.144.0.8; rm -rf /' }),
  ];
  assert.deepEqual(parseHostmap(JSON.stringify(skipped)), []);
  const [named] = parseHostmap(JSON.stringify([host({ cert: { details: { name: 'n'.repeat(500) } } })]));
  assert.equal(named.hostname.length, 64);
  assert.deepEqual(named.groups, []);
  assert.equal(named.fingerprint, null);
  const [unnamed] = parseHostmap(JSON.stringify([host({ cert: null })]));
  assert.equal(unnamed.hostname, '10.144.0.7');
  const many = Array.from({ length: MAX_PEERS + 50 }, (_, i) => host({ vpnIp: `10.144.${i >> 8}.${i & 255}` }));
  assert.equal(parseHostmap(JSON.stringify(many)).length, MAX_PEERS);
});

test('only mesh addresses count as the mesh', () => {
  const cases = [
    ['10.144.0.2', true], ['10.144.255.254', true], ['::ffff:10.144.3.4', true],
    ['10.145.0.2', false], ['198.18.1.3', false], ['127.0.0.1', false], ['::1', false], ['', false],
    ['10.144.0.256', false],
  ];
  for (const [ip, want] of cases) assert.equal(inMesh(ip), want, ip);
});

test('the debug session refuses a listener that is not the engine it configured', async (t) => {
  const { Server, utils } = (await import('ssh2')).default;
  const { DebugShell } = await import('../../desktop/lib/mesh.js');
  const impostorKey = utils.generateKeyPairSync('ed25519').private;
  const client = utils.generateKeyPairSync('ed25519');
  const expected = utils.parseKey(utils.generateKeyPairSync('ed25519').private).getPublicSSH();
  let served = false;
  const server = new Server({ hostKeys: [impostorKey] }, (conn) => {
    conn.on('authentication', (ctx) => ctx.accept());
    conn.on('ready', () => conn.on('session', (accept) => accept().on('exec', (ok) => {
      served = true;
      const stream = ok();
      stream.end('[]');
    })));
    conn.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => server.close());
  const port = server.address().port;
  await assert.rejects(new DebugShell(port, client.private, expected).run('list-hostmap -json'));
  assert.equal(served, false, 'no command was sent to the impostor');
  // The same listener with its own key expected answers: the refusal is the host key's.
  const own = utils.parseKey(impostorKey).getPublicSSH();
  const shell = new DebugShell(port, client.private, own);
  assert.equal(await shell.run('list-hostmap -json'), '[]');
  shell.close();
});
