// The companions driven the way the application drives them: through corvantactl's commands.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  NODE, REPO, alive, baseEnv, cleanup, enrolAnswer, freePort, makeHome, run, serve, startDaemon, waitUntil,
} from './helpers.mjs';
import { PRODUCT } from '../helpers/product.mjs';

const CTL = process.env.CORVANTA_TEST_CLI || process.env.CORVANTA_CTL || path.join(REPO, 'build', 'bin', 'corvantactl');
const DAEMON_PORT = PRODUCT.daemon.port; // the core always talks to the fixed address

/** A resource folder laid out as the build lays it, pointing at this checkout's companions. */
function resourceDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-res-'));
  cleanup(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  fs.symlinkSync(path.join(REPO, 'app-tools'), path.join(dir, 'app-tools'));
  fs.symlinkSync(path.join(REPO, 'desktop', 'daemon'), path.join(dir, 'daemon'));
  fs.copyFileSync(path.join(REPO, 'desktop', 'install-daemon.sh'), path.join(dir, 'install-daemon.sh'));
  return dir;
}

function ctlFor(t, home, env) {
  assert.ok(fs.existsSync(CTL), `corvantactl not found at ${CTL}: build it first (cmake --build build)`);
  const res = resourceDir(t);
  const fullEnv = baseEnv(home, { CORVANTA_NODE: NODE, ...env });
  const ctl = async (command, args) => {
    const r = await run(CTL, ['--resource-dir', res, command, ...(args ? [JSON.stringify(args)] : [])], { env: fullEnv });
    return { ...r, value: r.code === 0 ? JSON.parse(r.stdout) : undefined, error: r.stderr.trim() };
  };
  cleanup(t, () => ctl('tidedeck_stop'));
  return ctl;
}

function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen({ host: '127.0.0.1', port }, () => s.close(() => resolve(true)));
  });
}

describe('console commands through corvantactl', () => {
  test('start, status, a second start, config, scan, telemetry and stop', async (t) => {
    const home = makeHome(t);
    const port = await freePort();
    const ctl = ctlFor(t, home, { CORVANTA_CONSOLE_PORT: String(port) });

    let r = await ctl('tidedeck_status');
    assert.equal(r.code, 0, r.error);
    assert.deepEqual([r.value.running, r.value.healthy, r.value.needsSetup], [false, false, true]);

    r = await ctl('tidedeck_start');
    assert.equal(r.code, 0, r.error);
    const password = r.value.adminPassword;
    assert.equal(typeof password, 'string');
    assert.ok(alive(r.value.pid), 'the console keeps running after corvantactl returned');
    r = await ctl('tidedeck_status');
    assert.deepEqual([r.value.running, r.value.healthy, r.value.needsSetup], [true, true, false]);
    r = await ctl('tidedeck_start');
    assert.equal(r.code, 0, r.error);
    assert.equal(r.value.adminPassword, undefined, 'the one-time password is not repeated');

    r = await ctl('tidedeck_config');
    assert.equal(r.code, 0, r.error);
    assert.equal(r.value.tidedeck.port, port);
    assert.equal(r.value.tidedeck.adminPassword, password);
    assert.equal(typeof r.value.tidedeck.autoLoginToken, 'string');
    // No consent prompt on this system: granted for this boot from the start.
    assert.equal(r.value.providerConsentBoot, r.value.bootUUID);

    r = await ctl('tidedeck_scan');
    assert.equal(r.value.granted, true);
    for (const enabled of [true, false]) {
      assert.equal((await ctl('set_telemetry', { enabled })).code, 0);
      assert.equal((await ctl('tidedeck_config')).value.telemetryOptIn, enabled);
    }
    r = await ctl('tidedeck_config');
    assert.equal(r.value.providerConsentBoot, r.value.bootUUID);

    assert.equal((await ctl('tidedeck_stop')).code, 0);
    r = await ctl('tidedeck_status');
    assert.deepEqual([r.value.running, r.value.healthy], [false, false]);
  });

  test('a failing answer becomes the command\'s error text with its hint', async (t) => {
    const home = makeHome(t);
    const ctl = ctlFor(t, home, { CORVANTA_CONSOLE_PORT: String(await freePort()) });
    fs.mkdirSync(path.join(home, '.corvanta'), { mode: 0o700 });
    fs.writeFileSync(path.join(home, '.corvanta', 'tidedeck.json'), '[');
    const r = await ctl('tidedeck_start');
    assert.equal(r.code, 1);
    assert.match(r.error, /^TideDeck 配置文件已损坏：.*tidedeck\.json（请修正或删除该文件后重试.*）$/);
  });
});

describe('daemon commands through corvantactl', () => {
  test('every daemon command against the development daemon on its fixed port', async (t) => {
    assert.ok(await waitUntil(() => portFree(DAEMON_PORT), 10000), `port ${DAEMON_PORT} is in use by another program`);
    const account = await serve(t, (req, res) => {
      const ok = req.headers.authorization === 'Bearer acc-1';
      res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(ok ? enrolAnswer('10.144.0.5') : { message: '登录已失效' }));
    });
    const web = await serve(t, (req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<title>看板</title>');
    });
    const home = makeHome(t);
    const consolePort = String(await freePort());
    await startDaemon(t, home, {
      CORVANTA_DAEMON_PORT: String(DAEMON_PORT), CORVANTA_ACCOUNT_URL: `http://127.0.0.1:${account}`,
      CORVANTA_CONSOLE_PORT: consolePort,
    });
    const ctl = ctlFor(t, home, { CORVANTA_CONSOLE_PORT: consolePort });
    const ok = async (command, args) => {
      const r = await ctl(command, args);
      assert.equal(r.code, 0, `${command}: ${r.error}`);
      return r.value;
    };

    assert.equal((await ok('daemon_status')).network, null);
    // A connect the daemon cannot make is a successful command carrying error and hint.
    const early = await ok('daemon_connect');
    assert.match(early.error, /尚未登记/);
    assert.equal(typeof early.hint, 'string');
    const status = await ok('daemon_status');
    assert.equal(status.easytier.running, false);
    assert.equal(status.version, PRODUCT.version);

    const bad = await ctl('daemon_bind_auth', { accessToken: 'nope' });
    assert.equal(bad.code, 1);
    assert.match(bad.error, /^daemon HTTP 401：账号服务拒绝了本机的组网登记：登录已失效/);
    await ok('daemon_bind_auth', { accessToken: 'acc-1' });
    assert.deepEqual([(await ok('daemon_status')).network.authBound, (await ok('daemon_status')).network.virtualIp], [true, '10.144.0.5']);

    const { candidates } = await ok('daemon_services_discover');
    assert.deepEqual(candidates.find((c) => c.localPort === web), { name: '看板', localPort: web, kind: 'website' });
    // Not connected: the mount is kept for the mesh, and served on nothing yet.
    await ok('daemon_service_mount', { name: '看板', localPort: web, externalPort: null });
    const [svc] = (await ok('daemon_services')).services.filter((s) => !s.builtin);
    assert.deepEqual([svc.name, svc.running, svc.url], ['看板', false, null]);
    await ok('daemon_service_unmount', { localPort: web });
    const missing = await ctl('daemon_service_unmount', { localPort: web });
    assert.equal(missing.error, `daemon HTTP 404：端口 ${web} 未挂载`);

    const doctor = await ok('daemon_doctor');
    assert.equal(doctor.easytierRunning, false);
    assert.deepEqual(doctor.relays.map((r) => r.host), ['127.0.0.1:4242']);
    assert.equal((await ok('daemon_tcc_warmup')).error, 'console_offline');
    await ok('tidedeck_start');
    assert.equal(typeof (await ok('daemon_tcc_warmup')).domains, 'object');
    const tide = (await ok('daemon_services')).services.find((s) => s.builtin);
    assert.equal(tide.localPort, Number(consolePort));

    await ok('daemon_disconnect');
    assert.equal((await ok('daemon_status')).easytier.running, false);

    // The daemon now expects a production token this client does not look for.
    fs.writeFileSync(path.join(home, 'no-production-token'), 'reinstalled-token\n');
    const refused = await ctl('daemon_status');
    assert.match(refused.error, /^daemon HTTP 401：未授权/);
  });

  // The request's worker thread winds down while the program ends; once that raced the TLS
  // library's clean-up and a run in a few dozen died after printing its answer.
  test('every run after a daemon answer ends with exit code 0', async (t) => {
    assert.ok(await waitUntil(() => portFree(DAEMON_PORT), 10000), `port ${DAEMON_PORT} is in use by another program`);
    const home = makeHome(t);
    await startDaemon(t, home, { CORVANTA_DAEMON_PORT: String(DAEMON_PORT) });
    const ctl = ctlFor(t, home);
    const failures = [];
    const worker = async (runs) => {
      for (let i = 0; i < runs; i++) {
        const r = await ctl('daemon_status');
        if (r.code !== 0 || r.value?.version !== PRODUCT.version) failures.push(`exit ${r.code}: ${r.error}`);
      }
    };
    await Promise.all([worker(150), worker(150)]);
    assert.deepEqual(failures, []);
  });
});
