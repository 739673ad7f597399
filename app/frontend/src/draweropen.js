// The drawer-open flag: whether the setup drawer is open. The command bar's "setup" command and
// the top bar's Setup button set it, the drawer's close actions clear it; the drawer shows while
// it is set and settings are loaded.
import { signal } from './store.js';

export const drawerOpen = signal(false);

export function openDrawer() {
  drawerOpen.set(true);
}

export function closeDrawer() {
  drawerOpen.set(false);
}
