// The gate's placeholder mosaic: its generator must reproduce the fixed pattern exactly.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { createMosaicGenerator, mosaicCells, paintMosaic } from '../src/mosaic.js';

test('the generator runs in double precision, not exact integers', () => {
  const next = createMosaicGenerator();
  const states = [];
  for (let i = 0; i < 3; i++) {
    const value = next();
    states.push(next.state());
    assert.equal(value, next.state() / 2147483647);
  }
  assert.deepEqual(states, [1114706016, 1197566208, 1215816960]);

  // The exact integer recurrence drifts from the first step; the picture depends on the rounding.
  const exact = Number(((20260808n * 1103515245n + 12345n) & 0xffffffffn) & 0x7fffffffn);
  assert.equal(exact, 1114706017);
});

test('yields stay within [0, 1] over a long run', () => {
  const next = createMosaicGenerator();
  for (let i = 0; i < 10000; i++) {
    const v = next();
    assert.ok(v >= 0 && v <= 1, `yield ${i} = ${v}`);
  }
});

test('the first row darkens the documented columns', () => {
  const rows = mosaicCells();
  assert.equal(rows.length, 21);
  assert.ok(rows.every((r) => r.length === 21));
  const dark = rows[0].flatMap((d, col) => (d ? [col] : []));
  assert.deepEqual(dark, [3, 5, 9, 10, 11, 13, 15, 18, 19]);
});

function recordingCanvas() {
  const ops = [];
  return {
    width: 240,
    height: 240,
    ops,
    getContext: () => ({
      fillStyle: '',
      fillRect(x, y, w, h) {
        ops.push({ fill: this.fillStyle, x, y, w, h });
      },
    }),
  };
}

test('paint: white ground, dark cells on an unrounded grid, three finder squares on top', () => {
  const canvas = recordingCanvas();
  assert.equal(paintMosaic(canvas), true);
  const { ops } = canvas;
  const cell = 240 / 21;

  assert.deepEqual(ops[0], { fill: '#ffffff', x: 0, y: 0, w: 240, h: 240 });

  const darkCells = mosaicCells().flat().filter(Boolean).length;
  const cells = ops.slice(1, 1 + darkCells);
  assert.ok(cells.every((op) => op.fill === '#1a1a1a' && op.w === cell && op.h === cell));
  assert.deepEqual(
    cells.filter((op) => op.y === 0).map((op) => op.x),
    [3, 5, 9, 10, 11, 13, 15, 18, 19].map((col) => col * cell),
  );

  const finders = ops.slice(1 + darkCells);
  const expected = [];
  for (const [col, row] of [
    [0, 0],
    [14, 0],
    [0, 14],
  ]) {
    expected.push(
      { fill: '#1a1a1a', x: col * cell, y: row * cell, w: 7 * cell, h: 7 * cell },
      { fill: '#ffffff', x: (col + 1) * cell, y: (row + 1) * cell, w: 5 * cell, h: 5 * cell },
      { fill: '#1a1a1a', x: (col + 2) * cell, y: (row + 2) * cell, w: 3 * cell, h: 3 * cell },
    );
  }
  assert.deepEqual(finders, expected);
});

test('paint reports failure when the canvas has no 2D context', () => {
  assert.equal(paintMosaic({ width: 240, getContext: () => null }), false);
});
