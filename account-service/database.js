// The account service's database: PostgreSQL run in process (PGlite, data in a folder) by
// default, or a PostgreSQL server named by a connection URL. Both are used through the same
// three calls: query, transaction, close.
import { randomBytes } from 'node:crypto';
import {
  closeSync,
  chmodSync,
  cpSync,
  existsSync,
  mkdirSync,
  openSync,
  readFileSync,
  renameSync,
  rmSync,
  unlinkSync,
  writeSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Timestamps leave the database in one zone whatever the server's default is: set by a statement
// on the embedded database, by a start-up parameter on a server connection (so no query is
// queued before the first one the pool's user sends).
const SESSION_SETUP = "set time zone 'UTC'";
const SERVER_SESSION_OPTIONS = '-c TimeZone=UTC';

// One process at a time may run PostgreSQL on a data folder; a second one would corrupt it.
function lockDataDir(dataDir) {
  const lockFile = `${dataDir}.lock`;
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      const fd = openSync(lockFile, 'wx', 0o600);
      writeSync(fd, `${process.pid}\n`);
      closeSync(fd);
      return () => {
        try {
          unlinkSync(lockFile);
        } catch {
          // already gone
        }
      };
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      const pid = Number.parseInt(readFileSync(lockFile, 'utf8'), 10);
      if (Number.isInteger(pid) && pid > 0 && pid !== process.pid && processAlive(pid)) {
        throw new Error(`数据目录 ${dataDir} 正被另一个进程（pid ${pid}）使用；请先停止它`);
      }
      // Left behind by a process that is gone.
      unlinkSync(lockFile);
    }
  }
  throw new Error(`无法锁定数据目录 ${dataDir}`);
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// PGlite runs one statement at a time and queues the rest, transactions included.
function embeddedInterface(db, dataDir, unlock = () => {}) {
  return {
    kind: 'embedded',
    location: dataDir,
    async query(text, params = []) {
      return (await db.query(text, params)).rows;
    },
    transaction(fn) {
      return db.transaction((tx) =>
        fn({
          query: async (text, params = []) => (await tx.query(text, params)).rows,
          exec: (sql) => tx.exec(sql),
        }),
      );
    },
    async close() {
      try {
        await db.close();
      } finally {
        unlock();
      }
    },
  };
}

const TEMPLATE_CACHE = path.resolve(
  path.dirname(fileURLToPath(import.meta.url)),
  '..',
  '..',
  'node_modules',
  '.cache',
  'corvanta-account-db',
);

function pgliteVersion() {
  const entry = createRequire(import.meta.url).resolve('@electric-sql/pglite');
  let dir = path.dirname(entry);
  while (!existsSync(path.join(dir, 'package.json'))) dir = path.dirname(dir);
  return JSON.parse(readFileSync(path.join(dir, 'package.json'), 'utf8')).version;
}

// Creating a database from nothing is seconds of WebAssembly work, so a new data folder starts
// as a copy of an empty database that `seed.prepare` has brought up to date, made once per
// PGlite version and `seed.key` (the migrations) and kept beside the packages. It holds no
// accounts and no secret. Returns false when no copy could be made (the caller starts from
// nothing then).
async function seedFromTemplate(PGlite, dataDir, seed) {
  try {
    const template = path.join(TEMPLATE_CACHE, `${pgliteVersion()}-${seed.key}`);
    if (!existsSync(path.join(template, 'PG_VERSION'))) {
      mkdirSync(TEMPLATE_CACHE, { recursive: true, mode: 0o700 });
      const building = `${template}.${process.pid}.${randomBytes(4).toString('hex')}`;
      try {
        const db = await PGlite.create(building);
        await seed.prepare(embeddedInterface(db, building));
        await db.close();
        try {
          renameSync(building, template);
        } catch (error) {
          // Another process finished the same template first; its copy will do.
          if (!existsSync(path.join(template, 'PG_VERSION'))) throw error;
        }
      } finally {
        rmSync(building, { recursive: true, force: true });
      }
    }
    cpSync(template, dataDir, { recursive: true });
    return true;
  } catch {
    rmSync(dataDir, { recursive: true, force: true });
    mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    return false;
  }
}

async function openEmbedded(dataDir, seed) {
  // Owner-only: the folder holds password hashes and the token-signing secret.
  mkdirSync(path.dirname(dataDir), { recursive: true, mode: 0o700 });
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const unlock = lockDataDir(dataDir);
  let db;
  try {
    const { PGlite } = await import('@electric-sql/pglite');
    if (seed && !existsSync(path.join(dataDir, 'PG_VERSION'))) await seedFromTemplate(PGlite, dataDir, seed);
    db = await PGlite.create(dataDir);
    // PostgreSQL leaves its folder group-readable (0750); nobody else needs it.
    chmodSync(dataDir, 0o700);
    await db.exec(SESSION_SETUP);
  } catch (error) {
    if (db) await db.close().catch(() => {});
    unlock();
    throw error;
  }
  return embeddedInterface(db, dataDir, unlock);
}

async function openServer(url) {
  const { default: pg } = await import('pg');
  const pool = new pg.Pool({
    connectionString: url,
    max: 10,
    connectionTimeoutMillis: 10_000,
    idleTimeoutMillis: 30_000,
    application_name: 'corvanta-account-service',
    options: SERVER_SESSION_OPTIONS,
  });
  // An idle connection the server drops must not take the process down.
  pool.on('error', () => {});
  // Fail at start-up, not at the first request, when the server cannot be reached.
  const probe = await pool.connect().catch(async (error) => {
    await pool.end().catch(() => {});
    throw new Error(`无法连接数据库服务器：${error.message}`);
  });
  probe.release();
  return {
    kind: 'server',
    location: redactUrl(url),
    async query(text, params = []) {
      return (await pool.query(text, params)).rows;
    },
    async transaction(fn) {
      const client = await pool.connect();
      let broken = null;
      try {
        await client.query('begin');
        const result = await fn({
          query: async (text, params = []) => (await client.query(text, params)).rows,
          exec: (sql) => client.query(sql),
        });
        await client.query('commit');
        return result;
      } catch (error) {
        try {
          await client.query('rollback');
        } catch (rollbackError) {
          broken = rollbackError;
        }
        throw error;
      } finally {
        // A connection whose rollback failed is not handed out again.
        client.release(broken ?? undefined);
      }
    },
    close() {
      return pool.end();
    },
  };
}

// The URL as it may be printed: without a password, whether in the user part or a parameter.
export function redactUrl(url) {
  return String(url)
    .replace(/^([a-z][a-z0-9+.-]*:\/\/[^:/@?#]*):[^@/?#]*@/i, '$1:***@')
    .replace(/([?&]password=)[^&#]*/gi, '$1***');
}

// seed (embedded only): { key, prepare(db) } for a new data folder, see seedFromTemplate.
export function openDatabase({ databaseUrl, dataDir, seed = null }) {
  return databaseUrl ? openServer(databaseUrl) : openEmbedded(dataDir, seed);
}
