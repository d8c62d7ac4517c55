// product.json is the one place of the version, the daemon's address, the account service's
// development address, the console's default port, the token locations and the status colours.
// The program reads it through a generated header, the page through the build, the companions
// through desktop/lib/product.js, the tests and benchmarks through tests/helpers/product.mjs
// (C++: product::). This looks through all of them for values written out again.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { readProduct } from '../../ui/build.mjs';

const ROOT = path.resolve(import.meta.dirname, '..', '..');
const product = readProduct();

// Code and markup only; READMEs describe the values for people. Every top-level folder is
// looked through, so a new one cannot hold a copy unseen; build trees are not the sources.
const SCANNED = readdirSync(ROOT).filter((name) =>
  name !== 'product.json' && name !== 'node_modules' && !name.endsWith('.md') && !name.startsWith('.') &&
  !name.startsWith('build'));
const EXTENSIONS = new Set(['.js', '.mjs', '.cjs', '.sh', '.html', '.css', '.json', '.svg', '.cpp', '.hpp', '.in',
  '.cmake', '.txt', '.desktop', '.xml', '.sql']);

const VALUES = [
  ['version', product.version],
  ['daemon address', `${product.daemon.host}:${product.daemon.port}`],
  ['daemon port', String(product.daemon.port)],
  ['account service development URL', product.accountService.developmentUrl],
  ['account service port', new URL(product.accountService.developmentUrl).port],
  ['account service development key', product.accountService.developmentKey],
  ['console default port', String(product.console.defaultPort)],
  ...Object.entries(product.daemon.productionTokenFile).map(([platform, file]) => [`production token file (${platform})`, file]),
  ['user token file', product.daemon.userTokenFile],
  ...Object.entries(product.statusColors).map(([state, colour]) => [`${state} colour`, colour]),
];

// Places that still write a value out, and why; `read` picks the value from the file, which must
// be product.json's.
const KNOWN_COPIES = [
  {
    file: 'src/core/daemon/client.hpp',
    read: /与 ~\/(\S+) 都不可用/,
    value: product.daemon.userTokenFile,
    why: 'the fixed failure text tells the user where the token is',
  },
  {
    file: 'desktop/daemon/engine.js',
    read: /见 ~\/([^）]+)）/,
    value: product.daemon.userTokenFile,
    why: 'the refusal tells the user where the token is',
  },
];

// The same characters in another role: not a copy of a product value.
const SAME_VALUE = [
  { file: 'ui/style.css', line: /--gray: #666666;/, why: 'the muted text colour of the palette' },
  { file: 'ui/brand/motif-white.svg', line: /#ff6b4a/i, why: "the logo's coral" },
  { file: 'ui/test/layout.test.mjs', line: /'#ff6b4a'\);/, why: "the logo's test" },
  { file: 'package-lock.json', line: /"version": "\d+\.\d+\.\d+"/, why: 'versions of npm packages' },
  { file: 'resources/icon.svg', line: /fill="#(ff6b4a|7bc96f)"/i, why: "the icon's drawing in the brand's colours" },
  { file: 'cmake/release.cmake', line: /"\d+\.\d+\.\d+\|\d{4}-\d{2}-\d{2}\|/, why: 'the list of releases, each version with its date' },
];

function files(entry) {
  const full = path.join(ROOT, entry);
  let listing;
  try {
    listing = readdirSync(full, { withFileTypes: true });
  } catch (error) {
    if (error.code === 'ENOTDIR') return [entry];
    throw error;
  }
  return listing.flatMap((child) => {
    if (child.name === 'node_modules' || child.name.startsWith('.')) return [];
    const name = path.join(entry, child.name);
    if (child.isDirectory()) return files(name);
    return EXTENSIONS.has(path.extname(child.name)) ? [name] : [];
  });
}

function occurrences(text, value) {
  // Not inside a longer number or version: 19527 is not 195270, 0.9.18 is not 10.9.18.
  const escaped = value.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  const pattern = new RegExp(`(?<![\\d.])${escaped}(?!\\d|\\.\\d)`, 'i');
  return text
    .split('\n')
    .map((line, index) => ({ line, number: index + 1 }))
    .filter(({ line }) => pattern.test(line));
}

describe('shared values', () => {
  test('product.json holds every value the others read', () => {
    assert.match(product.version, /^\d+\.\d+\.\d+$/);
    assert.ok(Number.isInteger(product.daemon.port) && product.daemon.port > 0);
    assert.ok(product.daemon.host && product.daemon.productionTokenFile && product.daemon.userTokenFile);
    assert.match(product.accountService.developmentUrl, /^http:\/\/[^/]+:\d+$/);
    assert.ok(Number.isInteger(product.console.defaultPort) && product.console.defaultPort > 0);
    assert.deepEqual(Object.keys(product.statusColors).sort(), ['connecting', 'error', 'offline', 'p2p', 'relay']);
    for (const colour of Object.values(product.statusColors)) assert.match(colour, /^#[0-9a-f]{6}$/i);
  });

  test('each known copy still holds product.json\'s value', () => {
    for (const copy of KNOWN_COPIES) {
      const match = copy.read.exec(readFileSync(path.join(ROOT, copy.file), 'utf8'));
      assert.ok(match, `${copy.file}: ${copy.read} no longer matches; update the table`);
      assert.equal(match[1], copy.value, `${copy.file} drifted from product.json (${copy.why})`);
    }
    for (const same of SAME_VALUE) {
      assert.match(readFileSync(path.join(ROOT, same.file), 'utf8'), same.line, `${same.file}: stale entry`);
    }
  });

  test('no other copy in the program, the page, the companions, the tests, the benchmarks or the npm manifest', () => {
    const copies = [];
    const self = path.relative(ROOT, import.meta.filename); // names the values it looks for
    for (const file of SCANNED.flatMap(files).filter((f) => f !== self)) {
      const text = readFileSync(path.join(ROOT, file), 'utf8');
      for (const [what, value] of VALUES) {
        for (const { line, number } of occurrences(text, value)) {
          const known = KNOWN_COPIES.some((c) => c.file === file && c.read.test(line));
          const other = SAME_VALUE.some((s) => s.file === file && s.line.test(line));
          if (!known && !other) copies.push(`${file}:${number}: ${what} ${value}: ${line.trim()}`);
        }
      }
    }
    assert.deepEqual(copies, [], `read these from product.json instead:\n${copies.join('\n')}`);
  });

  test('the npm manifest carries no version of its own', () => {
    for (const file of ['package.json', 'package-lock.json']) {
      const manifest = JSON.parse(readFileSync(path.join(ROOT, file), 'utf8'));
      assert.equal(manifest.version, undefined, file);
      assert.equal(manifest.packages?.['']?.version, undefined, file);
    }
  });
});
