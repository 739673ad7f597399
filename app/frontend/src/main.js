// Entry of the page's script: starts the data link, then mounts the app element into #root once
// the faces of the first screen are in, and tells the native side when the first frame with the
// list has been painted.
import { h } from './dom.js';
import { startPage } from './data.js';
import { framesStalled, reportShown } from './ipc.js';
import { topBar } from './topbar.js';
import { commandBar } from './commandbar.js';
import { downloadList } from './list.js';
import { detailPanel } from './detail.js';
import { statusBar } from './statusbar.js';
import { setupDrawer } from './drawer.js';
import { watchFrames } from './frames.js';
import { FIRST_FACES } from './faces.js';

// The page is mounted once the first screen's faces are in, or after FACES_WAIT_MS at most.
const FACES_WAIT_MS = 1000;

// The style sheet may still be loading when this module runs (it comes after the script);
// its font faces are known only once it is in.
function styleSheet() {
  const link = document.querySelector('link[rel="stylesheet"]');
  if (!link || link.sheet) return Promise.resolve();
  return new Promise((resolve) => {
    link.addEventListener('load', resolve, { once: true });
    link.addEventListener('error', resolve, { once: true });
  });
}

async function loadFaces() {
  const fonts = document.fonts;
  if (typeof fonts?.load !== 'function') return;
  await styleSheet();
  // The faces are read off the style sheet when the style is brought up to date.
  getComputedStyle(document.documentElement).getPropertyValue('font-family');
  await Promise.all(FIRST_FACES.map((face) => fonts.load(...face).catch(() => {})));
}

function firstFaces() {
  return Promise.race([loadFaces(), new Promise((resolve) => setTimeout(resolve, FACES_WAIT_MS))]);
}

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
// The faces are asked for before the start-up's calls, so the native side serves them first;
// the calls' answers come while the faces are read.
const faces = firstFaces();
const started = startPage();
watchFrames(() => framesStalled().catch((err) => console.error('the page could not be started anew', err)));
// The command input has the keyboard from the start, so a link typed right away goes in whole
// (a "/" typed with the focus elsewhere would focus the input and be dropped).
const mounted = faces.then(() => {
  root.append(app());
  document.getElementById('cmd-input')?.focus();
});
Promise.all([started, mounted]).then(([ok]) => {
  if (ok) reportShown();
});
