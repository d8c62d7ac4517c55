// What a computer the account service refused must show, and its way back, for the mesh suites.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

export const SIGN_IN_HINT = '登录账号后再点「连接」，本机会重新加入账号网络';

/** /connect answers `error` with the sign-in hint; the enrolment, certificate and key are gone. */
export async function connectIsRefused(pc, error) {
  const c = await pc.json('POST', '/connect');
  assert.equal(c.error, error);
  assert.equal(c.hint, SIGN_IN_HINT);
  assert.equal(c.enrolled, false);
  const st = await pc.status();
  assert.equal(st.network, null);
  assert.equal(st.easytier.running, false);
  assert.deepEqual(st.enrolmentRefused, { error: c.error, hint: c.hint });
  for (const f of ['enrolment.json', 'host.crt', 'host.key']) assert.ok(!fs.existsSync(path.join(pc.meshDir, f)), `${f} is gone`);
  return c;
}

/** The sign-in's binding enrols anew with a new key, and the network comes up; resolves with /status. */
export async function enrolsAgain(pc, accessToken, oldKey) {
  const bound = await pc.json('POST', '/bind-auth', { accessToken });
  assert.equal(bound.network.authBound, true);
  assert.notEqual(fs.readFileSync(path.join(pc.meshDir, 'host.pub'), 'utf8'), oldKey);
  const again = await pc.json('POST', '/connect');
  assert.equal(again.error, undefined, `${again.error}（${again.hint}）`);
  const now = await pc.status();
  assert.equal(now.easytier.running, true);
  assert.equal(now.enrolmentRefused, undefined);
  return now;
}
