// Deployment options: HTTPS with the operator's certificate, no plain HTTP outside loopback unless
// asked for, and what the environment selects.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { test } from 'node:test';
import { networkOptions } from '../../account-service/server.js';
import { createAccountService } from '../../account-service/service.js';
import { DEV_KEY, startService, tempHome } from './helpers.mjs';

function selfSigned(dir) {
  const key = path.join(dir, 'tls.key');
  const cert = path.join(dir, 'tls.crt');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  return { keyFile: key, certFile: cert };
}

function get(url, ca) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca, headers: { apikey: DEV_KEY }, timeout: 5000 }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    }).on('error', reject);
  });
}

test('with a certificate the service speaks HTTPS only, and names itself so', async (t) => {
  const dir = tempHome(t);
  const files = selfSigned(dir);
  const options = networkOptions({ CORVANTA_CLOUD_TLS_CERT: files.certFile, CORVANTA_CLOUD_TLS_KEY: files.keyFile, HOME: dir });
  const { url } = await startService(t, options);
  assert.match(url, /^https:\/\/127\.0\.0\.1:\d+$/);
  const res = await get(`${url}/auth/v1/user`, readFileSync(files.certFile));
  assert.equal(res.status, 401);
  assert.equal(res.body.code, 'no_authorization');
  // A client that does not trust the certificate gets no answer.
  await assert.rejects(get(`${url}/auth/v1/user`, undefined), /self[- ]signed|certificate/i);
  // Plain HTTP on the same port is not served.
  await assert.rejects(fetch(url.replace('https', 'http'), { signal: AbortSignal.timeout(3000) }));
});

test('outside loopback the service refuses plain HTTP unless told a proxy terminates TLS', async (t) => {
  const { store } = await startService(t);
  assert.throws(() => createAccountService({ store, host: '0.0.0.0', port: 0 }), /HTTPS.*CORVANTA_CLOUD_TLS_CERT.*CORVANTA_CLOUD_PLAIN_HTTP/);
  assert.throws(() => createAccountService({ store, host: '203.0.113.10', port: 0 }), /HTTPS/);
  for (const host of ['127.0.0.1', '127.0.0.2', '::1']) assert.doesNotThrow(() => createAccountService({ store, host, port: 0 }));
  assert.doesNotThrow(() => createAccountService({ store, host: '0.0.0.0', port: 0, plainHttp: true }));
});

test('the environment names the bind address, TLS files, the proxy and the lighthouse', () => {
  const home = '/home/lin';
  assert.deepEqual(networkOptions({ HOME: home }), { plainHttp: false, trustProxy: false, tls: null });
  const all = networkOptions({
    HOME: home,
    CORVANTA_CLOUD_LISTEN: '[::]',
    CORVANTA_CLOUD_PLAIN_HTTP: '1',
    CORVANTA_CLOUD_TRUST_PROXY: '1',
    CORVANTA_MESH_LIGHTHOUSE: 'mesh.example.com:14000',
    CORVANTA_MESH_LISTEN: '0.0.0.0:14242',
  });
  assert.equal(all.host, '::');
  assert.equal(all.plainHttp, true);
  assert.equal(all.trustProxy, true);
  assert.equal(all.mesh.lighthouse, 'mesh.example.com:14000');
  assert.equal(all.mesh.listen, '0.0.0.0:14242');
  assert.equal(all.mesh.caDir, path.join(home, '.corvanta', 'mesh-ca'));
  assert.equal(networkOptions({ HOME: home, CORVANTA_MESH_LIGHTHOUSE: 'x:1', CORVANTA_MESH_CA_DIR: '/srv/ca' }).mesh.caDir, '/srv/ca');
  assert.throws(() => networkOptions({ HOME: home, CORVANTA_CLOUD_TLS_CERT: '/x.crt' }), /同时设置/);
});

test('a lighthouse endpoint that is not HOST:PORT stops the start with a message', async (t) => {
  const { store } = await startService(t);
  for (const bad of ['mesh.example.com', 'mesh.example.com:0', 'mesh.example.com:70000', 'a b:1', ':14000']) {
    const service = createAccountService({ store, port: 0, mesh: { lighthouse: bad, caDir: path.join(tempHome(t), 'ca') } });
    await assert.rejects(service.listen(), /CORVANTA_MESH_LIGHTHOUSE/, bad);
  }
});
