// Scratch places for the JavaScript tests: a free loopback port, and a private home with its
// own XDG folders so that nothing a test runs reads or writes the real user's files.
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

/** A loopback TCP port that was free a moment ago (the kernel's choice). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port: 0 }, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * A home and the XDG folders inside `root` (each 0700, made when missing), as the environment
 * that points at them: { HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME,
 * XDG_RUNTIME_DIR }.
 */
export function homeFolders(root) {
  const env = {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(env)) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    chmodSync(dir, 0o700);
  }
  return env;
}

/** A fresh folder under the system's temporary folder with homeFolders in it: { root, env, remove() }. */
export function tempHome(prefix = 'crv-home-') {
  const root = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { root, env: homeFolders(root), remove: () => rmSync(root, { recursive: true, force: true }) };
}
