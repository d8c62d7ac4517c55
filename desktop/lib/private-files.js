// The per-user folder ~/.corvanta the companions share with the application, and whole-file
// writes into it. It holds tokens and passwords: the folder is owner-only, files 0600 unless told.
import { builtin } from './builtins.js';
import { removeInterruptedWrites } from './json-input.js';

const fs = builtin('node:fs');
const os = builtin('node:os');
const path = builtin('node:path');

export function corvantaDir() {
  return path.join(os.homedir(), '.corvanta');
}

/** Creates the folder owner-only, and tightens it if an earlier program left it open. */
export function ensurePrivateDir(dir = corvantaDir()) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const st = fs.statSync(dir);
  if ((st.mode & 0o077) !== 0 && st.uid === process.getuid?.()) fs.chmodSync(dir, 0o700);
  return dir;
}

/** Writes the whole file through a temporary sibling so readers never see half of it. */
export function writeFileAtomic(file, text, mode = 0o600) {
  removeInterruptedWrites(file);
  const tmp = `${file}.${process.pid}.${builtin('node:crypto').randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.writeFileSync(tmp, text, { mode, flag: 'wx' });
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
}
