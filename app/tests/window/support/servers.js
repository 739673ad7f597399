// Loopback helpers for the real-window tests: nginx serving a folder (one location capped per
// connection, so a download is still running when a test needs it to be), a private session
// bus, and a FileManager1 stand-in on it.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, track, waitUntil } from './harness.js';

const here = dirname(fileURLToPath(import.meta.url));

// nginx on 127.0.0.1 (or `listen`) serving `root` at /files/ and, capped at `rate` per
// connection, at /slow/. `bin` runs it (a wrapper can start it in another network namespace).
export async function startNginx(root, { rate = '512k', listen = '127.0.0.1', bin = 'nginx' } = {}) {
  // nginx's workers run as nobody when it is started as root: they must be able to read `root`.
  chmodSync(dirname(root), 0o755);
  chmodSync(root, 0o755);
  const port = await freePort();
  const prefix = join(root, '..', `nginx-${port}`);
  mkdirSync(join(prefix, 'logs'), { recursive: true });
  const conf = join(prefix, 'nginx.conf');
  writeFileSync(conf, `
daemon off;
worker_processes 1;
pid ${prefix}/nginx.pid;
error_log ${prefix}/logs/error.log;
events { worker_connections 256; }
http {
  access_log ${prefix}/logs/access.log;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  default_type application/octet-stream;
  server {
    listen ${listen}:${port};
    location /files/ { alias ${root}/; }
    location /slow/ { alias ${root}/; limit_rate ${rate}; }
  }
}
`);
  const nginx = track(spawn(bin, ['-p', prefix, '-c', conf], { stdio: 'ignore' }));
  await waitUntil(async () => {
    try { await fetch(`http://${listen}:${port}/files/`, { method: 'HEAD' }); return true; } catch { return false; }
  }, { what: 'nginx' });
  return {
    url: (path) => `http://${listen}:${port}${path}`,
    accessLog: () => (existsSync(join(prefix, 'logs/access.log')) ? readFileSync(join(prefix, 'logs/access.log'), 'utf8') : ''),
    stop: () => nginx.kill('SIGTERM'),
  };
}

// A session bus of our own; resolves with its address.
export async function startSessionBus() {
  const bus = track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] }));
  const address = await new Promise((resolve, reject) => {
    let text = '';
    bus.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    bus.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  return { address, stop: () => bus.kill('SIGTERM') };
}

// org.freedesktop.FileManager1 on `address`, writing each ShowItems call to `logPath` as one
// JSON line.
export async function startFileManagerStub(address, logPath) {
  const stub = track(spawn('/usr/bin/python3', [join(here, 'file_manager_stub.py'), logPath],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'inherit'] }));
  await new Promise((resolve, reject) => {
    stub.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    stub.on('exit', (code) => reject(new Error(`the FileManager1 stand-in ended with ${code}`)));
  });
  return { calls: () => (existsSync(logPath) ? readFileSync(logPath, 'utf8').split('\n').filter(Boolean).map(JSON.parse) : []),
    stop: () => stub.kill('SIGTERM') };
}

export function sha256(path) {
  return execFileSync('sha256sum', [path], { encoding: 'utf8' }).split(' ')[0];
}
