// Detail panel: the right column of the main area.
import { h } from './dom.js';

export function detailPanel() {
  return h('aside', { class: 'detail' });
}
