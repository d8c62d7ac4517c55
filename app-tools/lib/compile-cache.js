// Node's compile cache for the manager's modules: the panel starts the manager twice every ten
// seconds, and most of what is left after Node's own start is compiling the same files again.
// Compiled code read from the cache runs as this user, so the folder is used only when this user
// owns it and nobody else can reach it. Node checks every entry against its source and a
// checksum and compiles afresh when they differ, so a damaged entry costs time, never an answer.
import module from 'node:module';
import { builtin } from './builtins.js';

const fs = builtin('node:fs');
const os = builtin('node:os');
const path = builtin('node:path');

/** The cache folder: ~/.cache (or an absolute XDG_CACHE_HOME)/corvanta/manager-compile-cache. */
export function compileCacheDir(env = process.env) {
  const xdg = env.XDG_CACHE_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(os.homedir(), '.cache');
  return path.join(base, 'corvanta', 'manager-compile-cache');
}

// A real folder of this user that others cannot write (`closed` masks the bits others may not
// have); created with `mode` when missing. A link, another owner or looser bits: not ours.
function ownFolder(dir, mode, closed) {
  try {
    fs.mkdirSync(dir, { mode });
  } catch (err) {
    if (err.code !== 'EEXIST') return false;
  }
  const st = fs.lstatSync(dir);
  return st.isDirectory() && st.uid === process.getuid() && (st.mode & closed) === 0;
}

/** Turns the cache on for modules loaded from now on: the folder in use, or null when none is safe. */
export function useCompileCache(env = process.env) {
  if (typeof module.enableCompileCache !== 'function' || typeof process.getuid !== 'function') return null;
  const dir = compileCacheDir(env);
  try {
    fs.mkdirSync(path.dirname(path.dirname(dir)), { recursive: true, mode: 0o700 });
    if (!ownFolder(path.dirname(dir), 0o700, 0o022) || !ownFolder(dir, 0o700, 0o077)) return null;
    // Already enabled: NODE_COMPILE_CACHE named a folder of the user's choice.
    const { status, directory } = module.enableCompileCache(dir);
    const { ENABLED, ALREADY_ENABLED } = module.constants.compileCacheStatus;
    return status === ENABLED || status === ALREADY_ENABLED ? directory : null;
  } catch {
    return null;
  }
}
