// Download list benchmark, in Chromium: a page with 1,000 downloads takes 10,000 item events
// (16 running downloads, snapshots shaped as the engine writes them, 256-block maps, two
// routes), delivered four to a batch, each batch a task of its own as the native side sends
// them. Reports the first render of the 1,000-row list, the cost per event, and how many
// times the list redrew in one animation frame at most.
//
//   WENDARO_DEV=build/tools/wendaro-dev/wendaro-dev WENDARO_PAGE_DIST=build/app/frontend-dist \
//       node bench/page_list.mjs [--selected running|completed]
//
// The page is the built one, served as the page tests serve it. Costs are given twice: as wall
// time in the page, and as CPU time of the renderer's main thread (from /proc), which a
// loaded machine inflates much less. "selected" picks the download the detail panel shows
// (a running one keeps its live canvases busy every frame).

import fs from 'node:fs';
import os from 'node:os';
import { startBrowser } from '../app/frontend/tests/support/page-harness.js';

const ITEMS = 1000;
const RUNNING = 16;
const EVENTS = 10_000;
const PER_BATCH = 4;
const FIRST_RENDERS = 8;

const args = process.argv.slice(2);
const selected = args.includes('--selected') ? args[args.indexOf('--selected') + 1] : 'running';

// The main threads of Chromium's renderers: pid -> CPU milliseconds so far.
function rendererCpu() {
  const out = new Map();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const fields = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      out.set(pid, (Number(fields[11]) + Number(fields[12])) * (1000 / 100));
    } catch {
      // The process ended meanwhile.
    }
  }
  return out;
}

function cpuSince(before) {
  let most = 0;
  for (const [pid, ms] of rendererCpu()) most = Math.max(most, ms - (before.get(pid) ?? 0));
  return most;
}

// Runs in the page before its scripts: a native side whose list holds the downloads once
// `window.benchReady` is set.
function nativeSide({ items, running }) {
  const list = [];
  const others = ['queued', 'completed', 'paused', 'failed'];
  for (let id = 1; id <= items; id++) {
    const status = id <= running ? 'running' : others[id % others.length];
    list.push({
      id,
      urls: [`https://host${id % 7}.test/files/file-${id}.bin`, `https://mirror${id % 3}.test/file-${id}.bin`],
      dir: '/home/u/Downloads',
      file_name: `file-${id}.bin`,
      status,
      error: status === 'failed' ? 'the server answered 404 Not Found' : null,
      path: status === 'completed' ? `/home/u/Downloads/file-${id}.bin` : null,
      size: 734_003_200,
      done: status === 'completed' ? 734_003_200 : (id * 7919) % 734_003_200,
      added_at: 1_700_000_000 + id,
      finished_at: status === 'completed' ? 1_700_100_000 : null,
      snapshot: null,
    });
  }
  window.benchItems = list;
  const answers = {
    'host:listen': 1,
    get_settings: { download_dir: '/home/u/Downloads', max_concurrent: 3, connections_per_network: 32, speed_limit: 0, network_limits: {}, networks: { mode: 'auto' } },
    bridge: { port: 47610, token: 'a'.repeat(48), autostart: false },
    routes: [{ id: 'eth0', label: 'eth0', bound: true }, { id: 'wlan0', label: 'wlan0', bound: true }],
    interfaces: [],
  };
  window.webkit = {
    messageHandlers: {
      wendaro: {
        postMessage: async (text) => {
          const { cmd } = JSON.parse(text);
          if (cmd === 'routes') window.benchStarted = true;
          const ok = cmd === 'list' ? (window.benchReady ? list : []) : answers[cmd] ?? null;
          return JSON.stringify({ ok });
        },
      },
    },
  };
}

// Runs in the page: the event batches, as the native side would send them.
function makeBatches({ events, running, perBatch }) {
  const items = window.benchItems.slice(0, running);
  const batches = [];
  for (let n = 0; n < events; n += perBatch) {
    const batch = [];
    for (let k = n; k < Math.min(n + perBatch, events); k++) {
      const base = items[k % running];
      const done = Math.min(base.size, base.done + k * 65_536);
      const map = Array.from({ length: 256 }, (_, b) => {
        const start = (b * base.size) / 256;
        const end = ((b + 1) * base.size) / 256;
        return done >= end ? 255 : done <= start ? 0 : Math.floor((255 * (done - start)) / (end - start));
      });
      const route = (id) => ({ id, label: id, bytes: Math.floor(done / 2), rate: 524_288 + (k % 97) * 1000, connections: 6, target: 8, health: 'active', error: null });
      batch.push(['wendaro://item', {
        ...base,
        done,
        snapshot: {
          phase: 'downloading', file_name: base.file_name, size: base.size, done,
          rate: 1_048_576 + (k % 97) * 2000, eta_secs: 600 - (k % 300), connections: 12,
          routes: [route('eth0'), route('wlan0')], map, verdict: 'network', shared_uplink: false,
          resumable: true, sources: 2, steals: k % 5, flush_ms: 3, notes: [],
        },
      }]);
    }
    batches.push(JSON.stringify(batch));
  }
  window.benchBatches = batches;
}

// Runs in the page: delivers every batch in a task of its own and counts, per animation
// frame, how many times the list's elements were written.
function deliver() {
  return new Promise((resolve) => {
    let frame = 0;
    let counting = true;
    const tick = () => {
      frame += 1;
      if (counting) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const writes = new Map(); // frame -> mutation deliveries in it
    const observer = new MutationObserver(() => writes.set(frame, (writes.get(frame) ?? 0) + 1));
    observer.observe(document.querySelector('.list'), { subtree: true, childList: true, characterData: true, attributes: true });
    const channel = new MessageChannel();
    const batches = window.benchBatches;
    let next = 0;
    let applying = 0;
    const start = performance.now();
    channel.port1.onmessage = () => {
      const t = performance.now();
      window.__wendaroEvents(batches[next++]);
      applying += performance.now() - t;
      if (next < batches.length) {
        channel.port2.postMessage(0);
        return;
      }
      requestAnimationFrame(() => requestAnimationFrame(() => {
        counting = false;
        observer.disconnect();
        resolve({
          wallMs: performance.now() - start,
          applyingMs: applying,
          frames: frame,
          framesWithListWrites: writes.size,
          mostListWritesInAFrame: Math.max(0, ...writes.values()),
        });
      }));
    };
    channel.port2.postMessage(0);
  });
}

const browser = await startBrowser();
try {
  // The benchmark's native side replaces the page tests' fake, which is injected first.
  const session = await browser.open({ initScripts: [`(${nativeSide})(${JSON.stringify({ items: ITEMS, running: RUNNING })});`] });
  const { page } = session;
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.waitForFunction(() => window.benchStarted === true);
  await page.waitForTimeout(300);

  // First render: from the resync that fetches the 1,000 downloads to the rows laid out. A
  // selected download that the list does not hold keeps the detail panel empty meanwhile, so
  // the figure is the list's (and the bars').
  await page.evaluate(() => window.__wendaroEvents(JSON.stringify([['wendaro://item', {
    id: 1_000_000, urls: ['https://elsewhere.test/x'], dir: '/d', file_name: 'x', status: 'queued', error: null,
    path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null,
  }]])));
  await page.waitForSelector('.list [data-id="1000000"]');
  // Repeated, emptying the list in between; the quickest run is the figure least disturbed
  // by the rest of the machine.
  const renders = [];
  let cpu = rendererCpu();
  for (let run = 0; run < FIRST_RENDERS; run++) {
    renders.push(await page.evaluate((count) => new Promise((resolve) => {
      const rows = () => document.querySelectorAll('.list [role="option"]').length;
      const resync = () => window.__wendaroEvents(JSON.stringify([['wendaro://resync', null]]));
      window.benchReady = false;
      resync();
      const emptied = () => {
        if (rows() > 0) {
          requestAnimationFrame(emptied);
          return;
        }
        window.benchReady = true;
        const start = performance.now();
        resync();
        const check = () => {
          if (rows() >= count) {
            document.body.getBoundingClientRect();
            resolve(performance.now() - start);
          } else {
            requestAnimationFrame(check);
          }
        };
        requestAnimationFrame(check);
      };
      requestAnimationFrame(emptied);
    }), ITEMS));
  }
  const firstRenderCpuMs = cpuSince(cpu) / FIRST_RENDERS;
  renders.sort((a, b) => a - b);

  const pick = await page.evaluate((status) => window.benchItems.find((item) => item.status === status).id, selected);
  await page.click(`.list [data-id="${pick}"]`);
  await page.evaluate(makeBatches, { events: EVENTS, running: RUNNING, perBatch: PER_BATCH });
  await page.waitForTimeout(300);

  cpu = rendererCpu();
  const run = await page.evaluate(deliver);
  const runCpuMs = cpuSince(cpu);

  const [load1] = os.loadavg();
  console.log(JSON.stringify({
    machine: { cores: os.cpus().length, load1: Number(load1.toFixed(1)) },
    detailPanelShows: selected,
    firstRender: {
      rows: ITEMS,
      runs: FIRST_RENDERS,
      quickestWallMs: Number(renders[0].toFixed(1)),
      medianWallMs: Number(renders[FIRST_RENDERS >> 1].toFixed(1)),
      rendererCpuMsPerRun: Math.round(firstRenderCpuMs),
    },
    events: {
      count: EVENTS,
      applyingWallMsPerEvent: Number((run.applyingMs / EVENTS).toFixed(4)),
      rendererCpuMsPerEventAllIn: Number((runCpuMs / EVENTS).toFixed(4)),
      wallMs: Math.round(run.wallMs),
      frames: run.frames,
      framesWithListWrites: run.framesWithListWrites,
      mostListWritesInAFrame: run.mostListWritesInAFrame,
    },
  }, null, 2));
} finally {
  await browser.close();
}
