// Status bar: the networks downloads may use, the global limit, the browser link, the version.
import { h } from './dom.js';
import { effect } from './store.js';
import { state } from './data.js';
import { formatRate } from './format.js';
import { bridgeTitle } from './setupform.js';

// The program's version, which the build writes into the page's root element.
const version = () => `v${globalThis.document?.documentElement?.dataset.version ?? ''}`;

// The entries stand apart by blanks of text, not margins: where the bar cuts them off, WebKit
// draws its "…" only when the cut falls in text, and a cut in a margin showed nothing.
const GAP = '\u00a0\u00a0\u00a0';

function routeEntries(routes) {
  if (!Array.isArray(routes) || routes.length === 0) return [h('span', { class: 'bad' }, 'no network')];
  return routes.flatMap((route, i) => [
    i > 0 ? GAP : null,
    h('span', { class: 'route' },
      `${route.label} `,
      h('span', { class: 'tag on' }, route.bound ? '[BOUND]' : '[SYSTEM]'),
    ),
  ]).filter((x) => x !== null);
}

export function statusBar() {
  const routes = h('span', { class: 'routes' });
  effect(() => routes.replaceChildren(...routeEntries(state.routes.get())));

  const limit = h('span', { class: 'limit' }, () => {
    const value = state.settings.get()?.speed_limit;
    return value ? `limit ${formatRate(value)}` : '';
  });
  effect(() => {
    limit.hidden = !state.settings.get()?.speed_limit;
  });

  const port = () => {
    const p = state.bridge.get()?.port;
    return p === null || p === undefined ? null : p;
  };
  const bridgeTag = h('span', {
    class: () => (port() === null ? 'tag' : 'tag on'),
    title: () => bridgeTitle(state.bridge.get() ?? { port: null }),
  }, () => (port() === null ? '[OFF]' : `[:${port()}]`));

  return h('footer', { class: 'status' },
    h('span', { class: 'lbl' }, 'Net'),
    routes,
    h('span', { class: 'grow' }),
    limit,
    h('span', null, 'browser ', bridgeTag),
    h('span', { class: 'dim' }, version()),
  );
}
