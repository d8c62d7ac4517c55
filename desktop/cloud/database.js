// The account service's database: PostgreSQL run in process (PGlite, data in a folder) by
// default, or a PostgreSQL server named by a connection URL. Both are used through the same
// three calls: query, transaction, close.
import { closeSync, chmodSync, mkdirSync, openSync, readFileSync, unlinkSync, writeSync } from 'node:fs';
import path from 'node:path';

// Timestamps leave the database in one zone whatever the server's default is.
const SESSION_SETUP = "set time zone 'UTC'";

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

async function openEmbedded(dataDir) {
  // Owner-only: the folder holds password hashes and the token-signing secret.
  mkdirSync(path.dirname(dataDir), { recursive: true, mode: 0o700 });
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const unlock = lockDataDir(dataDir);
  let db;
  try {
    const { PGlite } = await import('@electric-sql/pglite');
    db = await PGlite.create(dataDir);
    // PostgreSQL leaves its folder group-readable (0750); nobody else needs it.
    chmodSync(dataDir, 0o700);
    await db.exec(SESSION_SETUP);
  } catch (error) {
    if (db) await db.close().catch(() => {});
    unlock();
    throw error;
  }
  // PGlite runs one statement at a time and queues the rest, transactions included.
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

async function openServer(url) {
  const { default: pg } = await import('pg');
  const pool = new pg.Pool({
    connectionString: url,
    max: 10,
    connectionTimeoutMillis: 10_000,
    idleTimeoutMillis: 30_000,
    application_name: 'corvanta-account-service',
  });
  // An idle connection the server drops must not take the process down.
  pool.on('error', () => {});
  pool.on('connect', (client) => {
    client.query(SESSION_SETUP).catch(() => {});
  });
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

// The URL as it may be printed: without the password.
export function redactUrl(url) {
  try {
    const parsed = new URL(url);
    if (parsed.password) parsed.password = '***';
    return parsed.toString();
  } catch {
    return '(数据库地址)';
  }
}

export function openDatabase({ databaseUrl, dataDir }) {
  return databaseUrl ? openServer(databaseUrl) : openEmbedded(dataDir);
}
