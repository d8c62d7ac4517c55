// The placeholder "QR code" painted behind the sign-in gate: a fixed pseudo-random
// grid with three finder squares, blurred by the stylesheet so it cannot be read.

export const MOSAIC_SEED = 20260808;
export const MOSAIC_CELLS = 21;
export const MOSAIC_DARK = '#1a1a1a';
export const MOSAIC_LIGHT = '#ffffff';
const DARK_BELOW = 0.42;

// Linear congruential generator evaluated in double precision on purpose: the
// rounding of the product is part of the pattern, so BigInt or Math.imul would
// draw a different picture.
export function createMosaicGenerator(seed = MOSAIC_SEED) {
  let s = seed;
  const next = () => {
    s = ((s * 1103515245 + 12345) >>> 0) & 0x7fffffff;
    return s / 2147483647;
  };
  next.state = () => s;
  return next;
}

// Cells (row-major, top to bottom) that the generator darkens before the finder
// squares are laid over them.
export function mosaicCells(seed = MOSAIC_SEED) {
  const rand = createMosaicGenerator(seed);
  const rows = [];
  for (let row = 0; row < MOSAIC_CELLS; row++) {
    const cells = [];
    for (let col = 0; col < MOSAIC_CELLS; col++) cells.push(rand() < DARK_BELOW);
    rows.push(cells);
  }
  return rows;
}

export const FINDER_ORIGINS = [
  [0, 0],
  [14, 0],
  [0, 14],
];

export function paintMosaic(canvas) {
  const ctx = canvas.getContext('2d');
  if (!ctx) return false;
  const size = canvas.width || 240;
  const cell = size / MOSAIC_CELLS;
  ctx.fillStyle = MOSAIC_LIGHT;
  ctx.fillRect(0, 0, size, size);

  const rows = mosaicCells();
  ctx.fillStyle = MOSAIC_DARK;
  rows.forEach((cells, row) => {
    cells.forEach((dark, col) => {
      if (dark) ctx.fillRect(col * cell, row * cell, cell, cell);
    });
  });

  for (const [col, row] of FINDER_ORIGINS) {
    const block = (inset, span, colour) => {
      ctx.fillStyle = colour;
      ctx.fillRect((col + inset) * cell, (row + inset) * cell, span * cell, span * cell);
    };
    block(0, 7, MOSAIC_DARK);
    block(1, 5, MOSAIC_LIGHT);
    block(2, 3, MOSAIC_DARK);
  }
  return true;
}
