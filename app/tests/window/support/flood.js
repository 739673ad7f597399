// Another account of this machine, and a flood of the bridge from it (flood_child.mjs).
//
//   const user = otherAccount();                 // null (with user.whyNot) when it cannot be made
//   const run = flood(user, { port, silent: 1000, ms: 10000 });
//   const figures = await run.done;              // the child's JSON line
//   user.remove();
// and what a test or bench looks at meanwhile: a ping of our own, the program's descriptors.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { connect } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { track } from './harness.js';

const here = dirname(fileURLToPath(import.meta.url));
let made = 0;

// A new account (no home folder, no login shell), removed with remove(); { whyNot } when it
// cannot be made (not root, no useradd).
export function otherAccount() {
  if (process.getuid() !== 0) return { whyNot: 'another account can be made only by root' };
  const name = `wdf${process.pid}x${made++}`;
  const added = spawnSync('useradd', ['--no-create-home', '--user-group', '--shell', '/usr/sbin/nologin', name],
    { encoding: 'utf8' });
  if (added.status !== 0) return { whyNot: `useradd failed: ${added.stderr || added.error}` };
  const id = (flag) => Number(spawnSync('id', [flag, name], { encoding: 'utf8' }).stdout.trim());
  return { name, uid: id('-u'), gid: id('-g'), remove: () => spawnSync('userdel', [name]) };
}

// Floods the bridge on `port` as `user` for `ms`; `done` resolves with the flood's figures.
export function flood(user, settings) {
  const source = readFileSync(join(here, 'flood_child.mjs'), 'utf8');
  const child = track(spawn('setpriv', [`--reuid=${user.uid}`, `--regid=${user.gid}`, '--clear-groups',
    process.execPath, '--input-type=module', '-e', source],
  { env: { PATH: process.env.PATH, FLOOD: JSON.stringify(settings) }, cwd: '/', stdio: ['ignore', 'pipe', 'pipe'] }));
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve, reject) => child.on('exit', (code) => {
    if (code === 0) resolve(JSON.parse(out.trim()));
    else reject(new Error(`the flood ended with ${code}: ${err}`));
  }));
  return { done, stop: () => child.kill('SIGKILL') };
}

// One ping of the bridge on a new connection with the pairing token: the time in ms to the
// whole answer, or null when none came within `limit` ms.
export function bridgePing(port, token, limit = 5000) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const s = connect({ port, host: '127.0.0.1' });
    let text = '';
    let timer = null;
    const done = (ms) => { clearTimeout(timer); s.destroy(); resolve(ms); };
    timer = setTimeout(() => done(null), limit);
    s.on('connect', () => s.write(`GET /v1/ping HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
      `Authorization: Bearer ${token}\r\nConnection: close\r\n\r\n`));
    s.on('data', (d) => {
      text += d;
      if (text.includes('"paired":true')) done(Number(process.hrtime.bigint() - t0) / 1e6);
    });
    s.on('error', () => done(null));
    s.on('close', () => done(null));
  });
}

// How many descriptors the process `pid` holds; null when it cannot be told.
export function openDescriptors(pid) {
  try { return readdirSync(`/proc/${pid}/fd`).length; } catch { return null; }
}
