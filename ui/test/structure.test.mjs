// The page's module structure: no import cycles under ui/src, and dependencies in one direction:
// the store, selectors and text helpers at the bottom, actions above them, views that only read,
// and main.js wiring views to actions.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

const SRC = path.resolve(import.meta.dirname, '..', 'src');

function stripComments(code) {
  return code.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`])\/\/.*$/gm, '$1');
}

// Relative module specifiers of `import … from`, `export … from`, bare `import '…'` and
// `import('…')`.
export function importsOf(code) {
  const found = [];
  const patterns = [
    /\b(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/g,
    /\bimport\s*['"]([^'"]+)['"]/g,
    /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
  ];
  const text = stripComments(code);
  for (const pattern of patterns) {
    for (const match of text.matchAll(pattern)) found.push(match[1]);
  }
  return found.filter((specifier) => specifier.startsWith('.'));
}

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(full);
    return entry.name.endsWith('.js') ? [full] : [];
  });
}

// { 'actions/reads.js': ['store.js', …] }, names relative to ui/src.
function importGraph() {
  const graph = {};
  for (const file of sourceFiles(SRC)) {
    const name = path.relative(SRC, file);
    graph[name] = importsOf(readFileSync(file, 'utf8')).map((specifier) => {
      const target = path.resolve(path.dirname(file), specifier);
      assert.ok(existsSync(target), `${name} imports ${specifier}, which does not exist`);
      return path.relative(SRC, target);
    });
  }
  return graph;
}

// One cycle as a path that starts and ends at the same module, or null.
export function findCycle(graph) {
  const state = new Map(); // module → 'open' while on the walk's path, 'done' after
  const trail = [];
  const visit = (node) => {
    if (state.get(node) === 'done') return null;
    if (state.get(node) === 'open') return [...trail.slice(trail.indexOf(node)), node];
    state.set(node, 'open');
    trail.push(node);
    for (const next of graph[node] ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    trail.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of Object.keys(graph).sort()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

function reachable(graph, start) {
  const seen = new Set();
  const walk = (node) => {
    for (const next of graph[node] ?? []) {
      if (seen.has(next)) continue;
      seen.add(next);
      walk(next);
    }
  };
  walk(start);
  return seen;
}

describe('the checks themselves', () => {
  test('import statements are read in every form, comments ignored', () => {
    const code = `
      import a from './a.js';
      import {
        b1,
        b2,
      } from "./b.js";
      import * as c from './c.js';
      import './d.js';
      export { e } from './e.js';
      export * from './f.js';
      const g = await import('./g.js');
      import qr from 'qrcode';
      // import x from './commented.js';
      /* import y from './blocked.js'; */
      const url = 'http://example.test'; // from './not-an-import.js'
    `;
    assert.deepEqual(importsOf(code).sort(), ['./a.js', './b.js', './c.js', './d.js', './e.js', './f.js', './g.js']);
  });

  test('cycles are found whatever their length, and only cycles', () => {
    const cases = [
      ['a chain', { a: ['b'], b: ['c'], c: [] }, null],
      ['a diamond', { a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
      ['two modules', { a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
      ['three modules behind a fourth', { x: ['a'], a: ['b'], b: ['c'], c: ['a'] }, ['a', 'b', 'c', 'a']],
      ['a module importing itself', { a: ['a'] }, ['a', 'a']],
    ];
    for (const [name, graph, cycle] of cases) assert.deepEqual(findCycle(graph), cycle, name);
  });
});

describe('ui/src', () => {
  const graph = importGraph();
  const modules = Object.keys(graph);
  const under = (folder) => modules.filter((m) => m.startsWith(`${folder}/`));
  // The two modules through which the page leaves itself: the shell and the account service.
  const PAGE_EXITS = ['shell.js', 'account-service.js'];

  test('has no import cycle', () => {
    const cycle = findCycle(graph);
    assert.equal(cycle, null, cycle && `import cycle: ${cycle.join(' → ')}`);
  });

  test('a view never reaches an action, and nothing but main.js reaches a view', () => {
    assert.ok(under('views').length > 0 && under('actions').length > 0);
    for (const view of under('views')) {
      const reached = [...reachable(graph, view)].filter((m) => m.startsWith('actions/'));
      assert.deepEqual(reached, [], `${view} reaches actions`);
    }
    for (const module of modules.filter((m) => m !== 'main.js' && !m.startsWith('views/'))) {
      const views = graph[module].filter((m) => m.startsWith('views/'));
      assert.deepEqual(views, [], `${module} imports views`);
    }
  });

  test('views talk to neither the shell nor the account service; actions leave the page to views', () => {
    // A renamed module would otherwise make this check pass by finding nothing.
    for (const exit of PAGE_EXITS) assert.ok(modules.includes(exit), `${exit} is not a page module`);
    for (const view of under('views')) {
      const reached = [...reachable(graph, view)].filter((m) => PAGE_EXITS.includes(m));
      assert.deepEqual(reached, [], `${view} reaches the shell or the account service`);
    }
    for (const action of under('actions')) {
      assert.ok(!reachable(graph, action).has('dom.js'), `${action} reaches the page's elements`);
    }
  });

  test('the store, the selectors and the text helpers stay pure', () => {
    const pure = ['store.js', 'selectors.js', 'format.js', 'platform.js', 'product.js', 'preferences.js'];
    for (const module of pure) {
      for (const dependency of reachable(graph, module)) {
        assert.ok(pure.includes(dependency), `${module} reaches ${dependency}`);
      }
    }
  });
});
