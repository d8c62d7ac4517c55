// Brings a database up to date: the local bootstrap (what a hosted project already has), then
// every migration file not yet applied, in file-name order, in the caller's transaction.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SERVICE_DIR = path.dirname(fileURLToPath(import.meta.url));
export const BOOTSTRAP_FILE = path.join(SERVICE_DIR, 'local', 'bootstrap.sql');
export const MIGRATIONS_DIR = path.join(SERVICE_DIR, 'migrations');

// Serialises first starts of several services against one server database.
const MIGRATION_LOCK = 7_274_019_883;

const MIGRATION_NAME = /^(\d{14})_([a-z0-9_]+)\.sql$/;

export function migrationFiles(dir = MIGRATIONS_DIR) {
  const files = readdirSync(dir)
    .filter((name) => name.endsWith('.sql'))
    .sort();
  return files.map((file) => {
    const match = MIGRATION_NAME.exec(file);
    if (!match) throw new Error(`migration file name must be <14 digits>_<name>.sql: ${file}`);
    return { version: match[1], name: match[2], file: path.join(dir, file) };
  });
}

// Returns the versions applied now.
export async function migrate(tx, { dir = MIGRATIONS_DIR } = {}) {
  await tx.query('select pg_advisory_xact_lock($1)', [MIGRATION_LOCK]);
  await tx.exec(readFileSync(BOOTSTRAP_FILE, 'utf8'));
  const done = new Set((await tx.query('select version from local_migrations.applied')).map((r) => r.version));
  const applied = [];
  for (const m of migrationFiles(dir)) {
    if (done.has(m.version)) continue;
    await tx.exec(readFileSync(m.file, 'utf8'));
    await tx.query('insert into local_migrations.applied (version, name) values ($1, $2)', [m.version, m.name]);
    applied.push(m.version);
  }
  return applied;
}

// Names the state the bootstrap and the migrations produce: changes with any of their files.
export function migrationsDigest(dir = MIGRATIONS_DIR) {
  const hash = createHash('sha256');
  for (const file of [BOOTSTRAP_FILE, ...migrationFiles(dir).map((m) => m.file)]) {
    hash.update(path.basename(file)).update('\0').update(readFileSync(file)).update('\0');
  }
  return hash.digest('hex').slice(0, 16);
}
