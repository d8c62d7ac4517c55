// A small stateful stand-in for the daemon and the console behind the shell's commands, for page
// tests that need answers to follow earlier calls (connect makes the engine run, and so on).
// `world.commands` plugs into loadPage({ commands }); tests change `world` fields at any time.
import { PRODUCT } from '../harness.mjs';

export function makeWorld(overrides = {}) {
  const world = {
    daemonUp: true,
    service: { installed: false, mine: false }, // the system service, as the core reads it
    version: PRODUCT.version,
    network: { name: 'crv-home', virtualIp: '10.126.0.1', deviceId: 'dev-1', authBound: true },
    running: false,
    peers: [],
    consoleHealthy: false,
    consoleRunning: false,
    needsSetup: false,
    config: {
      virtualIp: '10.126.0.1',
      networkName: 'crv-home',
      tidedeck: { port: 3100, autoLoginToken: 'tok', adminUser: 'admin', adminPassword: 'pw' },
      telemetryOptIn: false,
    },
    ...overrides,
  };

  const daemonDown = () => {
    throw new Error('无法连接 daemon');
  };

  world.commands = {
    daemon_status: () => {
      if (!world.daemonUp) daemonDown();
      const answer = { easytier: { running: world.running }, peers: world.peers };
      if (world.version !== undefined) answer.version = world.version;
      if (world.network) answer.network = world.network;
      return structuredClone(answer);
    },
    background_service_state: () => structuredClone(world.service),
    daemon_connect: () => {
      const already = world.running;
      world.running = true;
      return { ok: true, already };
    },
    daemon_disconnect: () => {
      world.running = false;
      return { ok: true };
    },
    tidedeck_status: () => ({
      healthy: world.consoleHealthy,
      running: world.consoleRunning || world.consoleHealthy,
      needsSetup: world.needsSetup,
    }),
    tidedeck_config: () => structuredClone(world.config),
    tidedeck_start: () => {
      world.consoleHealthy = true;
      return { ok: true };
    },
    tidedeck_stop: () => {
      world.consoleHealthy = false;
      world.consoleRunning = false;
      return { ok: true };
    },
    daemon_tcc_warmup: { ok: true, domains: { Desktop: 'ok', Documents: 'ok', Downloads: 'ok' } },
    tidedeck_scan: { granted: true },
  };
  return world;
}
