// Drives the real application through WebKitWebDriver, which launches the program itself.
// Each session gets private HOME and XDG folders and a fake default browser that records the
// addresses it is asked to open.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { freePort, homeFolders } from '../helpers/scratch.mjs';

export const FIXTURE = process.env.CORVANTA_TEST_FIXTURE;
export const DRIVER = process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver';

export { freePort };

// Private folders for one run of the program, and the environment that points at them.
export function makeTempHome() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'corvanta-shell-'));
  const dirs = homeFolders(root);

  const opened = path.join(root, 'opened.log');
  const browser = path.join(root, 'fake-browser.sh');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o700 });
  const schemes = ['http', 'https', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}`);
  mkdirSync(path.join(dirs.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(
    path.join(dirs.XDG_DATA_HOME, 'applications', 'fake-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Fake Browser\n' +
      `Exec=${browser} %u\nMimeType=${schemes.join(';')};\nNoDisplay=true\n`,
  );
  writeFileSync(
    path.join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    `[Default Applications]\n${schemes.map((s) => `${s}=fake-browser.desktop`).join('\n')}\n`,
  );
  return {
    root,
    env: { ...process.env, ...dirs, NO_AT_BRIDGE: '1' },
    opened() {
      try {
        return readFileSync(opened, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    cleanup() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

async function request(base, method, route, body, timeoutMs = 30000) {
  const response = await fetch(base + route, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const answer = await response.json();
  if (!response.ok) {
    const { error, message } = answer.value ?? {};
    throw new Error(`WebDriver ${method} ${route}: ${error}: ${message}`);
  }
  return answer.value;
}

export class AppSession {
  // Starts the driver and a session; the driver launches `binary` with `args`.
  // With `waitForPage` false it answers as soon as the driver has launched the program, so a
  // benchmark can make its first call as early as the driver allows.
  static async start({ binary = FIXTURE, args = [], env = {}, home = makeTempHome(), waitForPage = true } = {}) {
    const port = await freePort();
    const driver = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
      env: { ...home.env, ...env },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let driverLog = '';
    driver.stderr.on('data', (chunk) => {
      driverLog += chunk;
    });
    const session = new AppSession(`http://127.0.0.1:${port}`, driver, home);
    session.driverLog = () => driverLog;
    try {
      await session.#waitForDriver();
      const startedAt = Date.now();
      const created = await request(session.base, 'POST', '/session', {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
          },
        },
      });
      session.id = created.sessionId;
      session.startedAt = startedAt;
      if (!waitForPage) return session;
      await session.waitFor('return !!window.fixture || document.readyState === "complete"');
      if (binary === FIXTURE) {
        session.pid = await session.executeAsync('return await __corvanta.invoke("fixture_pid");');
      }
      return session;
    } catch (error) {
      await session.close();
      throw error;
    }
  }

  constructor(base, driver, home) {
    this.base = base;
    this.driver = driver;
    this.home = home;
    this.id = null;
  }

  async #waitForDriver() {
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline) {
      try {
        const status = await request(this.base, 'GET', '/status', undefined, 1000);
        if (status.ready) return;
      } catch {
        // not listening yet
      }
      await sleep(50);
    }
    throw new Error('WebKitWebDriver did not start');
  }

  execute(script, args = []) {
    return request(this.base, 'POST', `/session/${this.id}/execute/sync`, { script, args });
  }

  // `script` is the body of an async function; its resolved value is answered.
  executeAsync(script, args = []) {
    const wrapped =
      'const done = arguments[arguments.length - 1];' +
      `(async (...args) => { ${script} })(...Array.from(arguments).slice(0, -1))` +
      '.then(done, (e) => done({ thrown: String(e && e.message !== undefined ? e.message : e) }));';
    return request(this.base, 'POST', `/session/${this.id}/execute/async`, {
      script: wrapped,
      args,
    });
  }

  // Polls a script until it answers something truthy.
  async waitFor(script, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await this.execute(script);
      if (last) return last;
      await sleep(50);
    }
    throw new Error(`timed out waiting for: ${script} (last: ${JSON.stringify(last)})`);
  }

  windowRect() {
    return request(this.base, 'GET', `/session/${this.id}/window/rect`);
  }

  setWindowRect(rect) {
    return request(this.base, 'POST', `/session/${this.id}/window/rect`, rect);
  }

  async close() {
    if (this.id) {
      await request(this.base, 'DELETE', `/session/${this.id}`, undefined, 5000).catch(() => {});
      this.id = null;
    }
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      const exited = new Promise((resolve) => this.driver.once('exit', resolve));
      this.driver.kill('SIGTERM');
      await Promise.race([exited, sleep(3000)]);
      if (this.driver.exitCode === null && this.driver.signalCode === null) {
        this.driver.kill('SIGKILL');
      }
    }
    if (this.pid) await ensureGone(this.pid);
    this.home.cleanup();
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export async function ensureGone(pid, graceMs = 3000) {
  const deadline = Date.now() + graceMs;
  while (alive(pid) && Date.now() < deadline) await sleep(50);
  if (alive(pid)) process.kill(pid, 'SIGKILL');
}

// Runs the program once more, as a second launch, and answers its exit code (bounded).
export function launchAgain(binary, args, env, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (chunk) => {
      err += chunk;
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`second launch did not end in ${timeoutMs} ms: ${err}`));
    }, timeoutMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stderr: err });
    });
  });
}
