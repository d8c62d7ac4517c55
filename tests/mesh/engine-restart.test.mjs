// An engine that ends after the computer's certificate ended, while the account service (the
// authority and the lighthouse) is away: the daemon keeps trying, says truthfully that nothing
// runs, and is back on the mesh by itself once the service returns. 36-second certificates.
// Runs as root; nothing leaves the namespaces the world makes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PRODUCT } from '../helpers/product.mjs';
import { lightPhone, pings, startMesh } from './stack.mjs';
import { sleep, waitFor } from './world.mjs';

assert.equal(process.getuid(), 0, 'the mesh suite runs as root: it makes network namespaces');

function certFile(file) {
  const printed = JSON.parse(execFileSync('nebula-cert', ['print', '-json', '-path', file]).toString());
  return { fingerprint: printed.fingerprint, notAfter: Date.parse(printed.details.notAfter) };
}

describe('an engine that ends past its certificate\'s end, with the authority away', () => {
  let s;
  before(async () => {
    s = await startMesh({ cloudEnv: { CORVANTA_MESH_CERT_HOURS: '0.01' } });
  });
  after(() => s?.w.destroy());

  test('is tried again with a growing pause, shows nothing running, and comes back with the authority', async (t) => {
    const engine = () => s.w.pids('pc').find((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'nebula');
    const phone = await lightPhone(s, s.w.addPhone(), 'listed phone');
    await waitFor(() => pings(s.w, phone.ns, s.network.virtualIp, 1), 30_000, 'the phone over the mesh');
    await waitFor(() => s.pc.peer(phone.address), 10_000, 'the phone in /status');

    await s.authority.stop();
    const hostCrt = path.join(s.pc.meshDir, 'host.crt');
    const held = certFile(hostCrt);
    await sleep(Math.max(0, held.notAfter - Date.now()) + 1000);
    process.kill(engine(), 'SIGKILL');
    // Longer than five restarts a second apart, after which the engine used to be left ended.
    await sleep(12_000);
    const down = await s.pc.status();
    assert.equal(down.easytier.running, false);
    assert.deepEqual([down.peers, down.activeRelay, down.traffic], [[], null, null], 'nothing is shown from before the end');
    assert.equal(engine(), undefined, 'no engine was started with the ended certificate');
    const tries = s.pc.child.output.match(/engine not restarted yet: 本机的组网证书已过期/g) ?? [];
    // 1, 2, 4 and 8 s apart: four tries in 12 s, where restarts a second apart would have made more.
    assert.ok(tries.length >= 2 && tries.length <= 5, `${tries.length} tries in 12 s`);

    await s.authority.start();
    const from = Date.now();
    await waitFor(async () => (await s.pc.status()).easytier.running, 30_000, 'the engine again');
    const back = Date.now() - from;
    const renewed = certFile(hostCrt);
    assert.notEqual(renewed.fingerprint, held.fingerprint);
    assert.ok(renewed.notAfter > Date.now());
    await waitFor(() => pings(s.w, 'pc', PRODUCT.mesh.lighthouseAddress, 1), 30_000, 'the lighthouse over the mesh');
    assert.equal((await s.pc.json('POST', '/connect')).already, true, 'connected without a click');
    t.diagnostic(`engine running ${back} ms after the account service was back; ${tries.length} tries while it was away`);
  });
});
