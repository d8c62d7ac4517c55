// A console started by the manager in a private home, and a forward proxy for the browser that a
// test can cut, as a lift or a network switch cuts a phone's connection.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { cleanup, freePort, makeHome, manager } from '../companions/helpers.mjs';
import { launch } from '../helpers/chromium.mjs';

export { cleanup, makeHome, manager };

/**
 * Starts the console through the manager. `bin` holds programs put first on PATH (a stand-in
 * coding tool); the console's shell is /bin/bash, started as a login shell in the home folder.
 * `wrap` runs the manager (and so the console) through another program, such as `ip netns exec NS`.
 */
export async function startConsole(t, { env = {}, bin, port: fixed, wrap = [] } = {}) {
  const home = makeHome(t);
  const port = fixed ?? await freePort();
  const fullEnv = {
    CORVANTA_CONSOLE_PORT: String(port), SHELL: '/bin/bash',
    ...(bin ? { PATH: `${bin}:${process.env.PATH}` } : {}),
    ...env,
  };
  // A quiet, predictable prompt: the shell's own files in this home.
  fs.writeFileSync(path.join(home, '.bash_profile'), "PS1='ready> '\nexport LANG=C.UTF-8\n");
  const started = await manager(t, home, ['start'], fullEnv, { wrap });
  if (started.answer.ok !== true) throw new Error(`console did not start: ${started.stdout}${started.stderr}`);
  const settings = () => JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'tidedeck.json'), 'utf8'));
  return {
    home,
    port,
    pid: started.answer.pid,
    password: started.answer.adminPassword,
    env: fullEnv,
    ticket: () => settings().autoLoginToken,
    ticketUrl: (host = '127.0.0.1') => `http://${host}:${port}/api/auth/auto?ticket=${encodeURIComponent(settings().autoLoginToken)}`,
    manager: (args) => manager(t, home, args, fullEnv, { wrap }),
  };
}

/** A forward HTTP proxy (plain requests and CONNECT tunnels) that can drop everything for a while. */
export async function startProxy(t) {
  const sockets = new Set();
  let down = false;
  const track = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
  };
  const server = http.createServer((req, res) => {
    if (down) return req.socket.destroy();
    const url = new URL(req.url);
    const upstream = http.request({
      host: url.hostname.replace(/^\[|\]$/g, ''), port: url.port, method: req.method, path: url.pathname + url.search,
      headers: req.headers, agent: false,
    }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('socket', track);
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  server.on('connection', track);
  server.on('connect', (req, client, head) => {
    if (down) return client.destroy();
    const [host, port] = req.url.replace(/^\[([^\]]+)\]/, '$1').split(/:(?=\d+$)/);
    const up = net.connect(Number(port), host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      up.write(head);
      up.pipe(client);
      client.pipe(up);
    });
    track(up);
    up.on('error', () => client.destroy());
    client.on('error', () => up.destroy());
  });
  await new Promise((r) => server.listen({ host: '127.0.0.1', port: 0 }, r));
  cleanup(t, () => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(r));
  });
  return {
    port: server.address().port,
    /** Cuts every connection and refuses new ones until `restore`. */
    drop() {
      down = true;
      for (const s of sockets) s.destroy();
    },
    restore() {
      down = false;
    },
  };
}

/** curl, which sends the Host header it is told (Node's fetch does not). */
export function curl(args) {
  return new Promise((resolve) => {
    execFile('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '10', ...args],
      (err, stdout) => resolve(Number(stdout) || 0));
  });
}

/** A phone-sized page signed in by the console's ticket, at the shell's prompt. */
export async function phoneAt(t, c, { viaProxy = false } = {}) {
  const proxy = viaProxy ? await startProxy(t) : null;
  const browser = await launch(t, proxy ? { proxyPort: proxy.port } : {});
  const page = await browser.page();
  await page.goto(c.ticketUrl());
  await page.waitScreen(/ready> /);
  return { page, proxy, browser };
}
