// The live flow of the selected download: read-out, threads canvas (each network flowing into
// one stream), throughput chart of the last 60 s stacked by network, and legend.
import { h } from './dom.js';
import { computed, effect, onCleanup, signal, untrack } from './store.js';
import { laterFrameAt, runPassIfDue, shownTick } from './frames.js';
import { look } from './look.js';
import { DASH, formatRate, shortVerdict } from './format.js';
import { canvasRedraw, cssVar, forgetLastDraw, monoFont, prepareCanvas, sameAsLastDraw } from './canvas.js';
import { fitText, roundHalfUp } from './geometry.js';
import {
  advanceAnimation, animating, captionPlace, chartAxes, chartGrid, chartTop, curvePoints, FRAME_GAP_MS, frameDue, linksText,
  nearestSample,
  peakAndAverage, shareText, splitRate, stackBands, threadLook, threadsHeight, threadsLabel, threadsLayout,
  visibleSamples,
} from './flowgeom.js';
import { keyed, repeat } from './slot.js';

// The colour of the network in series slot i, the same in the threads, the chart and the legend.
export function seriesColour(i) {
  return cssVar(seriesVar(i));
}

function seriesVar(i) {
  return `--s${(i % 6) + 1}`;
}

function drawThreads(p, routes, total, anim, slot) {
  const { ctx, w, h: height } = p;
  const layout = threadsLayout(w, height, routes.length);
  const { g, x0, sx, sy } = layout;
  const dim = cssVar('--tt');
  ctx.textAlign = 'right';
  ctx.textBaseline = 'alphabetic';
  routes.forEach((route, i) => {
    const y = layout.rows[i];
    const line = threadLook(route, total);
    const colour = line.retrying ? cssVar('--bad') : seriesColour(slot(route, i));
    ctx.font = monoFont(10);
    ctx.fillStyle = dim;
    const name = String(route.label ?? '').toUpperCase();
    ctx.fillText(fitText(name, g - 4, (t) => ctx.measureText(t).width), g, y - 2);
    ctx.font = monoFont(11, 600);
    ctx.fillStyle = line.active || line.retrying ? colour : dim;
    ctx.fillText(line.retrying ? 'retrying' : line.active ? formatRate(route.rate) : 'idle', g, y + 11);
    const c = curvePoints(x0, y, sx, sy);
    ctx.beginPath();
    ctx.moveTo(c.start[0], c.start[1]);
    ctx.bezierCurveTo(c.c1[0], c.c1[1], c.c2[0], c.c2[1], c.end[0], c.end[1]);
    ctx.strokeStyle = colour;
    ctx.lineCap = 'round';
    ctx.globalAlpha = line.alpha;
    ctx.lineWidth = line.lineWidth;
    ctx.setLineDash(line.dash);
    ctx.lineDashOffset = -(anim * line.speed);
    ctx.stroke();
    ctx.setLineDash([]);
    ctx.globalAlpha = line.nodeAlpha;
    ctx.fillStyle = colour;
    ctx.beginPath();
    ctx.arc(x0, y, 3.5, 0, 2 * Math.PI);
    ctx.fill();
    ctx.globalAlpha = 1;
  });
  const flowing = total > 1;
  const ac = cssVar('--ac');
  ctx.lineWidth = 1.5;
  ctx.strokeStyle = flowing ? ac : dim;
  ctx.beginPath();
  ctx.arc(sx, sy, 7, 0, 2 * Math.PI);
  ctx.stroke();
  if (flowing) {
    ctx.fillStyle = ac;
    ctx.beginPath();
    ctx.arc(sx, sy, 2.5, 0, 2 * Math.PI);
    ctx.fill();
  }
  ctx.font = monoFont(9);
  ctx.fillStyle = dim;
  const caption = captionPlace(layout, w);
  ctx.textAlign = caption.align;
  ctx.fillText(routes.length > 1 ? 'COMBINED' : 'STREAM', caption.x, caption.y);
  const out = flowing ? cssVar('--ts') : dim;
  ctx.strokeStyle = out;
  ctx.lineWidth = 3;
  ctx.lineCap = 'butt';
  ctx.beginPath();
  ctx.moveTo(sx + 9, sy);
  ctx.lineTo(w - 7, sy);
  ctx.stroke();
  ctx.fillStyle = out;
  ctx.beginPath();
  ctx.moveTo(w, sy);
  ctx.lineTo(w - 8, sy - 5);
  ctx.lineTo(w - 8, sy + 5);
  ctx.closePath();
  ctx.fill();
}

// Draws the chart with the download's average speed as a line; gives the hover sample
// ({sample, x, age}) or null.
function drawChart(p, samples, routes, average, pointerX, slot) {
  const { ctx, w, h: height } = p;
  const { peak } = peakAndAverage(samples);
  const top = chartTop(peak);
  const newest = samples.length ? samples[samples.length - 1].t : 0;
  const ax = chartAxes(w, height, top, newest);
  const dim = cssVar('--tt');
  const grid = chartGrid(top, ax.y);
  for (const line of grid) {
    ctx.fillStyle = cssVar('--border');
    ctx.fillRect(0, line.y - 0.5, w, 1);
  }
  // The scale's and the average's labels go over the areas and lines, edged in the page's
  // background so that they read on any of them.
  const labels = [];
  const drawLabels = () => {
    ctx.font = monoFont(10);
    ctx.textBaseline = 'bottom';
    ctx.lineJoin = 'round';
    ctx.lineWidth = 3;
    ctx.strokeStyle = cssVar('--bg');
    ctx.fillStyle = dim;
    for (const [text, x, y, align] of labels) {
      ctx.textAlign = align;
      ctx.strokeText(text, x, y);
      ctx.fillText(text, x, y);
    }
  };
  for (const line of grid) labels.push([formatRate(line.value), 4, line.y - 2, 'left']);
  const visible = visibleSamples(samples, ax.x);
  if (visible.length < 2) {
    drawLabels();
    return null;
  }
  const bands = stackBands(visible, routes.map((r) => r.id));
  bands.forEach((band, i) => {
    ctx.beginPath();
    band.forEach(([, upper], j) => ctx.lineTo(ax.x(visible[j].t), ax.y(upper)));
    for (let j = band.length - 1; j >= 0; j--) ctx.lineTo(ax.x(visible[j].t), ax.y(band[j][0]));
    ctx.closePath();
    ctx.globalAlpha = 0.5;
    ctx.fillStyle = seriesColour(slot(routes[i], i));
    ctx.fill();
    ctx.globalAlpha = 1;
  });
  ctx.beginPath();
  visible.forEach((s) => ctx.lineTo(ax.x(s.t), ax.y(s.total)));
  ctx.lineWidth = 1.5;
  ctx.lineJoin = 'round';
  ctx.strokeStyle = cssVar('--tp');
  ctx.stroke();
  if (average > 0) {
    const ya = roundHalfUp(ax.y(average)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(0, ya);
    ctx.lineTo(w, ya);
    ctx.setLineDash([3, 4]);
    ctx.lineWidth = 1;
    ctx.strokeStyle = dim;
    ctx.stroke();
    ctx.setLineDash([]);
    labels.push(['avg', w - 4, ya - 2, 'right']);
  }
  drawLabels();
  if (pointerX === null) return null;
  const sample = visible[nearestSample(visible, pointerX, ax.x)];
  const xs = roundHalfUp(ax.x(sample.t)) + 0.5;
  ctx.fillStyle = cssVar('--border-h');
  ctx.fillRect(xs - 0.5, 0, 1, height);
  ctx.fillStyle = cssVar('--tp');
  ctx.beginPath();
  ctx.arc(xs, ax.y(sample.total), 3, 0, 2 * Math.PI);
  ctx.fill();
  return { sample, x: xs, age: (newest - sample.t) / 1000 };
}

// input: snapshot() (or null), running(), history() (speed samples, oldest first), speed()
// (the download's average and peak speed, or null; data.js `speedFigures`); each reads the
// signals that tell of its changes, but history() and speed() change with the redraw tick.
// seriesSlot(routeId) is a network's colour slot, kept for the download (its place in the
// routes without it).
export function liveFlow({ snapshot, running, history, speed, seriesSlot = null }) {
  const slot = (route, i) => (seriesSlot && route?.id != null ? seriesSlot(route.id) : i);
  const routes = () => {
    const s = snapshot();
    return s && Array.isArray(s.routes) ? s.routes : [];
  };
  const total = () => (running() ? Number(snapshot()?.rate) || 0 : 0);
  const live = computed(() => running() && total() > 1);
  const figures = computed(() => {
    shownTick.get();
    running();
    return speed();
  });
  const figureText = (key) => {
    const f = figures.get();
    return f ? formatRate(f[key]) : DASH;
  };
  const hover = signal(null);

  // Threads canvas and its paced animation.
  const threads = h('canvas', {
    class: 'threads',
    role: 'img',
    'aria-label': () => threadsLabel(routes().length, formatRate(total())),
    style: () => ({ height: `${threadsHeight(routes().length)}px` }),
  });
  let anim = 0;
  let lastDraw = 0;
  let frame = 0;
  let wake = 0; // the timer that asks for the next frame once the next draw is due
  let gone = false;
  const conditions = () =>
    animating(live.peek(), look.reducedMotion.peek(), document.visibilityState !== 'hidden');
  // An animation frame (`advance`) moves the dashes on by the time since the last frame and
  // paces the next one; any other draw shows new figures at the current animation time and
  // leaves the frames' clock alone, so that figures changing faster than frames come (every
  // sample of every running download bumps the redraw tick) cannot hold the dashes still.
  const drawThreadsAt = (now, advance) => {
    const next = advance ? advanceAnimation(anim, now, lastDraw, live.peek(), look.reducedMotion.peek()) : anim;
    const shown = untrack(() => ({ routes: routes(), total: total() }));
    const key = `${next}|${shown.total}|${shown.routes.map((r, i) => `${r.label}:${r.rate}:${r.health}:${slot(r, i)}`).join('|')}`;
    if (!sameAsLastDraw(threads, key)) {
      const p = prepareCanvas(threads);
      if (!p) {
        forgetLastDraw(threads);
        return;
      }
      drawThreads(p, shown.routes, shown.total, next, slot);
    }
    anim = next;
    if (advance) lastDraw = now;
  };
  const onFrame = (now) => {
    frame = 0;
    // Not in a frame that shows the list's rows or the top bar's figures: it would repaint
    // everything between them and the canvas.
    if (frameDue(now, lastDraw) && !laterFrameAt(now)) {
      drawThreadsAt(now, true);
      // The page's pending changes show in this frame too when due, so that one frame paints both.
      runPassIfDue(now);
    }
    if (!gone && !frame && !wake && conditions()) askFrame(now);
  };
  // Between draws the loop waits on a timer rather than in frames that would draw nothing: every
  // animation frame costs the page a rendering update, drawn or not.
  const askFrame = (now) => {
    const wait = lastDraw ? lastDraw + FRAME_GAP_MS - now : 0;
    if (wait <= 0) {
      frame = requestAnimationFrame(onFrame);
      return;
    }
    wake = setTimeout(() => {
      wake = 0;
      if (!gone && !frame && conditions()) frame = requestAnimationFrame(onFrame);
    }, wait);
  };
  const startLoop = () => {
    lastDraw = 0;
    if (wake) clearTimeout(wake);
    wake = 0;
    if (!frame && conditions()) frame = requestAnimationFrame(onFrame);
  };
  const redrawThreads = canvasRedraw(() => threads, () => drawThreadsAt(performance.now(), false));
  effect(() => {
    live.get();
    look.reducedMotion.get();
    untrack(() => {
      startLoop();
      redrawThreads();
    });
  });
  const onVisibility = () => startLoop();
  document.addEventListener('visibilitychange', onVisibility);
  onCleanup(() => {
    gone = true;
    if (frame) cancelAnimationFrame(frame);
    if (wake) clearTimeout(wake);
    frame = 0;
    wake = 0;
    document.removeEventListener('visibilitychange', onVisibility);
  });

  // Throughput chart.
  let pointerX = null;
  const chart = h('canvas', {
    class: 'chart',
    role: 'img',
    'aria-label': 'Download speed over the last minute, split by network',
  });
  const redrawChart = canvasRedraw(() => chart, () => {
    const samples = untrack(history);
    const last = samples[samples.length - 1];
    const ids = untrack(routes).map((r) => r.id).join('\n');
    if (sameAsLastDraw(chart, `${samples.length}|${last ? last.t : ''}|${pointerX}|${ids}`)) return;
    const p = prepareCanvas(chart);
    if (!p) {
      forgetLastDraw(chart);
      return;
    }
    hover.set(untrack(() => drawChart(p, samples, routes(), figures.get()?.average ?? 0, pointerX, slot)));
  });
  chart.addEventListener('pointermove', (e) => {
    pointerX = e.clientX - chart.getBoundingClientRect().left - chart.clientLeft;
    redrawChart();
  });
  chart.addEventListener('pointerleave', () => {
    pointerX = null;
    redrawChart();
  });

  const rateOf = (route) => {
    const hv = hover.get();
    if (hv && hv.sample.routes && route.id in hv.sample.routes) return Number(hv.sample.routes[route.id]) || 0;
    return running() ? Number(route.rate) || 0 : 0;
  };
  const legendRow = (i) => {
    const route = () => routes()[i] || {};
    return h(
      'li',
      null,
      h('span', { class: 'swatch', style: () => ({ background: `var(${seriesVar(slot(route(), i))})` }) }),
      h(
        'span',
        { class: 'name' },
        h('span', null, () => route().label ?? ''),
        h('small', null, () => (route().health === 'retrying' ? ' retrying' : linksText(Number(route().connections) || 0))),
      ),
      h('span', { class: 'num' }, () => formatRate(rateOf(route()))),
      h('span', { class: 'num dim' }, () => {
        const hv = hover.get();
        return shareText(rateOf(route()), hv ? hv.sample.total : total());
      }),
    );
  };

  const big = () => splitRate(formatRate(total()));
  return h(
    'section',
    { class: 'flow' },
    h('h3', { class: 'lbl' }, 'Live flow'),
    h(
      'div',
      { class: 'flow-top' },
      threads,
      h(
        'div',
        { class: 'flow-read' },
        h('span', { class: 'lbl' }, 'Total speed'),
        h('div', { class: 'big' }, () => big().num, h('small', null, () => big().unit)),
        h('span', { class: 'sub' }, () => `avg ${figureText('average')}`),
        h('span', { class: 'sub' }, () => `peak ${figureText('peak')}`),
        keyed(
          () => (snapshot() && running() ? true : null),
          () =>
            h(
              'span',
              { class: 'sub limit', title: 'What currently holds the speed back' },
              () => `limit: ${shortVerdict(snapshot()?.verdict)}`,
            ),
        ),
      ),
    ),
    h(
      'div',
      { class: 'flow-head' },
      h('span', { class: 'lbl' }, 'Throughput · last 60 s'),
      h('span', { class: 'sub' }, () => {
        const hv = hover.get();
        return hv ? `${roundHalfUp(hv.age)} s ago · ${formatRate(hv.sample.total)}` : '';
      }),
    ),
    chart,
    h('div', { class: 'flow-axis' }, h('span', null, '60 s ago'), h('span', null, 'now')),
    h(
      'ul',
      { class: 'flow-legend' },
      repeat(() => routes().length, legendRow),
    ),
  );
}
