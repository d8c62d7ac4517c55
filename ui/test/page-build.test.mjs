// The built page: the script the window runs first carries neither the account client nor the QR
// code painter, the account client is its sign-in and table parts only, and every chunk a script
// loads is written beside it (the program embeds that folder and nothing else).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildPage, buildScripts } from '../build.mjs';

const packageOf = (input) => /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(input)?.[1] ?? null;
const packagesIn = (file) => new Set(file.inputs.map(packageOf).filter(Boolean));

describe('page script chunks', () => {
  let files;
  before(async () => {
    files = await buildScripts();
  });

  test('the entry holds the page and no library loaded on first use', () => {
    const [entry] = files;
    assert.ok(entry.inputs.some((input) => input.endsWith('ui/src/main.js')), 'main.js comes first');
    assert.deepEqual([...packagesIn(entry)], []);
    // Still reachable, but only through import().
    for (const lazy of ['ui/src/account-client.js', 'ui/src/views/qr-area.js']) {
      const holder = files.find((file) => file.inputs.some((input) => input.endsWith(lazy)));
      assert.ok(holder, `${lazy} is built`);
    }
  });

  test('the account client brings its sign-in and table parts, and nothing else of the kit', () => {
    const account = files.find((file) => file.inputs.some((i) => i.endsWith('ui/src/account-client.js')));
    assert.notEqual(account, files[0], 'the account client is a chunk of its own');
    const all = new Set(files.flatMap((file) => [...packagesIn(file)]));
    assert.ok(packagesIn(account).has('@supabase/auth-js'));
    assert.ok(packagesIn(account).has('@supabase/postgrest-js'));
    for (const unused of [
      '@supabase/supabase-js',
      '@supabase/realtime-js',
      '@supabase/phoenix',
      '@supabase/storage-js',
      '@supabase/functions-js',
    ]) {
      assert.ok(!all.has(unused), `${unused} is bundled`);
    }
    const qr = files.find((file) => packagesIn(file).has('qrcode'));
    assert.ok(qr && qr !== files[0] && qr !== account, 'the QR code painter is a chunk of its own');
  });
});

describe('built page folder', () => {
  let dir;
  let built;
  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'page-build-'));
    built = await buildPage(dir);
  });
  after(() => rmSync(dir, { recursive: true, force: true }));

  test('the markup loads the entry as a module; every import names a file in the folder', () => {
    const html = readFileSync(path.join(dir, 'index.html'), 'utf8');
    assert.match(html, new RegExp(`<script type="module" src="/assets/${built.scriptName}"></script>`));
    const scripts = readdirSync(path.join(dir, 'assets')).filter((name) => name.endsWith('.js'));
    assert.deepEqual(scripts.sort(), [built.scriptName, ...built.chunks].sort());
    assert.ok(built.chunks.length >= 2, 'the account client and the QR painter are separate files');
    for (const name of scripts) {
      const code = readFileSync(path.join(dir, 'assets', name), 'utf8');
      const specifiers = [...code.matchAll(/\b(?:from|import)\s*\(?\s*"(\.[^"]+)"/g)].map((m) => m[1]);
      for (const specifier of specifiers) {
        assert.ok(existsSync(path.join(dir, 'assets', specifier)), `${name} imports missing ${specifier}`);
      }
    }
  });
});
