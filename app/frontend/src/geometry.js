// Canvas geometry shared by the file map and the live flow: pure numbers, no drawing.
// All lengths are CSS pixels unless a name says device pixels.

// Nearest whole number, an exact half going up (also for negative values).
export function roundHalfUp(x) {
  return Math.floor(x + 0.5);
}

// The pixel ratio a canvas is drawn at: the screen's, 1 when it reports none, at most 2.
export function pixelRatio(reported) {
  const r = Number(reported);
  if (!Number.isFinite(r) || r <= 0) return 1;
  return Math.min(r, 2);
}

// Backing store size in device pixels for a box of width x height CSS pixels.
export function backingSize(width, height, ratio) {
  return { width: roundHalfUp(width * ratio), height: roundHalfUp(height * ratio) };
}

// A box this small is hidden or collapsed and is not drawn.
export function drawable(width, height) {
  return width >= 2 && height >= 2;
}

// File map: one cell per block; an empty map still shows 256 cells.
export function mapCellCount(map) {
  return map && map.length > 0 ? map.length : 256;
}

// Grid of n cells 1 px apart in a w x h box: cells never taller than wide, all rows fit.
export function mapGrid(w, h, n) {
  const cols = Math.min(64, Math.max(16, Math.floor(w / 9)));
  const rows = Math.ceil(n / cols);
  const cw = (w - (cols - 1)) / cols;
  const ch = Math.min(cw, (h - (rows - 1)) / rows);
  return { cols, rows, cw, ch };
}

// Top left corner of cell k.
export function cellOrigin(k, grid) {
  return { x: (k % grid.cols) * (grid.cw + 1), y: Math.floor(k / grid.cols) * (grid.ch + 1) };
}

// Fill level 0..255 of cell k: a completed download is full whatever its map says.
export function cellLevel(map, k, completed) {
  if (completed) return 255;
  const v = map ? map[k] : undefined;
  return typeof v === 'number' && v > 0 ? v : 0;
}

// What is drawn over a cell's empty fill: nothing, the whole cell, or a bar from its left edge.
export function cellBar(level, cw) {
  if (!(level > 0)) return null;
  if (level >= 255) return { width: cw, alpha: 1 };
  return { width: Math.max(1, (level / 255) * cw), alpha: 0.35 + (0.5 * level) / 255 };
}

// Every cell of a file map as rectangles: {x, y, w, h, bar} with bar as from cellBar.
export function mapCells(w, h, map, completed) {
  const n = mapCellCount(map);
  const grid = mapGrid(w, h, n);
  const cells = new Array(n);
  for (let k = 0; k < n; k++) {
    const o = cellOrigin(k, grid);
    cells[k] = { x: o.x, y: o.y, w: grid.cw, h: grid.ch, bar: cellBar(cellLevel(map, k, completed), grid.cw) };
  }
  return cells;
}

const SCALE_STEPS = [1, 2, 3, 5, 8, 10, 15, 20, 30, 50, 80, 100, 150, 200, 300, 500, 800, 1024];

// A round top for a rate axis at or above v, in steps within each power of 1024.
export function niceScale(v) {
  if (!(v > 0)) return 1024;
  let u = 1;
  while (v / u >= 1024) u *= 1024;
  const m = v / u;
  for (const s of SCALE_STEPS) if (s >= m) return s * u;
  return 1024 * u;
}

// Shortens text from its end until it plus "…" fits width; measure(text) gives a width.
export function fitText(text, width, measure) {
  if (measure(text) <= width) return text;
  const chars = Array.from(text);
  let n = chars.length;
  while (n > 1) {
    n -= 1;
    if (measure(chars.slice(0, n).join('') + '…') <= width) break;
  }
  return chars.slice(0, Math.max(1, n)).join('') + '…';
}
