// Download list: the left column of the main area.
import { h } from './dom.js';

export function downloadList() {
  return h('section', { class: 'list', 'aria-label': 'Downloads' });
}
