// The real program in its real window: the page's start-up, its policy, a browser offer, a call
// whose argument is not Unicode text, the single-instance guard, closing while a download runs
// and resuming after, and reveal.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, chmodSync, existsSync, rmSync, statSync, chownSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import {
  appEnv, inlineScriptOutcome, secondStart, startApp, startDisplay, startWindowManager, runProgram, windowsTitled, waitUntil,
  tempDir, TestLog, xTool,
} from './support/harness.js';
import { startNginx, startSessionBus, startFileManagerStub, sha256 } from './support/servers.js';

const binary = process.env.WENDARO_BIN;
const MiB = 1024 * 1024;

function settings(dir, extra = {}) {
  return { download_dir: dir, max_concurrent: 3, connections_per_network: 4, speed_limit: 0, network_limits: {},
    networks: { mode: 'auto' }, ...extra };
}

function makeFile(path, bytes) {
  writeFileSync(path, randomBytes(bytes));
}

async function item(app, id) {
  const list = await app.call('list');
  return list.ok.find((i) => i.id === id);
}

describe('one window', () => {
  let app;
  before(async () => { app = await startApp({ binary, waitForLog: /^list shown$/ }); });
  after(async () => { await app?.close(); });

  test('the page starts with its calls in order and marks its first painted list', async () => {
    const calls = app.log.texts().filter((t) => t.startsWith('call ')).map((t) => t.slice(5));
    assert.deepEqual(calls.slice(0, 4), ['host:listen', 'host:listen', 'host:listen', 'host:listen']);
    assert.deepEqual(calls.slice(4, 6).sort(), ['bridge', 'get_settings']);
    assert.deepEqual(calls.slice(6, 9).sort(), ['interfaces', 'list', 'routes']);
    // The test log's mark of the first painted list comes once, after the list was answered.
    await app.log.waitFor(/^list shown$/);
    const texts = app.log.texts();
    assert.equal(texts.filter((t) => t === 'list shown').length, 1);
    assert.ok(texts.indexOf('list shown') > texts.indexOf('answered list'), texts.join('\n'));
  });

  test('the window carries the program\'s icon at its six sizes', async () => {
    const id = (await xTool(app.display, 'xdotool', ['search', '--onlyvisible', '--name', '^Wendaro$'])).trim();
    assert.match(id, /^\d+$/, 'one shown window titled Wendaro');
    // xprop draws each icon of the property and names its size first; GTK hands the largest
    // over at 128 pixels.
    const sizes = await waitUntil(async () => {
      const text = await xTool(app.display, 'xprop', ['-id', id, '_NET_WM_ICON']);
      const found = [...text.matchAll(/Icon \((\d+) x (\d+)\)/g)].map((m) => `${m[1]}x${m[2]}`);
      return found.length && found;
    }, { what: 'the window icons' });
    assert.deepEqual(sizes, ['16x16', '24x24', '32x32', '48x48', '64x64', '128x128']);
  });

  test('an inline script is refused by the policy; navigation away and new windows are refused', async () => {
    const result = await inlineScriptOutcome(app, '__wendaroEvents');
    assert.equal(result.ran, false);
    assert.match(result.violation, /^script-src/);
    assert.equal(result.page, 'function');
    assert.equal(await app.script(`return window.open('http://127.0.0.1:47999/') === null`), true);
    await app.script(`location.href = 'http://127.0.0.1:47999/away';`);
    await app.log.waitFor(/refused navigation http:\/\/127\.0\.0\.1:47999\/away/);
    assert.equal(await app.script('return location.origin + location.pathname'), 'wendaro://app/index.html');
    assert.equal((await app.wd.handles()).length, 1);
  });

  test('a link offered through the bridge shows in the page within 2 s', async () => {
    const { ok: bridge } = await app.call('bridge');
    assert.equal(typeof bridge.port, 'number');
    const token = readFileSync(join(app.stateDir, 'bridge-token'), 'utf8').trim();
    assert.equal(token, bridge.token);
    const name = `offered-${Date.now()}.iso`;
    const started = Date.now();
    const out = execFileSync('curl', ['-sS', '-X', 'POST', `http://127.0.0.1:${bridge.port}/v1/offer`,
      '-H', `Authorization: Bearer ${token}`, '-H', 'Content-Type: application/json',
      '--data', JSON.stringify({ url: `http://127.0.0.1:9/${name}`, file_name: name })], { encoding: 'utf8' });
    assert.match(out, /^\{"id":\d+\}$/);
    await waitUntil(() => app.script('return document.body.innerText.includes(arguments[0])', [name]),
      { timeout: 2000, what: 'the offered row' });
    assert.ok(Date.now() - started <= 2000);
  });

  test('with no XDG Downloads folder, downloads go to ~/Downloads, made at start', async () => {
    const home = join(app.stateDir, '..');
    assert.ok(!existsSync(join(home, 'config', 'user-dirs.dirs')));
    assert.equal((await app.call('get_settings')).ok.download_dir, join(home, 'Downloads'));
    assert.equal(statSync(join(home, 'Downloads')).mode & 0o7777, 0o755 & ~process.umask());
  });

  test('a lone UTF-16 surrogate in an argument is refused naming its key, and changes nothing', async () => {
    const ids = async () => (await app.call('list')).ok.map((i) => i.id);
    const before = await ids();
    const cases = [
      { cmd: 'add', unit: 0xd800, args: (s) => ({ new: { urls: [`http://127.0.0.1:9/a${s}`], paused: true } }),
        error: 'invalid args `new` for command `add`: lone leading surrogate in hex escape' },
      { cmd: 'set_settings', unit: 0xdc00, args: (s) => ({ settings: { download_dir: `/tmp/dl${s}` } }),
        error: 'invalid args `settings` for command `set_settings`: lone trailing surrogate in hex escape' },
    ];
    for (const c of cases) {
      // The page's own way of calling: the arguments as JSON.stringify writes them.
      const { reply, text } = await app.scriptAsync(
        `const done = arguments[arguments.length - 1];
         const lone = String.fromCharCode(arguments[2]);
         const args = JSON.parse(arguments[1], (k, v) => (typeof v === 'string' ? v.replace('LONE', lone) : v));
         const text = JSON.stringify({ cmd: arguments[0], args });
         window.webkit.messageHandlers.wendaro.postMessage(text)
           .then((t) => done({ reply: JSON.parse(t), text }), (e) => done({ reply: { threw: String(e) }, text }));`,
        [c.cmd, JSON.stringify(c.args('LONE')), c.unit]);
      const column = text.indexOf(`\\u${c.unit.toString(16)}`) + 1;
      assert.ok(column > 0, text);
      assert.deepEqual(reply, { err: `${c.error} at line 1 column ${column}` }, c.cmd);
    }
    assert.deepEqual(await ids(), before);
    assert.ok(!existsSync('/tmp/dl\ufffd'));
  });

  test('a second start raises the running window and ends with status 0', async () => {
    const second = await secondStart(app, binary);
    assert.deepEqual({ ...second, ms: undefined }, { code: 0, ms: undefined, presented: true, windows: 1 });
    assert.ok(second.ms < 2000, `took ${second.ms} ms`);
  });
});

test('an XDG Downloads folder whose name is not UTF-8, or that another user owns, is passed over for ~/Downloads', async () => {
  const cases = [
    // The name's last byte, 0xff, is no UTF-8: the names are bytes.
    { what: 'not UTF-8', folder: (root) => Buffer.concat([Buffer.from(join(root, 'dl')), Buffer.from([0xff])]) },
    // An owner that is not this user, account or not.
    { what: "another user's", folder: (root) => Buffer.from(join(root, 'theirs')), owner: 54321 },
  ];
  for (const c of cases) {
    const root = tempDir();
    const config = join(root, 'config');
    const xdgFolder = c.folder(root);
    mkdirSync(xdgFolder, { recursive: true });
    if (c.owner) chownSync(xdgFolder, c.owner, c.owner);
    mkdirSync(config, { recursive: true });
    writeFileSync(join(config, 'user-dirs.dirs'),
      Buffer.concat([Buffer.from('XDG_DOWNLOAD_DIR="'), xdgFolder, Buffer.from('"\n')]));
    const app = await startApp({ binary, stateDir: join(root, 'state'), waitForLog: /^list shown$/ });
    try {
      const downloads = join(root, 'Downloads');
      assert.deepEqual(await app.call('get_settings').then((r) => r.ok?.download_dir ?? r), downloads, c.what);
      const { ok: id } = await app.call('add', { new: { urls: ['http://127.0.0.1:9/a.iso'], paused: true } });
      assert.equal(typeof id, 'number', c.what);
      assert.deepEqual((await app.call('list')).ok.map((i) => [i.id, i.dir]), [[id, downloads]], c.what);
    } finally {
      await app.close();
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }
});

test('a set-up that fails, on its own thread beside the window, ends the program with 101 and its error', async () => {
  const display = await startDisplay();
  const root = tempDir();
  try {
    const state = join(root, 'state');
    mkdirSync(join(state, 'bridge-token'), { recursive: true, mode: 0o700 });
    writeFileSync(join(state, 'bridge-token', 'planted'), '');
    const logPath = join(root, 'log');
    const run = await runProgram(binary, appEnv({ display: display.display, stateDir: state, logPath }), { timeout: 20000 });
    assert.equal(run.code, 101, run.stderr);
    assert.match(run.stderr, /^Failed to setup app: error encountered during setup hook: Is a directory \(os error 21\)$/m);
    const texts = new TestLog(logPath).texts();
    assert.ok(texts.includes('window created') && !texts.includes('setup done'), texts.join('\n'));
  } finally {
    display.stop();
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});

test('under a window manager, a second start brings the minimised window back and makes it the active one', async () => {
  const display = await startDisplay();
  const wm = await startWindowManager(display.display);
  const app = await startApp({ binary, display: display.display, waitForLog: /^list shown$/ });
  try {
    const id = (await xTool(display.display, 'xdotool', ['search', '--onlyvisible', '--name', '^Wendaro$'])).trim();
    assert.match(id, /^\d+$/, 'one shown window titled Wendaro');
    const state = async () => {
      const text = await xTool(display.display, 'xprop', ['-id', id, 'WM_STATE', '_NET_WM_STATE']);
      return { iconic: /window state: Iconic/.test(text), hidden: text.includes('_NET_WM_STATE_HIDDEN') };
    };
    const active = async () => {
      const text = await xTool(display.display, 'xprop', ['-root', '_NET_ACTIVE_WINDOW']);
      const m = /window id # (0x[0-9a-f]+)/.exec(text);
      return m ? Number(m[1]) : 0;
    };
    await xTool(display.display, 'xdotool', ['windowminimize', id]);
    await waitUntil(async () => (await state()).iconic, { what: 'the window to be minimised' });
    assert.deepEqual(await state(), { iconic: true, hidden: true });

    const second = await secondStart(app, binary);
    assert.equal(second.code, 0);
    assert.ok(second.ms < 2000, `took ${second.ms} ms`);
    await waitUntil(async () => !(await state()).iconic && (await active()) === Number(id),
      { timeout: 2000, what: 'the window shown again and active' });
    assert.deepEqual(await state(), { iconic: false, hidden: false });
    assert.equal(await windowsTitled(display.display, 'Wendaro'), 1);
  } finally {
    await app.close();
    wm.stop();
    display.stop();
  }
});

test('closing the window during a download ends at once; the next start resumes it from its journal', async () => {
  const root = tempDir();
  const served = join(root, 'served');
  const downloads = join(root, 'downloads');
  mkdirSync(served);
  makeFile(join(served, 'big.bin'), 8 * MiB);
  const nginx = await startNginx(served);
  const display = await startDisplay();
  const stateDir = join(root, 'state');
  try {
    let app = await startApp({ binary, stateDir, display: display.display, waitForLog: /^list shown$/ });
    let id;
    try {
      assert.deepEqual(await app.call('set_settings', { settings: settings(downloads, { speed_limit: 512 * 1024 }) }),
        { ok: null });
      const added = await app.call('add', { new: { urls: [nginx.url('/files/big.bin')] } });
      assert.equal(typeof added.ok, 'number', JSON.stringify(added));
      id = added.ok;
      const journalPath = join(downloads, 'big.bin.wendaro-journal');
      const onDiskNow = () => (existsSync(journalPath)
        ? JSON.parse(readFileSync(journalPath, 'utf8')).done.reduce((n, [a, b]) => n + (b - a), 0) : 0);
      await waitUntil(() => onDiskNow() >= MiB, { timeout: 30000, what: 'a journal listing 1 MiB on disk' });
      assert.notEqual((await item(app, id)).status, 'completed');
      const closing = Date.now();
      await app.wd.closeWindow().catch(() => {});
      await waitUntil(() => app.exitStatus() !== null, { timeout: 2000, what: 'the program to end' });
      assert.equal(app.exitStatus(), 0);
      assert.ok(Date.now() - closing < 2000);
    } finally {
      await app.close();
    }
    const journal = JSON.parse(readFileSync(join(downloads, 'big.bin.wendaro-journal'), 'utf8'));
    const onDisk = journal.done.reduce((n, [a, b]) => n + (b - a), 0);
    assert.ok(onDisk > 0 && onDisk < 8 * MiB);

    app = await startApp({ binary, stateDir, display: display.display, waitForLog: /^list shown$/ });
    try {
      // Still under the speed limit: the first figures already count what the journal listed.
      const first = await waitUntil(async () => (await item(app, id))?.snapshot?.done, { what: 'the first figures' });
      assert.ok(first >= onDisk, `resumed at ${first} bytes, ${onDisk} were on disk`);
      await app.call('set_settings', { settings: settings(downloads) });
      await waitUntil(async () => (await item(app, id))?.status === 'completed', { timeout: 60000, what: 'completion' });
      assert.equal(sha256(join(downloads, 'big.bin')), sha256(join(served, 'big.bin')));
    } finally {
      await app.close();
    }
  } finally {
    nginx.stop();
    display.stop();
  }
});

test('reveal asks the desktop file manager, else opens the folder with xdg-open and the page says where the file is', async () => {
  const root = tempDir();
  const served = join(root, 'served');
  mkdirSync(served);
  makeFile(join(served, 'small.bin'), 64 * 1024);
  const folder = join(root, `a folder with blanks, 'single' and "double" quotes`);
  const nginx = await startNginx(served);
  const bus = await startSessionBus();
  const stub = await startFileManagerStub(bus.address, join(root, 'file-manager.log'));
  const bin = join(root, 'bin');
  mkdirSync(bin);
  const opened = join(root, 'xdg-open.log');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${opened}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const app = await startApp({ binary, waitForLog: /^list shown$/,
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, PATH: `${bin}:${process.env.PATH}` } });
  try {
    const added = await app.call('add', { new: { urls: [nginx.url('/files/small.bin')], dir: folder } });
    assert.equal(typeof added.ok, 'number', JSON.stringify(added));
    const id = added.ok;
    await waitUntil(async () => (await item(app, id))?.status === 'completed', { timeout: 30000, what: 'completion' });
    const file = join(folder, 'small.bin');

    assert.deepEqual(await app.call('reveal', { id }), { ok: null });
    await waitUntil(() => stub.calls().length > 0, { what: 'ShowItems' });
    assert.deepEqual(stub.calls()[0].method, 'ShowItems');
    assert.deepEqual(stub.calls()[0].uris, [new URL(`file://${file}`).href]);
    assert.equal(existsSync(opened), false);

    stub.stop();
    await waitUntil(() => {
      try {
        execFileSync('dbus-send', [`--bus=${bus.address}`, '--print-reply', '--dest=org.freedesktop.DBus', '/',
          'org.freedesktop.DBus.GetNameOwner', 'string:org.freedesktop.FileManager1'], { stdio: 'ignore' });
        return false;
      } catch { return true; }
    }, { what: 'the name to be released' });
    assert.deepEqual(await app.call('reveal', { id }), { ok: file });
    await waitUntil(() => existsSync(opened), { what: 'xdg-open' });
    assert.deepEqual(readFileSync(opened, 'utf8').split('\n').slice(0, 2), ['1', folder]);
    // The page's "Show in folder" says so, and where the file is.
    rmSync(opened);
    await app.script(`document.querySelector('.list .row[data-id="' + arguments[0] + '"]').click();`, [id]);
    await waitUntil(() => app.script(`const b = [...document.querySelectorAll('.detail footer button')]
      .find((el) => el.textContent === 'Show in folder'); if (b) b.click(); return !!b;`), { what: 'Show in folder' });
    const said = await waitUntil(() => app.script('return document.querySelector("#cmd-out").textContent;'),
      { what: 'a message' });
    assert.equal(said, `No file manager answered; the file is at ${file}`);
    await waitUntil(() => existsSync(opened), { what: 'xdg-open from the page' });
  } finally {
    await app.close();
    stub.stop();
    bus.stop();
    nginx.stop();
  }
});
