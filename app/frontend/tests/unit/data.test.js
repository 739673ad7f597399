import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import '../support/fake-native.js';
import {
  state, api, applyItem, removeItem, reloadList, refreshNetworks, startPage, historyOf, revision,
  totalSpeed, countStatus, resetState,
} from '../../src/data.js';
import { effect } from '../../src/store.js';

const fake = globalThis.__fakeNative;

function item(id, status, snapshot = null, extra = {}) {
  return { id, urls: [`https://h${id}.test/f`], dir: '/d', file_name: `f${id}`, status, error: null,
    path: null, size: 100, done: 0, added_at: 1, finished_at: null, snapshot, ...extra };
}

function snap(rate, routes = []) {
  return { phase: 'downloading', rate, routes, map: [1, 2], notes: [] };
}

beforeEach(() => {
  resetState();
  fake.reset();
  fake.manager.items = [];
});

test('a running download keeps at most 240 samples, oldest dropped, one tick each', () => {
  for (let i = 1; i <= 241; i++) applyItem(item(1, 'running', snap(i, [{ id: 'eth0', rate: i }, { id: 'eth0', rate: -i }])));
  const h = historyOf(1);
  assert.equal(h.length, 240);
  assert.equal(h[0].total, 2);
  assert.equal(h[239].total, 241);
  assert.deepEqual(h[239].routes, { eth0: -241 }, 'the later of two routes with one id wins');
  assert.ok(h[0].t <= h[239].t);
  assert.equal(state.tick.peek(), 241);
});

test('history: kept while paused or running without a snapshot, dropped for queued, completed and failed', () => {
  for (const [status, snapshot, kept] of [
    ['paused', null, 1],
    ['running', null, 1],
    ['queued', null, 0],
    ['completed', null, 0],
    ['failed', snap(5), 0],
  ]) {
    resetState();
    applyItem(item(1, 'running', snap(10)));
    const ticks = state.tick.peek();
    applyItem(item(1, status, snapshot));
    assert.equal(historyOf(1).length, kept, status);
    assert.equal(state.tick.peek(), ticks, `${status}: no sample, no tick`);
  }
  assert.deepEqual(historyOf(99), []);
});

test('item events update rows in place by id, keeping object identity', () => {
  applyItem(item(1, 'queued'));
  applyItem(item(2, 'queued'));
  const list = state.items.peek();
  const row = list[0];
  let rowRuns = 0;
  let listRuns = 0;
  effect(() => { revision(1).get(); rowRuns++; });
  effect(() => { state.items.get(); listRuns++; });

  applyItem(item(1, 'running', snap(7, [{ id: 'a', rate: 3 }, { id: 'b', rate: 4 }]), { error: undefined }));
  const snapshot = row.snapshot;
  const routeA = snapshot.routes[0];
  const { file_name: _drop, ...noName } = item(1, 'running', snap(9, [{ id: 'b', rate: 5 }, { id: 'a', rate: 6 }]));
  applyItem(noName);

  assert.equal(state.items.peek(), list, 'the list is the same array');
  assert.equal(state.items.peek()[0], row, 'the row is the same object');
  assert.equal(row.snapshot, snapshot, 'the snapshot is the same object');
  assert.equal(row.snapshot.routes[1], routeA, 'routes are matched by id');
  assert.deepEqual(row.snapshot.routes.map((r) => [r.id, r.rate]), [['b', 5], ['a', 6]]);
  assert.equal(row.snapshot.rate, 9);
  assert.ok(!('file_name' in row), 'a field missing from the new record is removed');
  assert.equal(rowRuns, 3);
  assert.equal(listRuns, 1, 'in-place updates do not replace the list');

  applyItem(item(1, 'paused'));
  assert.equal(row.snapshot, null);
});

test('a new id is appended whatever its status, and selected only when nothing is', () => {
  applyItem(item(5, 'completed'));
  assert.equal(state.selectedId.peek(), 5);
  applyItem(item(3, 'failed'));
  assert.deepEqual(state.items.peek().map((x) => x.id), [5, 3]);
  assert.equal(state.selectedId.peek(), 5);
});

test('removal drops the row and history and passes the selection to the next row, or the one before at the end', () => {
  for (const id of [1, 2, 3, 4]) applyItem(item(id, 'running', snap(1)));
  state.selectedId.set(2);
  removeItem(2);
  assert.deepEqual(state.items.peek().map((x) => x.id), [1, 3, 4]);
  assert.equal(state.selectedId.peek(), 3);
  assert.deepEqual(historyOf(2), []);

  const before = state.items.peek();
  removeItem(42);
  assert.equal(state.items.peek(), before, 'an unknown id changes nothing');
  assert.equal(state.selectedId.peek(), 3);

  removeItem(1);
  assert.equal(state.selectedId.peek(), 3, 'removing another row leaves the selection');
  state.selectedId.set(4);
  removeItem(4);
  assert.equal(state.selectedId.peek(), 3, 'the last row passes it to the one before');
  removeItem(3);
  assert.equal(state.selectedId.peek(), null);
  assert.deepEqual(state.items.peek(), []);
});

test('reloadList takes the native order, keeps rows that stay, and selects the first when nothing is', async () => {
  applyItem(item(1, 'queued'));
  applyItem(item(2, 'queued'));
  const two = state.items.peek()[1];
  state.selectedId.set(null);
  fake.manager.items = [item(3, 'queued'), item(2, 'running', snap(4))];
  await reloadList();
  assert.deepEqual(state.items.peek().map((x) => x.id), [3, 2]);
  assert.equal(state.items.peek()[1], two);
  assert.equal(two.status, 'running');
  assert.equal(state.selectedId.peek(), 3);

  const same = state.items.peek();
  await reloadList();
  assert.equal(state.items.peek(), same, 'the same membership and order keeps the array');

  state.selectedId.set(77);
  fake.on('list', () => { throw 'list failed'; });
  await assert.rejects(reloadList(), (e) => e === 'list failed');
  assert.equal(state.items.peek(), same);
  assert.equal(state.selectedId.peek(), 77, 'a selected id no longer listed stays selected');
});

test('a row shows the latest view of its download, whatever order events and list answers come in', async () => {
  const view = (id, status, rev) => item(id, status, null, { rev, error: status === 'failed' ? 'server answered 404' : null });
  // [what comes, in the order it comes]: an event is [id, status, rev]; a list answer is a list of them.
  const cases = [
    { name: 'the failure before the add\'s own view', come: [[1, 'failed', 2], [1, 'queued', 1]], shows: [[1, 'failed']] },
    { name: 'an event made before a list answer, after it', come: [[[1, 'failed', 5]], [1, 'queued', 3]], shows: [[1, 'failed']] },
    { name: 'a list answer made before an event, after it', come: [[1, 'failed', 5], [[1, 'queued', 3]]], shows: [[1, 'failed']] },
    { name: 'a download added after the list was read stays', come: [[2, 'queued', 7], [[1, 'queued', 6]]], shows: [[1, 'queued'], [2, 'queued']] },
    { name: 'a download the list no longer holds goes', come: [[2, 'queued', 4], [[1, 'queued', 6]]], shows: [[1, 'queued']] },
    { name: 'views without revisions are taken as they come', come: [[1, 'failed', undefined], [1, 'queued', undefined]], shows: [[1, 'queued']] },
    { name: 'a view made before the removal, after it', come: [[1, 'queued', 1], [2, 'queued', 2], 'removed 1', [1, 'failed', 3], [[1, 'queued', 1], [2, 'queued', 4]]], shows: [[2, 'queued']] },
  ];
  for (const c of cases) {
    resetState();
    for (const come of c.come) {
      if (come === 'removed 1') {
        removeItem(1);
      } else if (Array.isArray(come[0])) {
        fake.manager.items = come.map(([id, status, rev]) => view(id, status, rev));
        await reloadList();
      } else {
        applyItem(view(...come));
      }
    }
    assert.deepEqual(state.items.peek().map((x) => [x.id, x.status]), c.shows, c.name);
  }
});

test('refreshNetworks stores both answers, or nothing when either is refused', async () => {
  fake.manager.routes = [{ id: 'eth0', label: 'Wired', bound: true }];
  fake.manager.interfaces = [{ name: 'eth0' }];
  await refreshNetworks();
  assert.deepEqual(state.routes.peek(), fake.manager.routes);
  assert.deepEqual(state.interfaces.peek(), fake.manager.interfaces);
  fake.manager.routes = [];
  fake.on('interfaces', () => { throw 'no'; });
  await assert.rejects(refreshNetworks());
  assert.equal(state.routes.peek().length, 1);
});

test('totalSpeed and countStatus follow in-place updates', () => {
  let seen = [];
  effect(() => seen.push([totalSpeed(), countStatus('running')]));
  applyItem(item(1, 'running', snap(100)));
  applyItem(item(2, 'running'));
  applyItem(item(3, 'paused', snap(50)));
  applyItem(item(1, 'running', snap(250)));
  assert.deepEqual(seen.at(-1), [250, 2]);
});

test('api sends each command with its argument object', async () => {
  fake.on('move_to', () => null);
  await api.moveTo(4, 0);
  await api.remove(4, false);
  await api.setBridgeAutostart(true);
  await assert.rejects(api.reveal(9), (e) => e === 'the file is not there any more');
  assert.deepEqual(fake.calls, [
    { cmd: 'move_to', args: { id: 4, index: 0 } },
    { cmd: 'remove', args: { id: 4, deleteFile: false } },
    { cmd: 'set_bridge_autostart', args: { autostart: true } },
    { cmd: 'reveal', args: { id: 9 } },
  ]);
});

test('start-up: subscriptions, then settings and bridge, then list and networks, all sent at once; then the 5,000 ms refresh; events apply', async () => {
  fake.manager.items = [item(1, 'queued'), item(2, 'queued')];
  const timers = [];
  const started = startPage({ every: (fn, ms) => timers.push({ fn, ms }) });
  // Every call is out before the first answer has come.
  assert.equal(fake.calls.length, 9);
  assert.equal(await started, true);
  const cmds = fake.calls.map((c) => c.cmd);
  assert.deepEqual(cmds.slice(0, 4), ['host:listen', 'host:listen', 'host:listen', 'host:listen']);
  assert.deepEqual(new Set(fake.calls.slice(0, 4).map((c) => c.args.event)),
    new Set(['wendaro://item', 'wendaro://removed', 'wendaro://settings', 'wendaro://resync']));
  assert.deepEqual(cmds.slice(4, 9), ['get_settings', 'bridge', 'list', 'routes', 'interfaces']);
  assert.deepEqual(state.settings.peek(), fake.manager.settings);
  assert.deepEqual(state.bridge.peek(), fake.manager.bridge);
  assert.deepEqual(state.items.peek().map((x) => x.id), [1, 2]);
  assert.equal(state.selectedId.peek(), 1);
  assert.equal(timers.length, 1);
  assert.equal(timers[0].ms, 5000);

  fake.reset();
  timers[0].fn();
  await fake.settle();
  assert.deepEqual(new Set(fake.calls.map((c) => c.cmd)), new Set(['routes', 'interfaces']));

  // Events: item, settings (re-reads the networks), resync (re-reads the list), removed.
  fake.reset();
  fake.emit('wendaro://item', item(9, 'queued'));
  assert.deepEqual(state.items.peek().map((x) => x.id), [1, 2, 9]);
  const settings = { ...fake.manager.settings, speed_limit: 1024 };
  fake.emit('wendaro://settings', settings);
  assert.deepEqual(state.settings.peek(), settings);
  const row2 = state.items.peek()[1];
  fake.manager.items = [item(2, 'paused'), item(1, 'queued')];
  fake.emit('wendaro://resync', null);
  await fake.settle();
  assert.deepEqual(new Set(fake.calls.map((c) => c.cmd)), new Set(['routes', 'interfaces', 'list']));
  assert.deepEqual(state.items.peek().map((x) => x.id), [2, 1]);
  assert.equal(state.items.peek()[0], row2);
  fake.emit('wendaro://removed', 1);
  assert.deepEqual(state.items.peek().map((x) => x.id), [2]);
  assert.equal(state.selectedId.peek(), 2);
});

test('a failed step stops start-up with "startup failed": later answers are dropped, no refresh; events still arrive', async (t) => {
  fake.manager.items = [item(1, 'queued')];
  const routes = fake.manager.routes;
  // failing command -> [settings stored, list taken, routes stored]
  for (const [failing, settings, list, networks] of [
    ['host:listen', false, false, false],
    ['get_settings', false, false, false],
    ['bridge', false, false, false],
    ['list', true, false, true],
    ['interfaces', true, true, false],
  ]) {
    resetState();
    fake.reset();
    const logged = [];
    t.mock.method(console, 'error', (...args) => logged.push(args));
    fake.on(failing, () => { throw `${failing} refused`; });
    const timers = [];
    assert.equal(await startPage({ every: (fn, ms) => timers.push(ms) }), false, failing);
    await fake.settle();
    assert.deepEqual(logged, [['startup failed', `${failing} refused`]], failing);
    assert.equal(timers.length, 0, `${failing}: no periodic refresh`);
    assert.equal(state.settings.peek() !== null, settings, `${failing}: settings`);
    assert.equal(state.items.peek().length, list ? 1 : 0, `${failing}: list`);
    assert.deepEqual(state.routes.peek(), networks ? routes : [], `${failing}: networks`);
    t.mock.restoreAll();
    if (!list) {
      fake.emit('wendaro://item', item(4, 'queued'));
      assert.deepEqual(state.items.peek().map((x) => x.id), [4], `${failing}: events apply`);
    }
  }
});
