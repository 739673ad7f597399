// Parts of a view that come and go: rebuilt whenever their key changes, owned by the effect that
// shows them, so whatever a part set up ends with it.
import { computed, effect, untrack } from './store.js';

// A fragment holding two markers with build(key) (a node or a fragment) between them while
// keyFn() gives a key other than null; the part is built anew each time the key changes. A
// rebuild takes out everything between the markers, so parts that came inside the part after it
// was built (a part of its own that appeared later) go with it.
export function keyed(keyFn, build) {
  const start = document.createComment('');
  const end = document.createComment('');
  const frag = document.createDocumentFragment();
  frag.append(start, end);
  const key = computed(keyFn);
  effect(() => {
    const k = key.get();
    untrack(() => {
      while (start.nextSibling !== end) start.nextSibling.remove();
      const node = k === null || k === undefined ? null : build(k);
      if (node) end.before(node);
    });
  });
  return frag;
}

// build() shown while cond() holds.
export function when(cond, build) {
  return keyed(() => (cond() ? true : null), build);
}

// row(i) for i below countFn(), all built anew when the count changes.
export function repeat(countFn, row) {
  return keyed(countFn, (n) => {
    const frag = document.createDocumentFragment();
    for (let i = 0; i < n; i++) frag.append(row(i));
    return frag;
  });
}
