// Setup drawer: laid over the whole window while the drawer-open flag is set and settings are
// loaded. Its slot in the app element takes no grid cell (display: contents).
import { signal } from './store.js';
import { h } from './dom.js';

export const drawerOpen = signal(false);

export function openDrawer() {
  drawerOpen.set(true);
}

export function closeDrawer() {
  drawerOpen.set(false);
}

export function setupDrawer() {
  return h('div', { class: 'drawer-slot' });
}
