// The account service as the mesh's authority, over real HTTP with Debian's nebula-cert: enrolment
// of computers and phones, what the certificates carry, tickets spent once, renewal, revocation and
// the blocklist, the device list, and where the authority's key lives.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { createAccountService } from '../../account-service/service.js';
import { PRODUCT } from '../helpers/product.mjs';
import { call, signIn, startService, tempHome } from './helpers.mjs';

const { cidr: CIDR, lighthouseAddress: LIGHTHOUSE, lighthousePort: PORT } = PRODUCT.mesh;
const ENDPOINT = `203.0.113.10:${PORT}`;

const PASSWORD = 'correct horse';

function keyPair(dir) {
  const folder = mkdtempSync(path.join(dir, 'key-'));
  execFileSync('nebula-cert', ['keygen', '-out-key', path.join(folder, 'h.key'), '-out-pub', path.join(folder, 'h.pub')]);
  return readFileSync(path.join(folder, 'h.pub'), 'utf8');
}

// What nebula-cert itself reads from a certificate, and whether it checks out against the CA.
function printed(dir, pem, caPem) {
  const folder = mkdtempSync(path.join(dir, 'crt-'));
  writeFileSync(path.join(folder, 'h.crt'), pem);
  writeFileSync(path.join(folder, 'ca.crt'), caPem);
  execFileSync('nebula-cert', ['verify', '-ca', path.join(folder, 'ca.crt'), '-crt', path.join(folder, 'h.crt')]);
  return JSON.parse(execFileSync('nebula-cert', ['print', '-json', '-path', path.join(folder, 'h.crt')], { encoding: 'utf8' }));
}

const hexKey = (pem) => Buffer.from(pem.split('\n')[1], 'base64').toString('hex');

async function startMesh(t, { env = process.env, ...options } = {}) {
  const caHome = tempHome(t);
  const ctx = await startService(t, {
    mesh: { lighthouse: ENDPOINT, listen: '127.0.0.1:0', caDir: path.join(caHome, 'mesh-ca'), env },
    ...options,
  });
  const accounts = {};
  for (const email of ['lin@example.com', 'kai@example.com']) {
    await ctx.store.addUser(email, PASSWORD);
    accounts[email.split('@')[0]] = await signIn(ctx.url, email, PASSWORD);
  }
  return { ...ctx, ...accounts, caDir: path.join(caHome, 'mesh-ca') };
}

const enrolComputer = (url, session, body) =>
  call(`${url}/mesh/v1/enrol/computer`, { method: 'POST', token: session?.access_token, body });
const enrolPhone = (url, body) => call(`${url}/mesh/v1/enrol/phone`, { method: 'POST', body });

async function newTicket(url, session) {
  const res = await call(`${url}/rest/v1/pairing_tickets?select=id,expires_at`, {
    method: 'POST',
    token: session.access_token,
    headers: { Prefer: 'return=representation', Accept: 'application/vnd.pgrst.object+json' },
    body: {},
  });
  assert.equal(res.status, 201, JSON.stringify(res.body));
  return res.body;
}

describe('enrolment', () => {
  test('a computer gets a certificate of its name, its address and its account, from its public key alone', async (t) => {
    const { url, lin, home } = await startMesh(t);
    const publicKey = keyPair(home);
    const res = await enrolComputer(url, lin, { publicKey, name: ' Lin 的电脑 ', deviceId: 'desk-1' });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    const a = res.body;
    assert.equal(a.device.kind, 'computer');
    assert.equal(a.device.name, 'Lin 的电脑');
    assert.equal(a.device.address.split('.').slice(0, 2).join('.'), CIDR.split('.').slice(0, 2).join('.'));
    assert.notEqual(a.device.address, LIGHTHOUSE);
    assert.deepEqual(a.network, { cidr: CIDR, group: `acct-${lin.user.id}`, accountId: lin.user.id });
    assert.deepEqual(a.lighthouses, [{ address: LIGHTHOUSE, endpoints: [ENDPOINT] }]);
    assert.deepEqual(a.relays, [LIGHTHOUSE]);
    assert.deepEqual(a.computers, [{ id: a.device.id, name: 'Lin 的电脑', address: a.device.address, deviceId: 'desk-1' }]);
    assert.match(a.deviceToken, /^[A-Za-z0-9_-]{43}$/);

    const cert = printed(home, a.certificate, a.caCertificate);
    assert.equal(cert.details.name, 'Lin 的电脑');
    assert.deepEqual(cert.details.ips, [`${a.device.address}/${CIDR.split('/')[1]}`]);
    assert.deepEqual(cert.details.groups, [`acct-${lin.user.id}`]);
    assert.equal(cert.details.publicKey, hexKey(publicKey));
    assert.equal(cert.details.isCa, false);
    assert.equal(new Date(cert.details.notAfter).toISOString(), a.expiresAt);
    const days = (Date.parse(a.expiresAt) - Date.now()) / 86_400_000;
    assert.ok(days > 29.9 && days <= 30, `${days} days`);

    // The same computer again keeps its address; its old token stops working.
    const again = await enrolComputer(url, lin, { publicKey, name: 'Lin 的电脑', deviceId: 'desk-1' });
    assert.equal(again.status, 200);
    assert.equal(again.body.device.address, a.device.address);
    assert.equal(again.body.device.id, a.device.id);
    assert.equal(again.body.certificate, a.certificate, 'a fresh certificate for the same key is handed out again');
    assert.equal((await call(`${url}/mesh/v1/blocklist`, { token: a.deviceToken })).status, 401);
    assert.equal((await call(`${url}/mesh/v1/blocklist`, { token: again.body.deviceToken })).status, 200);
  });

  test('a phone enrols by redeeming the ticket once; the panel reads the redemption', async (t) => {
    const { url, lin, home } = await startMesh(t);
    const computer = await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' });
    const ticket = await newTicket(url, lin);
    const publicKey = keyPair(home);
    // Racing phones: exactly one gets the ticket.
    const results = await Promise.all(
      Array.from({ length: 8 }, (_, i) => enrolPhone(url, { ticketId: ticket.id, deviceLabel: ` Lin 的 iPhone ${i} `, publicKey })),
    );
    const won = results.filter((r) => r.status === 200);
    assert.equal(won.length, 1, JSON.stringify(results.map((r) => r.status)));
    assert.deepEqual(results.filter((r) => r.status !== 200).map((r) => r.status), Array(7).fill(409));
    assert.match(results.find((r) => r.status === 409).body.message, /已被使用/);

    const phone = won[0].body;
    assert.equal(phone.device.kind, 'phone');
    assert.match(phone.device.name, /^Lin 的 iPhone \d$/);
    assert.equal(phone.network.group, `acct-${lin.user.id}`);
    assert.notEqual(phone.device.address, computer.body.device.address);
    assert.deepEqual(phone.computers, [{ id: computer.body.device.id, name: 'desk', address: computer.body.device.address, deviceId: 'desk-1' }]);
    const cert = printed(home, phone.certificate, phone.caCertificate);
    assert.equal(cert.details.name, phone.device.name);
    assert.deepEqual(cert.details.ips, [`${phone.device.address}/${CIDR.split('/')[1]}`]);
    assert.deepEqual(cert.details.groups, [`acct-${lin.user.id}`]);

    const read = await call(`${url}/rest/v1/pairing_tickets?select=status,device_label&id=eq.${ticket.id}`, { token: lin.access_token });
    assert.deepEqual(read.body, [{ status: 'redeemed', device_label: phone.device.name }]);
  });

  test('unknown and expired tickets enrol nothing, with their own answers', async (t) => {
    const { url, lin, home, store } = await startMesh(t);
    const publicKey = keyPair(home);
    const ticket = await newTicket(url, lin);
    await store.db.query("update public.pairing_tickets set expires_at = now() - interval '1 second' where id = $1", [ticket.id]);
    const cases = [
      [{ ticketId: ticket.id, deviceLabel: 'phone', publicKey }, 410, /过期/],
      [{ ticketId: '00000000-0000-4000-8000-000000000000', deviceLabel: 'phone', publicKey }, 404, /找不到/],
      [{ ticketId: 'not-a-uuid', deviceLabel: 'phone', publicKey }, 404, /找不到/],
    ];
    for (const [body, status, message] of cases) {
      const res = await enrolPhone(url, body);
      assert.equal(res.status, status, body.ticketId);
      assert.match(res.body.message, message);
    }
    const [{ n }] = await store.db.query('select count(*)::int as n from private.mesh_devices');
    assert.equal(n, 0);
  });

  test('bad bodies and missing sign-in are refused in Chinese before anything is recorded', async (t) => {
    const { url, lin, home, store } = await startMesh(t);
    const publicKey = keyPair(home);
    const good = { publicKey, name: 'desk', deviceId: 'desk-1' };
    const cases = [
      [{ ...good, publicKey: undefined }, /公钥/],
      [{ ...good, publicKey: publicKey.replace('PUBLIC', 'PRIVATE') }, /公钥/],
      [{ ...good, publicKey: publicKey.replace(/\n(.)/, '\nA$1') }, /公钥/],
      [{ ...good, publicKey: 'x'.repeat(5000) }, /公钥/],
      [{ ...good, name: '' }, /名称/],
      [{ ...good, name: 'n'.repeat(65) }, /名称/],
      [{ ...good, name: 'desk\u202e' }, /名称/],
      [{ ...good, name: 42 }, /名称/],
      [{ ...good, deviceId: '' }, /deviceId/],
      [{ ...good, deviceId: '../../etc' }, /deviceId/],
      [{ ...good, deviceId: 'd'.repeat(129) }, /deviceId/],
      [[good], /JSON/],
    ];
    for (const [body, message] of cases) {
      const res = await enrolComputer(url, lin, body);
      assert.equal(res.status, 400, JSON.stringify(body).slice(0, 80));
      assert.match(res.body.message, message);
    }
    const raw = await call(`${url}/mesh/v1/enrol/computer`, { method: 'POST', token: lin.access_token, raw: '{"publicKey":' });
    assert.equal(raw.status, 400);
    const deep = await call(`${url}/mesh/v1/enrol/computer`, { method: 'POST', token: lin.access_token, raw: `${'['.repeat(20000)}${']'.repeat(20000)}` });
    assert.equal(deep.status, 400);

    for (const token of [undefined, 'garbage', `${lin.access_token}x`]) {
      const res = await enrolComputer(url, token && { access_token: token }, good);
      assert.equal(res.status, 401, String(token).slice(0, 20));
      assert.match(res.body.message, /登录/);
    }
    const [{ n }] = await store.db.query('select count(*)::int as n from private.mesh_devices');
    assert.equal(n, 0);
  });

  test('without a lighthouse the service enrols nobody and says why', async (t) => {
    const { url, store } = await startService(t);
    await store.addUser('lin@example.com', PASSWORD);
    const lin = await signIn(url, 'lin@example.com', PASSWORD);
    const res = await enrolComputer(url, lin, { publicKey: 'x', name: 'desk', deviceId: 'desk-1' });
    assert.equal(res.status, 503);
    assert.match(res.body.message, /CORVANTA_MESH_LIGHTHOUSE/);
  });

  test('an account holds at most its bound of devices; the refusal spends no ticket', async (t) => {
    const { url, lin, kai, home, store } = await startMesh(t);
    await store.db.query('update private.mesh_settings set device_limit = 2');
    const publicKey = keyPair(home);
    assert.equal((await enrolComputer(url, lin, { publicKey, name: 'a', deviceId: 'a' })).status, 200);
    assert.equal((await enrolComputer(url, lin, { publicKey, name: 'b', deviceId: 'b' })).status, 200);
    const third = await enrolComputer(url, lin, { publicKey, name: 'c', deviceId: 'c' });
    assert.equal(third.status, 429);
    assert.match(third.body.message, /上限（2 台）/);
    const ticket = await newTicket(url, lin);
    assert.equal((await enrolPhone(url, { ticketId: ticket.id, deviceLabel: 'p', publicKey })).status, 429);
    const read = await call(`${url}/rest/v1/pairing_tickets?select=status&id=eq.${ticket.id}`, { token: lin.access_token });
    assert.deepEqual(read.body, [{ status: 'pending' }]);
    // The same computer again is no new device; another account has its own bound.
    assert.equal((await enrolComputer(url, lin, { publicKey, name: 'a', deviceId: 'a' })).status, 200);
    assert.equal((await enrolComputer(url, kai, { publicKey, name: 'a', deviceId: 'a' })).status, 200);
  });
});

describe('renewal, revocation and the blocklist', () => {
  test('renewal wants the enrolled key and a live device token', async (t) => {
    const { url, lin, home } = await startMesh(t);
    const publicKey = keyPair(home);
    const a = (await enrolComputer(url, lin, { publicKey, name: 'desk', deviceId: 'desk-1' })).body;
    const renew = (token, body) => call(`${url}/mesh/v1/renew`, { method: 'POST', token, body });
    const ok = await renew(a.deviceToken, { publicKey });
    assert.equal(ok.status, 200);
    assert.equal(ok.body.device.address, a.device.address);
    assert.equal(ok.body.deviceToken, undefined);
    assert.equal(ok.body.certificate, a.certificate);
    assert.equal((await renew(a.deviceToken, { publicKey: keyPair(home) })).status, 400);
    assert.equal((await renew('nope', { publicKey })).status, 401);
    assert.equal((await renew(undefined, { publicKey })).status, 401);
  });

  test('the owner revokes a device: its certificates join the blocklist and the lighthouse, its token dies', async (t) => {
    const { url, lin, kai, home, caDir } = await startMesh(t);
    const computer = (await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' })).body;
    const ticket = await newTicket(url, lin);
    const phone = (await enrolPhone(url, { ticketId: ticket.id, deviceLabel: 'iPhone', publicKey: keyPair(home) })).body;
    const strangers = (await enrolComputer(url, kai, { publicKey: keyPair(home), name: 'kai', deviceId: 'desk-1' })).body;
    const fingerprint = printed(home, phone.certificate, phone.caCertificate).fingerprint;

    const revoke = (session, id) => call(`${url}/mesh/v1/devices/${id}/revoke`, { method: 'POST', token: session.access_token });
    // Another account cannot revoke it, nor see it.
    assert.equal((await revoke(kai, phone.device.id)).status, 404);
    const kaiList = await call(`${url}/mesh/v1/devices`, { token: kai.access_token });
    assert.deepEqual(kaiList.body.devices.map((d) => d.id), [strangers.device.id]);
    assert.equal((await revoke(lin, 'not-a-uuid')).status, 404);

    const blocklist = (token) => call(`${url}/mesh/v1/blocklist`, { token });
    assert.deepEqual((await blocklist(computer.deviceToken)).body.blocklist, []);
    const done = await revoke(lin, phone.device.id);
    assert.deepEqual([done.status, done.body], [200, { ok: true }]);
    assert.equal((await revoke(lin, phone.device.id)).status, 404, 'revoked once');

    const listed = await blocklist(computer.deviceToken);
    assert.deepEqual(listed.body.blocklist, [fingerprint]);
    assert.deepEqual(listed.body.relays, [LIGHTHOUSE]);
    assert.deepEqual((await blocklist(strangers.deviceToken)).body.blocklist, [], "another account's list holds only its own");
    assert.equal((await blocklist(phone.deviceToken)).status, 401);
    assert.equal((await call(`${url}/mesh/v1/renew`, { method: 'POST', token: phone.deviceToken, body: { publicKey: 'x' } })).status, 401);

    const config = JSON.parse(readFileSync(path.join(caDir, 'lighthouse', 'config.json'), 'utf8'));
    assert.deepEqual(config.pki.blocklist, [fingerprint]);
    assert.equal(config.pki.disconnect_invalid, true);

    const mine = await call(`${url}/mesh/v1/devices`, { token: lin.access_token });
    assert.deepEqual(
      mine.body.devices.map((d) => [d.id, d.kind, d.address, d.revokedAt !== null]),
      [[computer.device.id, 'computer', computer.device.address, false], [phone.device.id, 'phone', phone.device.address, true]],
    );
  });

  test('a certificate is handed out again while a third of its life remains; then a new one is signed', async (t) => {
    const { url, lin, home, store } = await startMesh(t, { env: { ...process.env, CORVANTA_MESH_CERT_HOURS: '3' } });
    const publicKey = keyPair(home);
    const first = (await enrolComputer(url, lin, { publicKey, name: 'desk', deviceId: 'desk-1' })).body;
    const hours = (Date.parse(first.expiresAt) - Date.now()) / 3_600_000;
    assert.ok(hours > 2.9 && hours <= 3, `${hours} h`);
    const renew = () => call(`${url}/mesh/v1/renew`, { method: 'POST', token: first.deviceToken, body: { publicKey } });
    assert.equal((await renew()).body.certificate, first.certificate);
    // Fifty minutes left of three hours: under a third.
    await store.db.query(
      "update private.mesh_certificates set issued_at = now() - interval '130 minutes', expires_at = now() + interval '50 minutes'",
    );
    // Certificate times are whole seconds: signed again within the same one, it would be the same.
    await new Promise((resolve) => setTimeout(resolve, 1100));
    const again = await renew();
    assert.equal(again.status, 200, JSON.stringify(again.body));
    const renewed = again.body;
    assert.notEqual(renewed.certificate, first.certificate);
    assert.ok(Date.parse(renewed.expiresAt) - Date.now() > 2.9 * 3_600_000, `${renewed.expiresAt} ${new Date().toISOString()}`);
    assert.equal(printed(home, renewed.certificate, renewed.caCertificate).details.publicKey, hexKey(publicKey));
    // Both certificates are the same key's: neither is blocked.
    assert.deepEqual((await call(`${url}/mesh/v1/blocklist`, { token: first.deviceToken })).body.blocklist, []);
  });

  test('revocations at once all reach the lighthouse', async (t) => {
    const { url, lin, home, caDir } = await startMesh(t);
    const phones = [];
    for (let i = 0; i < 4; i++) {
      const ticket = await newTicket(url, lin);
      phones.push((await enrolPhone(url, { ticketId: ticket.id, deviceLabel: `phone ${i}`, publicKey: keyPair(home) })).body);
    }
    const answers = await Promise.all(
      phones.map((p) => call(`${url}/mesh/v1/devices/${p.device.id}/revoke`, { method: 'POST', token: lin.access_token })),
    );
    assert.deepEqual(answers.map((a) => a.status), [200, 200, 200, 200]);
    const expected = phones.map((p) => printed(home, p.certificate, p.caCertificate).fingerprint).sort();
    const config = JSON.parse(readFileSync(path.join(caDir, 'lighthouse', 'config.json'), 'utf8'));
    assert.deepEqual(config.pki.blocklist, expected);
  });

  test('a computer enrolling with a new key blocks the certificates of its old one', async (t) => {
    const { url, lin, home } = await startMesh(t);
    const first = (await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' })).body;
    const second = (await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' })).body;
    assert.equal(second.device.address, first.device.address);
    assert.notEqual(second.certificate, first.certificate);
    const old = printed(home, first.certificate, first.caCertificate).fingerprint;
    const listed = await call(`${url}/mesh/v1/blocklist`, { token: second.deviceToken });
    assert.deepEqual(listed.body.blocklist, [old]);
  });
});

describe('an unchanged blocklist is answered with 304', () => {
  const read = (url, token, tag) => call(`${url}/mesh/v1/blocklist`, { token, headers: tag === undefined ? {} : { 'If-None-Match': tag } });

  test('the tag names the list: 304 while unchanged, a new tag the moment a device is revoked, 401 for the revoked one', async (t) => {
    const { url, lin, kai, home } = await startMesh(t);
    const computer = (await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' })).body;
    const phones = [];
    for (const label of ['iPhone', 'Pixel']) {
      const ticket = await newTicket(url, lin);
      phones.push((await enrolPhone(url, { ticketId: ticket.id, deviceLabel: label, publicKey: keyPair(home) })).body);
    }
    const strangers = (await enrolComputer(url, kai, { publicKey: keyPair(home), name: 'kai', deviceId: 'desk-1' })).body;

    const first = await read(url, computer.deviceToken);
    assert.equal(first.status, 200);
    const tag = first.headers.get('etag');
    assert.match(tag, /^"[A-Za-z0-9_-]{8,64}"$/);
    for (const [given, status] of [
      [tag, 304], [`W/${tag}`, 304], [`"other", ${tag}`, 304], ['*', 304],
      [tag.slice(0, -2) + '"', 200], ['"other"', 200], [tag.slice(1, -1), 200], ['', 200],
      [`${'"x", '.repeat(200)}${tag}`, 200],
    ]) {
      const r = await read(url, computer.deviceToken, given);
      assert.equal(r.status, status, `If-None-Match: ${given.slice(0, 40)}`);
      assert.equal(r.headers.get('etag'), tag);
      if (status === 304) assert.equal(r.body, null);
      else assert.deepEqual(r.body, first.body);
    }
    // Another device of the account holds the same list; another account's tag is its own.
    assert.equal((await read(url, phones[1].deviceToken, tag)).status, 304);
    const theirs = await read(url, strangers.deviceToken, tag);
    assert.deepEqual([theirs.status, theirs.body.blocklist], [200, []]);
    assert.notEqual(theirs.headers.get('etag'), tag);

    const revoked = await call(`${url}/mesh/v1/devices/${phones[0].device.id}/revoke`, { method: 'POST', token: lin.access_token });
    assert.equal(revoked.status, 200);
    const after = await read(url, computer.deviceToken, tag);
    assert.equal(after.status, 200);
    assert.deepEqual(after.body.blocklist, [printed(home, phones[0].certificate, phones[0].caCertificate).fingerprint]);
    const next = after.headers.get('etag');
    assert.notEqual(next, tag);
    assert.equal((await read(url, computer.deviceToken, next)).status, 304);
    // Whatever tag it sends, the revoked phone is refused.
    for (const given of [undefined, tag, next, '*']) assert.equal((await read(url, phones[0].deviceToken, given)).status, 401);
    assert.equal((await read(url, 'nope', next)).status, 401);
    assert.equal((await read(url, strangers.deviceToken, theirs.headers.get('etag'))).status, 304, 'a revocation elsewhere changes nothing here');
  });

  test('a new key of a computer and the expiry of a listed certificate change the tag too', async (t) => {
    const { url, lin, home, store } = await startMesh(t);
    const first = (await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' })).body;
    const ticket = await newTicket(url, lin);
    const phone = (await enrolPhone(url, { ticketId: ticket.id, deviceLabel: 'iPhone', publicKey: keyPair(home) })).body;
    const empty = (await read(url, phone.deviceToken)).headers.get('etag');

    const second = (await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' })).body;
    const superseded = await read(url, phone.deviceToken, empty);
    assert.deepEqual([superseded.status, superseded.body.blocklist], [200, [printed(home, first.certificate, first.caCertificate).fingerprint]]);
    const tag = superseded.headers.get('etag');
    assert.notEqual(tag, empty);
    assert.equal((await read(url, second.deviceToken, tag)).status, 304);

    // The old certificate runs out: the list is empty again, with no write to tell of it.
    await store.db.query("update private.mesh_certificates set expires_at = now() + interval '1 second' where superseded");
    const shortened = await read(url, phone.deviceToken, tag);
    assert.equal(shortened.status, 200, 'a moved expiry is a change');
    const soon = shortened.headers.get('etag');
    await new Promise((resolve) => setTimeout(resolve, 1200));
    const expired = await read(url, phone.deviceToken, soon);
    assert.deepEqual([expired.status, expired.body.blocklist], [200, []]);
    const now = expired.headers.get('etag');
    assert.notEqual(now, soon);
    assert.equal((await read(url, phone.deviceToken, now)).status, 304);
  });
});

describe("the authority's key", () => {
  test('is never replaced: half an authority stops the start, and a restart keeps the same one', async (t) => {
    const { service, store, caDir } = await startMesh(t);
    const ca = readFileSync(path.join(caDir, 'ca.crt'), 'utf8');
    const key = readFileSync(path.join(caDir, 'ca.key'));
    await service.close();
    const again = createAccountService({ store, port: 0, mesh: { lighthouse: ENDPOINT, listen: '127.0.0.1:0', caDir } });
    await again.listen();
    assert.equal(again.mesh.authority.certificate, ca);
    await again.close();

    rmSync(path.join(caDir, 'ca.crt'));
    const half = createAccountService({ store, port: 0, mesh: { lighthouse: ENDPOINT, listen: '127.0.0.1:0', caDir } });
    await assert.rejects(half.listen(), /只有 ca\.key.*备份/);
    assert.deepEqual(readFileSync(path.join(caDir, 'ca.key')), key);
  });

  test('lives in an owner-only file in an owner-only folder, and in no table', async (t) => {
    const { url, lin, home, store, caDir } = await startMesh(t);
    await enrolComputer(url, lin, { publicKey: keyPair(home), name: 'desk', deviceId: 'desk-1' });
    assert.equal(statSync(caDir).mode & 0o777, 0o700);
    assert.equal(statSync(path.join(caDir, 'ca.key')).mode & 0o777, 0o600);
    assert.equal(statSync(path.join(caDir, 'lighthouse')).mode & 0o777, 0o700);
    assert.equal(statSync(path.join(caDir, 'lighthouse', 'lighthouse.key')).mode & 0o777, 0o600);
    const key = readFileSync(path.join(caDir, 'ca.key'), 'utf8');
    const body = key.split('\n')[1];
    const tables = await store.db.query(
      `select format('%I.%I', table_schema, table_name) as name from information_schema.tables
        where table_schema in ('public', 'private', 'auth') and table_type = 'BASE TABLE'`,
    );
    for (const { name } of tables) {
      if (name === 'private.mesh_free_addresses') continue;
      const rows = await store.db.query(`select t::text as row from ${name} as t`);
      for (const { row } of rows) {
        assert.ok(!row.includes(body) && !row.includes('PRIVATE KEY'), `${name} holds a key`);
      }
    }
  });
});
