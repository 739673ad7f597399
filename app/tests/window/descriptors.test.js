// The program and its limit of open descriptors: the limit it raises at start, a flood of the
// bridge from another account that leaves it room, and a page that lost a frame while the
// program had no descriptor to spare, which is started anew and draws again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startApp, waitUntil } from './support/harness.js';
import { bridgePing, flood, openDescriptors, otherAccount } from './support/flood.js';
import { largestStep, readPng } from './support/png.js';

const binary = process.env.WENDARO_BIN;
const hardLimit = Number(execFileSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' }).trim());

function limitsOf(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.slice('Max open files'.length).trim().split(/\s+/).map(Number);
  return { soft, hard };
}

// What the display shows (the X server's own pixels, not WebKit's snapshot of the page).
function displayShot(display) {
  return readPng(execFileSync('import', ['-display', display, '-window', 'root', 'PNG24:-'], { maxBuffer: 64 << 20 }));
}

test('at start the soft limit of open descriptors is raised to the hard one', { skip: hardLimit <= 1024 && 'the hard limit is 1,024 here' }, async () => {
  const app = await startApp({ binary, nofile: [1024, hardLimit], waitForLog: /^list shown$/ });
  try {
    assert.deepEqual(limitsOf(app.pid), { soft: hardLimit, hard: hardLimit });
  } finally {
    await app.close();
  }
});

test('another account flooding the bridge leaves the program room: the bridge answers, a change is saved, the window draws', async (t) => {
  const user = otherAccount();
  if (user.whyNot) return t.skip(user.whyNot);
  // The hard limit at 1,024 too: nothing but the bridge's own bounds keeps the program clear of it.
  const app = await startApp({ binary, nofile: [1024, 1024], waitForLog: /^list shown$/ });
  try {
    const { ok: bridge } = await app.call('bridge');
    if (bridge.port === null) return t.skip('every port of the bridge is taken by other programs');
    const { ok: settings } = await app.call('get_settings');
    const run = flood(user, { port: bridge.port, silent: 600, held: 600, ms: 12000 });
    await sleep(6000);
    const most = openDescriptors(app.pid);
    assert.ok(most < 512, `the program holds ${most} descriptors`);
    const ping = await bridgePing(bridge.port, bridge.token);
    assert.ok(ping !== null && ping < 1000, `our own ping took ${ping} ms`);
    assert.deepEqual(await app.call('set_settings', { settings: { ...settings, max_concurrent: 6 } }), { ok: null });
    assert.equal(JSON.parse(readFileSync(join(app.stateDir, 'downloads.json'), 'utf8')).settings.max_concurrent, 6);
    const frame = await app.scriptAsync(
      'const done = arguments[0]; requestAnimationFrame(() => done(true)); setTimeout(() => done(false), 2000);');
    assert.equal(frame, true, 'the page still gets frames');
    const figures = await run.done;
    assert.ok(figures.ended_at_once > 0, 'connections over the share were closed at once');
  } finally {
    await app.close();
    user.remove();
  }
});

test('a page that lost a frame while the program had no descriptor to spare is started anew and draws again', async () => {
  const app = await startApp({ binary, waitForLog: /^list shown$/ });
  try {
    // Where the first row of the list goes: empty now.
    const band = await app.script(`const l = document.querySelector('.list').getBoundingClientRect();
      const c = document.querySelector('.list .cols').getBoundingClientRect();
      return { x: l.left + 8, y: c.bottom + 6, width: l.width - 16, height: 30 };`);
    const quiet = largestStep(displayShot(app.display), band);

    // No descriptor left: the next frame's shared memory cannot reach the window.
    const { soft, hard } = limitsOf(app.pid);
    const open = openDescriptors(app.pid);
    execFileSync('prlimit', ['--pid', String(app.pid), `--nofile=${open}:${hard}`]);
    await app.script("document.querySelector('.app').style.opacity = '0.98';");
    await sleep(1500);
    execFileSync('prlimit', ['--pid', String(app.pid), `--nofile=${soft}:${hard}`]);

    // A new row, added while the page still runs its scripts (its session ends with its process).
    const added = await app.call('add', { new: { urls: ['http://127.0.0.1:9/after-the-stall.bin'], paused: true } });
    assert.equal(typeof added.ok, 'number');
    await waitUntil(() => largestStep(displayShot(app.display), band) > quiet + 40,
      { timeout: 15000, interval: 250, what: 'the added row drawn in the window' });
    assert.ok(app.log.texts().includes('page restarted'));
  } finally {
    await app.close();
  }
});
