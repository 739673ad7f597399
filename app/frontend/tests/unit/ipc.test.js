import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, listen, pickFolder, reportShown } from '../../src/ipc.js';

const sent = [];
let reply = () => JSON.stringify({ ok: null });
globalThis.webkit = { messageHandlers: { wendaro: { postMessage: async (text) => { sent.push(JSON.parse(text)); return reply(); } } } };

test('a call sends {cmd, args} and opens the reply envelope', async () => {
  const cases = [
    [JSON.stringify({ ok: { a: [1, 'x'] } }), { value: { a: [1, 'x'] } }],
    [JSON.stringify({ ok: null }), { value: null }],
    [JSON.stringify({ err: 'Command nope not found' }), { error: 'Command nope not found' }],
    [{ ok: 7 }, { value: 7 }],
    [JSON.stringify({ what: 1 }), { error: 'malformed reply from the native side' }],
  ];
  for (const [envelope, want] of cases) {
    reply = () => envelope;
    const got = await invoke('list').then((value) => ({ value }), (error) => ({ error }));
    assert.deepEqual(got, want, JSON.stringify(envelope));
  }
  sent.length = 0;
  reply = () => JSON.stringify({ ok: null });
  await invoke('pause', { id: 3 });
  await invoke('clear_completed');
  assert.deepEqual(sent, [{ cmd: 'pause', args: { id: 3 } }, { cmd: 'clear_completed', args: {} }]);
});

test('the folder picker sends the default path and gives a text or null', async () => {
  sent.length = 0;
  reply = () => JSON.stringify({ ok: '/home/u/Films' });
  assert.equal(await pickFolder('/home/u'), '/home/u/Films');
  reply = () => JSON.stringify({ ok: null });
  assert.equal(await pickFolder(undefined), null);
  assert.deepEqual(sent, [
    { cmd: 'host:pick_folder', args: { defaultPath: '/home/u' } },
    { cmd: 'host:pick_folder', args: { defaultPath: null } },
  ]);
});

test('event batches reach their listeners in order; a failing listener does not stop the others', async (t) => {
  const seen = [];
  t.mock.method(console, 'error', () => {});
  reply = () => JSON.stringify({ ok: 1 });
  assert.equal(await listen('wendaro://item', (e) => { seen.push(['a', e]); throw new Error('boom'); }), 1);
  await listen('wendaro://item', (e) => seen.push(['b', e.payload.id]));
  await listen('wendaro://resync', (e) => seen.push(['r', e]));
  globalThis.__wendaroEvents(JSON.stringify([
    ['wendaro://item', { id: 1 }], ['wendaro://other', 5], ['wendaro://resync', null], ['wendaro://item', { id: 2 }],
  ]));
  assert.deepEqual(seen, [
    ['a', { event: 'wendaro://item', payload: { id: 1 } }], ['b', 1],
    ['r', { event: 'wendaro://resync', payload: null }],
    ['a', { event: 'wendaro://item', payload: { id: 2 } }], ['b', 2],
  ]);
  assert.equal(console.error.mock.callCount(), 2);
});

test('the page reports itself shown two animation frames after it was asked to, once', async () => {
  const frames = [];
  globalThis.requestAnimationFrame = (fn) => frames.push(fn);
  try {
    sent.length = 0;
    reportShown();
    for (const expected of [[], [], [{ cmd: 'host:shown', args: {} }]]) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      assert.deepEqual(sent, expected);
      const due = frames.splice(0);
      for (const fn of due) fn(0);
    }
    assert.equal(frames.length, 0);
  } finally {
    delete globalThis.requestAnimationFrame;
  }
});
