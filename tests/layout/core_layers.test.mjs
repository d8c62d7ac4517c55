// The core's folders depend in one direction: base, then bridge, then the features, then app.
// A feature folder never reaches into another feature, so each can be read (and moved) alone.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const core = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/core');
const LAYER = {
  base: 0,
  bridge: 1,
  daemon: 2,
  installer: 2,
  manager: 2,
  settings: 2,
  tray: 2,
  app: 3,
};

function sources(folder) {
  return readdirSync(folder, { recursive: true })
    .filter((name) => /\.(cpp|hpp|in)$/.test(name))
    .map((name) => path.join(folder, name));
}

// Every `#include "folder/…"` of the core, as [from-folder, to-folder, file].
function coreIncludes(root = core) {
  const edges = [];
  for (const folder of readdirSync(root, { withFileTypes: true })) {
    if (!folder.isDirectory()) continue;
    for (const file of sources(path.join(root, folder.name))) {
      for (const [, target] of readFileSync(file, 'utf8').matchAll(/^\s*#\s*include\s+"([^"/]+)\//gm)) {
        edges.push([folder.name, target, path.relative(root, file)]);
      }
    }
  }
  return edges;
}

test('every core folder has a layer', () => {
  const folders = readdirSync(core, { withFileTypes: true }).filter((e) => e.isDirectory());
  for (const folder of folders) {
    assert.ok(folder.name in LAYER, `src/core/${folder.name} is not placed in a layer`);
  }
});

test('core folders include only their own or lower layers, and features never each other', () => {
  const wrong = coreIncludes()
    .filter(([from, to]) => from !== to && !(LAYER[to] < LAYER[from]))
    .map(([from, to, file]) => `${file} (${from}) includes ${to}/`);
  assert.deepEqual(wrong, []);
});
