import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  advanceAnimation, animating, captionPlace, chartAxes, chartGrid, chartTop, curvePoints, dashSpeed, frameDue, linksText,
  nearestSample, peakAndAverage, shareText, splitRate, stackBands, threadLook, threadsHeight, threadsLabel,
  threadsLayout, visibleSamples,
} from '../../src/flowgeom.js';

const KiB = 1024;
const MiB = 1024 * KiB;
const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} != ${b}`);

test('threads canvas height, label column and rows', () => {
  for (const [n, h] of [[0, 84], [1, 84], [2, 84], [3, 118], [5, 186]]) assert.equal(threadsHeight(n), h);
  const one = threadsLayout(300, 84, 1);
  assert.deepEqual(one.rows, [42]);
  near(one.g, 132);
  assert.equal(one.x0, 142);
  assert.equal(one.sx, 266);
  assert.equal(one.sy, 42);
  const narrow = threadsLayout(200, 118, 3);
  near(narrow.g, 88);
  assert.deepEqual(narrow.rows, [16, 59, 102]);
  assert.deepEqual(threadsLayout(300, 84, 2).rows, [16, 68]);
});

test('curve from the row into the sink', () => {
  const p = curvePoints(142, 16, 266, 42);
  assert.deepEqual(p.start, [142, 16]);
  assert.deepEqual(p.c1, [142 + 62, 16]);
  near(p.c2[0], 266 - 0.42 * 124);
  assert.equal(p.c2[1], 42);
  assert.deepEqual(p.end, [257, 42]);
});

test('the caption over the sink stays clear of every curve, for one to eight networks at any width', () => {
  const bezier = (p, t) => [0, 1].map((k) => (1 - t) ** 3 * p.start[k] + 3 * (1 - t) ** 2 * t * p.c1[k]
    + 3 * (1 - t) * t ** 2 * p.c2[k] + t ** 3 * p.end[k]);
  // The canvas is 159 px wide at the narrowest panel. "COMBINED" at 9 px of the monospace face (0.6 em a character), 7 px above its baseline,
  // and half the widest line (6 px) around it.
  const width = 8 * 0.6 * 9;
  for (const w of [159, 210, 262]) {
    for (let n = 1; n <= 8; n++) {
      const layout = threadsLayout(w, threadsHeight(n), n);
      const c = captionPlace(layout, w);
      assert.equal(c.align, 'right');
      const box = { left: c.x - width - 3, right: c.x, top: c.y - 7 - 3, bottom: c.y + 3 };
      for (const y of layout.rows) {
        const p = curvePoints(layout.x0, y, layout.sx, layout.sy);
        for (let t = 0; t <= 1; t += 0.005) {
          const [x, yy] = bezier(p, t);
          assert.ok(!(x >= box.left && x <= box.right && yy >= box.top && yy <= box.bottom),
            `w ${w}, ${n} networks: the curve from ${y} runs across the caption at ${x.toFixed(1)}, ${yy.toFixed(1)}`);
        }
      }
    }
  }
});

test('line widths, alphas, dashes and speeds by what a network carries', () => {
  const cases = [
    // route, total, active, lineWidth, alpha, dash
    [{ rate: 2 * MiB, health: 'active' }, 2 * MiB, true, 6, 0.95, [7, 7]],
    [{ rate: MiB, health: 'active' }, 2 * MiB, true, 3.75, 0.95, [7, 7]],
    [{ rate: 3 * MiB, health: 'active' }, 2 * MiB, true, 6, 0.95, [7, 7]],
    [{ rate: 1, health: 'active' }, 2 * MiB, false, 1.5, 0.35, [7, 7]],
    [{ rate: 0, health: 'idle' }, 0, false, 1.5, 0.35, [7, 7]],
    [{ rate: MiB, health: 'retrying' }, MiB, false, 1.5, 0.35, [2, 6]],
  ];
  for (const [route, total, active, lineWidth, alpha, dash] of cases) {
    const look = threadLook(route, total);
    assert.equal(look.active, active);
    near(look.lineWidth, lineWidth);
    assert.equal(look.alpha, alpha);
    assert.deepEqual(look.dash, dash);
    assert.equal(look.speed === 0, !active);
    assert.equal(look.nodeAlpha, active ? 1 : 0.5);
  }
  near(dashSpeed(2, true), 14, 1e-3);
  near(dashSpeed(MiB, true), 14 + 22 * Math.log10(17));
  assert.ok(Math.abs(dashSpeed(MiB, true) - 41) < 1);
  assert.equal(dashSpeed(MiB, false), 0);
});

test('texts of the read-out and legend', () => {
  assert.equal(threadsLabel(0, '0 B/s'), '0 networks carrying 0 B/s together');
  assert.equal(threadsLabel(1, '1.0 MiB/s'), '1 network carrying 1.0 MiB/s together');
  assert.equal(threadsLabel(2, '3.0 MiB/s'), '2 networks carrying 3.0 MiB/s together');
  assert.deepEqual(splitRate('12.5 MiB/s'), { num: '12.5', unit: 'MiB/s' });
  assert.deepEqual(splitRate('—'), { num: '—', unit: '' });
  for (const [rate, base, text] of [[1, 2, '50%'], [1, 1, '—'], [0, 0, '—'], [5, 200, '3%'], [3, 200, '2%'], [2, 3, '67%']]) {
    assert.equal(shareText(rate, base), text);
  }
  assert.equal(linksText(1), ' 1 link');
  assert.equal(linksText(0), ' 0 links');
  assert.equal(linksText(8), ' 8 links');
});

test('chart scale, axes and grid', () => {
  assert.equal(chartTop(0), KiB);
  assert.equal(chartTop(948), KiB);
  assert.equal(chartTop(949), 2 * KiB);
  assert.equal(chartTop(10 * MiB), 15 * MiB);
  assert.equal(chartTop(960 * KiB), 2 * MiB);
  const ax = chartAxes(300, 112, 15 * MiB, 100000);
  assert.equal(ax.x(100000), 300);
  assert.equal(ax.x(40000), 0);
  assert.equal(ax.x(70000), 150);
  assert.equal(ax.y(0), 111);
  assert.equal(ax.y(15 * MiB), 13);
  assert.equal(ax.y(30 * MiB), 13);
  const grid = chartGrid(15 * MiB, ax.y);
  assert.deepEqual(grid.map((g) => g.value), [7.5 * MiB, 15 * MiB]);
  assert.deepEqual(grid.map((g) => g.y), [62.5, 13.5]);
  const empty = chartAxes(300, 112, KiB, 0);
  assert.deepEqual(chartGrid(KiB, empty.y).map((g) => g.value), [512, 1024]);
});

test('visible samples, stacked bands and the nearest sample', () => {
  const samples = [
    { t: 0, total: 1, routes: { a: 1 } },
    { t: 39700, total: 10, routes: { a: 4, b: 6 } },
    { t: 50000, total: 20, routes: { a: 5, b: 15 } },
    { t: 100000, total: 30, routes: { b: 30 } },
  ];
  const ax = chartAxes(600, 112, KiB, 100000);
  const vis = visibleSamples(samples, ax.x);
  assert.deepEqual(vis.map((s) => s.t), [39700, 50000, 100000]);
  assert.deepEqual(stackBands(vis, ['a', 'b', 'gone']), [
    [[0, 4], [0, 5], [0, 0]],
    [[4, 10], [5, 20], [0, 30]],
    [[10, 10], [20, 20], [30, 30]],
  ]);
  assert.equal(nearestSample(vis, 0, ax.x), 0);
  assert.equal(nearestSample(vis, 200, ax.x), 1);
  assert.equal(nearestSample(vis, 599, ax.x), 2);
  const tie = [{ t: 0 }, { t: 20 }];
  assert.equal(nearestSample(tie, 10, (t) => t), 0);
  assert.equal(nearestSample([], 10, (t) => t), -1);
  assert.deepEqual(peakAndAverage(samples), { peak: 30, average: 61 / 4 });
  assert.deepEqual(peakAndAverage([]), { peak: 0, average: 0 });
});

test('animation pacing: 48 ms apart, live only, capped steps, nothing after a reset', () => {
  for (const [live, reduced, visible, on] of [
    [true, false, true, true], [false, false, true, false], [true, true, true, false], [true, false, false, false],
  ]) assert.equal(animating(live, reduced, visible), on);
  assert.ok(frameDue(5, 0));
  assert.ok(!frameDue(1047, 1000));
  assert.ok(frameDue(1048, 1000));
  assert.equal(advanceAnimation(1, 2000, 0, true, false), 1);
  near(advanceAnimation(1, 1050, 1000, true, false), 1.05);
  near(advanceAnimation(1, 3000, 1000, true, false), 1.1);
  assert.equal(advanceAnimation(1, 1050, 1000, false, false), 1);
  assert.equal(advanceAnimation(1, 1050, 1000, true, true), 1);
});
