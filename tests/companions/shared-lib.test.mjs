// The helpers both companions load from desktop/lib: the reader of outside JSON and files, the
// clean-up of interrupted writes, the private folder and whole-file writes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import * as manager from '../../desktop/lib/json-input.js';
import { ensurePrivateDir, writeFileAtomic } from '../../desktop/lib/private-files.js';

describe('companion JSON input', () => {
  test('nesting is bounded before parsing; strings do not count', () => {
    const { parseBoundedJson, MAX_JSON_DEPTH } = manager;
    const nest = (n) => '['.repeat(n) + ']'.repeat(n);
    assert.deepEqual(parseBoundedJson('{"a":[1,{"b":"[[[{{{"}]}'), { a: [1, { b: '[[[{{{' }] });
    assert.equal(JSON.stringify(parseBoundedJson(nest(MAX_JSON_DEPTH))), nest(MAX_JSON_DEPTH));
    for (const text of [nest(MAX_JSON_DEPTH + 1), '['.repeat(1000000), `{"k":"\\\\"}${nest(600)}`]) {
      assert.throws(() => parseBoundedJson(text), { name: 'SyntaxError', message: '嵌套超过 512 层' });
    }
    assert.throws(() => parseBoundedJson('{"a":1} x'), SyntaxError);
  });

  test('a request body is read up to its bound; one byte more is refused and the connection closed', async (t) => {
    const LIMIT = 64 * 1024;
    const outcomes = [];
    const server = http.createServer(async (req, res) => {
      try {
        const text = await manager.readBoundedBody(req, LIMIT, () => Object.assign(new Error('过大'), { status: 413 }));
        outcomes.push(text.length);
        res.end('read');
      } catch (err) {
        outcomes.push(err.status);
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    t.after(() => server.close());
    const post = (bytes) => new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: server.address().port, method: 'POST' }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', () => resolve('closed'));
      req.end(Buffer.alloc(bytes, 'x'));
    });
    for (const [bytes, answer, read] of [[0, 200, 0], [LIMIT, 200, LIMIT], [LIMIT + 1, 'closed', 413], [LIMIT * 16, 'closed', 413]]) {
      outcomes.length = 0;
      assert.equal(await post(bytes), answer, `${bytes} bytes`);
      assert.deepEqual(outcomes, [read], `${bytes} bytes`);
    }
  });

  test('only regular files within the cap are read, at once', (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-json-input-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, 'f.json');
    fs.writeFileSync(file, '{"ok":true}');
    assert.equal(manager.readRegularFile(file), '{"ok":true}');
    assert.throws(() => manager.readRegularFile(path.join(dir, 'missing')), { code: 'ENOENT' });
    fs.writeFileSync(file, 'x'.repeat(2049));
    assert.throws(() => manager.readRegularFile(file, 2048), { code: 'EFBIG' });
    fs.rmSync(file);
    execFileSync('mkfifo', [file]);
    assert.throws(() => manager.readRegularFile(file), { code: 'EINVAL' });
    fs.rmSync(file);
    fs.symlinkSync('/dev/zero', file);
    assert.throws(() => manager.readRegularFile(file), { code: 'EINVAL' });
  });

  test("interrupted writes of ended processes go; a running writer's file and others' files stay", async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-json-input-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const ended = spawn(process.execPath, ['-e', '']);
    await new Promise((resolve) => ended.on('exit', resolve));
    const running = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 30000)']);
    t.after(() => running.kill());
    const names = {
      gone: [`s.json.${ended.pid}.0123abcd.tmp`],
      kept: [`s.json.${running.pid}.0123abcd.tmp`, `s.json.${process.pid}.0123abcd.tmp`,
        `other.json.${ended.pid}.0123abcd.tmp`, `s.json.${ended.pid}.0123abcd.tmp.bak`, 's.json'],
    };
    for (const name of [...names.gone, ...names.kept]) fs.writeFileSync(path.join(dir, name), 'x');
    manager.removeInterruptedWrites(path.join(dir, 's.json'));
    assert.deepEqual(fs.readdirSync(dir).sort(), [...names.kept].sort());
  });

  test('a private folder is made or tightened to the owner; a whole write leaves no sibling', (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'crv-private-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const made = path.join(dir, 'a', 'b');
    ensurePrivateDir(made);
    assert.equal(fs.statSync(made).mode & 0o777, 0o700);
    fs.chmodSync(made, 0o755);
    ensurePrivateDir(made);
    assert.equal(fs.statSync(made).mode & 0o777, 0o700);

    const file = path.join(made, 's.json');
    fs.writeFileSync(file, 'one', { mode: 0o644 });
    writeFileAtomic(file, 'two');
    assert.equal(fs.readFileSync(file, 'utf8'), 'two');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600, 'the new file is private');
    assert.deepEqual(fs.readdirSync(made), ['s.json']);
    assert.throws(() => writeFileAtomic(path.join(made, 'missing', 'x'), 'x'), { code: 'ENOENT' });
    assert.deepEqual(fs.readdirSync(made), ['s.json']);
  });
});
