// Window benchmarks under one Xvfb (and the session bus the caller gives), against the test build
// (its test log marks each page call and the page's first painted list):
//   start-up   WINDOW_PAIRS (7) rounds, each a start of the floor (bench/floor.c: a bare GTK +
//              WebKitGTK window showing a one-line page until two animation frames have passed)
//              and of the program on an empty state folder, in alternating order, then one with
//              1,000 downloads in downloads.json; from exec to "floor shown" and to "list shown":
//              the medians, the median of the paired ratios program / floor, and of the ratios
//              1,000 downloads / empty
//   screen     in the same rounds, the floor program showing the program's first screen as a
//              static page: the markup of the program's empty window once shown, with its style
//              sheet and fonts and none of its script, put in once the first screen's faces are
//              in and reported two animation frames later, as the program's page does. It tells
//              how much of the program's start is WebKit's work on the first screen itself: the
//              median of the paired ratios screen / floor
//   memory     RSS (and PSS) of the floor, the screen and the program, each with its WebKit
//              processes, 3 s idle after the mark, medians over the rounds
//   events     a burst of 10,000 events of about 640 bytes through the host's event queue into a page (the demo
//              host): events per second and the UI thread's CPU time
// Usage: node bench/window.mjs  (WENDARO_BIN, WENDARO_FLOOR and WENDARO_HOST_DEMO name the programs,
// WENDARO_PAGE_DIST the folder of the page's built files)
import { spawn } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { FIRST_FACES } from '../app/frontend/src/faces.js';
import { appEnv, descendants, isZombie, startApp, startDisplay, tempDir, TestLog, track, waitUntil } from '../app/tests/window/support/harness.js';

const bin = process.env.WENDARO_BIN;
const demo = process.env.WENDARO_HOST_DEMO;
const floor = process.env.WENDARO_FLOOR;
const pageDist = process.env.WENDARO_PAGE_DIST;
const pairs = Number(process.env.WINDOW_PAIRS || 7);
const SETTLE_MS = 1000;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function thousandDownloads(stateDir) {
  const dir = join(stateDir, '..', 'downloads');
  mkdirSync(dir, { recursive: true });
  const items = [];
  for (let id = 1; id <= 1000; id++) {
    const done = id % 10 !== 0;
    items.push({
      id, urls: [`http://127.0.0.1:9/file-${id}.bin`], dir, file_name: `file-${id}.bin`, headers: [],
      sealed_headers: null, checksum: null, status: done ? 'completed' : 'paused', error: null,
      path: done ? join(dir, `file-${id}.bin`) : null, size: 1048576 * id, done: done ? 1048576 * id : 4096,
      added_at: 1700000000 + id, finished_at: done ? 1700000100 + id : null, shown_name: `file-${id}.bin`,
    });
  }
  mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  writeFileSync(join(stateDir, 'downloads.json'), JSON.stringify({
    settings: { download_dir: dir }, next_id: 1001, items }, null, 2));
}

// RSS and PSS summed over a program and its WebKit processes, and RSS by process name.
function memory(pid) {
  let rss = 0;
  let pss = 0;
  const rss_by_process_mib = {};
  for (const p of [pid, ...descendants(pid)]) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const kib = Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
      rss += kib;
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
      rss_by_process_mib[name] = Math.round(((rss_by_process_mib[name] || 0) + kib / 1024) * 10) / 10;
    } catch {}
  }
  return { rss_mib: rss / 1024, pss_mib: pss / 1024, rss_by_process_mib };
}

// The program's marks, in ms from exec, for the start-up's diagnosis.
const MARKS = ['context built', 'gtk ready', 'window created', 'setup done', 'call host:listen',
  'call get_settings', 'answered get_settings', 'call list', 'answered list', 'page loaded', 'list shown'];

// The program's first screen as a static page in a folder of its own, beside the page's built
// files: the page's head without its scripts, and the markup its script had put into #root once
// the empty list was shown. A small script does what the program's page does around that markup
// and nothing else: waits for the first screen's faces, puts the markup in, and reports two
// animation frames later.
async function firstScreen(display) {
  const app = await startApp({ binary: bin, display, waitForLog: /list shown/ });
  let page;
  try {
    page = await app.script(`return {
      html: document.documentElement.cloneNode(false).outerHTML,
      head: document.head.outerHTML,
      screen: document.getElementById('root').innerHTML }`);
  } finally {
    await app.close();
  }
  const dir = tempDir('wendaro-screen-');
  cpSync(pageDist, dir, { recursive: true });
  const head = page.head.replace(/<script\b[^>]*>[\s\S]*?<\/script>/g, '');
  const show = `Promise.all(${JSON.stringify(FIRST_FACES)}.map((f) => document.fonts.load(...f).catch(() => {})))
  .then(() => {
    document.getElementById('root').append(document.getElementById('screen').content);
    requestAnimationFrame(() => requestAnimationFrame(() => webkit.messageHandlers.floor.postMessage('shown')));
  });`;
  const body = `<body><div id="root"></div><template id="screen">${page.screen}</template><script>${show}</script></body>`;
  writeFileSync(join(dir, 'index.html'), `<!DOCTYPE html>${page.html.replace('</html>', `${head}${body}</html>`)}`);
  return dir;
}

// One start: the floor (kind 'floor'), the floor showing the first screen (kind 'screen', from
// `screenDir`) or the program on an empty or a filled state folder. Ends it, and its WebKit
// processes, before returning; `idle` measures the memory 3 s after the mark.
async function startOnce(display, kind, { idle = false, screenDir = null } = {}) {
  const root = tempDir('wendaro-bench-');
  const stateDir = join(root, 'state');
  if (kind === 'filled') thousandDownloads(stateDir);
  const logPath = join(root, 'log');
  const env = appEnv({ display, stateDir, logPath, extra: { WENDARO_AUTOMATION: '0' } });
  const [file, args, mark] = kind === 'floor' ? [floor, [logPath, join(root, 'webview')], 'floor shown']
    : kind === 'screen' ? [floor, [logPath, join(root, 'webview'), screenDir], 'floor shown']
      : [bin, [], 'list shown'];
  // What the start before left behind (its processes' ends, its folder's removal) settles first.
  await sleep(SETTLE_MS);
  const t0 = Date.now();
  const child = track(spawn(file, args, { env, stdio: 'ignore' }));
  const log = new TestLog(logPath);
  const shown = await waitUntil(() => log.lines().find((l) => l.text === mark),
    { timeout: 30000, what: `${mark} (${kind})` });
  const marks = {};
  for (const l of log.lines()) if (MARKS.includes(l.text) && !(l.text in marks)) marks[l.text] = l.ms - t0;
  let mem = null;
  if (idle) {
    await sleep(3000);
    mem = memory(child.pid);
  }
  const helpers = descendants(child.pid);
  child.kill('SIGKILL');
  await new Promise((r) => child.once('exit', r));
  await waitUntil(() => helpers.every((p) => !existsSync(`/proc/${p}`) || isZombie(p)),
    { what: 'the WebKit processes to end' }).catch(() => {
    for (const p of helpers) {
      try { process.kill(p, 'SIGKILL'); } catch {}
    }
  });
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { ms: shown.ms - t0, marks, mem };
}

const round1 = (x) => Math.round(x * 10) / 10;
const round3 = (x) => Math.round(x * 1000) / 1000;

async function startup(display) {
  const runs = { floor: [], screen: [], empty: [], filled: [] };
  const ratios = [];
  const screenRatios = [];
  const filledRatios = [];
  const screenDir = await firstScreen(display);
  const kinds = ['floor', 'screen', 'empty'];
  try {
    // One start of each first, unmeasured: the disk cache and the font cache warm up.
    for (const kind of kinds) await startOnce(display, kind, { screenDir });
    for (let i = 0; i < pairs; i++) {
      const order = [...kinds.slice(i % kinds.length), ...kinds.slice(0, i % kinds.length)];
      const got = {};
      for (const kind of order) got[kind] = await startOnce(display, kind, { idle: true, screenDir });
      got.filled = await startOnce(display, 'filled');
      for (const kind of Object.keys(runs)) runs[kind].push(got[kind]);
      ratios.push(got.empty.ms / got.floor.ms);
      screenRatios.push(got.screen.ms / got.floor.ms);
      filledRatios.push(got.filled.ms / got.empty.ms);
      console.error(`round ${i + 1}: floor ${got.floor.ms} ms, screen ${got.screen.ms} ms, empty ${got.empty.ms} ms, ` +
        `1,000 downloads ${got.filled.ms} ms`);
    }
  } finally {
    rmSync(screenDir, { recursive: true, force: true });
  }
  const times = (kind) => runs[kind].map((r) => r.ms);
  const marks = {};
  for (const name of MARKS) {
    const at = runs.empty.map((r) => r.marks[name]).filter((v) => v !== undefined);
    if (at.length) marks[name] = median(at);
  }
  const mem = (kind, key) => round1(median(runs[kind].map((r) => r.mem[key])));
  return {
    floor_median_ms: median(times('floor')),
    program_median_ms: median(times('empty')),
    paired_ratio: round3(median(ratios)),
    screen_median_ms: median(times('screen')),
    screen_paired_ratio: round3(median(screenRatios)),
    thousand_downloads_median_ms: median(times('filled')),
    thousand_downloads_ratio: round3(median(filledRatios)),
    runs_ms: { floor: times('floor'), screen: times('screen'), empty: times('empty'), thousand_downloads: times('filled') },
    program_marks_median_ms: marks,
    idle_rss_mib: { floor: mem('floor', 'rss_mib'), screen: mem('screen', 'rss_mib'), program: mem('empty', 'rss_mib'),
      difference: round1(mem('empty', 'rss_mib') - mem('floor', 'rss_mib')) },
    idle_pss_mib: { floor: mem('floor', 'pss_mib'), screen: mem('screen', 'pss_mib'), program: mem('empty', 'pss_mib') },
    idle_rss_by_process_mib: { floor: runs.floor[0].mem.rss_by_process_mib, screen: runs.screen[0].mem.rss_by_process_mib,
      program: runs.empty[0].mem.rss_by_process_mib },
  };
}

function uiCpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;  // utime + stime in clock ticks of 10 ms
}

async function events(display) {
  const app = await startApp({ binary: demo, display });
  try {
    await waitUntil(() => app.script('return window.listening != null'), { what: 'the subscription' });
    const count = 10000;
    const cpu0 = uiCpuMs(app.pid);
    const t0 = Date.now();
    await app.call('emit', { count, pad: 600 });  // about the size of a running download's ItemView
    await waitUntil(() => app.script(`return window.received.length >= ${count}`), { interval: 5, what: 'the burst' });
    const ms = Date.now() - t0;
    const cpu = uiCpuMs(app.pid) - cpu0;
    const inOrder = await app.script('return window.received.every((e, i) => e.payload.n === i)');
    return { events: count, ms, events_per_second: Math.round((count * 1000) / ms), ui_thread_cpu_ms: cpu, in_order: inOrder };
  } finally {
    await app.close();
  }
}

const display = await startDisplay();
try {
  const report = { cores: (await import('node:os')).cpus().length, load: (await import('node:os')).loadavg() };
  if (bin && floor && pageDist) report.startup = await startup(display.display);
  if (demo) report.events = await events(display.display);
  console.log(JSON.stringify(report, null, 2));
} finally {
  display.stop();
}
