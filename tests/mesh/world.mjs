// A small internet of network namespaces on one machine, for mesh tests and the development stack.
//
//   inet      the "internet": bridge br0 at 203.0.113.10/24 (account service, lighthouse, relay)
//   r1, r2    home routers: wan 203.0.113.21 / .22 on the bridge, lan 198.18.1.1/24 / 198.18.2.1/24
//             nftables masquerade; unsolicited new inbound on wan is dropped before it is tracked;
//             `randomPorts` gives a port-changing (symmetric) router
//   pc        the computer, 198.18.1.2 behind r1
//   nb        a neighbour on the computer's home network, 198.18.1.3, routing 10.144/16 at the pc
//   phones    added on demand behind r2 (198.18.2.2 …) or behind r1
//
// No namespace has a default route: only 203.0.113.0/24 and the home LANs are routed, so no packet
// can leave. Names carry a per-run prefix; destroy() ends what runs inside and deletes them all.
import { execFile, execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PRODUCT } from '../helpers/product.mjs';

export const INTERNET = { cidr: '203.0.113.0/24', cloud: '203.0.113.10' };
const ROUTERS = {
  r1: { wan: '203.0.113.21', lan: '198.18.1' },
  r2: { wan: '203.0.113.22', lan: '198.18.2' },
};

function run(cmd, args, input) {
  return execFileSync(cmd, args, { input, stdio: ['pipe', 'pipe', 'pipe'], timeout: 20_000 }).toString();
}

function runAsync(cmd, args, { timeoutMs = 20_000 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: timeoutMs, maxBuffer: 4 * 1024 * 1024 }, (err, stdout, stderr) => {
      if (err) reject(Object.assign(err, { stdout, stderr }));
      else resolve(stdout);
    });
  });
}

function routerRules(randomPorts) {
  // One statement a line: the nft parser is picky about chains written on one line.
  return `table ip home {
  chain local {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
  chain through {
    type filter hook forward priority 0; policy accept;
    iifname "wan" ct state new drop
  }
  chain out {
    type nat hook postrouting priority 100; policy accept;
    oifname "wan" masquerade${randomPorts ? ' fully-random' : ''}
  }
}
`;
}

export class World {
  constructor({ randomPorts = {}, delayMs = 0 } = {}) {
    this.prefix = `crvm${process.pid.toString(36)}${crypto.randomBytes(3).toString('hex')}`;
    this.randomPorts = randomPorts;
    this.delayMs = delayMs;
    this.namespaces = [];
    this.children = new Set();
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `${this.prefix}-`));
    this.phoneCount = 0;
  }

  ns(name) {
    return `${this.prefix}-${name}`;
  }

  ip(...args) {
    return run('ip', args);
  }

  inNs(name, cmd, ...args) {
    return run('ip', ['netns', 'exec', this.ns(name), cmd, ...args]);
  }

  addNs(name) {
    this.ip('netns', 'add', this.ns(name));
    this.namespaces.push(name);
    this.inNs(name, 'ip', 'link', 'set', 'lo', 'up');
  }

  /** A veth pair from namespace a (device da) to namespace b (device db). */
  link(a, da, b, db) {
    this.ip('link', 'add', da, 'netns', this.ns(a), 'type', 'veth', 'peer', 'name', db, 'netns', this.ns(b));
  }

  async create() {
    try {
      this.addNs('inet');
      this.inNs('inet', 'ip', 'link', 'add', 'br0', 'type', 'bridge');
      this.inNs('inet', 'ip', 'addr', 'add', `${INTERNET.cloud}/24`, 'dev', 'br0');
      this.inNs('inet', 'ip', 'link', 'set', 'br0', 'up');
      for (const [name, r] of Object.entries(ROUTERS)) await this.#router(name, r);
      this.#host('pc', 'r1', 2);
      this.#host('nb', 'r1', 3);
      // The neighbour sends mesh-addressed packets at the computer, as a hostile home device could.
      this.inNs('nb', 'ip', 'route', 'add', PRODUCT.mesh.cidr, 'via', `${ROUTERS.r1.lan}.2`);
    } catch (err) {
      await this.destroy();
      throw err;
    }
    return this;
  }

  async #router(name, r) {
    this.addNs(name);
    if (name === 'r2' && this.delayMs > 0) {
      await this.#delayedWan(name);
    } else {
      this.link(name, 'wan', 'inet', `p-${name}`);
      this.inNs('inet', 'ip', 'link', 'set', `p-${name}`, 'master', 'br0', 'up');
    }
    this.inNs(name, 'ip', 'addr', 'add', `${r.wan}/24`, 'dev', 'wan');
    this.inNs(name, 'ip', 'link', 'set', 'wan', 'up');
    this.inNs(name, 'ip', 'link', 'add', 'lan', 'type', 'bridge');
    this.inNs(name, 'ip', 'addr', 'add', `${r.lan}.1/24`, 'dev', 'lan');
    this.inNs(name, 'ip', 'link', 'set', 'lan', 'up');
    this.inNs(name, 'sysctl', '-qw', 'net.ipv4.ip_forward=1');
    run('ip', ['netns', 'exec', this.ns(name), 'nft', '-f', '-'], routerRules(this.randomPorts[name]));
  }

  // The phone side's wan goes through vde-wirefilter, which delays both directions.
  async #delayedWan(name) {
    const sock = path.join(this.dir, `vde-${name}`);
    // Without --daemon both read commands from stdin and end at EOF: an open pipe keeps them (and
    // their pids) ours.
    this.spawnIn(name, 'vde_switch', ['--hub', '--tap', 'wan', '--sock', sock], {
      detached: true, stdio: ['pipe', 'pipe', 'pipe'],
    });
    await waitFor(() => fs.existsSync(path.join(sock, 'ctl')), 5000, 'vde_switch');
    await waitFor(() => hasLink(this.ns(name), 'wan'), 5000, 'vde tap');
    // -d delays each direction: half of delayMs each way adds delayMs to every round trip.
    this.spawnIn('inet', 'wirefilter', ['-v', `${sock}:tap://p-${name}`, '-d', String(this.delayMs / 2)],
      { detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    await waitFor(() => hasLink(this.ns('inet'), `p-${name}`), 5000, 'wirefilter tap');
    this.inNs('inet', 'ip', 'link', 'set', `p-${name}`, 'master', 'br0', 'up');
  }

  /** A host behind router r with the last octet n; routed only to the internet's TEST-NET. */
  #host(name, r, n) {
    this.addNs(name);
    const lan = ROUTERS[r].lan;
    this.link(name, 'eth0', r, `h-${name}`);
    this.inNs(r, 'ip', 'link', 'set', `h-${name}`, 'master', 'lan', 'up');
    this.inNs(name, 'ip', 'addr', 'add', `${lan}.${n}/24`, 'dev', 'eth0');
    this.inNs(name, 'ip', 'link', 'set', 'eth0', 'up');
    this.inNs(name, 'ip', 'route', 'add', INTERNET.cidr, 'via', `${lan}.1`);
    return `${lan}.${n}`;
  }

  /** A new phone namespace behind r2 (or `router`); returns its namespace key. */
  addPhone(router = 'r2') {
    this.phoneCount += 1;
    const name = `ph${this.phoneCount}`;
    this.#host(name, router, 10 + this.phoneCount);
    return name;
  }

  /** Flushes a router's connection table: its outside ports change, as after a router reboot. */
  flushRouter(name) {
    this.inNs(name, 'conntrack', '-F');
  }

  /** Starts a process inside a namespace; `ip netns exec` execs it, so the pid is the program's. */
  spawnIn(name, cmd, args, opts = {}) {
    const child = spawn('ip', ['netns', 'exec', this.ns(name), cmd, ...args], {
      stdio: opts.stdio ?? ['ignore', 'pipe', 'pipe'],
      env: opts.env ?? process.env,
      cwd: opts.cwd,
      detached: opts.detached ?? false,
    });
    this.children.add(child);
    child.on('exit', () => this.children.delete(child));
    child.output = '';
    const keep = (c) => {
      child.output = (child.output + c).slice(-64 * 1024);
    };
    child.stdout?.on('data', keep);
    child.stderr?.on('data', keep);
    return child;
  }

  /** The processes running inside one of this world's namespaces. */
  pids(name) {
    return nsPids(this.ns(name));
  }

  /** Runs a command inside a namespace and resolves with its stdout. */
  exec(name, cmd, args, opts) {
    return runAsync('ip', ['netns', 'exec', this.ns(name), cmd, ...args], opts);
  }

  /** One HTTP call with curl from inside a namespace: {status, json}. */
  async http(name, method, url, { body, token, headers = {}, timeoutS = 30 } = {}) {
    const args = ['-s', '-m', String(timeoutS), '-X', method, '-w', '\n%{http_code}', url];
    if (token) args.push('-H', `Authorization: Bearer ${token}`);
    for (const [k, v] of Object.entries(headers)) args.push('-H', `${k}: ${v}`);
    if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', JSON.stringify(body));
    const out = await runAsync('ip', ['netns', 'exec', this.ns(name), 'curl', ...args], { timeoutMs: (timeoutS + 5) * 1000 })
      .catch((err) => `${err.stdout ?? ''}\n000`);
    const cut = out.lastIndexOf('\n');
    const text = out.slice(0, cut);
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    return { status: Number(out.slice(cut + 1)), json, text };
  }

  async destroy() {
    for (const child of this.children) {
      try {
        if (child.spawnargs && child.exitCode === null) {
          process.kill(child.pid, 'SIGTERM');
        }
      } catch {
        // Already gone.
      }
    }
    await waitFor(() => this.children.size === 0, 3000, null).catch(() => {});
    for (const child of this.children) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
    }
    // Whatever still runs inside our namespaces was started there by this world (daemons that
    // detached, engines a daemon supervises): end it by pid, then delete the namespace.
    for (let round = 0; round < 20; round++) {
      let left = 0;
      for (const name of this.namespaces) {
        for (const pid of nsPids(this.ns(name))) {
          left += 1;
          try {
            process.kill(pid, round < 5 ? 'SIGTERM' : 'SIGKILL');
          } catch {
            // Already gone.
          }
        }
      }
      if (left === 0) break;
      await sleep(100);
    }
    for (const name of this.namespaces.reverse()) {
      try {
        this.ip('netns', 'del', this.ns(name));
      } catch {
        // Already gone.
      }
    }
    this.namespaces = [];
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

function nsPids(ns) {
  try {
    return run('ip', ['netns', 'pids', ns]).split('\n').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

function hasLink(ns, dev) {
  try {
    run('ip', ['netns', 'exec', ns, 'ip', 'link', 'show', dev]);
    return true;
  } catch {
    return false;
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Polls `check` (sync or async) until it is truthy; rejects after `ms` naming `what`. */
export async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(50);
  }
}

/** Builds a world and deletes it after the test (node:test context). */
export async function world(t, opts) {
  const w = await new World(opts).create();
  t.after(() => w.destroy());
  return w;
}
