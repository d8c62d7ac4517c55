// corvantactl against a daemon and a console manager that answer with too much: every command
// must end within its time limit with a clear refusal, print only safe text, and stay small.
// Memory is corvantactl's peak resident size, as GNU time reports it when the program ends. For a
// console manager run the figure is the larger of corvantactl's and the script's Node.js (the
// kernel folds a reaped child's peak into its parent's), so it bounds corvantactl from above.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { NODE, REPO, baseEnv, cleanup, makeHome } from './helpers.mjs';
import { DAEMON_COMMANDS, sampleArguments } from '../helpers/contract.mjs';
import { PRODUCT } from '../helpers/product.mjs';

const CTL = process.env.CORVANTA_TEST_CLI || path.join(REPO, 'build', 'bin', 'corvantactl');
const DAEMON_PORT = PRODUCT.daemon.port; // the core always talks to the fixed address
const MiB = 1 << 20;
const KiB = 1 << 10;
// corvantactl's bound for any daemon or manager output.
const MAX_RSS_KIB = 64 * 1024;

// The daemon commands with their time limits and answer caps (bytes, values), from the core's table.
const COMMANDS = DAEMON_COMMANDS.map((c) => ({
  name: c.name, path: c.daemon.path, args: sampleArguments(c), limit: c.daemon.timeLimitSeconds,
  bytes: c.daemon.maxBytes, values: c.daemon.maxValues,
}));

/** A JSON object of exactly `bytes` bytes holding `values` values (the object, one array, numbers). */
function sized(bytes, values) {
  const numbers = Array(Math.max(0, values - 3)).fill('0').join(',');
  const head = `{"p":[${numbers}],"s":"`;
  const tail = '"}';
  assert.ok(head.length + tail.length <= bytes, `${values} values do not fit in ${bytes} bytes`);
  return head + 'x'.repeat(bytes - head.length - tail.length) + tail;
}

// The hostile answers, each written as a function of the command's caps. `expect` is what
// corvantactl must end with: 'ok' (the value, unchanged) or a pattern of its error text.
const SHAPES = [
  { name: 'at both caps', body: (c) => sized(c.bytes, c.values), expect: 'ok' },
  { name: 'one byte past the byte cap', body: (c) => sized(c.bytes + 1, 10), expect: /^daemon 响应过大：.* 的应答超过 \d+ [KM]iB 的上限，已停止读取\n$/ },
  { name: 'one value past the value cap', body: (c) => sized(Math.min(c.bytes, 4 * c.values + 64), c.values + 1), expect: /^daemon 响应过大：应答超过 \d+ 个值的上限\n$/ },
  { name: '30 MiB flat string', stream: 30 * MiB, piece: () => '"' + 'x'.repeat(64 * KiB - 1), expect: /^daemon 响应过大/ },
  { name: 'ten million empty objects', stream: 30 * MiB, first: '[{}', piece: () => ',{}'.repeat(20 * KiB), expect: /^daemon 响应过大/ },
  { name: '63 MiB of empty arrays', stream: 63 * MiB, first: '[[]', piece: () => ',[]'.repeat(20 * KiB), expect: /^daemon 响应过大/ },
  { name: 'failure with a huge message', status: 500, stream: 30 * MiB, first: '{"message":"', piece: () => 'm'.repeat(64 * KiB), expect: /^daemon HTTP 500：daemon 未说明原因\n$/ },
];

/** A stand-in daemon on the fixed port: `answer(req, res)` decides per request. */
async function standInDaemon(t, answer) {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => answer(req, res));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(DAEMON_PORT, '127.0.0.1', resolve);
  });
  cleanup(t, () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
}

/** Writes `total` bytes made of `first` and then `piece()` repeated, as fast as the reader takes them. */
function stream(res, total, first, piece) {
  let sent = 0;
  const write = () => {
    while (sent < total) {
      const chunk = sent === 0 && first ? first : piece();
      sent += chunk.length;
      if (!res.write(chunk)) {
        res.once('drain', write);
        return;
      }
    }
    res.end();
  };
  res.on('error', () => {});
  write();
}

/**
 * Runs corvantactl under GNU time: exit code, raw standard output and error, wall time, and the
 * peak resident size in KiB.
 */
function ctl(home, resources, command, args, env = {}) {
  const rssFile = path.join(home, `rss-${process.hrtime.bigint()}`);
  const argv = ['-q', '-f', '%M', '-o', rssFile, CTL, '--resource-dir', resources, command];
  if (args) argv.push(JSON.stringify(args));
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const child = spawn('/usr/bin/time', argv, { env: baseEnv(home, { CORVANTA_NODE: NODE, ...env }) });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    const timer = setTimeout(() => child.kill('SIGKILL'), 200000);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({
        code,
        seconds: (performance.now() - started) / 1000,
        stdout: Buffer.concat(out),
        stderr: Buffer.concat(err),
        rssKiB: Number(fs.readFileSync(rssFile, 'utf8').trim()),
      });
    });
  });
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });
// C0 controls other than line feed, DEL and the C1 controls: what a terminal would act on.
const TERMINAL_CONTROLS = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/u;

/** The printed text, which must be valid UTF-8 without anything a terminal would obey. */
function safeText(bytes) {
  const text = strictUtf8.decode(bytes);
  assert.doesNotMatch(text, TERMINAL_CONTROLS, JSON.stringify(text.slice(0, 200)));
  return text;
}

function homeWithToken(t) {
  const home = makeHome(t);
  fs.mkdirSync(path.join(home, '.corvanta'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, PRODUCT.daemon.userTokenFile), 'stand-in-token\n', { mode: 0o600 });
  return home;
}

function emptyResources(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-res-'));
  cleanup(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

describe('hostile daemon answers', () => {
  test('every command ends within its limit, refuses what is past its caps, and stays under 64 MiB', async (t) => {
    assert.ok(fs.existsSync(CTL), `corvantactl not found at ${CTL}`);
    let current;
    await standInDaemon(t, (req, res) => {
      const { shape, command } = current;
      res.statusCode = shape.status ?? 200;
      res.setHeader('content-type', 'application/json');
      assert.equal(req.url, command.path);
      if (shape.stream) stream(res, shape.stream, shape.first, shape.piece);
      else res.end(shape.body(command));
    });
    const home = homeWithToken(t);
    const resources = emptyResources(t);
    const rows = [];
    for (const command of COMMANDS) {
      for (const shape of SHAPES) {
        current = { command, shape };
        const r = await ctl(home, resources, command.name, command.args);
        const what = `${command.name}, ${shape.name}`;
        const stderr = safeText(r.stderr);
        if (shape.expect === 'ok') {
          assert.equal(r.code, 0, `${what}: ${stderr}`);
          assert.deepEqual(JSON.parse(safeText(r.stdout)), JSON.parse(shape.body(command)), what);
        } else {
          assert.equal(r.code, 1, what);
          assert.match(stderr, shape.expect, what);
        }
        // The largest allowed answer is parsed in a small fraction of the limit; refusals come
        // as soon as a cap is passed.
        assert.ok(r.seconds < command.limit / 4, `${what}: ${r.seconds.toFixed(2)} s of ${command.limit} s`);
        assert.ok(r.rssKiB < MAX_RSS_KIB, `${what}: peak ${r.rssKiB} KiB`);
        rows.push(`${what}: ${r.seconds.toFixed(3)} s, ${(r.rssKiB / 1024).toFixed(1)} MiB`);
      }
    }
    t.diagnostic(rows.join('\n'));
  });

  test('a body that trickles past the limit ends the call within a second of it', async (t) => {
    await standInDaemon(t, (req, res) => {
      res.setHeader('content-type', 'application/json');
      res.write('[');
      const timer = setInterval(() => res.write('0,'), 100);
      res.on('close', () => clearInterval(timer));
    });
    const home = homeWithToken(t);
    const r = await ctl(home, emptyResources(t), 'daemon_services');
    assert.equal(r.code, 1);
    assert.match(safeText(r.stderr), /^daemon 响应不是合法 JSON：应答未能在 10 秒内读完（/);
    assert.ok(r.seconds >= 9.5 && r.seconds < 11, `${r.seconds} s`);
  });

  test('texts from the daemon reach the terminal escaped and as valid UTF-8', async (t) => {
    const answers = [
      [500, Buffer.from('{"message":"\\u001b[2J\\u001b]0;owned\\u0007第一行\\r\\n第二行\\u0000\\u009b31m"}')],
      [500, Buffer.concat([Buffer.from('{"message":"bad '), Buffer.from([0xff, 0xfe]), Buffer.from('"}')])],
      [200, Buffer.concat([Buffer.from('{"a":"'), Buffer.from([0xc3, 0x28]), Buffer.from('"}')])],
      [200, Buffer.from('{"name":"\\u009b\\u007f\\u001b","ok":true}')],
    ];
    let next = 0;
    await standInDaemon(t, (req, res) => {
      const [status, body] = answers[next++];
      res.statusCode = status;
      res.end(body);
    });
    const home = homeWithToken(t);
    const resources = emptyResources(t);

    const escaped = await ctl(home, resources, 'daemon_status');
    assert.equal(escaped.code, 1);
    assert.equal(safeText(escaped.stderr),
      'daemon HTTP 500：\\u001b[2J\\u001b]0;owned\\u0007第一行\\u000d\n第二行\\u0000\\u009b31m\n');

    // Bytes that are no UTF-8 become U+FFFD: the explanation and the answer still arrive, valid.
    const invalid = await ctl(home, resources, 'daemon_status');
    assert.equal(safeText(invalid.stderr), 'daemon HTTP 500：bad \ufffd\ufffd\n');

    const replaced = await ctl(home, resources, 'daemon_status');
    assert.equal(replaced.code, 0);
    assert.deepEqual(JSON.parse(safeText(replaced.stdout)), { a: '\ufffd(' });

    // Standard output is JSON whose controls are escapes: the same value, nothing raw.
    const value = await ctl(home, resources, 'daemon_status');
    assert.equal(value.code, 0);
    assert.deepEqual(JSON.parse(safeText(value.stdout)), { name: '\u009b\u007f\u001b', ok: true });
  });
});

describe('hostile console manager', () => {
  /** A resource folder whose manager script is `script`, run by this Node.js. */
  function managerResources(t, script) {
    const dir = emptyResources(t);
    fs.mkdirSync(path.join(dir, 'app-tools'));
    fs.writeFileSync(path.join(dir, 'app-tools', 'tidedeck-manager.js'), script);
    return dir;
  }

  const flood = (stream) =>
    `const line = 'x'.repeat(65535) + '\\n';\n` +
    `const go = () => { while (${stream}.write(line)); ${stream}.once('drain', go); };\ngo();\n`;

  test('a flood on either stream ends at the cap, quickly and within 64 MiB', async (t) => {
    const home = makeHome(t);
    const cases = [
      [flood('process.stdout'), 'tidedeck-manager status 的标准输出超过 1 MiB，已终止\n'],
      [flood('process.stderr'), 'tidedeck-manager status 的标准错误超过 1 MiB，已终止\n'],
      // Just under the cap: an answer line of nearly 1 MiB is still an answer.
      [`process.stdout.write(JSON.stringify({ ok: true, pad: 'p'.repeat(${MiB - 64}) }) + '\\n');\n`, null],
    ];
    const rows = [];
    for (const [script, error] of cases) {
      const r = await ctl(home, managerResources(t, script), 'tidedeck_status');
      rows.push(`${error ?? 'answer just under the cap'}: ${r.seconds.toFixed(3)} s, ${(r.rssKiB / 1024).toFixed(1)} MiB`);
      assert.ok(r.rssKiB < MAX_RSS_KIB, `peak ${r.rssKiB} KiB`);
      assert.ok(r.seconds < 20, `${r.seconds} s`);
      if (error) {
        assert.equal(r.code, 1);
        assert.equal(safeText(r.stderr), error);
      } else {
        assert.equal(r.code, 0, safeText(r.stderr));
        assert.equal(JSON.parse(safeText(r.stdout)).pad.length, MiB - 64);
      }
    }
    t.diagnostic(rows.join('\n'));
  });

  test('its error text reaches the terminal escaped', async (t) => {
    const home = makeHome(t);
    const script = `console.log(JSON.stringify({ ok: false, error: '\\u001b[31m红\\u0007\\r', hint: '\\u009b2J' }));\n`;
    const r = await ctl(home, managerResources(t, script), 'tidedeck_status');
    assert.equal(r.code, 1);
    assert.equal(safeText(r.stderr), '\\u001b[31m红\\u0007\\u000d（\\u009b2J）\n');
  });
});
