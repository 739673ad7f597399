// The file map: one cell per block of the file, filled by how much of it is on disk.
import { h } from './dom.js';
import { effect } from './store.js';
import { canvasRedraw, cssVar, forgetLastDraw, prepareCanvas, sameAsLastDraw } from './canvas.js';
import { mapCells } from './geometry.js';

export function drawFileMap(canvas, map, completed) {
  if (sameAsLastDraw(canvas, `${completed}|${map.join()}`)) return;
  const p = prepareCanvas(canvas);
  if (!p) {
    forgetLastDraw(canvas);
    return;
  }
  const { ctx, w, h: height } = p;
  const empty = cssVar('--border');
  const ac = cssVar('--ac');
  for (const c of mapCells(w, height, map, completed)) {
    ctx.fillStyle = empty;
    ctx.fillRect(c.x, c.y, c.w, c.h);
    if (c.bar) {
      ctx.globalAlpha = c.bar.alpha;
      ctx.fillStyle = ac;
      ctx.fillRect(c.x, c.y, c.bar.width, c.h);
      ctx.globalAlpha = 1;
    }
  }
}

// input() gives {map, completed, label}; the canvas follows it.
export function fileMap(input) {
  const canvas = h('canvas', { class: 'blockmap', role: 'img', 'aria-label': () => input().label });
  let current = { ...input() };
  current.map = current.map.slice();
  const request = canvasRedraw(() => canvas, () => drawFileMap(canvas, current.map, current.completed));
  let first = true;
  effect(() => {
    const next = input();
    const changed = next.completed !== current.completed || mapChanged(next.map, current.map);
    current = { ...next, map: next.map.slice() };
    if (!first && changed) request();
    first = false;
  });
  return canvas;
}

function mapChanged(a, b) {
  if (a.length !== b.length) return true;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return true;
  return false;
}
