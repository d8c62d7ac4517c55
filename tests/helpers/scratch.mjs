// Scratch places for the JavaScript tests: a free loopback port, and a private home with its
// own XDG folders so that nothing a test runs reads or writes the real user's files.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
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
 * A fresh folder under the system's temporary folder holding `home` and the XDG folders (all
 * 0700). Returns { root, env: { HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
 * XDG_STATE_HOME, XDG_RUNTIME_DIR }, remove() }.
 */
export function tempHome(prefix = 'crv-home-') {
  const root = mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_STATE_HOME: path.join(root, 'state'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { mode: 0o700 });
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}
