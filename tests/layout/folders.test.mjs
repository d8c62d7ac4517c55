// What ships sits apart from what only develops or tests it. `desktop/` and `app-tools/` ship in
// the resource folder (desktop/X becomes <resource folder>/X); `account-service/` (deployable on a
// server) and `dev-tools/` never do. Shipped code may only load shipped code, and no module's
// relative import points at a file that is not there (a move that missed a reference).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

const ROOT = path.resolve(import.meta.dirname, '..', '..');
const RESOURCES = process.env.CORVANTA_TEST_RESOURCE_DIR || path.join(ROOT, 'build', 'share', 'corvanta');
const SHIPPED = ['desktop', 'app-tools'];
const NOT_SHIPPED = ['account-service', 'dev-tools'];
// Folders whose JavaScript is looked through for imports that lead nowhere.
const JS_FOLDERS = [...SHIPPED, ...NOT_SHIPPED, 'ui', 'tests', 'bench', 'scripts'];
// Files that hold sample sources as text, with imports of modules that are not meant to exist.
const SAMPLES = new Set(['ui/test/structure.test.mjs']);
const IMPORT_MAP = JSON.parse(readFileSync(path.join(ROOT, 'package.json'), 'utf8')).imports;

// Files under `dir` (relative to it); symbolic links and node_modules are not followed.
function walk(dir) {
  const out = [];
  const visit = (rel) => {
    for (const entry of readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const name = path.join(rel, entry.name);
      if (entry.name === 'node_modules' || entry.name.startsWith('.')) continue;
      if (entry.isDirectory()) visit(name);
      else if (entry.isFile()) out.push(name);
    }
  };
  visit('');
  return out;
}

const digest = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// The module specifiers a JavaScript source loads: static imports and re-exports, and dynamic
// imports and require() with a literal name.
function specifiers(code) {
  const text = code.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const found = [];
  const patterns = [
    /^\s*(?:import|export)\s[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/gm,
    /^\s*import\s*['"]([^'"]+)['"]/gm,
    /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
    /\brequire\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  for (const pattern of patterns) for (const [, name] of text.matchAll(pattern)) found.push(name);
  return found;
}

// The repository file a specifier of `from` (relative to the root) names, or null for a package
// or a Node.js builtin.
function target(from, specifier, imports = IMPORT_MAP) {
  if (specifier.startsWith('.')) return path.normalize(path.join(path.dirname(from), specifier));
  for (const [pattern, replacement] of Object.entries(imports)) {
    const prefix = pattern.replace(/\*$/, '');
    if (specifier.startsWith(prefix)) {
      return path.normalize(replacement.replace(/\*$/, '') + specifier.slice(prefix.length));
    }
  }
  return null;
}

const within = (file, folders) => folders.some((folder) => file.startsWith(`${folder}/`));

// Faults of one module: imports leading nowhere, and a shipped module loading an unshipped one.
function importFaults(from, code, exists, imports = IMPORT_MAP) {
  const faults = [];
  for (const specifier of specifiers(code)) {
    const file = target(from, specifier, imports);
    if (file === null) continue;
    if (!exists(file)) faults.push(`${from}: ${specifier} names no file`);
    else if (within(from, SHIPPED) && !within(file, SHIPPED)) faults.push(`${from}: ships, but loads ${file}`);
  }
  return faults;
}

describe('folders', () => {
  test('the import checker finds missing files and shipped code that loads what does not ship', () => {
    const present = new Set(['desktop/lib/product.js', 'account-service/store.js', 'ui/src/device-label.js',
      'desktop/daemon/lib/state.js', 'app-tools/lib/settings.js']);
    const exists = (file) => present.has(file);
    const imports = { '#companion/*': './desktop/lib/*' };
    const cases = [
      ['desktop/daemon/engine.js', "import { s } from './lib/state.js';", []],
      ['desktop/daemon/engine.js', "import { product } from '#companion/product.js';", []],
      ['app-tools/x.js', "const { a } = require('./lib/settings.js'); import fs from 'node:fs'; import ws from 'ws';", []],
      ['desktop/daemon/engine.js', "import { S } from '../../account-service/store.js';",
        ['desktop/daemon/engine.js: ships, but loads account-service/store.js']],
      ['app-tools/x.js', "const m = await import('../ui/src/device-label.js');",
        ['app-tools/x.js: ships, but loads ui/src/device-label.js']],
      ['account-service/rest.js', "import { r } from '../ui/src/device-label.js';", []],
      ['tests/a.test.mjs', "import { x } from '../desktop/cloud/store.js';",
        ['tests/a.test.mjs: ../desktop/cloud/store.js names no file']],
      ['desktop/lib/a.js', "export { gone } from '#companion/gone.js';", ['desktop/lib/a.js: #companion/gone.js names no file']],
      ['desktop/lib/a.js', "// import x from './gone.js';\n/* import y from './gone.js'; */", []],
    ];
    for (const [from, code, faults] of cases) {
      assert.deepEqual(importFaults(from, code, exists, imports), faults, `${from}: ${code}`);
    }
  });

  test('every relative import resolves to a file, and shipped code loads only shipped code', () => {
    const faults = [];
    for (const folder of JS_FOLDERS) {
      for (const rel of walk(path.join(ROOT, folder))) {
        if (!/\.(m?js|cjs)$/.test(rel)) continue;
        const from = path.join(folder, rel);
        if (SAMPLES.has(from)) continue;
        const code = readFileSync(path.join(ROOT, from), 'utf8');
        faults.push(...importFaults(from, code, (file) => existsSync(path.join(ROOT, file))));
      }
    }
    assert.deepEqual(faults, []);
  });

  test('desktop/ holds exactly what ships: each file is in the resource folder the build fills', () => {
    assert.ok(existsSync(RESOURCES), `no resource folder at ${RESOURCES}: build first`);
    const missing = walk(path.join(ROOT, 'desktop'))
      .filter((rel) => path.basename(rel) !== 'README.md')
      .filter((rel) => {
        const copy = path.join(RESOURCES, rel);
        return !existsSync(copy) || digest(copy) !== digest(path.join(ROOT, 'desktop', rel));
      });
    assert.deepEqual(missing, [], 'in desktop/ but not shipped as it is: ship it or move it out of desktop/');
  });

  test('nothing of account-service/ or dev-tools/ is in the resource folder', () => {
    const developing = new Map();
    for (const folder of NOT_SHIPPED) {
      for (const rel of walk(path.join(ROOT, folder))) {
        if (path.basename(rel) === 'README.md') continue;
        developing.set(digest(path.join(ROOT, folder, rel)), path.join(folder, rel));
      }
    }
    // Links (the bundled Node.js runtime, the console's modules) are not walked.
    const leaked = [];
    for (const rel of walk(RESOURCES)) {
      const same = developing.get(digest(path.join(RESOURCES, rel)));
      if (same || NOT_SHIPPED.some((folder) => rel.split(path.sep).includes(folder))) {
        leaked.push(same ? `${rel} (${same})` : rel);
      }
    }
    assert.deepEqual(leaked, []);
  });
});
