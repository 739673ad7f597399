// Page tests' harness: serves the built page exactly as the program does (the files of the
// compiled-in table with their content types and the completed Content-Security-Policy) on a
// loopback port, and opens it in Debian's Chromium through playwright-core with the fake
// native side (fake-native.js) injected before the page's own scripts.
//
// The served folder is what `wendaro-dev page-files OUTDIR` writes (WENDARO_DEV names the tool).
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FAKE_NATIVE = path.join(here, 'fake-native.js');

const CHROMIUM = process.env.WENDARO_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The page as the program serves it: `wendaro-dev page-files` writes every file of the
// compiled-in table, decompressed, and headers.json with each file's status, content type and
// completed policy.
export function pageFiles() {
  const dev = process.env.WENDARO_DEV;
  if (!dev || !fs.existsSync(dev)) throw new Error('WENDARO_DEV must name the built wendaro-dev');
  const out = tempDir('wendaro-page-');
  const run = spawnSync(dev, ['page-files', out], { encoding: 'utf8' });
  if (run.status !== 0) {
    fs.rmSync(out, { recursive: true, force: true });
    throw new Error(`wendaro-dev page-files failed: ${run.stderr || run.stdout}`);
  }
  return { dir: out, headers: JSON.parse(fs.readFileSync(path.join(out, 'headers.json'), 'utf8')) };
}

// Serves dir with headers on 127.0.0.1 (a free port); answers 404 for anything else.
export async function serve({ dir, headers }) {
  const server = http.createServer((req, res) => {
    let p = new URL(req.url, 'http://x').pathname;
    if (p === '/') p = '/index.html';
    const h = headers[p];
    if (!h || req.method !== 'GET') {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    const body = fs.readFileSync(path.join(dir, p.slice(1)));
    const head = { 'content-type': h.content_type, 'content-length': body.length, 'cache-control': 'no-store' };
    if (h.csp) head['content-security-policy'] = h.csp;
    res.writeHead(h.status, head);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch {
    throw new Error('playwright-core is missing: run `npm ci --prefix app/frontend`');
  }
}

// Starts Chromium (headless, fresh profile, no network of its own) on the served page.
// Returns { open(options), close() }. open: { width, height, storage (local storage entries set
// before the page's scripts), setup (a function run in the page with the fake before start-up),
// initScripts (more scripts to run first), path, deviceScaleFactor (the screen's pixel ratio),
// clock (the page runs on Playwright's clock, which a test moves on with page.clock.runFor) }
// -> { page, requests, origin, close }.
export async function startBrowser() {
  const { chromium } = await loadPlaywright();
  const files = pageFiles();
  const server = await serve(files);
  // launch() gives the browser a fresh temporary profile (--user-data-dir) of its own, and every
  // context below starts with empty storage.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });

  async function open({ width = 1180, height = 760, storage = {}, setup = null, initScripts = [], path: at = '/',
    deviceScaleFactor = 1, clock = false } = {}) {
    const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor });
    if (clock) await context.clock.install();
    const requests = [];
    context.on('request', (r) => requests.push(r.url()));
    await context.addInitScript((entries) => {
      if (!sessionStorage.getItem('wendaro.test.seeded')) {
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
        sessionStorage.setItem('wendaro.test.seeded', '1');
      }
    }, storage);
    if (setup) await context.addInitScript(`globalThis.__fakeNativeSetup = ${setup.toString()};`);
    await context.addInitScript({ path: FAKE_NATIVE });
    for (const script of initScripts) await context.addInitScript(script);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    const response = await page.goto(server.origin + at);
    return {
      page, requests, errors, response, origin: server.origin, context,
      close: () => context.close(),
    };
  }

  return {
    open,
    async close() {
      await browser.close().catch(() => {});
      await server.close();
      fs.rmSync(files.dir, { recursive: true, force: true });
    },
  };
}
