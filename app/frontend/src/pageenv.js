// The page as commands.js sees it: the native commands, the downloads, the loaded settings, the
// message line, the theme and the drawer-open flag. The command bar and the setup drawer both
// work through it.
import { api, state } from './data.js';
import { look, setTheme } from './look.js';
import { showMessage } from './message.js';
import { openDrawer } from './draweropen.js';

export const pageEnv = {
  api,
  items: () => state.items.peek(),
  settings: () => state.settings.peek(),
  showMessage,
  theme: () => look.theme.peek(),
  setTheme,
  openSetup: openDrawer,
};
