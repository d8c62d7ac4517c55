// The mesh calls: enrolment of computers (access token) and phones (pairing ticket), renewal and
// the blocklist (device token), the account's devices and their revocation (access token).
// Which account, which address, once-only redemption and every bound are the database's
// (account-service/migrations/*_mesh_devices.sql); the service signs only after the database recorded.
import { createHash, randomBytes } from 'node:crypto';
import { readableDeviceLabel } from '../ui/src/device-label.js';
import { HttpError } from './errors.js';
import { isPlainObject, readJson } from './http-io.js';
import { accountGroup, canonicalPublicKey, MESH, meshAddress, SigningBusy } from './mesh-ca.js';
import { tokenDigest } from './store.js';

const meshError = (status, message) => new HttpError(status, { message });
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const DEVICE_ID = /^[A-Za-z0-9._:-]{1,128}$/;

const BAD_KEY = 'publicKey 不是 nebula 的 X25519 公钥（nebula-cert keygen 生成的 .pub 内容）';
const BAD_NAME = '设备名称须为 1 到 64 个可读字符';

// The database's refusals as the mesh calls answer them.
function fromSql(error) {
  switch (error?.code) {
    case '22023':
      return meshError(400, /publicKey/.test(error.message) ? BAD_KEY : /deviceId/.test(error.message) ? 'deviceId 无效' : BAD_NAME);
    case '42501':
      return meshError(401, '请先登录账号');
    case 'PT404':
      return meshError(404, '配对码无效：找不到这张票据');
    case 'PT409':
      return meshError(409, error.message.includes('ticket') ? '配对码已被使用，请在电脑上刷新二维码' : '设备状态已变化，请重试');
    case 'PT410':
      return meshError(410, '配对码已过期，请在电脑上刷新二维码');
    case 'PT429':
      return meshError(429, /certificates/.test(error.message)
        ? '证书签发过于频繁，请保留设备密钥，稍后再试'
        : `该账号的设备已达上限（${/\d+/.exec(error.detail ?? '')?.[0] ?? '?'} 台），请先移除不用的设备`);
    case 'PT503':
      return meshError(503, '组网地址已用尽，请联系服务管理员');
    default:
      return error;
  }
}

// The code tells a device the authority no longer knows it (revoked, or forgotten) from any
// other refusal, such as a wrong publishable key: only the first makes a device drop its enrolment.
const notADevice = () => new HttpError(401, { message: '设备凭据无效或设备已被移除，请重新配对', code: 'device_unknown' });
const badJson = () => meshError(400, '请求体须为 JSON 对象');

async function objectBody(req) {
  const body = await readJson(req, badJson);
  if (!isPlainObject(body)) throw badJson();
  return body;
}

// A header longer than any list of a few of our tags is no match, not an error.
const IF_NONE_MATCH_MOST = 512;

function unchangedFor(req, tag) {
  const header = req.headers['if-none-match'];
  if (typeof header !== 'string' || header.length > IF_NONE_MATCH_MOST) return false;
  return header.split(',').some((t) => {
    const given = t.trim();
    return given === '*' || given.replace(/^W\//, '') === tag;
  });
}

function bearer(req) {
  const match = /^Bearer\s+(\S{1,4096})$/i.exec(req.headers.authorization ?? '');
  return match ? match[1] : null;
}

// options: store; mesh: {authority (MeshAuthority), lighthouse}, both null while none is
// configured; caller(req, onInvalid): who signed in (auth-routes).
export function createMeshRoutes({ store, mesh, caller }) {
  const sql = async (run) => {
    try {
      return await run();
    } catch (error) {
      throw fromSql(error);
    }
  };

  function requireLighthouse() {
    if (!mesh.lighthouse || !mesh.authority) throw meshError(503, '账号服务未配置灯塔（CORVANTA_MESH_LIGHTHOUSE），无法组网');
    if (mesh.authority.busy) throw meshError(503, '账号服务正忙，请稍后重试');
  }

  async function signedIn(req) {
    const who = await caller(req, () => meshError(401, '登录已失效，请重新登录'));
    if (!who) throw meshError(401, '请先登录账号');
    return who;
  }

  const asUser = (who, query, params) =>
    sql(() => store.asCaller('authenticated', who.claims, async (tx) => (await tx.query(query, params))[0].result));

  // The current certificate for `enrolled` (the database's answer), signing one when the database
  // has none it would hand out again.
  async function certificateFor(enrolled, publicKey) {
    if (enrolled.certificate) return { certificate: enrolled.certificate.pem, expiresAt: new Date(enrolled.certificate.expiresAt) };
    let signed;
    try {
      signed = await mesh.authority.sign({ publicKey, name: enrolled.name, host: enrolled.host, groups: [accountGroup(enrolled.accountId)] });
    } catch (error) {
      if (error instanceof SigningBusy) throw meshError(503, '账号服务正忙，请稍后重试');
      throw error;
    }
    await sql(() =>
      store.db.query('select private.record_mesh_certificate($1, $2, $3, $4, $5)', [
        enrolled.id, publicKey, signed.fingerprint, signed.certificate, signed.expiresAt.toISOString(),
      ]),
    );
    return signed;
  }

  async function answer(enrolled, publicKey) {
    const { certificate, expiresAt } = await certificateFor(enrolled, publicKey);
    const computers = await store.db.query(
      `select id, name, host, device_id from private.mesh_devices
        where user_id = $1 and kind = 'computer' and revoked_at is null order by created_at, id limit 300`,
      [enrolled.accountId],
    );
    return {
      device: { id: enrolled.id, name: enrolled.name, kind: enrolled.kind, address: meshAddress(enrolled.host) },
      network: { cidr: MESH.cidr, group: accountGroup(enrolled.accountId), accountId: enrolled.accountId },
      certificate,
      expiresAt: expiresAt.toISOString(),
      caCertificate: mesh.authority.certificate,
      lighthouses: mesh.lighthouse.lighthouses,
      relays: mesh.lighthouse.relays,
      computers: computers.map((c) => ({ id: c.id, name: c.name, address: meshAddress(c.host), deviceId: c.device_id })),
    };
  }

  function keyFrom(body) {
    const publicKey = canonicalPublicKey(body.publicKey);
    if (!publicKey) throw meshError(400, BAD_KEY);
    return publicKey;
  }

  async function enrolComputer(req) {
    const who = await signedIn(req);
    requireLighthouse();
    const body = await objectBody(req);
    const publicKey = keyFrom(body);
    const name = readableDeviceLabel(body.name);
    if (name === null) throw meshError(400, BAD_NAME);
    if (typeof body.deviceId !== 'string' || !DEVICE_ID.test(body.deviceId)) throw meshError(400, 'deviceId 须为 1 到 128 个字母、数字或 ._:-');
    const deviceToken = randomBytes(32).toString('base64url');
    const enrolled = await asUser(who, 'select public.enrol_mesh_computer($1, $2, $3, $4) as result', [
      body.deviceId, name, publicKey, tokenDigest(deviceToken),
    ]);
    return [200, { ...(await answer(enrolled, publicKey)), deviceToken }];
  }

  async function enrolPhone(req) {
    requireLighthouse();
    const body = await objectBody(req);
    const publicKey = keyFrom(body);
    if (typeof body.ticketId !== 'string' || !UUID.test(body.ticketId)) throw meshError(404, '配对码无效：找不到这张票据');
    const label = readableDeviceLabel(body.deviceLabel);
    if (label === null) throw meshError(400, BAD_NAME);
    const deviceToken = randomBytes(32).toString('base64url');
    // Whoever sends it, the phone acts with the code alone: the anonymous role.
    const enrolled = await sql(() =>
      store.asCaller('anon', { role: 'anon' }, async (tx) =>
        (await tx.query('select public.enrol_mesh_phone($1, $2, $3, $4) as result', [
          body.ticketId, label, publicKey, tokenDigest(deviceToken),
        ]))[0].result,
      ),
    );
    return [200, { ...(await answer(enrolled, publicKey)), deviceToken }];
  }

  // The live device behind a device token.
  async function device(req) {
    const token = bearer(req);
    const [row] = token
      ? await store.db.query(
          `select private.mesh_enrolment(d) as result from private.mesh_devices as d
            where d.token_digest = $1 and d.revoked_at is null`,
          [tokenDigest(token)],
        )
      : [];
    if (!row) throw notADevice();
    return row.result;
  }

  async function renew(req) {
    requireLighthouse();
    const enrolled = await device(req);
    const body = await objectBody(req);
    const publicKey = keyFrom(body);
    const [{ key }] = await store.db.query('select public_key as key from private.mesh_devices where id = $1', [enrolled.id]);
    if (key !== publicKey) throw meshError(400, '公钥与登记时的不同；换了密钥请重新登记');
    return [200, await answer(enrolled, publicKey)];
  }

  // The answer's validator: the account's blocklist version and what else the answer carries.
  const blocklistTag = (account, version) => {
    const digest = createHash('sha256')
      .update(`${account}\n${version}\n${JSON.stringify([mesh.lighthouse.lighthouses, mesh.lighthouse.relays])}`)
      .digest('base64url');
    return `"${digest.slice(0, 27)}"`;
  };

  // An unchanged list costs one statement of two index probes (the token's device, the account's
  // version); only a change reads the account's certificates.
  async function blocklist(req) {
    requireLighthouse();
    const token = bearer(req);
    const [found] = token
      ? await store.db.query(
          `select d.user_id as account, coalesce(v.version, 0) as version,
                  coalesce(v.changes_at <= clock_timestamp(), false) as stale
             from private.mesh_devices as d left join private.mesh_blocklist_versions as v on v.user_id = d.user_id
            where d.token_digest = $1 and d.revoked_at is null`,
          [tokenDigest(token)],
        )
      : [];
    if (!found) throw notADevice();
    if (!found.stale) {
      const tag = blocklistTag(found.account, found.version);
      if (unchangedFor(req, tag)) return [304, null, { ETag: tag }];
    } else {
      await store.db.query('select private.touch_mesh_blocklist($1)', [found.account]);
    }
    // The list and its version from one snapshot, so the tag always names this very list.
    const [{ list, version }] = await store.db.query(
      `select private.mesh_blocklist($1) as list,
              coalesce((select v.version from private.mesh_blocklist_versions as v where v.user_id = $1), 0) as version`,
      [found.account],
    );
    return [200, { blocklist: list, lighthouses: mesh.lighthouse.lighthouses, relays: mesh.lighthouse.relays },
      { ETag: blocklistTag(found.account, version) }];
  }

  async function devices(req) {
    const who = await signedIn(req);
    const list = await asUser(who, 'select public.mesh_devices() as result', []);
    return [200, {
      devices: list.map((d) => ({
        id: d.id, name: d.name, kind: d.kind, address: meshAddress(d.host), createdAt: d.createdAt, revokedAt: d.revokedAt,
      })),
    }];
  }

  async function revoke(req, url) {
    const who = await signedIn(req);
    // The database refuses anything that is not one of the caller's device ids.
    const id = /^\/mesh\/v1\/devices\/([^/]+)\/revoke$/.exec(url.pathname.replace(/\/+$/, ''))[1];
    const done = await asUser(who, 'select public.revoke_mesh_device($1) as result', [id]);
    if (!done) throw meshError(404, '没有这台设备，或它已被移除');
    // The lighthouse drops the device's tunnels too; a failed reload is retried by the next one.
    if (mesh.lighthouse) await mesh.lighthouse.reload().catch((error) => console.error(`灯塔重新加载失败：${error.message}`));
    return [200, { ok: true }];
  }

  function route(method, p) {
    if (method === 'POST' && p === '/mesh/v1/enrol/computer') return enrolComputer;
    if (method === 'POST' && p === '/mesh/v1/enrol/phone') return enrolPhone;
    if (method === 'POST' && p === '/mesh/v1/renew') return renew;
    if (method === 'GET' && p === '/mesh/v1/blocklist') return blocklist;
    if (method === 'GET' && p === '/mesh/v1/devices') return devices;
    if (method === 'POST' && /^\/mesh\/v1\/devices\/[^/]+\/revoke$/.test(p)) return revoke;
    return null;
  }

  return { route };
}
