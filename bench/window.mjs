// Window benchmarks under Xvfb, against the test build (its test log marks each page call):
//   start-up   from exec to the page's start-up done (the answer to `interfaces` after `list`),
//              median of WINDOW_RUNS (10) starts, with an empty state folder and with 1,000
//              downloads in downloads.json
//   memory     RSS and PSS of the program and its WebKit processes (and RSS by process), idle
//              after start-up
//   events     a burst of 10,000 events of about 640 bytes through the host's event queue into a page (the demo
//              host): events per second and the UI thread's CPU time
// Usage: node bench/window.mjs  (WENDARO_BIN and WENDARO_HOST_DEMO name the two programs)
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { appEnv, startApp, startDisplay, tempDir, TestLog, track, waitUntil } from '../app/tests/window/support/harness.js';

const bin = process.env.WENDARO_BIN;
const demo = process.env.WENDARO_HOST_DEMO;
const runs = Number(process.env.WINDOW_RUNS || 10);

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

// Processes whose parent chain leads to `pid`, the program included.
function family(pid) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [pid];
  for (const [child] of parents) {
    for (let p = parents.get(child); p; p = parents.get(p)) if (p === pid) { out.push(child); break; }
  }
  return out;
}

// RSS and PSS summed over the program and its WebKit processes, and RSS by process name.
function memory(pid) {
  let rss = 0;
  let pss = 0;
  const rss_by_process_mib = {};
  for (const p of family(pid)) {
    try {
      const text = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const kib = Number(/^Rss:\s+(\d+)/m.exec(text)[1]);
      rss += kib;
      pss += Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
      rss_by_process_mib[name] = (rss_by_process_mib[name] || 0) + kib / 1024;
    } catch {}
  }
  return { rss_mib: rss / 1024, pss_mib: pss / 1024, rss_by_process_mib };
}

async function startOnce(display, filled) {
  const root = tempDir('wendaro-bench-');
  const stateDir = join(root, 'state');
  if (filled) thousandDownloads(stateDir);
  const logPath = join(root, 'log');
  const env = appEnv({ display, stateDir, logPath, extra: { WENDARO_AUTOMATION: '0' } });
  const t0 = Date.now();
  const child = track(spawn(bin, [], { env, stdio: 'ignore' }));
  const log = new TestLog(logPath);
  const done = await waitUntil(() => {
    const lines = log.lines();
    const list = lines.findIndex((l) => l.text === 'answered list');
    return list >= 0 && lines.slice(list).find((l) => l.text === 'answered interfaces');
  }, { timeout: 30000, what: 'the page start-up' });
  return { ms: done.ms - t0, child, root };
}

async function startup(display) {
  const results = {};
  for (const [name, filled] of [['empty', false], ['1000 downloads', true]]) {
    const times = [];
    let mem = null;
    for (let i = 0; i < runs; i++) {
      const { ms, child, root } = await startOnce(display, filled);
      times.push(ms);
      if (i === 0) {
        await sleep(3000);
        mem = memory(child.pid);
      }
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
      rmSync(root, { recursive: true, force: true });
    }
    results[name] = { median_ms: median(times), min_ms: Math.min(...times), max_ms: Math.max(...times), idle: mem };
  }
  return results;
}

function uiCpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / 100;  // utime + stime in clock ticks of 10 ms
}

async function events() {
  const app = await startApp({ binary: demo });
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
  if (bin) report.startup = await startup(display.display);
  if (demo) report.events = await events();
  console.log(JSON.stringify(report, null, 2));
} finally {
  display.stop();
}
