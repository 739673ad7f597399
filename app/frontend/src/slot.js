// Parts of a view that come and go: rebuilt whenever their key changes, owned by the effect that
// shows them, so whatever a part set up ends with it.
import { computed, effect, untrack } from './store.js';

// A fragment holding an anchor, followed by build(key) (a node or a fragment) while keyFn()
// gives a key other than null; the part is built anew each time the key changes.
export function keyed(keyFn, build) {
  const anchor = document.createComment('');
  const frag = document.createDocumentFragment();
  frag.append(anchor);
  const key = computed(keyFn);
  let nodes = [];
  effect(() => {
    const k = key.get();
    untrack(() => {
      for (const n of nodes) n.remove();
      const node = k === null || k === undefined ? null : build(k);
      nodes = !node ? [] : node.nodeType === Node.DOCUMENT_FRAGMENT_NODE ? [...node.childNodes] : [node];
      if (node) anchor.after(node);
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
