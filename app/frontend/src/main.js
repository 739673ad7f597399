// Entry of the page's script: mounts the app element into #root and starts the data link.
import { h } from './dom.js';
import { startPage } from './data.js';
import { topBar } from './topbar.js';
import { commandBar } from './commandbar.js';
import { downloadList } from './list.js';
import { detailPanel } from './detail.js';
import { statusBar } from './statusbar.js';
import { setupDrawer } from './drawer.js';
import { watchFrames } from './frames.js';
import { framesStalled } from './ipc.js';

function app() {
  return h('div', { class: 'app' },
    topBar(),
    commandBar(),
    h('main', { class: 'main' }, downloadList(), detailPanel()),
    statusBar(),
    setupDrawer(),
  );
}

const root = document.getElementById('root');
if (!root) throw new Error('missing #root');
root.append(app());
watchFrames(() => framesStalled().catch((err) => console.error('the page could not be started anew', err)));
startPage();
