// Top bar: the first row of the page grid.
import { h } from './dom.js';

export function topBar() {
  return h('header', { class: 'top' });
}
