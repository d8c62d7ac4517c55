// The console's settings in ~/.corvanta/tidedeck.json, shared by the manager and the console.
// The file holds the administrator password and the auto-login ticket, so it is owner-only.
import { builtin } from '#companion/builtins.js';
import { parseBoundedJson, readRegularFile } from '#companion/json-input.js';
import { corvantaDir, ensurePrivateDir, writeFileAtomic } from '#companion/private-files.js';
import { product } from '#companion/product.js';

const fs = builtin('node:fs');
const os = builtin('node:os');
const path = builtin('node:path');

export const DEFAULT_PORT = product.console.defaultPort;

export const files = {
  settings: () => path.join(corvantaDir(), 'tidedeck.json'),
  pid: () => path.join(corvantaDir(), 'tidedeck.pid'),
  log: () => path.join(corvantaDir(), 'tidedeck-console.log'),
  lock: () => path.join(corvantaDir(), 'tidedeck.lock'),
  sessions: () => path.join(corvantaDir(), 'tidedeck-sessions.json'),
  daemonToken: () => path.join(os.homedir(), product.daemon.userTokenFile),
};

export class SettingsError extends Error {
  constructor(message, hint) {
    super(message);
    this.hint = hint;
  }
}

/** The stored settings ({} when none yet); a damaged file is an error, never silently replaced. */
export function readSettings() {
  const file = files.settings();
  let text;
  try {
    text = readRegularFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return {};
    throw new SettingsError(`读取 TideDeck 配置失败：${err.message}`);
  }
  let value;
  try {
    value = parseBoundedJson(text);
  } catch {
    value = undefined;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new SettingsError(`TideDeck 配置文件已损坏：${file}`,
      '请修正或删除该文件后重试（删除会重新生成管理员密码）');
  }
  return value;
}

export function writeSettings(settings) {
  ensurePrivateDir();
  writeFileAtomic(files.settings(), `${JSON.stringify(settings, null, 2)}\n`);
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/**
 * Runs `fn` while holding the settings lock, so that concurrent manager runs do not lose each
 * other's changes. A lock older than 30 s belongs to a run that died and is taken over.
 */
export async function withLock(fn, waitMs = 20000) {
  ensurePrivateDir();
  const lock = files.lock();
  const deadline = Date.now() + waitMs;
  for (;;) {
    try {
      fs.writeFileSync(lock, `${process.pid}\n`, { flag: 'wx', mode: 0o600 });
      break;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
      try {
        if (Date.now() - fs.statSync(lock).mtimeMs > 30000) fs.rmSync(lock, { force: true });
      } catch {
        // Released meanwhile.
      }
      if (Date.now() > deadline) throw new SettingsError('另一个 TideDeck 操作仍在进行，请稍后重试');
      await sleep(50);
    }
  }
  try {
    return await fn();
  } finally {
    fs.rmSync(lock, { force: true });
  }
}

export function consolePort(settings) {
  if (Number.isInteger(settings.port) && settings.port > 0 && settings.port < 65536) return settings.port;
  const env = Number(process.env.CORVANTA_CONSOLE_PORT);
  return Number.isInteger(env) && env > 0 && env < 65536 ? env : DEFAULT_PORT;
}

export function sameSecret(a, b) {
  if (typeof a !== 'string' || typeof b !== 'string' || a === '' || b === '') return false;
  const crypto = builtin('node:crypto');
  const h = (t) => crypto.createHash('sha256').update(t, 'utf8').digest();
  return crypto.timingSafeEqual(h(a), h(b));
}
