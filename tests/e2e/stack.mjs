// The development stack the real application meets, started in private folders inside the
// computer's namespace of a namespaced world (tests/e2e/in-world.mjs makes it): a virtual X
// server, a private session bus with Debian's notification server (dunst) and XFCE's panel, a
// relay on the account service's fixed port that notes every request and passes it to the
// world's account service on the "internet", the daemon with the real engine, and real phones
// (dev-tools/phone.js) in phone namespaces. The console is started by the application itself
// through the console manager. Everything is stopped again by `stop()`.
import { execFile, spawn } from 'node:child_process';
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  readdirSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeTempHome } from '../shell/webdriver.mjs';
import { exited, terminate } from './children.mjs';
import {
  busMessages, notificationCalls, notificationMonitorArgs, PANEL_ARGS, sessionBusArgs, waitForTrayHost, writePanelConfig,
} from './desktop.mjs';
import { ACCOUNT_PORT, ACCOUNT_URL, PRODUCT } from '../helpers/product.mjs';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const NODE = process.env.CORVANTA_NODE || process.execPath;
export const APP = process.env.CORVANTA_TEST_APP || path.join(REPO, 'build', 'bin', 'corvanta');
export const CLI = process.env.CORVANTA_TEST_CLI || path.join(REPO, 'build', 'bin', 'corvantactl');
export const X11_WINDOW = process.env.CORVANTA_TEST_X11_WINDOW;
export const KWIN_TOOL = process.env.CORVANTA_TEST_KWIN || path.join(REPO, 'build', 'bin', 'corvanta_kwin');

// The application always uses these; the suite holds them for its whole run.
export const PORTS = {
  daemon: PRODUCT.daemon.port,
  console: PRODUCT.console.defaultPort,
  account: ACCOUNT_PORT,
};
export { ACCOUNT_URL };
const NOTIFICATIONS = 'org.freedesktop.Notifications';
// Notifications stay until clicked or closed, each on its own, whatever the application asks.
const DUNST_CONFIG = `[global]
    notification_limit = 0
    stack_duplicates = false
    idle_threshold = 0
    sort = no
[urgency_low]
    timeout = 0
[urgency_normal]
    timeout = 0
[urgency_critical]
    timeout = 0
`;
export const DEV_KEY = PRODUCT.accountService.developmentKey;
export const DEV_ACCOUNT = { email: 'e2e@corvanta.local', password: 'e2e-Passw0rd-开发' };
// The world this process runs in: its account service and the phone namespaces.
const WORLD = process.env.CORVANTA_E2E_WORLD ? JSON.parse(process.env.CORVANTA_E2E_WORLD) : null;

function portFree(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => server.close(() => resolve(true)));
  });
}

export async function waitForPortFree(port, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await portFree(port)) return true;
    await sleep(50);
  }
  return false;
}


// Runs a program to its end within `timeoutMs`, killing it when it overruns.
export function runBounded(file, args, { env, timeoutMs = 15000 } = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: timeoutMs, killSignal: 'SIGKILL', maxBuffer: 8 << 20 },
      (error, stdout, stderr) => {
        resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr, killed: !!error?.killed });
      });
  });
}

// A long-running child whose output is kept; `waitOutput` resolves once a line matches.
class Service {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.output = '';
    this.waiters = [];
    const take = (chunk) => {
      this.output += chunk;
      this.waiters = this.waiters.filter((w) => !w.check());
    };
    child.stdout?.setEncoding('utf8').on('data', take);
    child.stderr?.setEncoding('utf8').on('data', take);
    child.once('exit', () => {
      for (const w of this.waiters) w.fail();
      this.waiters = [];
    });
  }

  waitOutput(pattern, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      let timer;
      const waiter = {
        check: () => {
          const match = pattern.exec(this.output);
          if (!match) return false;
          clearTimeout(timer);
          resolve(match);
          return true;
        },
        fail: () => {
          clearTimeout(timer);
          reject(new Error(`${this.name} ended before ${pattern}: ${this.output}`));
        },
      };
      if (waiter.check()) return;
      if (exited(this.child)) {
        waiter.fail();
        return;
      }
      timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`${this.name}: no ${pattern} within ${timeoutMs} ms: ${this.output}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  stop() {
    return terminate(this.child);
  }
}

// Children still running when the test process ends abruptly are killed on the way out.
const running = new Set();
process.once('exit', () => {
  for (const child of running) if (!exited(child)) child.kill('SIGKILL');
});

function startService(name, file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  child.once('exit', () => running.delete(child));
  child.once('error', () => {});
  return new Service(name, child);
}

// Fills `home` with what a user of the stack would have: a provider configuration whose address
// holds markup (the page must show it literally).
function seedHome(home, providerLabel) {
  const claude = path.join(home, '.claude');
  mkdirSync(claude, { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(claude, 'settings.json'),
    JSON.stringify({ env: { ANTHROPIC_BASE_URL: providerLabel, ANTHROPIC_AUTH_TOKEN: 'e2e-token-not-real-0123' } }),
    { mode: 0o600 },
  );
}

// Sits on the account service's fixed port in front of the service and notes every request.
function startRelay(port, target) {
  const seen = [];
  const held = [];
  const server = http.createServer((request, response) => {
    const entry = { at: Date.now(), method: request.method, url: request.url, done: null };
    seen.push(entry);
    const pass = () => {
      const upstream = http.request(
        { host: target.hostname, port: target.port, method: request.method, path: request.url, headers: request.headers },
        (answer) => {
          response.writeHead(answer.statusCode, answer.headers);
          answer.pipe(response);
          answer.once('end', () => {
            entry.done = Date.now();
          });
        },
      );
      upstream.once('error', () => response.writeHead(502).end());
      request.pipe(upstream);
    };
    const ticketRead = request.method === 'GET' && request.url.split('?')[0].endsWith('/pairing_tickets');
    if (server.holding && ticketRead) held.push(pass);
    else pass();
  });
  Object.assign(server, { seen, held, holding: false });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: '127.0.0.1', port, exclusive: true }, () => resolve(server));
  });
}

export class Stack {
  // `providerLabel`: the address written into the user's provider configuration. `watcher`:
  // whether a panel for status items is there from the start.
  static async start({ daemon = true, providerLabel = null, watcher = true } = {}) {
    if (!WORLD) throw new Error('the suite runs inside its namespaced world: node tests/e2e/in-world.mjs -- node --test …');
    for (const port of Object.values(PORTS)) {
      if (!(await portFree(port))) {
        throw new Error(`port ${port} is in use: the suite needs 127.0.0.1:${port} for itself`);
      }
    }
    const stack = new Stack(makeTempHome());
    try {
      if (providerLabel) seedHome(stack.home.env.HOME, providerLabel);
      await stack.#startDisplay();
      await stack.#startBus();
      await stack.#startNotificationServer();
      if (watcher) await stack.startWatcher();
      await stack.#startAccountService();
      if (daemon) await stack.startDaemon();
      return stack;
    } catch (error) {
      await stack.stop();
      throw error;
    }
  }

  constructor(home) {
    this.home = home;
    this.services = [];
    this.phones = new Set();
    // Everything started here, the application included, sees this environment.
    const env = { ...home.env };
    delete env.WAYLAND_DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.DISPLAY;
    Object.assign(env, {
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      SHELL: '/bin/sh',
      CORVANTA_NODE: NODE,
      CORVANTA_RELAYS: '[]',
      CORVANTA_PRODUCTION_TOKEN_FILE: path.join(home.root, 'no-production-token'),
      CORVANTA_ACCOUNT_URL: ACCOUNT_URL,
      CORVANTA_ACCOUNT_KEY: DEV_KEY,
    });
    for (const key of ['CORVANTA_DAEMON_PORT', 'CORVANTA_CLOUD_PORT', 'CORVANTA_CONSOLE_PORT']) {
      delete env[key];
    }
    this.env = env;
    this.corvantaDir = path.join(env.HOME, '.corvanta');
  }

  async #startDisplay() {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      env: this.env,
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    child.once('exit', () => running.delete(child));
    const service = new Service('Xvfb', child);
    this.services.push(service);
    let number = '';
    const display = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${service.output}`)), 10000);
      child.stdio[3].setEncoding('utf8').on('data', (chunk) => {
        number += chunk;
        if (number.includes('\n')) {
          clearTimeout(timer);
          resolve(`:${number.trim()}`);
        }
      });
      child.once('exit', () => {
        clearTimeout(timer);
        reject(new Error(`Xvfb ended: ${service.output}`));
      });
    });
    this.env.DISPLAY = display;
  }

  async #startBus() {
    const service = startService('dbus-daemon', 'dbus-daemon', sessionBusArgs(this.env, this.home.root), this.env);
    this.services.push(service);
    const [, address] = await service.waitOutput(/^(unix:\S+)\n/m);
    this.env.DBUS_SESSION_BUS_ADDRESS = address;
  }

  // XFCE's panel, whose systray is a real status-notifier watcher and host that runs on a bare X
  // server. Also used to bring a panel in after the application has started.
  async startWatcher() {
    writePanelConfig(this.env.XDG_CONFIG_HOME);
    // xfconfd, which serves the panel its configuration, is started by the bus.
    await runBounded('dbus-update-activation-environment', ['DISPLAY', 'XDG_CONFIG_HOME'], { env: this.env });
    this.watcher = startService('xfce4-panel', 'xfce4-panel', PANEL_ARGS, this.env);
    this.services.push(this.watcher);
    await waitForTrayHost(this.env, this.watcher.child);
    return this.watcher;
  }

  // Debian's notification server, dunst. What the application asked of it is read off the bus
  // (`busctl monitor`), which sees every call and dunst's answer; the monitor starts first so
  // nothing is missed.
  async #startNotificationServer() {
    const monitor = startService('busctl monitor', 'busctl',
      notificationMonitorArgs(this.env.DBUS_SESSION_BUS_ADDRESS), this.env);
    this.services.push(monitor);
    this.busMonitor = monitor;
    await monitor.waitOutput(/^Monitoring bus message stream/m);
    const config = path.join(this.home.root, 'dunstrc');
    writeFileSync(config, DUNST_CONFIG);
    this.services.push(startService('dunst', 'dunst', ['-config', config], this.env));
    await monitor.waitOutput(new RegExp(`"data":\\["${NOTIFICATIONS.replaceAll('.', '\\.')}","",":`), 10000);
  }

  #busMessages() {
    return busMessages(this.busMonitor.output);
  }

  // What the application asked of the notification server so far, in order, each Notify once
  // dunst has answered it: { call: 'Notify', id, replaces, app, icon, summary, body, actions,
  // desktopEntry } and { call: 'CloseNotification', id }. Only the connections that notify
  // count, so a test dismissing a notification is not taken for the application.
  notificationCalls() {
    return notificationCalls(this.#busMessages());
  }

  // Notifications dunst holds open: given out by its answers to Notify, not yet closed.
  #openNotifications() {
    const messages = this.#busMessages();
    const calls = new Map(messages.filter((m) => m.type === 'method_call' && m.member === 'Notify')
      .map((m) => [`${m.sender} ${m.cookie}`, m]));
    const open = new Set();
    for (const m of messages) {
      if (m.type === 'method_return' && calls.has(`${m.destination} ${m.reply_cookie}`)) open.add(m.payload.data[0]);
      if (m.type === 'signal' && m.member === 'NotificationClosed') open.delete(m.payload.data[0]);
    }
    return [...open];
  }

  #dunstctl(args) {
    return runBounded('dunstctl', args, { env: this.env, timeoutMs: 5000 });
  }

  // A user's click on notification `id` in dunst. dunst 1.9 acts only on the first notification
  // it shows (`dunstctl action 0`), so the others are dismissed first. dunst itself then tells the
  // application (ActionInvoked) and, as its click does, closes the notification.
  async clickNotification(id) {
    if (!this.#openNotifications().includes(id)) throw new Error(`dunst shows no notification ${id}`);
    for (const other of this.#openNotifications().filter((n) => n !== id)) {
      const closed = await runBounded('gdbus', ['call', '--session', '--dest', NOTIFICATIONS,
        '--object-path', '/org/freedesktop/Notifications', '--method', `${NOTIFICATIONS}.CloseNotification`,
        '--', String(other)], { env: this.env, timeoutMs: 5000 });
      if (closed.code !== 0) throw new Error(`closing notification ${other}: ${closed.stderr}`);
    }
    const deadline = Date.now() + 5000;
    for (;;) {
      const count = await this.#dunstctl(['count', 'displayed']);
      if (count.stdout.trim() === '1' && this.#openNotifications().join() === String(id)) break;
      if (Date.now() > deadline) throw new Error(`dunst still shows ${count.stdout.trim()} notifications`);
      await sleep(50);
    }
    const invoked = (m) => m.type === 'signal' && m.member === 'ActionInvoked' && m.payload.data[0] === id;
    const before = this.#busMessages().filter(invoked).length;
    const action = await this.#dunstctl(['action', '0']);
    if (action.code !== 0) throw new Error(`dunstctl action: ${action.stdout}${action.stderr}`);
    await this.busMonitor.waitOutput({ exec: () => this.#busMessages().filter(invoked).length > before }, 5000);
    const close = await this.#dunstctl(['close']);
    if (close.code !== 0) throw new Error(`dunstctl close: ${close.stdout}${close.stderr}`);
  }

  // Debian's window manager, openbox, which minimises as a user's window manager does.
  async startWindowManager() {
    const service = startService('openbox', 'openbox', ['--sm-disable'], this.env);
    this.services.push(service);
    // It is managing once it names itself on the root window.
    const deadline = Date.now() + 10000;
    for (;;) {
      const check = await runBounded('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: this.env, timeoutMs: 5000 });
      if (/window id/.test(check.stdout)) break;
      if (exited(service.child) || Date.now() > deadline) throw new Error(`openbox did not start: ${service.output}`);
      await sleep(50);
    }
  }

  // What the window manager made of the program's window: normal, iconic, withdrawn or none.
  async windowState(pid) {
    if (!X11_WINDOW) throw new Error('CORVANTA_TEST_X11_WINDOW names no window reader');
    const result = await runBounded(X11_WINDOW, ['state', String(pid)], { env: this.env, timeoutMs: 5000 });
    if (result.code !== 0) throw new Error(`x11_window state: ${result.stderr}`);
    return result.stdout.trim();
  }

  // The world's account service, on the internet; its fixed port here is the relay's.
  async #startAccountService() {
    this.relay = await startRelay(PORTS.account, new URL(WORLD.accountUrl));
  }

  // Every request the account service was asked through its fixed port so far:
  // { at, method, url, done (when the answer was complete, or null) }.
  accountRequests() {
    return this.relay.seen;
  }

  // While held, reads of pairing tickets wait at the relay; `release` lets them all through.
  holdTicketReads() {
    this.relay.holding = true;
  }

  releaseTicketReads() {
    this.relay.holding = false;
    for (const pass of this.relay.held.splice(0)) pass();
  }

  // The application as built, run from a copy whose bundled Node.js notes every start first, so
  // the console manager's runs can be counted (`managerRuns`).
  countingApp() {
    if (this.appCopy) return this.appCopy;
    const root = path.join(this.home.root, 'counting-app');
    const built = path.join(path.dirname(APP), '..', 'share', 'corvanta');
    const resources = path.join(root, 'share', 'corvanta');
    mkdirSync(path.join(resources, 'runtime', 'bin'), { recursive: true });
    mkdirSync(path.join(root, 'bin'));
    for (const name of readdirSync(built)) {
      if (name !== 'runtime') symlinkSync(path.join(built, name), path.join(resources, name));
    }
    this.nodeStarts = path.join(root, 'node-starts.log');
    writeFileSync(path.join(resources, 'runtime', 'bin', 'node'),
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.nodeStarts}'\nexec '${NODE}' "$@"\n`, { mode: 0o755 });
    this.appCopy = path.join(root, 'bin', path.basename(APP));
    copyFileSync(APP, this.appCopy);
    chmodSync(this.appCopy, 0o755);
    return this.appCopy;
  }

  // The console manager's runs by the counting copy so far, each as its command line.
  managerRuns() {
    if (!this.nodeStarts || !existsSync(this.nodeStarts)) return [];
    return readFileSync(this.nodeStarts, 'utf8').split('\n').filter((line) => line.includes('tidedeck-manager'));
  }

  // Also used by the scenario in which the daemon comes up after the application.
  async startDaemon() {
    const service = startService('daemon', NODE, [path.join(REPO, 'desktop', 'daemon', 'engine.js')], this.env);
    this.services.push(service);
    await service.waitOutput(/listening on http:\/\/127\.0\.0\.1:(\d+)/);
    this.daemon = service;
    return service;
  }

  daemonToken() {
    return readFileSync(path.join(this.corvantaDir, 'api-token'), 'utf8').trim();
  }

  // One call to the daemon as any client would make it.
  async daemonCall(method, route, body) {
    const response = await fetch(`http://127.0.0.1:${PORTS.daemon}${route}`, {
      method,
      headers: { authorization: `Bearer ${this.daemonToken()}`, 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    return { status: response.status, json: await response.json().catch(() => null) };
  }

  // A real phone (dev-tools/phone.js) in a free phone namespace of the world: behind the computer's
  // home router (direct path) or, `relayed`, behind the port-changing one. Resolves once it joined
  // ({code: 0, stdout, address, leave}) or ended ({code, stdout, stderr}); stopped with the stack.
  async phone(args, { relayed = false, timeoutMs = 30000 } = {}) {
    const busy = new Set([...this.phones].map((p) => p.ns));
    const ns = (relayed ? WORLD.relayed : WORLD.direct).find((n) => !busy.has(n));
    if (!ns) throw new Error(`no free ${relayed ? 'relayed' : 'direct'} phone namespace`);
    const child = spawn('ip', ['netns', 'exec', ns, NODE, path.join(REPO, 'dev-tools', 'phone.js'), ...args], {
      env: { ...process.env, CORVANTA_ACCOUNT_URL: WORLD.accountUrl, CORVANTA_ACCOUNT_KEY: DEV_KEY },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    running.add(child);
    child.once('exit', () => running.delete(child));
    const service = new Service(`phone in ${ns}`, child);
    const phone = { ns, service, leave: async () => {
      await service.stop();
      this.phones.delete(phone);
    } };
    this.phones.add(phone);
    try {
      const [line, address] = await service.waitOutput(/已扫码接入：手机 (\S+?)[，\n]/, timeoutMs);
      // What the phone's browser gets from a URL, over the mesh: {code, stdout} of curl.
      const fetchUrl = (url) => runBounded('ip', ['netns', 'exec', ns, 'curl', '-s', '-m', '5', url], { timeoutMs: 10000 });
      return { code: 0, stdout: line, address, leave: phone.leave, fetch: fetchUrl };
    } catch (error) {
      const ended = exited(child);
      await phone.leave();
      if (!ended) throw error;
      return { code: child.exitCode, stdout: '', stderr: service.output };
    }
  }

  // A pairing code of the development account made as another of its devices would (straight at
  // the service, not through the relay), for a phone that joins without the window's code.
  async pairingCode() {
    const call = async (route, { token, body, headers = {} } = {}) => {
      const response = await fetch(`${WORLD.accountUrl}${route}`, {
        method: 'POST',
        headers: { apikey: DEV_KEY, 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}), ...headers },
        body: JSON.stringify(body ?? {}),
        signal: AbortSignal.timeout(10000),
      });
      if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
      return response.json();
    };
    const session = await call('/auth/v1/token?grant_type=password', { body: DEV_ACCOUNT });
    const ticket = await call('/rest/v1/pairing_tickets?select=id', {
      token: session.access_token, headers: { prefer: 'return=representation', accept: 'application/vnd.pgrst.object+json' },
    });
    const { network } = (await this.daemonCall('GET', '/status')).json;
    return `crv2|${ticket.id}|${network.deviceId}`;
  }

  // Removes this computer from the development account, as the account's owner does from another
  // device (straight at the service). Resolves with the removed device's id.
  async removeComputer() {
    const call = async (method, route, { token, body } = {}) => {
      const response = await fetch(`${WORLD.accountUrl}${route}`, {
        method,
        headers: { apikey: DEV_KEY, 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(10000),
      });
      if (!response.ok) throw new Error(`${route}: ${response.status} ${await response.text()}`);
      return response.json();
    };
    const session = await call('POST', '/auth/v1/token?grant_type=password', { body: DEV_ACCOUNT });
    const { network } = (await this.daemonCall('GET', '/status')).json;
    const { devices } = await call('GET', '/mesh/v1/devices', { token: session.access_token });
    const computer = devices.find((d) => d.kind === 'computer' && d.address === network.virtualIp && !d.revokedAt);
    if (!computer) throw new Error(`no live computer at ${network.virtualIp}: ${JSON.stringify(devices)}`);
    await call('POST', `/mesh/v1/devices/${computer.id}/revoke`, { token: session.access_token, body: {} });
    return computer.id;
  }

  // corvantactl against this stack, for checks from outside the window.
  async ctl(command, args = {}) {
    const result = await runBounded(CLI, [command, JSON.stringify(args)], { env: this.env, timeoutMs: 20000 });
    if (result.code !== 0) throw new Error(`corvantactl ${command}: ${result.stderr}`);
    return JSON.parse(result.stdout);
  }

  // The console the application started through the manager, if any, is stopped with it.
  async #stopConsole() {
    const pidFile = path.join(this.corvantaDir, 'tidedeck.pid');
    let pid = null;
    try {
      pid = Number(readFileSync(pidFile, 'utf8'));
    } catch {
      return;
    }
    await runBounded(NODE, [path.join(REPO, 'app-tools', 'tidedeck-manager.js'), 'stop'], {
      env: this.env,
      timeoutMs: 15000,
    });
    if (pid > 0) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
    }
  }

  async stop() {
    for (const phone of [...this.phones]) await phone.leave();
    await this.#stopConsole().catch(() => {});
    if (this.relay) {
      this.releaseTicketReads();
      this.relay.closeAllConnections();
      await new Promise((resolve) => this.relay.close(resolve));
    }
    for (const service of this.services.reverse()) await service.stop();
    this.services = [];
    for (const port of Object.values(PORTS)) await waitForPortFree(port, 3000);
    this.home.cleanup();
    rmSync(this.home.root, { recursive: true, force: true });
  }
}
