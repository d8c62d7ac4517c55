// A computer whose certificate is still valid, when the account service is away and when it
// removed the computer: the first is a network fault and loses nothing, the second drops the
// enrolment and says so, and a sign-in brings the computer back as a new device.
// Runs as root; nothing leaves the namespaces the world makes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connectIsRefused, enrolsAgain } from './refusal.mjs';
import { startMesh } from './stack.mjs';

assert.equal(process.getuid(), 0, 'the mesh suite runs as root: it makes network namespaces');

describe('a computer the authority is away from, or has removed', () => {
  let s;
  const file = (name) => path.join(s.pc.meshDir, name);
  before(async () => {
    s = await startMesh();
  });
  after(() => s?.w.destroy());

  test('with the authority and its lighthouse away, connect is a network fault and the enrolment stays', async () => {
    await s.pc.json('POST', '/disconnect');
    const held = fs.readFileSync(file('enrolment.json'), 'utf8');
    await s.authority.stop();
    try {
      const c = await s.pc.json('POST', '/connect');
      assert.match(c.error, /^连不上灯塔/);
      assert.equal(c.enrolled, undefined);
      const st = await s.pc.status();
      assert.deepEqual(st.network, s.network);
      assert.equal(st.enrolmentRefused, undefined);
      assert.equal(fs.readFileSync(file('enrolment.json'), 'utf8'), held);
    } finally {
      await s.authority.start();
    }
    const back = await s.pc.json('POST', '/connect');
    assert.equal(back.error, undefined, `${back.error}（${back.hint}）`);
  });

  test('removed, with a valid certificate: connect says it was removed, drops the enrolment, and a sign-in brings it back', async () => {
    await s.pc.json('POST', '/disconnect');
    const oldKey = fs.readFileSync(file('host.pub'), 'utf8');
    const device = (await s.authority.devices(s.owner.accessToken)).find((d) => d.address === s.network.virtualIp);
    await s.authority.revoke(device.id, s.owner.accessToken);

    await connectIsRefused(s.pc, '本机已从账号网络移除，灯塔不再接受本机（账号服务不再认得本机）');
    const now = await enrolsAgain(s.pc, s.owner.accessToken, oldKey);
    const listed = await s.authority.devices(s.owner.accessToken);
    assert.ok(listed.some((d) => d.id !== device.id && d.address === now.network.virtualIp && !d.revokedAt), 'a new device');
  });
});
