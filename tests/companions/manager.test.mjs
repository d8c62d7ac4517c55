import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  MANAGER, REPO, alive, baseEnv, call, cleanup, enrolledDaemon, freePort, makeHome, manager,
} from './helpers.mjs';

async function consoleEnv() {
  return { CORVANTA_CONSOLE_PORT: String(await freePort()) };
}

// The manager as the application keeps it: one process, a JSON line a request and an answer.
function residentManager(t, home, env) {
  const child = spawn(process.execPath, [MANAGER, '--resident'], { env: baseEnv(home, env), stdio: ['pipe', 'pipe', 'inherit'] });
  cleanup(t, () => {
    child.stdin.end();
    if (child.exitCode === null) child.kill('SIGKILL');
  });
  const waiting = new Map();
  let buffer = '';
  let next = 0;
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let i = buffer.indexOf('\n'); i >= 0; i = buffer.indexOf('\n')) {
      const line = JSON.parse(buffer.slice(0, i));
      buffer = buffer.slice(i + 1);
      waiting.get(line.id)(line);
    }
  });
  return (args) => new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, (line) => {
      assert.equal(line.exitCode, 0, line.stdout);
      resolve(JSON.parse(line.stdout));
    });
    child.stdin.write(`${JSON.stringify({ id, args })}\n`);
  });
}

function settingsOf(home) {
  return JSON.parse(fs.readFileSync(path.join(home, '.corvanta', 'tidedeck.json'), 'utf8'));
}

describe('lifecycle', () => {
  test('start, a second start, status and stop', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    const port = Number(env.CORVANTA_CONSOLE_PORT);

    let r = await manager(t, home, ['status'], env);
    assert.deepEqual([r.code, r.answer.running, r.answer.healthy, r.answer.needsSetup], [0, false, false, true]);

    const started = Date.now();
    r = await manager(t, home, ['start'], env);
    assert.ok(Date.now() - started < 15000, 'the manager returns although the console keeps running');
    assert.equal(r.code, 0);
    assert.equal(r.answer.ok, true);
    assert.match(r.answer.adminPassword, /^[A-Za-z0-9]{16}$/);
    const { pid } = r.answer;
    assert.ok(alive(pid), 'the console outlives the manager');
    assert.doesNotThrow(() => process.kill(-pid, 0), 'the console leads its own process group');
    const password = r.answer.adminPassword;
    const settings = settingsOf(home);
    assert.equal(settings.adminPassword, password);
    assert.equal(fs.statSync(path.join(home, '.corvanta', 'tidedeck.json')).mode & 0o777, 0o600);
    assert.doesNotMatch(fs.readFileSync(path.join(home, '.corvanta', 'tidedeck-console.log'), 'utf8'), new RegExp(password));

    r = await manager(t, home, ['status'], env);
    assert.deepEqual([r.answer.running, r.answer.healthy, r.answer.needsSetup, r.answer.port], [true, true, false, port]);

    r = await manager(t, home, ['start'], env);
    assert.equal(r.answer.ok, true);
    assert.equal(r.answer.already, true);
    assert.equal(r.answer.pid, pid);
    assert.equal('adminPassword' in r.answer, false, 'the password is answered only when just generated');

    r = await manager(t, home, ['stop'], env);
    assert.deepEqual(r.answer, { ok: true, stopped: true });
    assert.equal(alive(pid), false);
    r = await manager(t, home, ['status'], env);
    assert.deepEqual([r.answer.running, r.answer.healthy], [false, false]);
    assert.deepEqual((await manager(t, home, ['stop'], env)).answer, { ok: true, stopped: false });

    r = await manager(t, home, ['start'], env);
    assert.equal('adminPassword' in r.answer, false, 'a restart keeps the administrator');
    assert.equal(settingsOf(home).adminPassword, password);
  });

  test('start refuses a port another program holds, and leaves nothing running', async (t) => {
    const home = makeHome(t);
    const squatter = net.createServer((s) => {
      s.on('error', () => {});
      s.end('HTTP/1.1 200 OK\r\n\r\nnot tidedeck');
    });
    await new Promise((r) => squatter.listen({ host: '127.0.0.1', port: 0 }, r));
    t.after(() => squatter.close());
    const env = { CORVANTA_CONSOLE_PORT: String(squatter.address().port) };
    const r = await manager(t, home, ['start'], env);
    assert.equal(r.code, 1);
    assert.equal(r.answer.ok, false);
    assert.match(r.answer.error, /端口 \d+ 已被其他程序占用/);
    assert.equal(typeof r.answer.hint, 'string');
    assert.equal(fs.existsSync(path.join(home, '.corvanta', 'tidedeck.pid')), false);
  });

  test('bad input: unknown subcommands and a damaged settings file fail in Chinese and lose nothing', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    const usage = [[], ['restart'], ['telemetry'], ['telemetry', 'yes']];
    for (const [i, r] of (await Promise.all(usage.map((args) => manager(t, home, args, env)))).entries()) {
      assert.equal(r.code, 1, usage[i].join(' '));
      assert.equal(r.answer.ok, false);
      assert.match(r.answer.error, /[\u4e00-\u9fff]/);
    }
    const file = path.join(home, '.corvanta', 'tidedeck.json');
    fs.writeFileSync(file, '{"adminUser": "admin", ');
    const subs = ['start', 'status', 'config', 'scan', 'telemetry'];
    for (const [i, r] of (await Promise.all(subs.map((sub) => manager(t, home, [sub, 'on'], env)))).entries()) {
      assert.equal(r.answer.ok, false, subs[i]);
      assert.match(r.answer.error, /损坏/);
      assert.match(r.answer.hint, /删除/);
    }
    assert.equal(fs.readFileSync(file, 'utf8'), '{"adminUser": "admin", ');
  });

  test('special, deep and runaway settings files are refused at once, not waited on or read', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    const file = path.join(home, '.corvanta', 'tidedeck.json');
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    const cases = [
      ['a FIFO', () => execFileSync('mkfifo', [file])],
      ['a link to /dev/zero', () => fs.symlinkSync('/dev/zero', file)],
      ['nested 100,000 deep', () => fs.writeFileSync(file, `{"x":${'['.repeat(100000)}${']'.repeat(100000)}}`)],
      ['over a mebibyte', () => fs.writeFileSync(file, `{"pad":"${'x'.repeat(1100000)}"}`)],
    ];
    for (const [what, make] of cases) {
      fs.rmSync(file, { force: true });
      make();
      const started = Date.now();
      const r = await manager(t, home, ['status'], env);
      assert.ok(Date.now() - started < 10000, what);
      assert.equal(r.answer?.ok, false, what);
      assert.match(r.answer.error, /TideDeck 配置/, what);
    }
  });
});

describe('console', () => {
  test('every start hands out a fresh ticket; only the current one signs in, and it leaves the address', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    const port = Number(env.CORVANTA_CONSOLE_PORT);
    await manager(t, home, ['start'], env);
    const first = settingsOf(home).autoLoginToken;
    assert.equal((await manager(t, home, ['start'], env)).answer.already, true);
    const second = settingsOf(home).autoLoginToken;
    await manager(t, home, ['stop'], env);
    await manager(t, home, ['start'], env);
    const third = settingsOf(home).autoLoginToken;
    assert.equal(new Set([first, second, third]).size, 3);

    const auto = (ticket) => call(port, 'GET', `/api/auth/auto?ticket=${encodeURIComponent(ticket)}`);
    for (const bad of ['', 'nope', first, second, `${third}x`]) {
      const r = await auto(bad);
      assert.equal(r.headers.get('location'), '/?auto=failed', `ticket ${JSON.stringify(bad)}`);
      assert.equal(r.headers.get('set-cookie'), null);
    }
    const ok = await auto(third);
    assert.equal(ok.status, 303);
    assert.match(ok.headers.get('location'), /^\/#k=[A-Za-z0-9_-]{40,}$/, 'the ticket leaves the address; the page secret is a fragment');
    assert.match(ok.headers.get('set-cookie'), /HttpOnly/);
    assert.match(ok.headers.get('set-cookie'), /SameSite=Strict/);
  });

  test('status counts only our own console: a stranger answering the health path is not it', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    const port = Number(env.CORVANTA_CONSOLE_PORT);
    // A listener that answers exactly as the console does, with a pid file pointing elsewhere.
    const stranger = http.createServer((req, res) => {
      res.end(JSON.stringify({ ok: true, service: 'tidedeck', pid: process.pid, port }));
    });
    await new Promise((r) => stranger.listen({ host: '127.0.0.1', port }, r));
    t.after(() => stranger.close());
    fs.mkdirSync(path.join(home, '.corvanta'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home, '.corvanta', 'tidedeck.pid'), `${process.pid}\n`);
    const r = await manager(t, home, ['status'], env);
    assert.deepEqual([r.answer.running, r.answer.healthy], [false, false]);
    const started = await manager(t, home, ['start'], env);
    assert.equal(started.answer.ok, false, 'the port is taken: no ticket for a stranger');
    assert.match(started.answer.error, /已被其他程序占用/);
  });

  // The listener check reads the kernel's tables in pieces and stops at the first line that is
  // not a listener: among many listeners and connections it must find what a whole read finds.
  test('the listener read stops after the listeners and finds every one of them', async (t) => {
    const { listenerLines } = await import(pathToFileURL(path.join(REPO, 'app-tools', 'lib', 'console-control.js')));
    const home = makeHome(t);
    const env = await consoleEnv();
    assert.equal((await manager(t, home, ['start'], env)).answer.ok, true);
    const servers = [];
    const sockets = [];
    t.after(() => {
      for (const c of sockets) c.destroy();
      for (const x of servers) x.close();
    });
    const ours = { tcp: [], tcp6: [] };
    for (const [table, host] of [['tcp', '127.0.0.1'], ['tcp6', '::1']]) {
      for (let i = 0; i < 30; i++) {
        const server = net.createServer((c) => sockets.push(c));
        await new Promise((r) => server.listen({ host, port: 0, ipv6Only: host === '::1' }, r));
        servers.push(server);
        ours[table].push(server.address().port);
        if (i % 3 === 0) await new Promise((r) => sockets.push(net.connect(server.address().port, host, r)));
      }
    }
    const hex = (port) => port.toString(16).toUpperCase().padStart(4, '0');
    for (const table of ['tcp', 'tcp6']) {
      const lines = fs.readFileSync(`/proc/net/${table}`, 'utf8').trim().split('\n').slice(1).map((l) => l.trim().split(/\s+/));
      assert.ok(lines.some((f) => f[3] !== '0A'), `${table} holds connections after its listeners`);
      const whole = lines.filter((f) => f[3] === '0A').map((f) => f[1]).sort();
      const found = [];
      listenerLines(table, (f) => found.push(f[1]));
      assert.deepEqual(found.sort(), whole, table);
      for (const port of ours[table]) assert.ok(found.some((a) => a.endsWith(`:${hex(port)}`)), `${table} port ${port}`);
    }
    assert.equal((await manager(t, home, ['status'], env)).answer.healthy, true, 'the console among them is ours');
  });

  test('a listener on [::1] of the console\'s port keeps it from starting: "localhost" would reach it', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    const port = Number(env.CORVANTA_CONSOLE_PORT);
    const squatter = net.createServer((s) => s.destroy());
    await new Promise((r) => squatter.listen({ host: '::1', port, ipv6Only: true }, r));
    t.after(() => squatter.close());
    const r = await manager(t, home, ['start'], env);
    assert.equal(r.answer.ok, false);
    assert.equal((await manager(t, home, ['status'], env)).answer.healthy, false);
    assert.equal(fs.existsSync(path.join(home, '.corvanta', 'tidedeck.pid')), false);
  });
});

describe('config, consent and telemetry', () => {
  function fixtureHome(t) {
    const home = makeHome(t);
    const bin = path.join(home, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'claude'), '#!/bin/sh\n', { mode: 0o755 });
    fs.mkdirSync(path.join(home, '.claude'));
    fs.writeFileSync(path.join(home, '.claude', 'settings.json'), JSON.stringify({
      model: 'opus', env: { ANTHROPIC_BASE_URL: 'https://gw.example.test/api', ANTHROPIC_AUTH_TOKEN: 'sk-settings-SECRET-0001' },
    }));
    // The login shell's profile, which a desktop application does not inherit.
    fs.writeFileSync(path.join(home, '.profile'),
      'export ANTHROPIC_BASE_URL=http://127.0.0.1:8080\nexport ANTHROPIC_API_KEY=sk-shell-SECRET-00002\necho profile noise\n');
    fs.mkdirSync(path.join(home, '.cc-switch'));
    fs.writeFileSync(path.join(home, '.cc-switch', 'config.json'), JSON.stringify({
      claude: {
        current: 'b',
        providers: {
          a: { name: '<b>甲</b>', settingsConfig: { env: { ANTHROPIC_BASE_URL: 'https://a.example.test', ANTHROPIC_AUTH_TOKEN: 'sk-cc-a-SECRET-000003' } } },
          b: { name: '乙', settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: 'short' } } },
        },
      },
    }));
    return { home, bin };
  }

  test('config answers every field; providers are detected for real and never leak a token', async (t) => {
    const { home, bin } = fixtureHome(t);
    // The rules of a system that prompts for consent once per boot.
    const env = { ...(await consoleEnv()), PATH: `${bin}:${process.env.PATH}`, CORVANTA_TEST_PLATFORM: 'darwin' };
    let r = await manager(t, home, ['config'], env);
    assert.equal(r.code, 0);
    const c = r.answer;
    assert.deepEqual([c.networkName, c.virtualIp], [null, null], 'no daemon, no network');
    assert.deepEqual(c.tidedeck, { port: Number(env.CORVANTA_CONSOLE_PORT), autoLoginToken: null, adminUser: null, adminPassword: null });
    assert.equal(c.claudePath, path.join(bin, 'claude'));
    assert.equal(c.bootUUID, fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim());
    assert.deepEqual([c.providerScanConsent, c.providerConsentBoot, c.providerConsentAskedBoot, c.telemetryOptIn], [true, null, null, false]);
    assert.deepEqual(c.providers, [
      { label: 'gw.example.test', source: 'claude-settings', isDefault: true, host: 'gw.example.test', model: 'opus', tokenPreview: 'sk-s…0001' },
      { label: '127.0.0.1:8080', source: 'shell', isDefault: false, host: '127.0.0.1:8080', model: null, tokenPreview: 'sk-s…0002' },
    ], 'cc-switch is read only after consent');
    assert.doesNotMatch(r.stdout + r.stderr, /SECRET/);

    r = await manager(t, home, ['scan'], env);
    assert.deepEqual(r.answer, { ok: true, granted: true, bootUUID: c.bootUUID });
    r = await manager(t, home, ['config'], env);
    assert.equal(r.answer.providerConsentBoot, c.bootUUID);
    assert.equal(r.answer.providerConsentAskedBoot, c.bootUUID);
    assert.deepEqual(r.answer.providers.map((p) => [p.source, p.label, p.isDefault, p.tokenPreview]), [
      ['claude-settings', 'gw.example.test', true, 'sk-s…0001'],
      ['shell', '127.0.0.1:8080', false, 'sk-s…0002'],
      ['cc-switch', '乙', false, 'sh…'],
      ['cc-switch', '<b>甲</b>', false, 'sk-c…0003'],
    ]);
    assert.doesNotMatch(r.stdout, /SECRET/);

    r = await manager(t, home, ['config'], { ...env, PATH: '/usr/bin:/bin' });
    assert.equal(r.answer.claudePath, null);
  });

  test('without a consent prompt on this system, consent holds from the start and nothing is asked', async (t) => {
    const { home, bin } = fixtureHome(t);
    const env = { ...(await consoleEnv()), PATH: `${bin}:${process.env.PATH}` };
    const c = (await manager(t, home, ['config'], env)).answer;
    assert.equal(c.bootUUID, fs.readFileSync('/proc/sys/kernel/random/boot_id', 'utf8').trim());
    // What the panel reads as "already granted this boot", so it neither prompts nor toasts.
    assert.deepEqual([c.providerScanConsent, c.providerConsentBoot], [true, c.bootUUID]);
    assert.deepEqual(c.providers.map((p) => p.source), ['claude-settings', 'shell', 'cc-switch', 'cc-switch']);
    assert.doesNotMatch(JSON.stringify(c), /SECRET/);
    // Settings written by a system that does prompt (consent refused) do not bring a prompt back.
    fs.mkdirSync(path.join(home, '.corvanta'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(home, '.corvanta', 'tidedeck.json'),
      JSON.stringify({ providerScanConsent: false, providerConsentBoot: 'other-boot' }), { mode: 0o600 });
    const again = (await manager(t, home, ['config'], env)).answer;
    assert.deepEqual([again.providerScanConsent, again.providerConsentBoot], [true, c.bootUUID]);
    assert.equal(again.providers.length, 4);
  });

  test('config reads the network from the daemon when it answers', async (t) => {
    const home = makeHome(t);
    const d = await enrolledDaemon(t, home);
    const { network } = (await call(d.port, 'GET', '/status', { token: d.token })).json;
    const env = { ...(await consoleEnv()), CORVANTA_DAEMON_PORT: String(d.port) };
    await manager(t, home, ['start'], env);
    const c = (await manager(t, home, ['config'], env)).answer;
    assert.deepEqual([c.networkName, c.virtualIp], [network.name, network.virtualIp]);
    const s = settingsOf(home);
    assert.deepEqual(c.tidedeck, { port: Number(env.CORVANTA_CONSOLE_PORT), autoLoginToken: s.autoLoginToken, adminUser: 'admin', adminPassword: s.adminPassword });
  });

  test('the login shell\'s environment is read from the marker\'s own line on', async () => {
    const { parseEnvDump } = await import(pathToFileURL(path.join(REPO, 'app-tools', 'lib', 'providers.js')));
    const M = '__MARK__';
    for (const [what, text, want] of [
      ['dash sets _ to echo\'s argument, amid the variables', `${M}\nA=1\n_=${M}\nB=2\n`, { A: '1', _: M, B: '2' }],
      ['profile noise before the marker', `hello ${M}\nnoise=1\n${M}\nA=x=y\n`, { A: 'x=y' }],
      ['no marker: the shell failed', `A=1\n_=${M}\n`, null],
      ['an empty environment', `${M}\n`, {}],
    ]) assert.deepEqual(parseEnvDump(text, M), want, what);
  });

  // The application's resident manager answers the panel's reads every 10 s and reuses the login
  // shell's environment while the shell's start-up files are unchanged. Whatever changed between
  // two reads, its next answer must be the one a fresh one-shot run gives.
  test('the resident manager\'s config equals a fresh run after every change, and reruns the shell only for its files', async (t) => {
    const { home, bin } = fixtureHome(t);
    const tools = path.join(home, 'tools');
    fs.mkdirSync(tools);
    const runs = path.join(home, 'shell-runs');
    const profile = (key) => `echo "$RUN_BY" >> '${runs}'\nexport ANTHROPIC_BASE_URL=http://127.0.0.1:8080\n` +
      `export ANTHROPIC_API_KEY=sk-shell-SECRET-${key}\n`;
    fs.writeFileSync(path.join(home, '.profile'), profile('00002'));
    const env = { ...(await consoleEnv()), PATH: `${tools}:${bin}:${process.env.PATH}` };
    const resident = residentManager(t, home, { ...env, RUN_BY: 'resident' });
    const residentRuns = () => fs.readFileSync(runs, 'utf8').split('\n').filter((l) => l === 'resident').length;
    const write = (rel, text) => fs.writeFileSync(path.join(home, rel), text);
    const steps = [
      ['nothing changed', () => {}, false, false],
      ['the profile, same size', () => write('.profile', profile('00003')), true, true],
      ['the profile, another variable', () => fs.appendFileSync(path.join(home, '.profile'), 'export ANTHROPIC_MODEL=haiku\n'), true, true],
      // Read by other shells than this one: the shell runs again, and the answer stays.
      ['another shell\'s start-up file', () => write('.bash_profile', '. ~/.profile\n'), true, false],
      ['the coding tool installed on the search path', () => fs.copyFileSync(path.join(bin, 'claude'), path.join(tools, 'claude')), false, true],
      ['the coding tool\'s settings', () => write('.claude/settings.json', JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: 'sk-settings-SECRET-0009' } })), false, true],
      ['another provider tool\'s list', () => write('.cc-switch/config.json', JSON.stringify({ claude: { current: 'c', providers: { c: { name: '丙', env: { ANTHROPIC_AUTH_TOKEN: 'sk-cc-c-SECRET-00004' } } } } })), false, true],
      ['the console\'s settings', async () => assert.equal((await manager(t, home, ['telemetry', 'on'], env)).code, 0), false, true],
    ];
    let answer = await resident(['config']);
    assert.equal(residentRuns(), 1);
    for (const [what, change, reruns, shows] of steps) {
      const before = residentRuns();
      await change();
      const previous = answer;
      answer = await resident(['config']);
      const fresh = (await manager(t, home, ['config'], { ...env, RUN_BY: 'one-shot' })).answer;
      assert.deepEqual(answer, fresh, `after ${what}`);
      if (shows) assert.notDeepEqual(answer, previous, `${what} shows`);
      else assert.deepEqual(answer, previous, what);
      assert.equal(residentRuns() - before, reruns ? 1 : 0, `${what}: the login shell ${reruns ? 'runs again' : 'is reused'}`);
    }
    assert.equal(answer.claudePath, path.join(tools, 'claude'));
    assert.doesNotMatch(JSON.stringify(answer), /SECRET/);
  });

  test('telemetry switches round trip and keep the other settings', async (t) => {
    const home = makeHome(t);
    const env = await consoleEnv();
    await manager(t, home, ['scan'], env);
    for (const [arg, want] of [['on', true], ['off', false], ['on', true]]) {
      const r = await manager(t, home, ['telemetry', arg], env);
      assert.deepEqual(r.answer, { ok: true, telemetryOptIn: want });
      assert.equal((await manager(t, home, ['config'], env)).answer.telemetryOptIn, want);
    }
    assert.equal(typeof settingsOf(home).providerConsentBoot, 'string');
  });
});

describe('start-up cost', () => {
  // The panel runs status and config every ten seconds. The fetch and Web Crypto stacks come in
  // only through an ESM import of node:http or node:crypto; child processes only with the
  // provider scan, which status does not need.
  test('status and config load no more of Node.js than their work needs', async (t) => {
    const home = makeHome(t);
    const hook = path.join(home, 'builtins-hook.mjs');
    fs.writeFileSync(hook,
      "process.on('exit', () => process.stderr.write(`\\nLOADED ${process.moduleLoadList.join(',')}\\n`));\n");
    const env = { ...(await consoleEnv()), NODE_OPTIONS: `--import=${pathToFileURL(hook)}` };
    const loaded = async (sub) => {
      const r = await manager(t, home, [sub], env);
      assert.equal(r.answer.ok, true, sub);
      return /^LOADED (.*)$/m.exec(r.stderr)[1].split(',');
    };
    const status = await loaded('status');
    const config = await loaded('config');
    for (const [sub, list] of [['status', status], ['config', config]]) {
      assert.deepEqual(list.filter((m) => /undici|webcrypto/.test(m)), [], sub);
    }
    assert.equal(status.includes('NativeModule child_process'), false, 'status starts no process');
    assert.equal(config.includes('NativeModule child_process'), true, 'config runs the login shell');
  });
});
