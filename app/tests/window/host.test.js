// The window host on its own, against its demo page (app/host/tests/demo_host.cpp): page calls
// and refusals, the page's security policy and navigation rules, the smallest window, events in
// order, and the single-instance guard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { inlineScriptOutcome, secondStart, startApp, startDisplay, windowsTitled, waitUntil, appEnv, tempDir, track, TestLog }
  from './support/harness.js';
import { join } from 'node:path';
import { createServer } from 'node:http';

const binary = process.env.WENDARO_HOST_DEMO;
let app;

before(async () => { app = await startApp({ binary }); });
after(async () => { await app?.close(); });

test('page calls answer with a result or the bare refusal text', async () => {
  const cases = [
    ['echo', { a: [1, 'two'] }, { ok: { a: [1, 'two'] } }],
    ['fail', {}, { err: 'it failed' }],
    ['no_such_command', {}, { err: 'Command no_such_command not found' }],
    ['host:exit', {}, { err: 'host command host:exit is not allowed' }],
    ['host:save_dialog', {}, { err: 'host command host:save_dialog is not allowed' }],
  ];
  for (const [cmd, args, expected] of cases) assert.deepEqual(await app.call(cmd, args), expected, cmd);
  const listen = await app.call('host:listen', { event: 'wendaro://removed' });
  assert.equal(typeof listen.ok, 'number');
});

test('page files are answered with their status and its own reason', async () => {
  const answers = await app.script(`return Promise.all(['/app.js', '/nothing.js', '/broken'].map(
    (path) => fetch(path).then((r) => [r.status, r.statusText])));`);
  assert.deepEqual(answers, [[200, 'OK'], [404, 'Not Found'], [500, 'Internal Server Error']]);
});

test('an inline script is refused by the page policy, its own script runs', async () => {
  const result = await inlineScriptOutcome(app, 'call');
  assert.equal(result.ran, false);
  assert.match(result.violation, /^script-src/);
  assert.equal(result.page, 'function');
});

test('navigation away from the app and new windows are refused', async () => {
  const requests = [];
  const server = createServer((req, res) => { requests.push(req.url); res.end('elsewhere'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const elsewhere = `http://127.0.0.1:${server.address().port}/elsewhere`;
  await app.script(`location.href = arguments[0];`, [elsewhere]);
  await app.log.waitFor(new RegExp(`refused navigation ${elsewhere}`));
  await app.script(`const a = document.createElement('a'); a.href = arguments[0]; document.body.append(a); a.click();`,
    [elsewhere + '-link']);
  await app.log.waitFor(new RegExp(`refused navigation ${elsewhere}-link`));
  const opened = await app.script(`return window.open('wendaro://app/index.html') === null;`);
  assert.equal(opened, true);
  assert.deepEqual(await app.wd.handles().then((h) => h.length), 1);
  assert.equal(await app.script('return location.href'), 'wendaro://app/index.html');
  assert.equal(await windowsTitled(app.display, 'Wendaro'), 1);
  server.close();
  assert.deepEqual(requests, []);
});

test('the window cannot be made smaller than 860 x 560', async () => {
  await app.wd.setRect({ width: 400, height: 300 });
  const rect = await app.wd.rect();
  assert.deepEqual([rect.width, rect.height], [860, 560]);
  assert.deepEqual(await app.script('return [innerWidth, innerHeight]'), [860, 560]);
  await app.wd.setRect({ width: 1180, height: 760 });
});

test('events from another thread reach the page in order, only for subscribed names', async () => {
  await app.script('window.received.length = 0');
  await app.call('emit', { count: 10000 });
  const got = await waitUntil(async () => {
    const r = await app.script('return window.received.length === 10000 && window.received');
    return r;
  }, { what: '10,000 events' });
  assert.ok(got.every((e, i) => e.name === 'wendaro://item' && e.payload.n === i));
});

test('a steady stream of events reaches the page in few calls, in order', async () => {
  await app.script('window.received.length = 0; window.calls = 0');
  await app.call('emit', { count: 60, spacing_ms: 2 });
  const got = await waitUntil(async () => app.script('return window.received.length === 60 && window.received'),
    { what: '60 events' });
  assert.ok(got.every((e, i) => e.payload.n === i));
  const calls = await app.script('return window.calls');
  assert.ok(calls <= 30, `${calls} calls for 60 events`);
});

test('a second start shows the running window and ends with status 0', async () => {
  const second = await secondStart(app, binary);
  assert.deepEqual({ ...second, ms: undefined }, { code: 0, ms: undefined, presented: true, windows: 1 });
  assert.ok(second.ms < 2000, `took ${second.ms} ms`);
});

test('closing the window ends the program with status 0', async () => {
  await app.wd.closeWindow().catch(() => {});
  await waitUntil(() => app.exitStatus() !== null, { what: 'the program to end' });
  assert.equal(app.exitStatus(), 0);
});

test('two starts racing for one state folder give one window', async () => {
  const display = await startDisplay();
  const root = tempDir();
  try {
    const env = appEnv({ display: display.display, stateDir: join(root, 'state'), logPath: join(root, 'log') });
    const children = [0, 1, 2].map(() => track(spawn(binary, [], { env, stdio: 'ignore' })));
    const exits = children.map((c) => new Promise((r) => c.on('exit', (code) => r(code))));
    const log = new TestLog(join(root, 'log'));
    await log.waitFor(/page loaded/, 20000);
    // Two of the three hand over and end with 0; one stays with its window.
    const ended = await Promise.race([Promise.all([exits[0], exits[1]]), Promise.all([exits[0], exits[2]]),
      Promise.all([exits[1], exits[2]])]);
    assert.deepEqual(ended, [0, 0]);
    assert.equal(log.texts().filter((t) => t === 'setup done').length, 1);
    assert.equal(await windowsTitled(display.display, 'Wendaro'), 1);
    for (const c of children) c.kill('SIGKILL');
  } finally {
    display.stop();
  }
});
