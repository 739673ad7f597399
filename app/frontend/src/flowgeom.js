// Live flow numbers: the threads canvas layout, each network's line, the throughput chart's
// axes and the animation's pacing. Pure functions; rates are bytes per second, times ms.

import { niceScale, roundHalfUp } from './geometry.js';

// Frames of the threads animation are at least this far apart.
export const FRAME_GAP_MS = 48;
// The chart shows this much of the speed history.
export const CHART_SPAN_MS = 60000;

export function threadsHeight(n) {
  return Math.max(84, 34 * n + 16);
}

// Label column g, where the curves start (x0) and the sink (sx, sy); rows[i] is network i's y.
export function threadsLayout(w, h, n) {
  const g = Math.min(132, 0.44 * w);
  const rows = [];
  for (let i = 0; i < n; i++) rows.push(n === 1 ? h / 2 : 16 + (i * (h - 32)) / (n - 1));
  return { g, x0: g + 10, sx: w - 34, sy: h / 2, rows };
}

// The cubic Bézier from a network's row into the sink.
export function curvePoints(x0, y, sx, sy) {
  const L = sx - x0;
  return {
    start: [x0, y],
    c1: [x0 + 0.5 * L, y],
    c2: [sx - 0.42 * L, sy],
    end: [sx - 9, sy],
  };
}

// Where the caption over the sink stands: right-aligned at the canvas's right edge, above the
// outgoing line. Every curve keeps left of its end (sx - 9), so a caption no wider than the
// sink's 43 px leaves them all alone, however many networks come in.
export function captionPlace(layout, w) {
  return { x: w, y: layout.sy - 14, align: 'right' };
}

// Dash speed in px/s of a network carrying rate (0 when it does not flow).
export function dashSpeed(rate, active) {
  return active ? 14 + 22 * Math.log10(1 + rate / 65536) : 0;
}

// How network `route` is drawn within a download moving `total` bytes per second.
export function threadLook(route, total) {
  const rate = Number(route.rate) || 0;
  const retrying = route.health === 'retrying';
  const active = rate > 1 && !retrying;
  const share = active ? Math.min(1, rate / Math.max(1, total)) : 0;
  return {
    retrying,
    active,
    share,
    lineWidth: active ? 1.5 + 4.5 * share : 1.5,
    alpha: active ? 0.95 : 0.35,
    dash: retrying ? [2, 6] : [7, 7],
    speed: dashSpeed(rate, active),
    nodeAlpha: active ? 1 : 0.5,
  };
}

// "N network(s) carrying X together".
export function threadsLabel(n, rateText) {
  return `${n} ${n === 1 ? 'network' : 'networks'} carrying ${rateText} together`;
}

// A rate text split at its first space into number and unit.
export function splitRate(text) {
  const i = text.indexOf(' ');
  return i < 0 ? { num: text, unit: '' } : { num: text.slice(0, i), unit: text.slice(i + 1) };
}

// A network's share of base as "42%", or "—" when base is not above 1.
export function shareText(rate, base) {
  if (!(base > 1)) return '—';
  return `${roundHalfUp(((Number(rate) || 0) / base) * 100)}%`;
}

export function linksText(n) {
  return ` ${n} ${n === 1 ? 'link' : 'links'}`;
}

// Peak and mean of `total` over every kept sample; 0 and 0 without samples.
export function peakAndAverage(samples) {
  let peak = 0;
  let sum = 0;
  for (const s of samples) {
    if (s.total > peak) peak = s.total;
    sum += s.total;
  }
  return { peak, average: samples.length ? sum / samples.length : 0 };
}

export function chartTop(peak) {
  return niceScale(Math.max(1.08 * peak, 1024));
}

// The chart's axes: the right edge is the newest sample, 60 s across; values capped at top.
export function chartAxes(w, h, top, newest) {
  return {
    x: (t) => w - ((newest - t) / CHART_SPAN_MS) * w,
    y: (v) => h - 1 - (Math.min(v, top) / top) * (h - 14),
  };
}

// The two grid lines at half and full scale: y on the half pixel and the rate they mark.
export function chartGrid(top, y) {
  return [1, 2].map((k) => ({ y: roundHalfUp(y((top * k) / 2)) + 0.5, value: (top * k) / 2 }));
}

// Samples still on the chart (x at -4 or more), oldest first.
export function visibleSamples(samples, x) {
  let i = 0;
  while (i < samples.length && x(samples[i].t) < -4) i++;
  return samples.slice(i);
}

// Stacked edges per network: bands[i][j] = [lower, upper] of network i at visible sample j.
export function stackBands(visible, routeIds) {
  const sums = visible.map(() => 0);
  return routeIds.map((id) =>
    visible.map((s, j) => {
      const lower = sums[j];
      const r = s.routes ? Number(s.routes[id]) || 0 : 0;
      sums[j] = lower + r;
      return [lower, sums[j]];
    }),
  );
}

// Index of the visible sample nearest the pointer's x (the oldest of equally near ones).
export function nearestSample(visible, px, x) {
  let best = -1;
  let bestD = Infinity;
  for (let j = 0; j < visible.length; j++) {
    const d = Math.abs(x(visible[j].t) - px);
    if (d < bestD) {
      best = j;
      bestD = d;
    }
  }
  return best;
}

// The threads animation runs only while the download flows, motion is allowed and the page shows.
export function animating(live, reducedMotion, visible) {
  return live && !reducedMotion && visible;
}

// Whether a frame at `now` draws: the first after a reset always does, else 48 ms after the last.
export function frameDue(now, lastDraw) {
  return lastDraw === 0 || now - lastDraw >= FRAME_GAP_MS;
}

// Animation time in seconds after a draw at `now`: advances only while live and motion is
// allowed, by the time since the previous draw capped at 0.1 s; nothing after a reset.
export function advanceAnimation(anim, now, lastDraw, live, reducedMotion) {
  if (lastDraw === 0 || !live || reducedMotion) return anim;
  return anim + Math.min(0.1, Math.max(0, now - lastDraw) / 1000);
}
