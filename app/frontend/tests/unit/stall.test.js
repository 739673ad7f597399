import { test } from 'node:test';
import assert from 'node:assert/strict';
import { frameWatch } from '../../src/stall.js';

// A page of its own: frames come only when `draw` is called, timers only when `pass` is.
function page() {
  const p = { now: 0, frames: [], timers: new Map(), next: 1, shown: true, stalls: 0 };
  p.watch = frameWatch({
    frame: (fn) => p.frames.push(fn),
    setTimer: (fn, ms) => { const id = p.next++; p.timers.set(id, { at: p.now + ms, fn }); return id; },
    clearTimer: (id) => p.timers.delete(id),
    shown: () => p.shown,
    stalled: () => { p.stalls++; },
    limitMs: 3000,
  });
  p.draw = () => { for (const fn of p.frames.splice(0)) fn(); };
  p.pass = (ms) => {
    p.now += ms;
    for (const [id, t] of [...p.timers]) {
      if (t.at <= p.now) {
        p.timers.delete(id);
        t.fn();
      }
    }
  };
  return p;
}

test('a frame that comes in time is no stall; one that does not is told once', () => {
  const p = page();
  p.watch.asked();
  p.pass(2999);
  p.draw();
  p.pass(10000);
  assert.equal(p.stalls, 0, 'the frame came before the limit');

  p.watch.asked();
  p.watch.asked(); // one look at a time
  assert.equal(p.frames.length, 1);
  p.pass(2999);
  assert.equal(p.stalls, 0);
  p.pass(1);
  assert.equal(p.stalls, 1);
  p.watch.asked();
  p.pass(10000);
  assert.equal(p.stalls, 1, 'told once');
});

test('a hidden page gets no frames and is looked at again until it is shown', () => {
  const p = page();
  p.shown = false;
  p.watch.asked();
  p.pass(3000);
  p.pass(3000);
  assert.equal(p.stalls, 0);
  p.shown = true;
  p.draw(); // shown again, the frame comes
  p.pass(10000);
  assert.equal(p.stalls, 0);

  p.shown = false;
  p.watch.asked();
  p.pass(3000);
  p.shown = true; // shown, and still no frame
  p.pass(3000);
  assert.equal(p.stalls, 1);
});
