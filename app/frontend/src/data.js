// The page's data layer: the shared state every view reads, `api` (one method per native
// command), the event handlers, and the start-up sequence. DOM-free.
import { signal, batch } from './store.js';
import { invoke, listen } from './ipc.js';

const HISTORY_LIMIT = 240;
const REFRESH_MS = 5000;

export const state = {
  items: signal([]),        // ItemView objects in list order; replaced when membership or order changes
  settings: signal(null),   // the last Settings received, or null before the first
  routes: signal([]),       // the last `routes` answer
  interfaces: signal([]),   // the last `interfaces` answer
  bridge: signal(null),     // the last `bridge` answer, or null before the first
  selectedId: signal(null), // the selected download's id, or null
  tick: signal(0),          // redraw tick: +1 per speed sample and per theme or accent change
};

const revisions = new Map(); // id -> signal bumped on every in-place update of that item
const history = new Map();   // id -> speed samples, oldest first (not reactive: see `tick`)
// id -> what the download moved while the page saw it run (not reactive: see `tick`): the
// highest rate it showed, and the bytes written and milliseconds taken over the intervals between
// its reports in the main loop; kept when it completes, pauses or queues again, unlike its history.
const moved = new Map();
// Ids whose removal has come: the native side never gives an id again, so a view of one that
// arrives later was made before the removal.
const removed = new Set();
// id -> (route id -> the route's place among the download's networks, in the order they first
// came): its series colour, kept for the whole download when others come and go.
const seriesSlots = new Map();

// A signal bumped whenever the item with that id is updated in place; a row's effect reads it.
export function revision(id) {
  let rev = revisions.get(id);
  if (!rev) revisions.set(id, (rev = signal(0)));
  return rev;
}

export const api = {
  list: () => invoke('list'),
  add: (newDownload) => invoke('add', { new: newDownload }),
  pause: (id) => invoke('pause', { id }),
  resume: (id) => invoke('resume', { id }),
  remove: (id, deleteFile) => invoke('remove', { id, deleteFile }),
  moveTo: (id, index) => invoke('move_to', { id, index }),
  clearCompleted: () => invoke('clear_completed'),
  getSettings: () => invoke('get_settings'),
  setSettings: (settings) => invoke('set_settings', { settings }),
  interfaces: () => invoke('interfaces'),
  routes: () => invoke('routes'),
  bridge: () => invoke('bridge'),
  setBridgeAutostart: (autostart) => invoke('set_bridge_autostart', { autostart }),
  reveal: (id) => invoke('reveal', { id }),
};

// The series colour slot (0, 1, 2, ...) of route `routeId` in download `id`.
export function seriesSlot(id, routeId) {
  let slots = seriesSlots.get(id);
  if (!slots) seriesSlots.set(id, (slots = new Map()));
  if (!slots.has(routeId)) slots.set(routeId, slots.size);
  return slots.get(routeId);
}

const NO_HISTORY = Object.freeze([]);

// The speed history of a download, oldest sample first; empty when there is none. Read only.
export function historyOf(id) {
  return history.get(id) ?? NO_HISTORY;
}

// The average speed (bytes moved over the time spent moving them) and the peak speed (the highest
// rate shown) of a download, or null when the page has not seen it run.
export function speedFigures(id) {
  const m = moved.get(id);
  if (!m || !(m.ms > 0)) return null;
  return { average: m.bytes / (m.ms / 1000), peak: m.peak };
}

// Counts the interval since the download's last report when both are reports of its main loop
// (phase "downloading"); any other state ends the run of intervals. The main loop's last report
// already holds all of a completed download's bytes.
function recordMoved(item, t) {
  const snap = item.snapshot;
  let m = moved.get(item.id);
  if (!(item.status === 'running' && snap && snap.phase === 'downloading')) {
    if (m) m.at = null;
    return;
  }
  const done = Number(snap.done) || 0;
  if (!m) moved.set(item.id, (m = { peak: 0, bytes: 0, ms: 0, at: null, done: 0 }));
  if (m.at !== null) {
    m.bytes += Math.max(0, done - m.done);
    m.ms += t - m.at;
  }
  const rate = Number(snap.rate);
  if (Number.isFinite(rate) && rate > m.peak) m.peak = rate;
  m.at = t;
  m.done = done;
}

// The sum of the running downloads' rates; view(item) gives the figures a view shows of a
// download (frames.js `shownItem`), the item itself by default.
export function totalSpeed(view = (item) => item) {
  let sum = 0;
  for (const item of state.items.get()) {
    revision(item.id).get();
    const d = view(item);
    if (d.status === 'running' && d.snapshot) sum += Number(d.snapshot.rate) || 0;
  }
  return sum;
}

export function countStatus(status, view = (item) => item) {
  let n = 0;
  for (const item of state.items.get()) {
    revision(item.id).get();
    if (view(item).status === status) n++;
  }
  return n;
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function hasIds(list) {
  return list.length > 0 && list.every((x) => isPlainObject(x) && 'id' in x);
}

// A list of objects with ids, matched by id: kept objects are updated in place, in the new order.
function mergeList(oldList, newList) {
  const byId = new Map();
  for (const x of oldList) if (isPlainObject(x) && 'id' in x) byId.set(x.id, x);
  return newList.map((x) => {
    const kept = byId.get(x.id);
    if (!kept) return x;
    byId.delete(x.id);
    mergeInto(kept, x);
    return kept;
  });
}

// Updates target in place to hold source's fields: nested objects are updated the same way,
// lists of objects carrying an `id` are matched by it, fields missing from source are removed.
function mergeInto(target, source) {
  for (const key of Object.keys(target)) {
    if (!(key in source)) delete target[key];
  }
  for (const [key, value] of Object.entries(source)) {
    const old = target[key];
    if (isPlainObject(old) && isPlainObject(value)) {
      mergeInto(old, value);
    } else if (Array.isArray(old) && Array.isArray(value) && hasIds(value)) {
      target[key] = mergeList(old, value);
    } else {
      target[key] = value;
    }
  }
}

// A copy of a view that later updates in place (mergeInto) leave as it is: the objects and the
// lists of objects with ids, which mergeInto updates in place, are copied; every other value is
// shared, since mergeInto replaces it whole.
export function viewCopy(view) {
  if (Array.isArray(view)) return hasIds(view) ? view.map(viewCopy) : view;
  if (!isPlainObject(view)) return view;
  const out = {};
  for (const [key, value] of Object.entries(view)) out[key] = viewCopy(value);
  return out;
}

function now() {
  return globalThis.performance.now();
}

// Whether `view` was made before what `row` (the page's record of the same id) shows. The native
// side stamps every view it makes with a revision higher than any before, but sends it after
// letting go of the lock it was made under, and events and command answers travel apart: a
// failed download's view can come before the queued view of its own add, a list answer before
// events made earlier. A view without a revision is taken as it comes.
function older(view, row) {
  return Number.isFinite(view.rev) && Number.isFinite(row.rev) && view.rev <= row.rev;
}

// One speed sample per item event of a running download with a snapshot; a queued, completed
// or failed download loses its history, a paused one keeps it.
export function recordSample(item) {
  const t = now();
  recordMoved(item, t);
  const snap = item.snapshot;
  if (!snap || item.status !== 'running') {
    if (item.status !== 'running' && item.status !== 'paused') history.delete(item.id);
    return;
  }
  let samples = history.get(item.id);
  if (!samples) history.set(item.id, (samples = []));
  const routes = {};
  for (const r of Array.isArray(snap.routes) ? snap.routes : []) routes[r.id] = r.rate;
  samples.push({ t, total: snap.rate, routes });
  while (samples.length > HISTORY_LIMIT) samples.shift();
  state.tick.update((n) => n + 1);
}

// Handles one "wendaro://item" payload: a new id is appended (and selected when nothing is),
// a known one is updated in place.
export function applyItem(item) {
  if (removed.has(item.id)) return;
  const list = state.items.peek();
  const row = list.find((x) => x.id === item.id);
  if (row && older(item, row)) return;
  for (const r of Array.isArray(item.snapshot?.routes) ? item.snapshot.routes : []) seriesSlot(item.id, r.id);
  batch(() => {
    recordSample(item);
    if (!row) {
      state.items.set([...list, item]);
      if (state.selectedId.peek() == null) state.selectedId.set(item.id);
    } else {
      mergeInto(row, item);
      revision(item.id).update((n) => n + 1);
    }
  });
}

// Handles one "wendaro://removed" payload (an id). A removed selected download passes the
// selection on to the download after it, or to the one before when it was the last.
export function removeItem(id) {
  batch(() => {
    history.delete(id);
    moved.delete(id);
    seriesSlots.delete(id);
    removed.add(id);
    const list = state.items.peek();
    const at = list.findIndex((x) => x.id === id);
    const next = list.filter((x) => x.id !== id);
    if (next.length !== list.length) {
      state.items.set(next);
      revisions.delete(id);
    }
    if (state.selectedId.peek() === id) {
      state.selectedId.set(next.length ? next[Math.min(Math.max(at, 0), next.length - 1)].id : null);
    }
  });
}

// Re-reads the whole list; rows that stay keep their objects. A rejected `list` changes nothing.
export async function reloadList() {
  applyList(await api.list());
}

// Takes a `list` answer: the rows follow its order, rows that stay keep their objects. A row the
// answer does not hold stays, at the end, only when its view was made after every view of the
// answer (a download added after the list was read); the others have left the list.
function applyList(answer) {
  const fresh = Array.isArray(answer) ? answer : [];
  const made = fresh.reduce((m, item) => (Number.isFinite(item.rev) ? Math.max(m, item.rev) : m), -Infinity);
  batch(() => {
    const list = state.items.peek();
    const byId = new Map(list.map((x) => [x.id, x]));
    const next = fresh.filter((item) => !removed.has(item.id)).map((item) => {
      const row = byId.get(item.id);
      if (!row) return item;
      byId.delete(item.id);
      if (older(item, row)) return row;
      mergeInto(row, item);
      revision(item.id).update((n) => n + 1);
      return row;
    });
    for (const row of byId.values()) if (Number.isFinite(row.rev) && row.rev > made) next.push(row);
    const same = next.length === list.length && next.every((x, i) => x === list[i]);
    if (!same) {
      const kept = new Set(next.map((x) => x.id));
      for (const x of list) if (!kept.has(x.id)) revisions.delete(x.id);
      state.items.set(next);
    }
    if (state.selectedId.peek() == null && next.length) state.selectedId.set(next[0].id);
  });
}

// Re-reads the routes and the interfaces; stores nothing unless both answer.
export async function refreshNetworks() {
  storeNetworks(await Promise.all([api.routes(), api.interfaces()]));
}

function storeNetworks([routes, interfaces]) {
  batch(() => {
    state.routes.set(routes);
    state.interfaces.set(interfaces);
  });
}

const ignore = () => {};

const handlers = {
  'wendaro://item': (e) => applyItem(e.payload),
  'wendaro://removed': (e) => removeItem(e.payload),
  'wendaro://settings': (e) => {
    state.settings.set(e.payload);
    refreshNetworks().catch(ignore);
  },
  'wendaro://resync': () => {
    reloadList().catch(ignore);
  },
};

// The start-up sequence: the subscriptions, then the settings and the bridge, then the list and
// the networks, then the 5,000 ms refresh. Every call goes out at once, since no answer depends
// on another, and the native side takes them in this order, so the subscriptions are in place
// before the list is read. The answers are taken in the sequence's order once all have come, in
// one go, so the page shows them in one frame. Any failure stops the sequence at its step: the
// console gets "startup failed" and the error, the later steps' answers are dropped and the
// refresh never runs. Resolves with whether the sequence went through. `every` is the repeating
// timer (setInterval unless a test gives its own).
export async function startPage({ every = (fn, ms) => setInterval(fn, ms) } = {}) {
  const steps = [
    Promise.all(Object.entries(handlers).map(([name, fn]) => listen(name, fn))),
    Promise.all([api.getSettings(), api.bridge()]),
    api.list(),
    Promise.all([api.routes(), api.interfaces()]),
  ];
  const [subscribed, looked, listed, networks] = await Promise.allSettled(steps);
  try {
    batch(() => {
      if (subscribed.status === 'rejected') throw subscribed.reason;
      if (looked.status === 'rejected') throw looked.reason;
      const [settings, bridge] = looked.value;
      state.settings.set(settings);
      state.bridge.set(bridge);
      // Both halves of the last step are taken whatever the other's fate, as two calls at
      // the same time would be.
      if (listed.status === 'fulfilled') applyList(listed.value);
      if (networks.status === 'fulfilled') storeNetworks(networks.value);
      if (listed.status === 'rejected') throw listed.reason;
      if (networks.status === 'rejected') throw networks.reason;
    });
    every(() => {
      refreshNetworks().catch(ignore);
    }, REFRESH_MS);
    return true;
  } catch (err) {
    console.error('startup failed', err);
    return false;
  }
}

// Empties the shared state, as a fresh page load would (for tests that share one module).
export function resetState() {
  batch(() => {
    state.items.set([]);
    state.settings.set(null);
    state.routes.set([]);
    state.interfaces.set([]);
    state.bridge.set(null);
    state.selectedId.set(null);
    state.tick.set(0);
  });
  revisions.clear();
  history.clear();
  moved.clear();
  removed.clear();
  seriesSlots.clear();
}
