// A bed of several networks for the real-window tests: a client network namespace joined to a
// server namespace by one veth link per network, each link with its own default route and the
// name (alias) the program shows for it; the server answers on a service address reachable
// through every link. A test file runs itself inside the client namespace (the program, its
// display and WebKitWebDriver with it), so the program sees exactly these networks. Nothing
// touches the host's own interfaces: every `ip` command names its namespace. Needs root.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './harness.js';

// Where the server answers, through every link.
export const SERVICE = '10.77.255.1';
// Set in the run inside the client namespace.
export const INNER = process.env.WENDARO_NETBED_INNER === '1';
// The link of network k (1, 2, ...) as the client namespace names it.
export const linkName = (k) => `net${k}`;

export function ip(...args) {
  const r = spawnSync('ip', args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ip ${args.join(' ')}: ${r.stderr}`);
}

// Why the bed cannot be built here, or false.
export function unavailable() {
  if (!process.env.WENDARO_BIN) return 'the wendaro program is not built';
  if (process.getuid?.() !== 0) return 'network namespaces need root';
  const probe = `wdr-${process.pid}-probe`;
  if (spawnSync('ip', ['netns', 'add', probe]).status !== 0) return 'ip netns add failed';
  spawnSync('ip', ['netns', 'delete', probe]);
  return false;
}

// Removes namespaces left by earlier runs whose process is gone.
function sweep() {
  const listed = spawnSync('ip', ['netns', 'list'], { encoding: 'utf8' }).stdout.split('\n');
  for (const line of listed) {
    const m = /^(wdr-(\d+)-win-\S+)/.exec(line);
    if (m && spawnSync('kill', ['-0', m[2]]).status !== 0) spawnSync('ip', ['netns', 'delete', m[1]]);
  }
}

// Builds the bed with one link per name, runs `file` (a test file's path) inside the client
// namespace as a plain script with WENDARO_NETBED_INNER=1 and WENDARO_NETBED_NGINX naming a
// wrapper that starts nginx in the server namespace, checks that its `tests` tests passed, and
// tears the bed down.
export async function runInNetBed(file, names, tests) {
  sweep();
  const server = `wdr-${process.pid}-win-srv`;
  const client = `wdr-${process.pid}-win-cli`;
  const home = tempDir('wendaro-netbed-');
  try {
    for (const ns of [server, client]) {
      ip('netns', 'add', ns);
      ip('-n', ns, 'link', 'set', 'lo', 'up');
    }
    ip('-n', server, 'addr', 'add', `${SERVICE}/32`, 'dev', 'lo');
    names.forEach((name, i) => {
      const k = i + 1;
      ip('-n', client, 'link', 'add', linkName(k), 'type', 'veth', 'peer', 'name', `s${k}`, 'netns', server);
      ip('-n', server, 'addr', 'add', `10.77.${k}.1/24`, 'dev', `s${k}`);
      ip('-n', server, 'link', 'set', `s${k}`, 'up');
      ip('-n', client, 'addr', 'add', `10.77.${k}.2/24`, 'dev', linkName(k));
      ip('-n', client, 'link', 'set', linkName(k), 'alias', name);
      ip('-n', client, 'link', 'set', linkName(k), 'up');
      ip('-n', client, 'route', 'add', 'default', 'via', `10.77.${k}.1`, 'dev', linkName(k), 'metric', String(100 * k));
    });
    const wrapper = join(home, 'nginx-in-server.sh');
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${server} /usr/sbin/nginx "$@"\n`, { mode: 0o755 });
    // A plain script: the test runner's own context variable would make it skip its tests.
    const env = { ...process.env, WENDARO_NETBED_INNER: '1', WENDARO_NETBED_NGINX: wrapper };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('ip', ['netns', 'exec', client, process.execPath, '--test-reporter=tap', file], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 0, output);
    assert.match(output, new RegExp(`^# pass ${tests}$`, 'm'), output);
  } finally {
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    spawnSync('ip', ['netns', 'delete', client]);
    spawnSync('ip', ['netns', 'delete', server]);
  }
}
