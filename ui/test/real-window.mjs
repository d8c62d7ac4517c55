// The page in a real WebKit window, for what jsdom cannot tell: layout, wrapping and fonts.
// The page script (with the fake account client) and the stylesheet are served from a loopback
// server; a script that runs before them puts in a fake shell and a fake account service that
// answer from fixed tables. WebKit's MiniBrowser shows it under a private virtual X server and
// is driven through WebKitWebDriver, like the end-to-end suite drives the application.
//
//   const win = await openRealWindow(t, { commands, accountService, userAgent, size: { width, height }, env });
// `env` reaches the browser (GTK_THEME=Adwaita:dark makes WebKit report a dark desktop).
//   await win.execute('return document.title');
//
// Answers: a value; { fail: text } rejects with text; { sequence: [a, b] } answers in turn,
// the last one repeating. Unscripted commands reject with "未设置应答：<command>". In the window
// the tables are `window.__fakeTables.commands` and `.accountService`, for a test to change.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { AppSession, DRIVER } from '../../tests/shell/webdriver.mjs';
import { UI_DIR, pageMarkup, statusColorRules } from '../build.mjs';
import { bundle } from './harness.mjs';

const MINIBROWSER = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/lib/webkit2gtk-4.1/MiniBrowser']
  .find((file) => existsSync(file));

function onPath(program) {
  return (process.env.PATH ?? '').split(':').some((dir) => dir && existsSync(path.join(dir, program)));
}

// Why the real window cannot be opened here, or null.
export function realWindowMissing() {
  if (!MINIBROWSER) return 'WebKitGTK MiniBrowser not installed';
  if (!onPath('Xvfb')) return 'Xvfb not installed';
  if (!(DRIVER.includes('/') ? existsSync(DRIVER) : onPath(DRIVER))) return 'WebKitWebDriver not installed';
  return null;
}

function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let number = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('Xvfb did not start'));
    }, 10000);
    child.stdio[3].setEncoding('utf8').on('data', (chunk) => {
      number += chunk;
      if (!number.includes('\n')) return;
      clearTimeout(timer);
      resolve({ display: `:${number.trim()}`, child });
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error('Xvfb ended at start'));
    });
  });
}

function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  return Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 3000))]).then(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
}

// Runs in the window before the page script: the fakes the page talks to.
function fakesScript({ commands, accountService, userAgent, appVersion }) {
  return `(() => {
  // Tests may change the answers while the page runs.
  const tables = (window.__fakeTables = ${JSON.stringify({ commands, accountService })});
  const answer = (table, name, missing) => {
    if (!(name in table)) return Promise.reject(new Error(missing + name));
    let value = table[name];
    if (value && Array.isArray(value.sequence)) {
      const list = value.sequence;
      value = list.length > 1 ? list.shift() : list[0];
    }
    if (value && typeof value.fail === 'string') return Promise.reject(new Error(value.fail));
    return Promise.resolve(value === undefined ? undefined : structuredClone(value));
  };
  ${userAgent ? `Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(userAgent)} });` : ''}
  window.__corvanta = {
    invoke: (command) => answer(tables.commands, command, '未设置应答：'),
    listen: () => Promise.resolve(1),
    appVersion: () => Promise.resolve(${JSON.stringify(appVersion)}),
    openUrl: () => Promise.resolve(),
  };
  window.__corvantaFakeAccountService = { call: (method) => answer(tables.accountService, method, 'fake account service: no method ') };
})();`;
}

async function serve(files) {
  const server = http.createServer((req, res) => {
    const file = files[new URL(req.url, 'http://x').pathname];
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': `${file.type}; charset=utf-8` });
    res.end(file.body);
  });
  await new Promise((resolve) => server.listen({ host: '127.0.0.1', port: 0 }, resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

export async function openRealWindow(
  t,
  { commands = {}, accountService = {}, userAgent = null, appVersion = '1.0.0', size = { width: 480, height: 760 }, env = {} } = {},
) {
  const markup = pageMarkup().replace(
    /<script\b[^>]*\bsrc="[^"]*"[^>]*><\/script>/,
    '<script src="/fakes.js"></script><script src="/page.js"></script>',
  ).replace(/<link\b[^>]*\brel="stylesheet"[^>]*>/, '<link rel="stylesheet" href="/style.css">');
  const files = {
    '/': { type: 'text/html', body: markup },
    '/fakes.js': { type: 'text/javascript', body: fakesScript({ commands, accountService, userAgent, appVersion }) },
    '/page.js': { type: 'text/javascript', body: await bundle() },
    '/style.css': {
      type: 'text/css',
      body: `${statusColorRules()}\n${readFileSync(path.join(UI_DIR, 'style.css'), 'utf8')}`,
    },
    '/brand/motif-white.svg': {
      type: 'image/svg+xml',
      body: readFileSync(path.join(UI_DIR, 'brand', 'motif-white.svg')),
    },
  };
  const server = await serve(files);
  t.after(() => server.close());
  const display = await startDisplay();
  t.after(() => stop(display.child));
  const app = await AppSession.start({
    binary: MINIBROWSER,
    env: { DISPLAY: display.display, GDK_BACKEND: 'x11', WAYLAND_DISPLAY: '', WEBKIT_DISABLE_COMPOSITING_MODE: '1', ...env },
  });
  t.after(() => app.close());

  await app.setWindowRect(size);
  await app.execute(`location.href = ${JSON.stringify(server.url)};`);
  await app.waitFor(
    `return location.href === ${JSON.stringify(server.url)} && document.readyState === 'complete' && !!document.getElementById('btn-connect')`,
    20000,
  );

  const call = async (method, route, body) => {
    const response = await fetch(`${app.base}/session/${app.id}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    });
    const { value } = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${route}: ${value?.error}: ${value?.message}`);
    return value;
  };
  const element = async (css) =>
    (await call('POST', '/element', { using: 'css selector', value: css }))['element-6066-11e4-a52e-4f735466cecf'];

  return {
    app,
    execute: (script, args) => app.execute(script, args),
    waitFor: (script, timeoutMs) => app.waitFor(script, timeoutMs),
    // The element as drawn, a PNG.
    async screenshot(css) {
      return Buffer.from(await call('GET', `/element/${await element(css)}/screenshot`), 'base64');
    },
    // A click of the pointer, as the user makes it (pressed and released on the element).
    async click(css) {
      await call('POST', `/element/${await element(css)}/click`, {});
    },
    async tab(name) {
      await app.execute(`document.getElementById('tab-${name}').click();`);
      await app.waitFor(`return !document.getElementById('page-${name}').classList.contains('hidden')`);
    },
  };
}
