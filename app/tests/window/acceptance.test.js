// The whole application as a user meets it, in the real window under Xvfb: the empty first
// start, a pasted link served by nginx on loopback, a failed download tried again, "Show in
// folder" reaching the desktop's file manager (a stand-in on a private session bus), the setup
// drawer, an offer from the browser bridge, and the look kept across a restart. Every step
// leaves a screenshot in the build folder (WENDARO_SHOTS, else a temporary folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync, unlinkSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, startDisplay, tempDir, waitUntil } from './support/harness.js';
import { startFileManagerStub, startNginx, startSessionBus } from './support/servers.js';
import { driving, KEYS } from './support/ui.js';

const binary = process.env.WENDARO_BIN;
const skip = !binary ? 'the wendaro program is not built' : false;
const shots = process.env.WENDARO_SHOTS || tempDir('wendaro-shots-');
mkdirSync(shots, { recursive: true });

const MiB = 1048576;

let display;
let nginx;
let www;
let bus;
let fileManager;
let app;
let home;
let downloads;
let picked;

// A file of random bytes served by nginx; gives its link at full speed or capped.
function served(name, bytes, where = 'files') {
  writeFileSync(join(www, name), randomBytes(bytes));
  return nginx.url(`/${where}/${name}`);
}

async function open(stateDir) {
  return startApp({
    binary, display: display.display, stateDir,
    env: {
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      WENDARO_TEST_PICK_FOLDER: picked,
    },
  });
}

const { until, find, click, type, clear, screenshot } = driving(() => app);
const shot = (name) => screenshot(shots, name);

const text = (selector) => app.script('return document.querySelector(arguments[0])?.textContent ?? null;', [selector]);
const saved = () => JSON.parse(readFileSync(join(app.stateDir, 'downloads.json'), 'utf8'));
const item = (id) => saved().items.find((x) => x.id === id);
const ENTER = KEYS.enter;

async function paste(link) {
  await type('#cmd-input', link + ENTER);
}

before(async () => {
  if (skip) return;
  home = tempDir('wendaro-accept-');
  downloads = join(home, 'Downloads');
  picked = join(home, 'picked');
  www = join(home, 'www');
  for (const d of [downloads, picked, www]) mkdirSync(d, { recursive: true });
  display = await startDisplay();
  nginx = await startNginx(www, { rate: '48k' });
  bus = await startSessionBus();
  fileManager = await startFileManagerStub(bus.address, join(home, 'shown.log'));
  // The desktop's Downloads folder, as xdg-user-dirs writes it into the harness's config folder.
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(join(home, 'config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  app = await open(join(home, 'state'));
});

after(async () => {
  await app?.close();
  fileManager?.stop();
  bus?.stop();
  nginx?.stop();
  display?.stop();
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test('first start: an empty list and nothing selected', { skip }, async () => {
  await find('.detail p', 'Select a download to see how it is doing.');
  assert.equal(await app.script('return document.querySelectorAll(".list .row").length'), 0);
  assert.equal(await app.script('return document.documentElement.dataset.theme'), 'dark');
  await shot('01-first-start');
});

test('a pasted link runs with live figures, file map and flow, then completes', { skip }, async () => {
  const link = served('video.bin', 6 * MiB, 'slow');
  await paste(link);
  await until('return document.querySelector("#cmd-out")?.textContent === "Added 1 download.";');
  await until('return document.querySelector(".detail .stat .val")?.textContent !== "—" && document.querySelector(".detail header .lbl")?.textContent.includes("RUN") && !!document.querySelector(".detail table.nets tbody tr");');
  const live = await until(`const s = [...document.querySelectorAll('.detail .stat .val')].map((e) => e.textContent);
    return s[1] && s[1] !== '0 B/s' && s[1] !== '—' ? s : null;`);
  assert.match(live[0], /^\d+\.\d%$/);
  assert.match(live[1], /(B|KiB|MiB)\/s$/);
  assert.match(await app.script('return document.querySelector(".detail canvas.threads").getAttribute("aria-label")'),
    /^1 network carrying .+ together$/);
  // The file map has started to fill: some pixel in the accent colour.
  await until(`const c = document.querySelector('.detail canvas.blockmap');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 200 && d[i + 2] < 120) return true;
    return false;`);
  await shot('02-running');
  await until('return document.querySelector(".detail header .lbl")?.textContent.includes("DONE");', [], 'completed', 60000);
  assert.equal(await text('.detail .stat .val'), '100.0%');
  assert.equal(await app.script('return [...document.querySelectorAll(".list .row .pct")].map((e) => e.textContent).join()'), '100%');
  assert.equal(readFileSync(join(downloads, 'video.bin')).length, 6 * MiB);
  await shot('03-completed');
});

test('"Show in folder" reaches the file manager; a file that is gone is refused in red', { skip }, async () => {
  await click('.detail footer button', 'Show in folder');
  const shown = await waitUntil(() => fileManager.calls().length > 0 && fileManager.calls(), { what: 'ShowItems' });
  assert.deepEqual(shown.map((c) => [c.method, c.uris]), [['ShowItems', [`file://${join(downloads, 'video.bin')}`]]]);
  unlinkSync(join(downloads, 'video.bin'));
  await click('.detail footer button', 'Show in folder');
  await until('return document.querySelector("#cmd-out")?.textContent === "the file is not there any more";');
  assert.match(await app.script('return document.querySelector("#cmd-out").className'), /\bbad\b/);
  assert.equal(await app.script('return getComputedStyle(document.querySelector("#cmd-out")).color'), 'rgb(255, 107, 107)');
  await shot('04-reveal-refused');
});

test('a failed download shows its error and "Try again" tries again', { skip }, async () => {
  await paste(nginx.url('/files/missing.iso'));
  const id = await until('const rows = document.querySelectorAll(".list .row"); return rows.length === 2 && Number(rows[1].dataset.id);');
  await click(`.list .row[data-id="${id}"]`);
  await until('return document.querySelector(".detail [role=alert]")?.textContent || null;');
  assert.equal(item(id).status, 'failed');
  const error = await text('.detail [role=alert]');
  assert.equal(error, item(id).error);
  await shot('05-failed');
  const resumes = app.log.texts().filter((t) => t === 'answered resume').length;
  await click('.detail footer button', 'Try again');
  await waitUntil(() => app.log.texts().filter((t) => t === 'answered resume').length > resumes, { what: 'resume answered' });
  // Tried again, it fails again the same way and shows the same error.
  await until('return document.querySelector(".detail [role=alert]")?.textContent === arguments[0];', [error]);
  await waitUntil(() => item(id).status === 'failed', { what: 'failed again' });
  await click('.detail footer button', 'Cancel and remove');
  await waitUntil(() => !item(id), { what: 'removed' });
});

test('the drawer changes the download folder and the speed limit', { skip }, async () => {
  await click('.top button', '⚙ Setup');
  await find('.drawer');
  await click('.drawer .field button', 'Change');
  await waitUntil(() => saved().settings.download_dir === picked, { what: 'download_dir in downloads.json' });
  await until('return document.querySelector(".drawer .field code")?.textContent === arguments[0];', [picked]);
  await clear('.drawer input[placeholder="off"]');
  await type('.drawer input[placeholder="off"]', '1.5m' + ENTER);
  await waitUntil(() => saved().settings.speed_limit === 1572864, { what: 'speed_limit in downloads.json' });
  await until('return document.querySelector(".drawer input[placeholder=off]").value === "1.5 MiB";');
  await shot('06-drawer');
  await click('.drawer header button');
  await until('return !document.querySelector(".drawer");');
});

test('an offer from the browser bridge arrives paused and starts from the list', { skip }, async () => {
  const link = served('offered.bin', 2 * MiB);
  const token = readFileSync(join(app.stateDir, 'bridge-token'), 'utf8').trim();
  const bridge = await app.call('bridge');
  assert.equal(typeof bridge.ok.port, 'number');
  const res = await fetch(`http://127.0.0.1:${bridge.ok.port}/v1/offer`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ url: link, file_name: 'offered.bin' }),
  });
  assert.equal(res.status, 200);
  const { id } = await res.json();
  await until('return document.querySelector(`.list .row[data-id="${arguments[0]}"] .tag`)?.textContent === "[HOLD]";', [id]);
  assert.equal(item(id).status, 'paused');
  await shot('07-offer-paused');
  await click(`.list .row[data-id="${id}"]`);
  await type(`.list .row[data-id="${id}"]`, ' ');
  await waitUntil(() => item(id)?.status === 'completed', { timeout: 30000, what: 'offer completed' });
  assert.equal(readFileSync(join(picked, 'offered.bin')).length, 2 * MiB);
});

test('the theme is kept across a restart with no dark flash', { skip }, async () => {
  await click('.top button', '⚙ Setup');
  await click('.drawer [role=radio]', 'Light');
  await click('.drawer [data-swatch="cyan"]');
  await until('return document.documentElement.dataset.theme === "light";');
  const stateDir = app.stateDir;
  await app.close();
  app = await open(stateDir);
  const look = await app.script(`return { theme: document.documentElement.dataset.theme, accent: document.documentElement.dataset.accent,
    bg: getComputedStyle(document.body).backgroundColor };`);
  assert.deepEqual(look, { theme: 'light', accent: 'cyan', bg: 'rgb(244, 241, 234)' });
  await shot('08-light-after-restart');
});
