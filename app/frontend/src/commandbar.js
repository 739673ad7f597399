// Command bar: the input under the top bar and the page's message line.
import { h } from './dom.js';

export function commandBar() {
  return h('div', { class: 'cmd-wrap' });
}
