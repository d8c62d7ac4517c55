// Which answers of the account service to a renewal drop the computer's enrolment: only its own
// word that it no longer knows the device. A wrong publishable key, a failing or absent service
// keep everything. The authority is a stand-in on loopback; the key pair is nebula-cert's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { MeshNode } from '../../desktop/daemon/lib/mesh-node.js';

const ENROLMENT = {
  device: { id: 'd1', name: 'pc', kind: 'computer', address: '10.144.0.2' },
  network: { cidr: '10.144.0.0/16', group: 'acct-1', accountId: '1' },
  certificate: 'CERT', caCertificate: 'CA', lighthouses: [{ address: '10.144.0.1', endpoints: ['203.0.113.10:4242'] }],
  relays: ['10.144.0.1'], deviceToken: 'device-token-1', blocklist: [], blocklistTag: null,
};

/** A stand-in authority answering every call with `status` and `body`; resolves with its url. */
async function authority(t, status, body) {
  const server = http.createServer((req, res) => {
    req.resume();
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}`;
}

function enrolledNode(t, url) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-refusal-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const meshDir = path.join(dir, 'mesh');
  fs.mkdirSync(meshDir, { mode: 0o700 });
  fs.writeFileSync(path.join(meshDir, 'enrolment.json'), JSON.stringify(ENROLMENT));
  const told = [];
  const node = new MeshNode({ stateDir: dir, account: { url, key: 'k' }, log: () => {}, onRefused: (err) => told.push(err) });
  return { node, meshDir, told };
}

test('a renewal drops the enrolment only when the authority says it no longer knows the device', async (t) => {
  const cases = [
    { name: 'the device is unknown', status: 401, body: { message: '设备凭据无效或设备已被移除，请重新配对', code: 'device_unknown' }, dropped: true },
    { name: 'a wrong publishable key', status: 401, body: { message: 'Invalid API key' }, dropped: false },
    { name: 'the service is busy', status: 503, body: { message: '账号服务正忙，请稍后重试' }, dropped: false },
    { name: 'nothing listens', status: null, dropped: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const url = c.status === null ? 'http://127.0.0.1:9' : await authority(t, c.status, c.body);
      const { node, meshDir, told } = enrolledNode(t, url);
      const err = await node.renewCertificate().then(() => null, (e) => e);
      assert.ok(err, 'the renewal fails');
      assert.match(err.message, /[\u4e00-\u9fff]/);
      assert.equal(err.refused === true, c.dropped);
      assert.equal(told.length, c.dropped ? 1 : 0);
      assert.equal(node.enrolment === null, c.dropped);
      for (const f of ['enrolment.json', 'host.key', 'host.pub']) assert.equal(fs.existsSync(path.join(meshDir, f)), !c.dropped, f);
      if (c.dropped) {
        assert.equal(err.message, '账号服务不再认得本机（本机已从账号网络移除，或太久没有续期证书）');
        assert.doesNotMatch(err.hint, /退出/);
      } else {
        assert.equal(JSON.parse(fs.readFileSync(path.join(meshDir, 'enrolment.json'), 'utf8')).deviceToken, ENROLMENT.deviceToken);
      }
    });
  }
});
