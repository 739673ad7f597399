import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  backingSize, cellBar, cellLevel, cellOrigin, drawable, fitText, mapCells, mapGrid, niceScale, pixelRatio, roundHalfUp,
} from '../../src/geometry.js';

const KiB = 1024;
const MiB = 1024 * KiB;
const near = (a, b) => assert.ok(Math.abs(a - b) < 1e-9, `${a} != ${b}`);

test('pixel ratio is the screen\'s, 1 when missing, capped at 2', () => {
  for (const [reported, ratio] of [[1, 1], [1.5, 1.5], [2, 2], [3, 2], [undefined, 1], [0, 1], [NaN, 1]]) {
    assert.equal(pixelRatio(reported), ratio, `ratio ${reported}`);
  }
});

test('backing store rounds to the nearest device pixel, a half going up', () => {
  assert.deepEqual(backingSize(400, 76, 2), { width: 800, height: 152 });
  assert.deepEqual(backingSize(100.25, 10.5, 2), { width: 201, height: 21 });
  assert.deepEqual(backingSize(100.5, 75.4, 1), { width: 101, height: 75 });
  assert.equal(roundHalfUp(-2.5), -2);
  assert.ok(!drawable(1.9, 50) && !drawable(50, 0) && drawable(2, 2));
});

test('file map columns, rows and cell sizes', () => {
  const cases = [
    // width, height, cells, columns, rows, cell width, cell height
    [100, 76, 256, 16, 16, (100 - 15) / 16, (76 - 15) / 16],
    [400, 76, 256, 44, 6, 357 / 44, 357 / 44],
    [575, 76, 256, 63, 5, 513 / 63, 513 / 63],
    [576, 76, 256, 64, 4, 513 / 64, 513 / 64],
    [2000, 76, 256, 64, 4, 1937 / 64, (76 - 3) / 4],
    [400, 76, 2000, 44, 46, 357 / 44, 31 / 46],
  ];
  for (const [w, h, n, cols, rows, cw, ch] of cases) {
    const g = mapGrid(w, h, n);
    assert.equal(g.cols, cols, `cols at ${w}`);
    assert.equal(g.rows, rows, `rows at ${w}`);
    near(g.cw, cw);
    near(g.ch, ch);
  }
  const g = mapGrid(400, 76, 256);
  assert.deepEqual(cellOrigin(0, g), { x: 0, y: 0 });
  const c45 = cellOrigin(45, g);
  near(c45.x, g.cw + 1);
  near(c45.y, g.ch + 1);
});

test('levels give bars from the left edge; only 255 fills the cell', () => {
  const cw = 10;
  assert.equal(cellBar(0, cw), null);
  assert.deepEqual(cellBar(255, cw), { width: 10, alpha: 1 });
  const one = cellBar(1, cw);
  assert.equal(one.width, 1);
  assert.ok(one.alpha > 0.35 && one.alpha < 0.36);
  const most = cellBar(254, cw);
  near(most.width, (254 / 255) * 10);
  assert.ok(most.alpha < 0.85 && most.alpha > 0.84);
  near(cellBar(128, cw).alpha, 0.35 + (0.5 * 128) / 255);
});

test('a completed download is all full whatever its map; no snapshot is 256 empty cells', () => {
  const full = (cells) => cells.every((c) => c.bar && c.bar.alpha === 1 && c.bar.width === c.w);
  assert.equal(mapCells(400, 76, [], true).length, 256);
  assert.ok(full(mapCells(400, 76, [], true)));
  const map300 = new Array(300).fill(0);
  assert.equal(mapCells(400, 76, map300, true).length, 300);
  assert.ok(full(mapCells(400, 76, map300, true)));
  const empty = mapCells(400, 76, [], false);
  assert.equal(empty.length, 256);
  assert.ok(empty.every((c) => c.bar === null));
  assert.equal(cellLevel([7, 300], 5, false), 0);
});

test('niceScale steps within each power of 1024', () => {
  const cases = [
    [0, 1024], [-5, 1024], [NaN, 1024], [1, 1], [4, 5], [6, 8], [9, 10], [11, 15], [16, 20], [25, 30], [45, 50],
    [70, 80], [99, 100], [120, 150], [180, 200], [250, 300], [400, 500], [700, 800], [948, 1024], [949, 1024],
    [1023, 1024], [1024, KiB], [1.08 * 948, KiB], [1.08 * 949, 2 * KiB], [1.5 * KiB, 2 * KiB], [10 * MiB, 10 * MiB],
    [1.08 * 10 * MiB, 15 * MiB], [1.08 * 960 * KiB, 2 * MiB], [900 * KiB, 1024 * KiB], [5.5 * 1024 * MiB, 8 * 1024 * MiB],
  ];
  for (const [v, top] of cases) assert.equal(niceScale(v), top, `niceScale(${v})`);
});

test('fitText keeps what fits and shortens the rest with an ellipsis', () => {
  const measure = (t) => t.length * 6; // 6 px a character
  const cases = [
    ['WIRED', 30, 'WIRED'],
    ['WIRED', 29, 'WIR…'],
    ['ETHERNET 2', 40, 'ETHER…'],
    ['ABC', 1, 'A…'],
    ['', 0, ''],
  ];
  for (const [text, width, shown] of cases) assert.equal(fitText(text, width, measure), shown, `${text} in ${width}`);
});
