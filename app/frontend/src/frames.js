// Render passes: every view that follows item changes writes the page in one pass, and passes
// are paced to the downloads' reports. Progress events come dozens of times a second (each
// running download reports once per engine tick, four times a second), and WebKit's software
// painter (the window without compositing) repaints far more than what changed once a frame
// changes more than one place (two list rows, or a row and the top bar, repaint the whole main
// area), and every painted frame costs both processes a fixed price. So the views show item
// changes in a pass at most every PASS_MS, one tick: each download's every report still shows,
// at most a tick late, and the first change after a quiet spell shows at the next frame. While
// the live flow's threads animation runs, it runs a due pass in its own frame (`runPassIfDue`),
// so that one frame paints both.
//
// A pass takes a copy of every download that changed (`shownItem`), and every view shows the
// download through it until the next pass: the views that draw in the frames after the pass or
// between passes (the list's rows, the top bar, the threads animation) show the same report as
// the detail panel, not a report that came meanwhile.
//
// A pass hands the views, in this order: each item's shown revision (`shownRevision`, which
// `itemReader` reads for views of one item such as the detail panel), the redraw tick as of the pass (`shownTick`, for the
// canvases), then the ids changed since the last pass to the pass's own `onItemFrame`
// consumers, then draws the canvases that asked for a frame meanwhile (`paintFrame`). So all the
// writes come before the canvases read their boxes, and the page is laid out once per pass.
//
// Consumers that take a frame of their own (the list's rows, the top bar's figures) get the
// pass's ids in one of the animation frames after it. The painter repaints one box around all
// that changed in a frame: the detail panel, the list and the top bar changing in one frame
// repaint the whole window, each in a frame of its own (the style sheet makes each region a
// layout boundary) only the part of its region that changed.
import { batch, effect, scope, signal } from './store.js';
import { state, revision, viewCopy } from './data.js';
import { frameWatch } from './stall.js';

// The least time between two passes: the engine's reporting tick.
export const PASS_MS = 250;

const consumers = new Set();
// The frames after a pass, in order: their consumers and what waits for them.
const later = [];
const watchers = new Map(); // id -> dispose of its watcher
const shown = new Map(); // id -> signal bumped by the pass after that item changed
const members = new Map(); // id -> the item in the list
const views = new Map(); // id -> a copy of the item as the last pass showed it
let changed = new Set();
let membershipChanged = false;
let tickChanged = false;
let pending = false;
let timer = null;
let frame = 0;
let lastPass = -Infinity;
let paints = [];
let inPass = false;
let urgentQueued = false;
let started = false;
let laterFrame = 0; // the pending frame of the later consumers
let laterFrameTime = -1; // the time of the last one that ran

// The redraw tick as the last pass saw it: canvases redraw when it changes.
export const shownTick = signal(0);

// The download as the views show it: its copy as of the last pass that saw it (the item itself
// before any pass has).
export function shownItem(item) {
  return views.get(item.id) ?? item;
}

// A signal bumped in the pass after the item with that id was updated in place.
export function shownRevision(id) {
  let rev = shown.get(id);
  if (!rev) shown.set(id, (rev = signal(0)));
  return rev;
}

function now() {
  return globalThis.performance.now();
}

let stallWatch = null;

// From now on a frame the passes ask for that does not come in time is told to `stalled`
// (stall.js). Only where there are animation frames.
export function watchFrames(stalled) {
  if (typeof globalThis.requestAnimationFrame !== 'function') return;
  stallWatch = frameWatch({
    frame: (fn) => globalThis.requestAnimationFrame(fn),
    setTimer: setTimeout,
    clearTimer: clearTimeout,
    shown: () => globalThis.document?.visibilityState !== 'hidden',
    stalled,
  });
}

function nextFrame(fn) {
  if (typeof globalThis.requestAnimationFrame === 'function') {
    stallWatch?.asked();
    return globalThis.requestAnimationFrame(fn);
  }
  return setTimeout(() => fn(now()), 16);
}

function cancelFrame(id) {
  if (typeof globalThis.cancelAnimationFrame === 'function') globalThis.cancelAnimationFrame(id);
  else clearTimeout(id);
}

function schedule() {
  if (timer !== null || frame) return;
  const wait = lastPass + PASS_MS - now();
  if (wait <= 0) {
    frame = nextFrame(onFrame);
  } else {
    timer = setTimeout(() => {
      timer = null;
      frame = nextFrame(onFrame);
    }, wait);
  }
}

function onFrame(time) {
  frame = 0;
  runPass(time);
}

// urgent: a change of what a download is (its status or error, or which downloads there are)
// shows as soon as the event has been handled, not at the next paced pass.
function request(urgent = false) {
  if (urgent && !urgentQueued && started) {
    urgentQueued = true;
    queueMicrotask(() => {
      urgentQueued = false;
      runPass(now());
    });
  }
  if (pending) return;
  pending = true;
  if (!started) return;
  schedule();
}

// Runs the pending pass in the caller's animation frame (time: that frame's time) when one is
// due. Does nothing when no change waits or the last pass was less than PASS_MS ago.
export function runPassIfDue(time) {
  if (time - lastPass >= PASS_MS) runPass(time);
}

function runPass(time) {
  if (!pending || inPass) return;
  pending = false;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (frame) cancelFrame(frame);
  frame = 0;
  lastPass = time;
  const ids = changed;
  const membership = membershipChanged;
  changed = new Set();
  membershipChanged = false;
  for (const id of ids) {
    const item = members.get(id);
    if (item) views.set(id, viewCopy(item));
  }
  if (membership) {
    for (const [id, item] of members) if (!views.has(id)) views.set(id, viewCopy(item));
  }
  inPass = true;
  try {
    batch(() => {
      for (const id of ids) shownRevision(id).update((n) => n + 1);
      if (tickChanged) {
        tickChanged = false;
        shownTick.set(state.tick.peek());
      }
    });
    for (const fn of [...consumers]) fn(ids, membership);
    // Draws asked for by what the pass changed run in it too.
    for (let i = 0; i < paints.length; i++) paints[i]();
  } finally {
    paints = [];
    inPass = false;
  }
  if (ids.size === 0 && !membership) return;
  for (const stage of later) {
    for (const id of ids) stage.ids.add(id);
    stage.membership ||= membership;
  }
  if (!laterFrame) laterFrame = nextFrame(runLaterFrame);
}

// Each frame hands its changes to the consumers of the first frame after the pass that has
// any waiting, then asks for the next frame while any are left.
function runLaterFrame(time) {
  laterFrame = 0;
  laterFrameTime = time;
  const stage = later.find((st) => st.ids.size > 0 || st.membership);
  if (!stage) return;
  const { ids, membership } = stage;
  stage.ids = new Set();
  stage.membership = false;
  for (const fn of [...stage.consumers]) fn(ids, membership);
  if (later.some((st) => st.ids.size > 0 || st.membership)) laterFrame = nextFrame(runLaterFrame);
}

// Whether the frame of this time shows the changes of a later consumer (one is waiting, or has
// run in it): a canvas that can wait a frame keeps out of it.
export function laterFrameAt(time) {
  return laterFrame !== 0 || time === laterFrameTime;
}

// Runs draw in an animation frame: in the running pass when one runs, else in the next frame.
// Returns a function that cancels it (when it has not run yet).
export function paintFrame(draw) {
  if (inPass) {
    let live = true;
    paints.push(() => {
      if (live) draw();
    });
    return () => {
      live = false;
    };
  }
  const id = nextFrame(() => draw());
  return () => cancelFrame(id);
}

// How a view reads a download: read(fn) gives fn of the download as the last pass showed it
// (`shownItem`) and makes the running effect follow the download, so the view runs again in the
// pass after each update of it. Views read a download
// only through its reader: the item object read straight would keep showing its first figures.
export function itemReader(item) {
  const rev = shownRevision(item.id);
  return (fn) => {
    rev.get();
    return fn(shownItem(item));
  };
}

// Follows one download (the item object stays the same while its id is in the list).
function watch(item) {
  const id = item.id;
  return scope(() => {
    let first = true;
    let shown = null;
    effect(() => {
      revision(id).get();
      const now = `${item.status}\n${item.error}`;
      const turned = now !== shown;
      shown = now;
      if (first) {
        first = false;
        return;
      }
      changed.add(id);
      request(turned);
    });
  }).dispose;
}

function start() {
  started = true;
  scope(() => {
    effect(() => {
      const items = state.items.get();
      const present = new Set();
      for (const item of items) {
        present.add(item.id);
        members.set(item.id, item);
        if (!watchers.has(item.id)) watchers.set(item.id, watch(item));
      }
      for (const [id, dispose] of watchers) {
        if (!present.has(id)) {
          dispose();
          watchers.delete(id);
          shown.delete(id);
          members.delete(id);
          views.delete(id);
        }
      }
      membershipChanged = true;
      request(true);
    });
    let first = true;
    effect(() => {
      state.tick.get();
      if (first) {
        first = false;
        shownTick.set(state.tick.peek());
        return;
      }
      tickChanged = true;
      request();
    });
  });
  if (pending) schedule();
}

// Calls fn(changedIds, membershipChanged) in passes after the item list changed; with
// frame n (1, 2, ...), in the nth animation frame after each such pass instead. Returns a
// function that stops the calls.
export function onItemFrame(fn, { frame = 0 } = {}) {
  if (!started) start();
  while (later.length < frame) later.push({ consumers: new Set(), ids: new Set(), membership: false });
  const set = frame > 0 ? later[frame - 1].consumers : consumers;
  set.add(fn);
  return () => set.delete(fn);
}

// Starts following the item list and the redraw tick (the first consumer does it too).
export function startPasses() {
  if (!started) start();
}
