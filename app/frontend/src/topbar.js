// Top bar: the mark and name, the strapline, the total speed with the running and waiting
// counts, the theme button and the Setup button.
import { h } from './dom.js';
import { signal, untrack } from './store.js';
import { countStatus, totalSpeed } from './data.js';
import { look, setTheme } from './look.js';
import { openDrawer } from './draweropen.js';
import { formatRate } from './format.js';
import { LOGO_SRCSET, LOGO_URL } from './logo.js';
import { onItemFrame, shownItem } from './frames.js';

export const MODEL_TAG = 'MK-8';

export function topBar() {
  // The totals add up every download, so they are taken once per frame of item changes
  // rather than once per progress event.
  const frame = signal(0);
  onItemFrame(() => frame.update((n) => n + 1), { frame: 2 });
  const totals = (fn) => () => {
    frame.get();
    return untrack(fn);
  };

  return h('header', { class: 'top' },
    h('h1', null,
      h('img', { src: LOGO_URL, srcset: LOGO_SRCSET, alt: '', width: '26', height: '26' }),
      'WENDARO ',
      h('span', { class: 'model' }, MODEL_TAG),
    ),
    h('p', { class: 'strap' }, 'MULTI-NETWORK DOWNLOADS \u00b7 EVERY BYTE ACCOUNTED FOR'),
    h('div', { class: 'meters', 'aria-live': 'off' },
      h('b', null, totals(() => `\u2193 ${formatRate(totalSpeed(shownItem))}`)),
      h('span', null, totals(() => `${countStatus('running', shownItem)} running \u00b7 ${countStatus('queued', shownItem)} waiting`)),
      h('button', {
        type: 'button',
        class: 'round',
        'aria-label': 'Switch between dark and light',
        title: () => (look.theme.get() === 'light' ? 'Light' : 'Dark'),
        onclick: () => setTheme(look.theme.peek() === 'dark' ? 'light' : 'dark'),
      }, h('span', { class: 'sym mono' }, '\u25d0')),
      h('button', { type: 'button', 'aria-haspopup': 'dialog', onclick: openDrawer }, h('span', { class: 'sym' }, '\u2699'), ' Setup'),
    ),
  );
}
