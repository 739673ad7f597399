// The bridge flooded by another account while a download runs, against the test build:
//   the flood  FLOOD_EACH (2,000) connections of each kind, kept open from another account for
//              FLOOD_MS (30,000 ms): silent ones, and ones that send a signed offer's head and
//              then hold or trickle its body (app/tests/window/support/flood_child.mjs)
//   meanwhile  a FLOOD_MIB (1,024) MiB download from nginx on loopback, each of its connections
//              held to FLOOD_RATE (800k, nginx's limit_rate) so that it outlasts the flood; a ping
//              of our own (with the pairing token, on a new connection) every 100 ms; every 2 s a
//              screenshot, an animation frame and a page call; a settings change 10 s in
//   then       the file's SHA-256 against the served one, downloads.json holding the change
// FLOOD_NOFILE ("1024:1024" by default) is the program's start limit of open descriptors, soft
// and hard: with the hard limit at 1,024 only the bridge's shares of connections keep the
// program clear of it; "1024:" gives it the machine's own hard limit to raise the soft one to.
// Prints the figures as JSON and a verdict line per condition; exits 1 when one fails.
// Usage: node bench/bridge_flood.mjs  (WENDARO_BIN names the program)
import { execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { closeSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startApp, tempDir, waitUntil } from '../app/tests/window/support/harness.js';
import { bridgePing, flood, openDescriptors, otherAccount } from '../app/tests/window/support/flood.js';
import { startNginx, sha256 } from '../app/tests/window/support/servers.js';
import { readPng } from '../app/tests/window/support/png.js';

const bin = process.env.WENDARO_BIN;
const floodMs = Number(process.env.FLOOD_MS || 30000);
const each = Number(process.env.FLOOD_EACH || 2000);
const mib = Number(process.env.FLOOD_MIB || 1024);
const rate = process.env.FLOOD_RATE || '800k';
const [softText, hardText] = (process.env.FLOOD_NOFILE || '1024:1024').split(':');
const hard = hardText ? Number(hardText) : Number(execFileSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' }).trim());
const nofile = [Number(softText), hard];

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))] : null;
}

// A file of random bytes; its SHA-256.
function randomFile(path, bytes) {
  const hash = createHash('sha256');
  const fd = openSync(path, 'w');
  const chunk = Buffer.alloc(8 << 20);
  for (let left = bytes; left > 0; left -= chunk.length) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
    randomFillSync(piece);
    hash.update(piece);
    writeSync(fd, piece);
  }
  closeSync(fd);
  return hash.digest('hex');
}

function differs(a, b) {
  const pa = readPng(Buffer.from(a, 'base64'));
  const pb = readPng(Buffer.from(b, 'base64'));
  if (pa.width !== pb.width || pa.height !== pb.height) return true;
  for (let y = 0; y < pa.height; y += 2) {
    for (let x = 0; x < pa.width; x += 2) if (pa.at(x, y).some((v, i) => v !== pb.at(x, y)[i])) return true;
  }
  return false;
}

async function timed(promise) {
  const t0 = Date.now();
  try {
    const value = await Promise.race([promise, sleep(10000).then(() => { throw new Error('no answer in 10 s'); })]);
    return { ms: Date.now() - t0, value };
  } catch (e) {
    return { ms: Date.now() - t0, error: String(e) };
  }
}

if (!bin) throw new Error('WENDARO_BIN names no program');
const user = otherAccount();
if (user.whyNot) {
  console.log(`skipped: ${user.whyNot}`);
  process.exit(0);
}
const root = tempDir('wendaro-flood-');
let app;
let nginx;
const report = { flood_ms: floodMs, connections_of_each_kind: each, mib, rate_per_connection: rate, nofile_at_start: nofile };
try {
  const served = join(root, 'served');
  const downloads = join(root, 'downloads');
  mkdirSync(served);
  mkdirSync(downloads);
  const want = randomFile(join(served, 'big.bin'), mib * 1024 * 1024);
  nginx = await startNginx(served, { rate });
  app = await startApp({ binary: bin, nofile, waitForLog: /^list shown$/ });
  const limits = readFileSync(`/proc/${app.pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  report.program_limit = limits.replace(/\s+/g, ' ').trim();
  const { ok: bridge } = await app.call('bridge');
  if (bridge.port === null) throw new Error('every port of the bridge is taken by other programs');
  const token = bridge.token;
  const { ok: settings } = await app.call('get_settings');

  const added = await app.call('add', { new: { urls: [nginx.url('/slow/big.bin')], dir: downloads } });
  const id = added.ok;
  await waitUntil(async () => ((await app.call('list')).ok.find((i) => i.id === id)?.done || 0) > (8 << 20),
    { timeout: 30000, what: 'the download under way' });
  const t0 = Date.now();

  const run = flood(user, { port: bridge.port, silent: each, held: each, trickle: each, ms: floodMs });
  const pings = [];
  const pingLoop = (async () => {
    while (Date.now() - t0 < floodMs) {
      const next = Date.now() + 100;
      pings.push(await bridgePing(bridge.port, token));
      await sleep(Math.max(0, next - Date.now()));
    }
  })();
  const descriptors = [];
  const fdLoop = (async () => {
    while (Date.now() - t0 < floodMs) {
      descriptors.push(openDescriptors(app.pid));
      await sleep(500);
    }
  })();
  const window = [];
  let change = null;
  let last = null;
  while (Date.now() - t0 < floodMs) {
    const shot = await timed(app.wd.screenshot());
    const frame = await timed(app.scriptAsync(
      'const done = arguments[0]; requestAnimationFrame(() => done(true)); setTimeout(() => done(false), 1000);'));
    const call = await timed(app.call('list'));
    const done = call.value?.ok?.find((i) => i.id === id)?.done ?? null;
    window.push({ at_ms: Date.now() - t0, screenshot_ms: shot.error ? null : shot.ms, frame: frame.value === true,
      list_ms: call.error ? null : call.ms, redrawn: shot.value && last ? differs(last, shot.value) : null, done });
    if (shot.value) last = shot.value;
    if (!change && Date.now() - t0 > 10000) {
      change = await timed(app.call('set_settings', { settings: { ...settings, max_concurrent: 5 } }));
    }
    await sleep(2000);
  }
  await Promise.all([pingLoop, fdLoop]);
  report.flood = await run.done;

  const finished = await waitUntil(async () => {
    const it = (await app.call('list')).ok.find((i) => i.id === id);
    return it && ['completed', 'failed'].includes(it.status) ? it : null;
  }, { timeout: 600000, interval: 500, what: 'the download to end' });
  report.download = { status: finished.status, error: finished.error, seconds: (Date.now() - t0) / 1000 };
  report.download.sha256_right = finished.status === 'completed' && sha256(finished.path) === want;
  const answered = pings.filter((p) => p !== null);
  report.pings = { sent: pings.length, answered: answered.length, within_1s: answered.filter((p) => p <= 1000).length,
    median_ms: quantile(answered, 0.5), p99_ms: quantile(answered, 0.99), max_ms: answered.length ? Math.max(...answered) : null };
  report.descriptors = { most: Math.max(...descriptors.filter((d) => d !== null)) };
  report.window = window;
  report.settings_change = change && (change.error ? { error: change.error } : { ms: change.ms, answer: change.value });
  const saved = JSON.parse(readFileSync(join(app.stateDir, 'downloads.json'), 'utf8'));
  report.saved_max_concurrent = saved.settings.max_concurrent;

  const verdicts = {
    'the download completes with the right SHA-256': report.download.sha256_right,
    'every ping of our own answers within 1 s': report.pings.within_1s === report.pings.sent && report.pings.sent > 0,
    'the window redraws all through the flood': window.length > 0 && window.every((w) => w.screenshot_ms !== null && w.frame) &&
      window.slice(1).some((w) => w.redrawn),
    'page calls answer all through the flood': window.every((w) => w.list_ms !== null),
    'the settings change is answered ok and in downloads.json': change?.value && 'ok' in change.value && report.saved_max_concurrent === 5,
  };
  report.verdicts = verdicts;
  console.log(JSON.stringify(report, null, 2));
  for (const [what, ok] of Object.entries(verdicts)) console.log(`${ok ? 'PASS' : 'FAIL'} ${what}`);
  process.exitCode = Object.values(verdicts).every(Boolean) ? 0 : 1;
} finally {
  await app?.close();
  nginx?.stop();
  user.remove();
  rmSync(root, { recursive: true, force: true });
}
