// The local account service's command line: starts the service (service.js) on the database the
// environment names, or adds an account.
//
//   node account-service/server.js            start (CORVANTA_CLOUD_PORT, default: product.json's;
//                                           CORVANTA_MESH_LIGHTHOUSE adds the lighthouse and relay)
//   node account-service/server.js add-user EMAIL [PASSWORD]
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defaultCaDir } from './mesh-ca.js';
import { createAccountService, DEFAULT_PORT, DEV_KEY } from './service.js';
import { Store } from './store.js';

export const DEV_EMAIL = 'dev@corvanta.local';

// The data folder of the embedded database.
export function defaultDataDir(home = process.env.HOME || os.homedir()) {
  return path.join(home, '.corvanta', 'cloud-db');
}

// Where earlier versions of the service kept their data; carried over once, then left as a backup.
export function defaultDataFile(home = process.env.HOME || os.homedir()) {
  return path.join(home, '.corvanta', 'cloud.json');
}

// The store the environment asks for: the server in CORVANTA_CLOUD_DATABASE_URL, otherwise
// the embedded database under `home`.
export function openStore({ env = process.env, home = env.HOME || os.homedir(), print = console.log } = {}) {
  const databaseUrl = env.CORVANTA_CLOUD_DATABASE_URL || null;
  return Store.open({
    databaseUrl,
    dataDir: databaseUrl ? null : defaultDataDir(home),
    legacyFile: defaultDataFile(home),
    print,
  });
}

// What the environment asks of the network side: where HTTP listens, TLS, the lighthouse.
export function networkOptions(env = process.env, home = env.HOME || os.homedir()) {
  const listen = (env.CORVANTA_CLOUD_LISTEN || '').trim();
  const certFile = env.CORVANTA_CLOUD_TLS_CERT;
  const keyFile = env.CORVANTA_CLOUD_TLS_KEY;
  if (Boolean(certFile) !== Boolean(keyFile)) throw new Error('CORVANTA_CLOUD_TLS_CERT 与 CORVANTA_CLOUD_TLS_KEY 须同时设置');
  const options = {
    plainHttp: env.CORVANTA_CLOUD_PLAIN_HTTP === '1',
    trustProxy: env.CORVANTA_CLOUD_TRUST_PROXY === '1',
    tls: certFile ? { cert: readFileSync(certFile), key: readFileSync(keyFile) } : null,
  };
  if (listen) options.host = listen.replace(/^\[(.*)\]$/, '$1');
  if (env.CORVANTA_MESH_LIGHTHOUSE) {
    options.mesh = {
      lighthouse: env.CORVANTA_MESH_LIGHTHOUSE,
      listen: env.CORVANTA_MESH_LISTEN || null,
      caDir: env.CORVANTA_MESH_CA_DIR || defaultCaDir(home),
      env,
    };
  }
  return options;
}

function generatedPassword() {
  return randomBytes(12).toString('base64url');
}

// First start: one development account whose password is shown exactly once.
export async function ensureDevAccount(store, env = process.env, print = console.log) {
  if ((await store.countUsers()) > 0) return null;
  const email = env.CORVANTA_CLOUD_DEV_EMAIL || DEV_EMAIL;
  const fixed = env.CORVANTA_CLOUD_DEV_PASSWORD;
  const password = fixed || generatedPassword();
  await store.addUser(email, password);
  if (fixed) print(`已创建开发账号：${email}（密码取自 CORVANTA_CLOUD_DEV_PASSWORD）`);
  else print(`已创建开发账号：${email}  密码：${password}（只显示这一次，请保存）`);
  return { email };
}

function positiveNumber(text, name) {
  if (text === undefined || text === '') return undefined;
  const n = Number(text);
  if (!Number.isFinite(n) || n <= 0) throw new Error(`${name} must be a positive number`);
  return n;
}

async function addUserCommand(argv) {
  const email = argv[1];
  if (!email || argv.length > 3) throw new Error('usage: node account-service/server.js add-user EMAIL [PASSWORD]');
  const store = await openStore();
  try {
    const password = argv[2] || generatedPassword();
    await store.addUser(email, password);
    console.log(argv[2] ? `已创建账号：${email}` : `已创建账号：${email}  密码：${password}（只显示这一次，请保存）`);
  } finally {
    await store.close();
  }
}

async function main(argv) {
  if (argv[0] === 'add-user') return addUserCommand(argv);
  if (argv.length) throw new Error(`unknown argument: ${argv[0]}`);
  const rawPort = process.env.CORVANTA_CLOUD_PORT;
  const port = rawPort === undefined || rawPort === '' ? DEFAULT_PORT : Number(rawPort);
  // 0 asks for any free port (tests read the address from the start-up line).
  if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`CORVANTA_CLOUD_PORT 无效：${rawPort}`);
  const ttl = positiveNumber(process.env.CORVANTA_CLOUD_TICKET_TTL, 'CORVANTA_CLOUD_TICKET_TTL');
  const accessTtl = positiveNumber(process.env.CORVANTA_CLOUD_TOKEN_TTL, 'CORVANTA_CLOUD_TOKEN_TTL');
  const extra = (process.env.CORVANTA_CLOUD_ORIGINS || '').split(',').map((s) => s.trim()).filter(Boolean);
  const store = await openStore();
  let service;
  let url;
  try {
    console.log(`账号数据：${store.embedded ? '内嵌 PostgreSQL，' : 'PostgreSQL 服务器 '}${store.location}`);
    await ensureDevAccount(store);
    service = createAccountService({
      ...networkOptions(),
      store,
      port,
      ticketTtlMs: ttl === undefined ? undefined : ttl * 1000,
      accessTtlSec: accessTtl === undefined ? undefined : Math.floor(accessTtl),
      allowedOrigins: extra,
    });
    url = await service.listen();
  } catch (error) {
    await store.close().catch(() => {});
    throw error;
  }
  console.log(`账号服务已启动：${url}`);
  if (service.mesh.lighthouse) {
    const { endpoint, listen } = service.mesh.lighthouse;
    console.log(`灯塔与中继已启动：UDP ${listen.host}:${listen.port}（设备连接 ${endpoint.host}:${endpoint.port}），证书颁发机构在 ${service.mesh.authority.dir}`);
  }
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    service
      .close()
      .then(() => store.close())
      .finally(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((error) => {
    console.error(`账号服务启动失败：${error.message}`);
    process.exit(1);
  });
}
