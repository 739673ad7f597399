import { test } from 'node:test';
import assert from 'node:assert/strict';
import { signal, effect, computed, scope, batch, untrack, onCleanup } from '../../src/store.js';

test('an effect re-runs after a signal it read changes, and not after its dispose', () => {
  const a = signal(1);
  const b = signal(10);
  const seen = [];
  const stop = effect(() => seen.push(a.get() + untrack(() => b.get())));
  a.set(2);
  a.set(2); // the same value wakes nothing
  b.set(20); // read untracked
  a.update((v) => v + 1);
  stop();
  a.set(100);
  assert.deepEqual(seen, [11, 12, 23]);
});

test('effects follow only what their last run read', () => {
  const which = signal('x');
  const x = signal(1);
  const y = signal(2);
  let runs = 0;
  effect(() => { runs++; return which.get() === 'x' ? x.get() : y.get(); });
  which.set('y');
  x.set(5);
  assert.equal(runs, 2);
  y.set(6);
  assert.equal(runs, 3);
});

test('effects made inside an effect are disposed when it re-runs; a scope outlives it', () => {
  const outer = signal(0);
  const inner = signal(0);
  let innerRuns = 0;
  let scoped = 0;
  let cleanups = 0;
  const kept = [];
  effect(() => {
    outer.get();
    effect(() => { inner.get(); innerRuns++; onCleanup(() => cleanups++); });
    kept.push(scope(() => effect(() => { inner.get(); scoped++; })));
  });
  outer.set(1); // the first inner effect goes, a second comes
  inner.set(1);
  assert.equal(innerRuns, 3, 'two made, one re-run');
  assert.equal(cleanups, 2, 'the first inner cleaned up on dispose, the second before its re-run');
  assert.equal(scoped, 4, 'both scoped effects live on');
  for (const k of kept) k.dispose();
  inner.set(2);
  assert.equal(scoped, 4);
});

test('batch runs each woken effect once, after the last set; computed follows', () => {
  const a = signal(1);
  const b = signal(2);
  const sum = computed(() => a.get() + b.get());
  const seen = [];
  effect(() => seen.push(sum.get()));
  batch(() => { a.set(10); b.set(20); });
  assert.deepEqual(seen, [3, 30]);
});

test('an effect that sets what it reads settles, one that never settles is stopped', () => {
  const n = signal(0);
  effect(() => { if (n.get() < 5) n.set(n.get() + 1); });
  assert.equal(n.peek(), 5);
  const m = signal(0);
  assert.throws(() => effect(() => m.set(m.get() + 1)), /keeps changing/);
});
