import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { INSTALLER, NODE, REPO, alive, baseEnv, call, cleanup, freePort, run } from './helpers.mjs';
import { PRODUCT } from '../helpers/product.mjs';

// The resource folder as the build fills it: daemon/, product.json and the Node.js runtime.
const RESOURCES = process.env.CORVANTA_TEST_RESOURCE_DIR ?? path.join(REPO, 'build', 'share', 'corvanta');

/** The system-wide token file an install under `root` writes. */
const systemToken = (root) => path.join(root, PRODUCT.daemon.productionTokenFile.linux);

function installRoot(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-root-'));
  fs.chmodSync(root, 0o755);
  cleanup(t, () => fs.rmSync(root, { recursive: true, force: true }));
  return root;
}

/** Runs the installer as pkexec would for `uid`, installing under `root`. */
async function install(t, root, { uid = process.getuid(), port, args = [RESOURCES], env = {} } = {}) {
  const r = await run('/bin/bash', [INSTALLER, ...args], {
    env: baseEnv(os.homedir(), {
      CORVANTA_INSTALL_ROOT: root, PKEXEC_UID: String(uid), CORVANTA_NODE: NODE,
      ...(port ? { CORVANTA_DAEMON_PORT: String(port) } : {}), ...env,
    }),
    limitMs: 60000,
  });
  return r;
}

function userHome(uid) {
  const line = fs.readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.split(':')[2] === String(uid));
  return line.split(':')[5];
}

/** Ends the daemon an install started, by the pid file it keeps in the user's folder. */
function stopDaemonIn(t, dataDir) {
  cleanup(t, async () => {
    let pid;
    try {
      pid = Number(fs.readFileSync(path.join(dataDir, 'daemon.pid'), 'utf8'));
    } catch {
      return;
    }
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      return;
    }
    for (let i = 0; i < 100 && alive(pid); i++) await new Promise((r) => setTimeout(r, 50));
    if (alive(pid)) process.kill(pid, 'SIGKILL');
  });
}

describe('install-daemon.sh', () => {
  test('without a service manager it starts the daemon directly, answering with the system-wide token; a reinstall replaces it', async (t) => {
    const root = installRoot(t);
    const home = path.join(root, userHome(process.getuid()));
    fs.mkdirSync(home, { recursive: true });
    const data = path.join(home, '.corvanta');
    stopDaemonIn(t, data);
    const port = await freePort();

    const r = await install(t, root, { port });
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /未检测到服务管理器.*已直接启动/);
    assert.equal(r.stderr, '');
    // The system-wide token: root's, readable by the user's group only; the per-user one stays.
    const token = fs.readFileSync(systemToken(root), 'utf8').trim();
    const tokenStat = fs.statSync(systemToken(root));
    assert.equal(tokenStat.mode & 0o777, 0o640);
    assert.equal(tokenStat.gid, process.getgid());
    assert.equal(fs.statSync(path.dirname(systemToken(root))).mode & 0o777, 0o750);
    assert.equal(fs.statSync(data).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(data, 'api-token')).mode & 0o777, 0o600);
    assert.notEqual(fs.readFileSync(path.join(data, 'api-token'), 'utf8').trim(), token);
    assert.equal((await call(port, 'GET', '/status', { token })).json.version, PRODUCT.version);
    assert.equal((await call(port, 'GET', '/status', { token: 'other' })).status, 401);
    const lib = path.join(root, 'usr', 'local', 'lib', 'corvanta');
    assert.ok(fs.statSync(path.join(lib, 'daemon', 'engine.js')).isFile());
    for (const shared of ['lib/private-files.js', 'package.json', 'product.json']) {
      assert.ok(fs.statSync(path.join(lib, shared)).isFile(), shared);
    }
    assert.ok(fs.statSync(path.join(lib, 'runtime', 'bin', 'node')).mode & 0o111);
    const firstPid = Number(fs.readFileSync(path.join(data, 'daemon.pid'), 'utf8'));

    // The upgrade path: the running daemon gives way to the new one, the token stays.
    const again = await install(t, root, { port });
    assert.equal(again.code, 0, again.stderr);
    const secondPid = Number(fs.readFileSync(path.join(data, 'daemon.pid'), 'utf8'));
    assert.notEqual(secondPid, firstPid);
    assert.equal(alive(firstPid), false);
    assert.equal(fs.readFileSync(systemToken(root), 'utf8').trim(), token);
    assert.equal((await call(port, 'GET', '/status', { token })).status, 200);
  });

  test('installs for the user who asked, not for root', { skip: process.getuid() !== 0 && 'needs root to switch users' }, async (t) => {
    const uid = 65534;
    const root = installRoot(t);
    const home = path.join(root, userHome(uid));
    fs.mkdirSync(home, { recursive: true });
    fs.chownSync(home, uid, uid);
    const data = path.join(home, '.corvanta');
    stopDaemonIn(t, data);
    const port = await freePort();
    const r = await install(t, root, { uid, port });
    assert.equal(r.code, 0, r.stderr);
    const pid = Number(fs.readFileSync(path.join(data, 'daemon.pid'), 'utf8'));
    const uidLine = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('Uid:'));
    assert.deepEqual(uidLine.split(/\s+/).slice(1, 3), [String(uid), String(uid)]);
    assert.equal(fs.statSync(path.join(data, 'api-token')).uid, uid);
    assert.equal(fs.statSync(systemToken(root)).gid, uid);
    const token = fs.readFileSync(systemToken(root), 'utf8').trim();
    assert.equal((await call(port, 'GET', '/status', { token })).status, 200);
  });

  test('failures exit non-zero with the reason on standard error', async (t) => {
    const root = installRoot(t);
    fs.mkdirSync(path.join(root, userHome(process.getuid())), { recursive: true });
    const emptyRes = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-res-'));
    cleanup(t, () => fs.rmSync(emptyRes, { recursive: true, force: true }));
    // The daemon without the shared values beside it, and a resource folder with no runtime.
    const noProduct = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-res-'));
    cleanup(t, () => fs.rmSync(noProduct, { recursive: true, force: true }));
    fs.cpSync(path.join(RESOURCES, 'daemon'), path.join(noProduct, 'daemon'), { recursive: true });
    const noRuntime = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-res-'));
    cleanup(t, () => fs.rmSync(noRuntime, { recursive: true, force: true }));
    fs.cpSync(path.join(RESOURCES, 'daemon'), path.join(noRuntime, 'daemon'), { recursive: true });
    fs.copyFileSync(path.join(RESOURCES, 'product.json'), path.join(noRuntime, 'product.json'));
    const cases = [
      [{ args: [] }, /用法/],
      [{ args: [emptyRes] }, /缺少 daemon\/engine\.js/],
      [{ args: [noProduct] }, /缺少 product\.json/],
      [{ uid: 3999999 }, /找不到用户 ID/],
      [{ uid: 'abc' }, /无效的用户 ID/],
    ];
    // The installer also looks in /usr/local/bin, which this test cannot empty.
    if (!fs.existsSync('/usr/local/bin/node')) {
      const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-bin-'));
      cleanup(t, () => fs.rmSync(bin, { recursive: true, force: true }));
      fs.writeFileSync(path.join(bin, 'node'), '#!/bin/sh\necho 20.11.0\n', { mode: 0o755 });
      cases.push([
        { args: [noRuntime], env: { CORVANTA_NODE: '/bin/false', PATH: `${bin}:/bin` } },
        /找不到 Node\.js ≥ 22/,
      ]);
    }
    for (const [opts, reason] of cases) {
      const r = await install(t, root, opts);
      assert.notEqual(r.code, 0, JSON.stringify(opts));
      assert.match(r.stderr, reason);
    }
    const bare = installRoot(t);
    const r = await install(t, bare, {});
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /主目录不存在/);
  });

  test('a port held by another program is reported, and no daemon is left', async (t) => {
    const root = installRoot(t);
    const home = path.join(root, userHome(process.getuid()));
    fs.mkdirSync(home, { recursive: true });
    stopDaemonIn(t, path.join(home, '.corvanta'));
    const squatter = net.createServer();
    await new Promise((r) => squatter.listen({ host: '127.0.0.1', port: 0 }, r));
    t.after(() => squatter.close());
    const r = await install(t, root, { port: squatter.address().port });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /未能启动.*已被占用/);
    assert.equal(fs.existsSync(path.join(home, '.corvanta', 'daemon.pid')), false);
  });
});
