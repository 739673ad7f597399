// Window benchmark, all on this machine (Xvfb, loopback nginx), both parts in one run:
//  1. 16 downloads running at once (nginx caps each connection, so they last) while the detail
//     panel shows one of them with its live flow: CPU of the web process and of the program's
//     UI thread over 30 s, as shares of one core (budget: 25 % and 10 %).
//  2. One large download pasted into the page beside `wendaro-dev download` of the same file:
//     throughput ratio (at least 0.95) and CPU per GiB ratio (at most 1.3), the window open.
// Usage: node bench/window_load.mjs BUILD_DIR [--size-mib N] [--seconds N]
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startApp, startDisplay, tempDir, waitUntil } from '../app/tests/window/support/harness.js';
import { startNginx } from '../app/tests/window/support/servers.js';
import { randomBytes } from 'node:crypto';

const args = process.argv.slice(2);
const build = resolve(args[0] || 'build');
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const sizeMiB = option('--size-mib', 2048);
const seconds = option('--seconds', 30);
const binary = process.env.WENDARO_BIN || join(build, 'wendaro');
const dev = join(build, 'tools', 'wendaro-dev', 'wendaro-dev');
const TICK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
const MiB = 1048576;

// utime + stime in seconds of a process (or one of its threads).
function cpu(pid, tid = null) {
  const stat = readFileSync(tid ? `/proc/${pid}/task/${tid}/stat` : `/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / TICK;
}

function children(pid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(rest[1]) === pid) out.push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {}
  }
  return out;
}

function webProcess(pid) {
  return children(pid).find((c) => /WebKitWebProces|WebKitWebProcess/.test(c.comm))?.pid ?? null;
}

function saved(stateDir) {
  return JSON.parse(readFileSync(join(stateDir, 'downloads.json'), 'utf8'));
}

// A sparse-free file of random-looking bytes, made quickly with openssl when present.
function bigFile(path, mib) {
  const run = spawnSync('bash', ['-c', `head -c ${mib * MiB} < <(openssl enc -aes-128-ctr -nosalt -pass pass:w$RANDOM -pbkdf2 -in /dev/zero 2>/dev/null) > '${path}'`]);
  if (run.status !== 0) throw new Error('could not make the test file');
}

async function part1() {
  const home = tempDir('wendaro-bench-');
  const stateDir = join(home, 'state');
  const out = join(home, 'out');
  mkdirSync(stateDir, { recursive: true });
  mkdirSync(out);
  writeFileSync(join(stateDir, 'downloads.json'), JSON.stringify({
    settings: { download_dir: out, max_concurrent: 16, connections_per_network: 4, speed_limit: 0, network_limits: {}, networks: { mode: 'auto' } },
    next_id: 1, items: [],
  }, null, 2));
  writeFileSync(join(stateDir, 'bridge-autostart'), '1');
  const links = [];
  for (let i = 0; i < 16; i++) {
    writeFileSync(join(www, `load-${i}.bin`), randomBytes(24 * MiB));
    links.push(nginx.url(`/slow/load-${i}.bin`));
  }
  const app = await startApp({ binary, display: display.display, stateDir, env: { XDG_DOWNLOAD_DIR: out } });
  try {
    const token = readFileSync(join(stateDir, 'bridge-token'), 'utf8').trim();
    const port = (await app.call('bridge')).ok.port;
    for (const url of links) {
      const res = await fetch(`http://127.0.0.1:${port}/v1/offer`, {
        method: 'POST', headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
        body: JSON.stringify({ url }),
      });
      if (res.status !== 200) throw new Error(`offer refused: ${res.status}`);
    }
    await waitUntil(() => saved(stateDir).items.filter((x) => x.status === 'running').length === 16,
      { timeout: 20000, what: '16 running downloads' });
    await waitUntil(() => app.script('return !!document.querySelector(".detail canvas.threads") && document.querySelectorAll(".detail .flow-legend li").length > 0'),
      { timeout: 20000, what: 'the detail panel with its live flow' });
    await sleep(2000);
    const web = webProcess(app.pid);
    const w0 = cpu(web);
    const u0 = cpu(app.pid, app.pid);
    const t0 = performance.now();
    await sleep(seconds * 1000);
    const span = (performance.now() - t0) / 1000;
    const running = saved(stateDir).items.filter((x) => x.status === 'running').length;
    const webShare = (cpu(web) - w0) / span;
    const uiShare = (cpu(app.pid, app.pid) - u0) / span;
    console.log(`part 1: ${running} downloads still running after ${span.toFixed(1)} s`);
    console.log(`  web process CPU  ${(webShare * 100).toFixed(1)} % of a core (budget 25 %)`);
    console.log(`  UI thread CPU    ${(uiShare * 100).toFixed(1)} % of a core (budget 10 %)`);
    return { webShare, uiShare, running };
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

async function part2() {
  const home = tempDir('wendaro-bench-');
  const stateDir = join(home, 'state');
  const out = join(home, 'out');
  const outDev = join(home, 'out-dev');
  mkdirSync(stateDir, { recursive: true });
  mkdirSync(out);
  mkdirSync(outDev);
  bigFile(join(www, 'big.bin'), sizeMiB);
  const link = nginx.url('/files/big.bin');
  const gib = sizeMiB / 1024;

  // wendaro-dev first, timed by bash (user + sys of the child).
  const devRun = spawnSync('bash', ['-c', `TIMEFORMAT='%R %U %S'; time '${dev}' download '${link}' --dir '${outDev}' > /dev/null`], { encoding: 'utf8' });
  const [devReal, devUser, devSys] = devRun.stderr.trim().split('\n').at(-1).split(' ').map(Number);
  rmSync(outDev, { recursive: true, force: true });

  const app = await startApp({ binary, display: display.display, stateDir, env: { XDG_DOWNLOAD_DIR: out } });
  try {
    await app.call('set_settings', { settings: { download_dir: out, max_concurrent: 3, connections_per_network: 32, speed_limit: 0, network_limits: {}, networks: { mode: 'auto' } } });
    const web = webProcess(app.pid);
    const c0 = cpu(app.pid);
    const w0 = cpu(web);
    const t0 = performance.now();
    await app.script(`const input = document.querySelector('#cmd-input'); input.value = arguments[0]; input.form.requestSubmit();`, [link]);
    await waitUntil(() => saved(stateDir).items.some((x) => x.status === 'completed' || x.status === 'failed'),
      { timeout: 600000, interval: 50, what: 'the large download' });
    const real = (performance.now() - t0) / 1000;
    const appCpu = cpu(app.pid) - c0;
    const webCpu = cpu(web) - w0;
    const status = saved(stateDir).items[0].status;
    const devRate = sizeMiB / devReal;
    const appRate = sizeMiB / real;
    console.log(`part 2: ${sizeMiB} MiB, page download ${status}`);
    console.log(`  wendaro-dev  ${devRate.toFixed(0)} MiB/s, ${((devUser + devSys) / gib).toFixed(2)} s CPU per GiB`);
    console.log(`  window       ${appRate.toFixed(0)} MiB/s, ${(appCpu / gib).toFixed(2)} s CPU per GiB (web process ${(webCpu / gib).toFixed(2)} s more)`);
    console.log(`  throughput ratio ${(appRate / devRate).toFixed(3)} (at least 0.95), CPU per GiB ratio ${(appCpu / (devUser + devSys)).toFixed(3)} (at most 1.3)`);
    return { status, ratio: appRate / devRate, cpuRatio: appCpu / (devUser + devSys) };
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    rmSync(join(www, 'big.bin'), { force: true });
  }
}

const work = tempDir('wendaro-bench-www-');
const www = join(work, 'www');
mkdirSync(www);
const display = await startDisplay();
const nginx = await startNginx(www, { rate: '32k' });
try {
  console.log(`machine: ${spawnSync('nproc', { encoding: 'utf8' }).stdout.trim()} cores, load ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  await part1();
  await part2();
} finally {
  nginx.stop();
  display.stop();
  rmSync(work, { recursive: true, force: true });
}
process.exit(0);
