// Canvas rules shared by the file map and the live flow: palette reads cached per look, backing
// stores sized for the screen (ratio at most 2), redraws in animation frames.
import { backingSize, drawable, pixelRatio } from './geometry.js';
import { effect, onCleanup } from './store.js';
import { paintFrame, shownTick, startPasses } from './frames.js';

let lookKey = null;
const values = new Map();
const drawnKeys = new WeakMap(); // canvas -> the key of its last picture

// The value of a custom property of the root element, read once per theme and accent.
export function cssVar(name) {
  const root = document.documentElement;
  const key = `${root.getAttribute('data-theme')}|${root.getAttribute('data-accent')}`;
  if (key !== lookKey) {
    values.clear();
    lookKey = key;
  }
  let v = values.get(name);
  if (v === undefined) {
    v = getComputedStyle(root).getPropertyValue(name).trim();
    values.set(name, v);
  }
  return v;
}

// Whether drawing `canvas` with inputs summed up in `key` would repeat its last picture: same
// inputs, same look, same box and pixel ratio. Redraw triggers that change nothing a canvas
// shows (another download's progress bumping the redraw tick) then cost no drawing.
export function sameAsLastDraw(canvas, key) {
  const root = document.documentElement;
  const box = canvas.getBoundingClientRect();
  const full = `${root.getAttribute('data-theme')}|${root.getAttribute('data-accent')}|${box.width}x${box.height}@${window.devicePixelRatio}|${key}`;
  if (drawnKeys.get(canvas) === full) return true;
  drawnKeys.set(canvas, full);
  return false;
}

// Forgets the last picture's key, after a draw that did not happen.
export function forgetLastDraw(canvas) {
  drawnKeys.delete(canvas);
}

// A canvas font in the monospace family.
export function monoFont(px, weight = 400) {
  return `${weight} ${px}px ${cssVar('--mono') || 'monospace'}`;
}

// The canvas's 2-D context scaled to CSS pixels and cleared, with its content box size; null
// when it cannot be drawn now (not in the page, collapsed, no context).
export function prepareCanvas(canvas) {
  if (!canvas || !canvas.isConnected) return null;
  const box = canvas.getBoundingClientRect();
  const border = { x: canvas.offsetWidth - canvas.clientWidth, y: canvas.offsetHeight - canvas.clientHeight };
  const w = box.width - border.x;
  const h = box.height - border.y;
  if (!drawable(w, h)) return null;
  const ratio = pixelRatio(window.devicePixelRatio);
  const size = backingSize(w, h, ratio);
  if (canvas.width !== size.width) canvas.width = size.width;
  if (canvas.height !== size.height) canvas.height = size.height;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  return { ctx, w, h };
}

// Draws with draw() in an animation frame at start, on every redraw tick and whenever the
// canvas's size changes, for as long as the calling view lives. Returns the request function.
// A request made in a render pass (the tick's, or a view's input changed by it) draws in that
// pass's frame, after the pass's writes.
export function canvasRedraw(getCanvas, draw) {
  startPasses();
  let cancel = null;
  let observer = null;
  let observed = null;
  const attach = () => {
    const canvas = getCanvas();
    if (!canvas || canvas === observed || !canvas.isConnected || typeof ResizeObserver !== 'function') return;
    if (observer) observer.disconnect();
    observer = new ResizeObserver(request);
    observer.observe(canvas);
    observed = canvas;
  };
  function request() {
    if (cancel) return;
    cancel = paintFrame(() => {
      cancel = null;
      attach();
      draw();
    });
  }
  effect(() => {
    shownTick.get();
    request();
  });
  onCleanup(() => {
    if (cancel) cancel();
    cancel = null;
    if (observer) observer.disconnect();
  });
  return request;
}
