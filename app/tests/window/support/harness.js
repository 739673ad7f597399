// Real-window test harness: a private Xvfb display, a temporary state folder, WebKitWebDriver
// and a small WebDriver client over fetch, driving the test build of the program.
//
//   const app = await startApp({binary});       // window up, session open
//   await app.script('return document.title');  // run a function body in the page
//   await app.log.waitFor(/call list/);         // the program's test log (WENDARO_TEST_LOG)
//   await app.close();                          // ends the session, the program and the display
//
// Every process started here is ended by close() (or by the exit hook when a test fails).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, writeFileSync, chmodSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const started = new Set();
process.on('exit', () => {
  for (const child of started) {
    try { child.kill('SIGKILL'); } catch {}
  }
});

export function track(child) {
  started.add(child);
  child.on('exit', () => started.delete(child));
  return child;
}

export async function waitUntil(test, { timeout = 10000, interval = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// A private X display: Xvfb picks a free number and writes it to fd 3.
export async function startDisplay() {
  const xvfb = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  const number = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
  return { display: `:${number}`, stop: () => xvfb.kill('SIGTERM') };
}

// Output of an X client (xprop, xdotool) run against `display`; empty when it fails.
export function xTool(display, program, args) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env: { ...process.env, DISPLAY: display } });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('error', () => resolve(''));
    child.on('exit', (code) => resolve(code === 0 ? text : ''));
  });
}

// A window manager (openbox) on `display`, once it has taken over the root window.
export async function startWindowManager(display) {
  const wm = track(spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' }));
  await waitUntil(async () => (await xTool(display, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).includes('window id'),
    { what: 'the window manager' });
  return { stop: () => wm.kill('SIGTERM') };
}

export class TestLog {
  constructor(path) { this.path = path; }
  lines() {
    if (!existsSync(this.path)) return [];
    return readFileSync(this.path, 'utf8').split('\n').filter(Boolean).map((l) => {
      const space = l.indexOf(' ');
      return { ms: Number(l.slice(0, space)), text: l.slice(space + 1) };
    });
  }
  texts() { return this.lines().map((l) => l.text); }
  async waitFor(pattern, timeout = 10000) {
    return waitUntil(() => this.lines().find((l) => pattern.test(l.text)), { timeout, what: String(pattern) });
  }
}

export class WebDriver {
  constructor(base) { this.base = base; this.session = null; }
  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await res.json();
    if (!res.ok) {
      const v = data.value || {};
      const err = new Error(`${method} ${path}: ${v.error}: ${v.message}`);
      err.webdriver = v.error;
      throw err;
    }
    return data.value;
  }
  async open(binary) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    this.session = value.sessionId;
    return value;
  }
  s(path) { return `/session/${this.session}${path}`; }
  script(body, args = []) { return this.request('POST', this.s('/execute/sync'), { script: body, args }); }
  scriptAsync(body, args = []) { return this.request('POST', this.s('/execute/async'), { script: body, args }); }
  navigate(url) { return this.request('POST', this.s('/url'), { url }); }
  url() { return this.request('GET', this.s('/url')); }
  handles() { return this.request('GET', this.s('/window/handles')); }
  rect() { return this.request('GET', this.s('/window/rect')); }
  setRect(rect) { return this.request('POST', this.s('/window/rect'), rect); }
  screenshot() { return this.request('GET', this.s('/screenshot')); }
  closeWindow() { return this.request('DELETE', this.s('/window')); }
  async end() {
    if (!this.session) return;
    try { await this.request('DELETE', this.s('')); } catch {}
    this.session = null;
  }
}

export function tempDir(prefix = 'wendaro-window-') {
  return mkdtempSync(join(tmpdir(), prefix));
}

// The environment every program start of one test shares: display, state folder, test log,
// and the state folder's parent as the home folder (the program makes ~/Downloads there).
export function appEnv({ display, stateDir, logPath, extra = {} }) {
  const home = join(stateDir, '..');
  return {
    ...process.env,
    HOME: home,
    DISPLAY: display,
    WENDARO_STATE_DIR: stateDir,
    WENDARO_TEST_LOG: logPath,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_DATA_HOME: join(home, 'data'),
    ...extra,
  };
}

// Starts the program under WebKitWebDriver on its own display (or `display`), with a fresh
// state folder unless `stateDir` is given, and opens a session on its window. `nofile`
// ([soft, hard]) starts it with those limits of open descriptors.
export async function startApp({ binary, stateDir, display, env = {}, waitForLog = /page loaded/, nofile } = {}) {
  if (!binary) throw new Error('no program given');
  const ownDisplay = display ? null : await startDisplay();
  const root = stateDir ? null : tempDir();
  const state = stateDir || join(root, 'state');
  const logPath = join(state, '..', `test-${Date.now()}-${Math.random().toString(16).slice(2)}.log`);
  const environment = appEnv({ display: display || ownDisplay.display, stateDir: state, logPath,
    extra: { WENDARO_AUTOMATION: '1', ...env } });
  // WebKitWebDriver starts the program as its own child; a small wrapper keeps its exit status.
  const statusPath = `${logPath}.status`;
  const wrapper = `${logPath}.sh`;
  writeFileSync(wrapper, `#!/bin/sh\n"$0.bin" "$@"\necho $? > '${statusPath}'\n`);
  chmodSync(wrapper, 0o755);
  try { rmSync(`${wrapper}.bin`); } catch {}
  symlinkSync(resolve(binary), `${wrapper}.bin`);
  const port = await freePort();
  const driverArgs = [`--port=${port}`];
  const driver = track(nofile
    ? spawn('prlimit', [`--nofile=${nofile[0]}:${nofile[1]}`, 'WebKitWebDriver', ...driverArgs], { env: environment, stdio: 'ignore' })
    : spawn('WebKitWebDriver', driverArgs, { env: environment, stdio: 'ignore' }));
  const wd = new WebDriver(`http://127.0.0.1:${port}`);
  await waitUntil(async () => {
    try { await wd.request('GET', '/status'); return true; } catch { return false; }
  }, { what: 'WebKitWebDriver' });
  await wd.open(wrapper);
  const log = new TestLog(logPath);
  if (waitForLog) await log.waitFor(waitForLog, 20000);
  const pidLine = log.lines().find((l) => l.text.startsWith('start pid '));
  const app = {
    wd, log, env: environment, stateDir: state, display: display || ownDisplay.display,
    pid: pidLine ? Number(pidLine.text.slice('start pid '.length)) : null,
    script: (body, args) => wd.script(body, args),
    scriptAsync: (body, args) => wd.scriptAsync(body, args),
    // Calls a command through the page's message channel; resolves with {ok} or {err}.
    call: (cmd, args = {}) => wd.scriptAsync(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.wendaro.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))
         .then((t) => done(JSON.parse(t)), (e) => done({threw: String(e)}));`, [cmd, args]),
    // The program's exit status once it has ended, else null.
    exitStatus: () => (existsSync(statusPath) ? Number(readFileSync(statusPath, 'utf8').trim()) : null),
    alive: () => app.pid !== null && existsSync(`/proc/${app.pid}`) && !isZombie(app.pid),
    async close() {
      // The program's WebKit processes end after it and write their caches into the state
      // folder's parent on the way out: the folders go once they have ended too.
      const helpers = app.pid ? descendants(app.pid) : [];
      await wd.end();
      driver.kill('SIGTERM');
      if (app.pid && app.alive()) {
        try { process.kill(app.pid, 'SIGKILL'); } catch {}
      }
      if (ownDisplay) ownDisplay.stop();
      await waitUntil(() => !app.alive(), { what: 'the program to end' }).catch(() => {});
      const gone = () => helpers.every((pid) => !existsSync(`/proc/${pid}`) || isZombie(pid));
      await waitUntil(gone, { what: "the program's WebKit processes to end" }).catch(() => {
        for (const pid of helpers) {
          try { process.kill(pid, 'SIGKILL'); } catch {}
        }
      });
      if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
  return app;
}

// Adds an inline script to the page and reports whether it ran and which directive refused it;
// `page` is the type of a global the page's own scripts set.
export function inlineScriptOutcome(app, pageGlobal) {
  return app.scriptAsync(`
    const done = arguments[1];
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true;';
    document.head.append(s);
    setTimeout(() => done({ ran: window.inlineRan === true, violation, page: typeof window[arguments[0]] }), 200);`,
  [pageGlobal]);
}

// Every process started below `pid`, from /proc.
export function descendants(pid) {
  const parents = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.push([Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])]);
    } catch {}
  }
  const found = [];
  for (let i = -1; i < found.length; i++) {
    const parent = i < 0 ? pid : found[i];
    for (const [child, of] of parents) if (of === parent) found.push(child);
  }
  return found;
}

export function isZombie(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
  } catch {
    return true;
  }
}

// Runs the program as a plain process (no WebDriver), for second starts and the like.
export function runProgram(binary, env, { timeout = 10000 } = {}) {
  return new Promise((resolve) => {
    const start = Date.now();
    const child = track(spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stderr, ms: Date.now() - start });
    });
  });
}

// Starts the program a second time beside the running `app` (same state folder and display):
// its exit, how long it took, whether the running window was presented, and how many windows
// the display then shows.
export async function secondStart(app, binary) {
  const second = await runProgram(binary, { ...app.env, WENDARO_AUTOMATION: '0' });
  const presented = await app.log.waitFor(/^present$/).then(() => true, () => false);
  return { code: second.code, ms: second.ms, presented, windows: await windowsTitled(app.display, 'Wendaro') };
}

// Top-level windows of the display with this title (xwininfo from x11-utils), leaving out
// GTK's 10x10 client-leader window, which carries the application's name but is never shown.
export async function windowsTitled(display, title) {
  const out = await new Promise((resolve) => {
    const child = spawn('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } });
    let text = '';
    child.stdout.on('data', (d) => { text += d; });
    child.on('exit', () => resolve(text));
  });
  return out.split('\n').filter((l) => l.includes(`"${title}"`) && !/\s10x10[+-]/.test(l)).length;
}
