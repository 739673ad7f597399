import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { applyItem, resetState, state } from '../../src/data.js';
import { laterFrameAt, onItemFrame, PASS_MS, shownRevision, shownTick } from '../../src/frames.js';

function item(status, done, error = null) {
  return { id: 7, urls: ['https://h.test/f'], dir: '/d', file_name: 'f', status, error, path: null,
    size: 100, done, added_at: 1, finished_at: null, snapshot: { phase: 'downloading', rate: done, routes: [] } };
}

async function until(check, ms = 5000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out');
    await sleep(5);
  }
}

test('progress shows in paced passes; a status or error change shows once the event is handled', async () => {
  resetState();
  const passes = [];
  onItemFrame((ids, membership) => passes.push({ ids: [...ids], membership, done: state.items.peek()[0]?.done }));
  await until(() => passes.length === 1); // the first look at the (empty) list
  passes.length = 0;

  applyItem(item('running', 1));
  await until(() => passes.length === 1);
  assert.deepEqual(passes[0], { ids: [], membership: true, done: 1 }, 'a new download shows at once');

  // Progress right after a pass waits for the next one, and all of it shows in that one pass.
  const before = shownRevision(7).peek();
  applyItem(item('running', 2));
  applyItem(item('running', 3));
  await sleep(Math.min(100, PASS_MS / 2));
  assert.equal(passes.length, 1, 'no pass before PASS_MS');
  assert.equal(shownRevision(7).peek(), before, 'views of the item still show the old figures');
  await until(() => passes.length === 2);
  assert.deepEqual(passes[1], { ids: [7], membership: false, done: 3 });
  assert.equal(shownRevision(7).peek(), before + 1, 'one shown revision for the whole pass');
  assert.equal(shownTick.peek(), state.tick.peek(), 'canvases see the tick as of the pass');

  // A status change, and then an error, do not wait for the pace.
  for (const [status, error] of [['paused', null], ['failed', 'the server answered 404 Not Found']]) {
    const n = passes.length;
    applyItem(item(status, 3, error));
    await Promise.resolve();
    await Promise.resolve();
    assert.equal(passes.length, n + 1, `${status} shows at once`);
    assert.deepEqual(passes[n].ids, [7]);
  }
});

test('consumers of later frames get each pass\'s ids one frame after another, in order', async () => {
  resetState();
  const seen = [];
  const record = (who) => (ids, membership) => seen.push({ who, ids: [...ids], membership, at: performance.now() });
  const stops = [onItemFrame(record('pass')), onItemFrame(record('second'), { frame: 2 }), onItemFrame(record('first'), { frame: 1 })];
  try {
    applyItem(item('running', 1));
    await until(() => seen.some((s) => s.who === 'second'));
    seen.length = 0;

    applyItem(item('running', 2));
    await until(() => seen.some((s) => s.who === 'second'));
    assert.deepEqual(seen.map(({ who, ids, membership }) => ({ who, ids, membership })), [
      { who: 'pass', ids: [7], membership: false },
      { who: 'first', ids: [7], membership: false },
      { who: 'second', ids: [7], membership: false },
    ]);
    assert.ok(seen[1].at > seen[0].at && seen[2].at > seen[1].at, 'three frames');
    assert.equal(laterFrameAt(-5), false, 'no later frame waits now');
  } finally {
    for (const stop of stops) stop();
  }
});
