// Status bar: the last row of the page grid.
import { h } from './dom.js';

export function statusBar() {
  return h('footer', { class: 'status' });
}
