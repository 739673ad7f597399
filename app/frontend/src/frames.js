// Item changes gathered into animation frames. Progress events come many times a frame with
// a thousand downloads; views that show many items (the list, the top bar's totals) redraw once
// per frame from what changed instead of once per event.
//
// One watcher effect per item follows its revision signal; a change records the id and asks
// for a frame. At the frame every consumer gets the ids updated in place since the last one
// and whether the membership or order of the list changed.
import { effect, scope } from './store.js';
import { state, revision } from './data.js';

const consumers = new Set();
const watchers = new Map(); // id -> dispose of its watcher
let changed = new Set();
let membershipChanged = false;
let requested = false;
let started = false;

function nextFrame(fn) {
    if (typeof globalThis.requestAnimationFrame === 'function') globalThis.requestAnimationFrame(fn);
    else setTimeout(fn, 16);
}

function request() {
    if (requested) return;
    requested = true;
    nextFrame(flush);
}

function flush() {
    requested = false;
    const ids = changed;
    const membership = membershipChanged;
    changed = new Set();
    membershipChanged = false;
    for (const fn of [...consumers]) fn(ids, membership);
}

function watch(id) {
    return scope(() => {
        let first = true;
        effect(() => {
            revision(id).get();
            if (first) {
                first = false;
                return;
            }
            changed.add(id);
            request();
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
                if (!watchers.has(item.id)) watchers.set(item.id, watch(item.id));
            }
            for (const [id, dispose] of watchers) {
                if (!present.has(id)) {
                    dispose();
                    watchers.delete(id);
                }
            }
            membershipChanged = true;
            request();
        });
    });
}

// Calls fn(changedIds, membershipChanged) at most once per animation frame, in frames after
// the item list changed. Returns a function that stops the calls.
export function onItemFrame(fn) {
    if (!started) start();
    consumers.add(fn);
    return () => consumers.delete(fn);
}
