// The store tells a changed value from an equal one: a poll that brings the same answer again
// wakes no view, and one that differs anywhere, however deep, wakes them.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { readProduct } from '../build.mjs';

let createStore;
before(async () => {
  globalThis.__CORVANTA_PRODUCT__ = readProduct();
  ({ createStore } = await import('../src/store.js'));
});

const status = () => ({
  easytier: { running: true },
  peers: [{ ipv4: '10.126.0.2', latMs: 12 }],
  network: { name: 'home', authBound: true },
});

describe('store.set', () => {
  // name, value before, value set, whether it counts as a change
  const cases = [
    ['the same answer again', status(), status(), false],
    ['a latency deep in a list', status(), { ...status(), peers: [{ ipv4: '10.126.0.2', latMs: 13 }] }, true],
    ['one more peer', status(), { ...status(), peers: [...status().peers, { ipv4: 'x' }] }, true],
    ['a field that appears', status(), { ...status(), traffic: { rxBytes: 0 } }, true],
    ['a field set to undefined rather than absent', { a: 1 }, { a: 1, b: undefined }, true],
    ['a list against an object with the same keys', { list: ['a'] }, { list: { 0: 'a' } }, true],
    ['null against an empty object', { v: null }, { v: {} }, true],
    ['text against a number', { port: '3100' }, { port: 3100 }, true],
    ['NaN again', { latMs: NaN }, { latMs: NaN }, false],
    ['an equal object made elsewhere', { a: { b: 1 } }, JSON.parse('{"a":{"b":1}}'), false],
    ['another date (no own keys to compare)', { at: new Date(0) }, { at: new Date(5000) }, true],
  ];
  for (const [name, first, second, changes] of cases) {
    test(name, () => {
      const store = createStore({ field: first, other: 1 });
      let runs = 0;
      store.subscribe(() => {
        runs += 1;
      });
      store.set({ field: second });
      assert.equal(runs, changes ? 1 : 0);
      // An equal value keeps the one already held, so views comparing by identity stay quiet.
      assert.equal(store.get().field, changes ? second : first);
    });
  }

  test('a patch that changes one of several fields wakes the views once and keeps the rest', () => {
    const kept = status();
    const store = createStore({ daemonStatus: kept, daemonOk: true, busy: false });
    const seen = [];
    store.subscribe((state) => seen.push(state));
    store.set({ daemonStatus: status(), daemonOk: true, busy: true });
    assert.equal(seen.length, 1);
    assert.equal(seen[0].daemonStatus, kept);
    assert.equal(seen[0].busy, true);
  });
});
