// Reactive core of the page: signals hold values, effects re-run when a signal they read changes.
// Everything runs on the page's one script thread; effects run synchronously when a signal they
// read is set (or once at the end of the outermost `batch`).
//
// Ownership: an effect made while another effect (or a `scope`) runs belongs to it and is disposed
// when its owner re-runs or is disposed, so views rebuilt by an effect leave nothing behind. Views
// that must outlive the effect that makes them (rows kept across list changes) are made inside
// their own `scope` and disposed by whoever keeps them.

let owner = null;     // the effect or scope whose run is in progress (collects children)
let tracking = null;  // the effect whose run records the signals it reads
let batchDepth = 0;
const pending = new Set();

function makeOwner(parent) {
  const node = { children: [], cleanups: [], disposed: false };
  if (parent) parent.children.push(node);
  return node;
}

function disposeChildren(node) {
  const children = node.children;
  node.children = [];
  for (const child of children) disposeNode(child);
  const cleanups = node.cleanups;
  node.cleanups = [];
  for (const fn of cleanups) fn();
}

function disposeNode(node) {
  if (node.disposed) return;
  node.disposed = true;
  disposeChildren(node);
  if (node.sources) {
    for (const subs of node.sources) subs.delete(node);
    node.sources.clear();
  }
  pending.delete(node);
}

function schedule(subs) {
  const effects = [...subs];
  if (batchDepth > 0) {
    for (const e of effects) pending.add(e);
    return;
  }
  for (const e of effects) e.rerun();
}

// A value that effects can follow. `get` inside an effect subscribes it; `peek` does not.
export function signal(value) {
  const subs = new Set();
  return {
    get() {
      if (tracking && !tracking.disposed) {
        subs.add(tracking);
        tracking.sources.add(subs);
      }
      return value;
    },
    peek() {
      return value;
    },
    set(next) {
      if (Object.is(next, value)) return;
      value = next;
      if (subs.size) schedule(subs);
    },
    update(fn) {
      this.set(fn(value));
    },
  };
}

// Runs fn now and again after any signal it read changes. fn may return a clean-up function,
// called before the next run and on dispose. Returns the dispose function.
export function effect(fn) {
  const node = makeOwner(owner);
  node.sources = new Set();
  let running = false;
  let again = false;
  const run = () => {
    disposeChildren(node);
    for (const subs of node.sources) subs.delete(node);
    node.sources.clear();
    const prevOwner = owner;
    const prevTracking = tracking;
    owner = node;
    tracking = node;
    try {
      const cleanup = fn();
      if (typeof cleanup === 'function') node.cleanups.push(cleanup);
    } finally {
      owner = prevOwner;
      tracking = prevTracking;
    }
  };
  node.rerun = () => {
    if (node.disposed) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      let rounds = 0;
      do {
        again = false;
        if (++rounds > 100) throw new Error('an effect keeps changing what it reads');
        run();
      } while (again && !node.disposed);
    } finally {
      running = false;
    }
  };
  node.rerun();
  return () => disposeNode(node);
}

// A read-only signal whose value is fn's, kept up to date by an effect.
export function computed(fn) {
  const inner = signal(undefined);
  effect(() => inner.set(fn()));
  return { get: inner.get, peek: inner.peek };
}

// Runs fn with its effects owned by a new scope that no running effect owns.
// Returns { value, dispose }: value is fn's result; dispose ends every effect made inside.
export function scope(fn) {
  const node = makeOwner(null);
  const prevOwner = owner;
  const prevTracking = tracking;
  owner = node;
  tracking = null;
  try {
    const value = fn();
    return { value, dispose: () => disposeNode(node) };
  } finally {
    owner = prevOwner;
    tracking = prevTracking;
  }
}

// Registers fn to run when the current effect re-runs or the current scope is disposed.
export function onCleanup(fn) {
  if (owner) owner.cleanups.push(fn);
}

// Reads signals inside fn without subscribing the running effect to them.
export function untrack(fn) {
  const prev = tracking;
  tracking = null;
  try {
    return fn();
  } finally {
    tracking = prev;
  }
}

// Sets several signals at once: the effects they wake run once, after fn.
export function batch(fn) {
  batchDepth++;
  try {
    return fn();
  } finally {
    if (--batchDepth === 0) {
      while (pending.size) {
        const effects = [...pending];
        pending.clear();
        for (const e of effects) e.rerun();
      }
    }
  }
}
