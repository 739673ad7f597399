// What the page tells the user in the real window, against real downloads served by nginx on
// loopback: a link typed right after the start goes in whole, and every row ends showing the
// state its download ended in however fast its events came.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, tempDir, waitUntil } from './support/harness.js';
import { startNginx } from './support/servers.js';
import { driving, KEYS } from './support/ui.js';

const binary = process.env.WENDARO_BIN;
const skip = !binary ? 'the wendaro program is not built' : false;

let app;
let nginx;
let home;
const { until, click, clear } = driving(() => app);

const listed = async () => (await app.call('list')).ok;
const saved = () => JSON.parse(readFileSync(join(app.stateDir, 'downloads.json'), 'utf8')).items;

// Keys pressed one after another wherever the keyboard focus is, as a user types them.
async function typeKeys(text) {
  const actions = [...text].flatMap((key) => [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }]);
  await app.wd.request('POST', app.wd.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
  await app.wd.request('DELETE', app.wd.s('/actions'));
}

before(async () => {
  if (skip) return;
  home = tempDir('wendaro-page-');
  const www = join(home, 'www');
  mkdirSync(www);
  nginx = await startNginx(www);
  app = await startApp({ binary, stateDir: join(home, 'state'), waitForLog: /^list shown$/ });
});

after(async () => {
  await app?.close();
  nginx?.stop();
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test('a link typed right after the start goes into the bar whole; "/" is typed there and focuses it from elsewhere', { skip }, async () => {
  const link = nginx.url('/files/typed-at-start.bin');
  await typeKeys(`${link}${KEYS.enter}`);
  const added = await waitUntil(async () => (await listed()).find((x) => x.urls[0] === link), { what: 'the typed link' })
    .catch(async () => assert.fail(`not added; the bar says ${await app.script('return document.querySelector("#cmd-out").textContent;')}`));
  assert.ok(added);
  await typeKeys('a/b');
  assert.equal(await app.script('return document.activeElement.id + " " + document.activeElement.value;'), 'cmd-input a/b');
  await clear('#cmd-input');
  await click(`.list .row[data-id="${added.id}"]`);
  await typeKeys('/');
  assert.equal(await app.script('return document.activeElement.id + " [" + document.activeElement.value + "]";'), 'cmd-input []');
});

test('300 downloads that fail at once all end as failed rows, and the counts say so', { skip }, async () => {
  assert.deepEqual(await app.call('set_settings', { settings: { download_dir: join(home, 'Downloads'), max_concurrent: 16 } }),
    { ok: null });
  const before = (await listed()).length;
  const ROUNDS = 10;
  const AT_ONCE = 30;
  for (let r = 0; r < ROUNDS; r++) {
    const links = Array.from({ length: AT_ONCE }, (_, i) => nginx.url(`/files/missing-${r}-${i}.bin`)).join(' ');
    await app.script(`const input = document.querySelector('#cmd-input');
      input.value = arguments[0];
      input.form.requestSubmit();`, [links]);
    await until('return document.querySelector("#cmd-out").textContent === arguments[0];', [`Added ${AT_ONCE} downloads.`]);
  }
  const total = before + ROUNDS * AT_ONCE;
  await waitUntil(() => {
    const items = saved();
    return items.length === total && items.every((x) => x.status === 'failed');
  }, { timeout: 120000, what: 'every download failed' });
  assert.ok(saved().every((x) => x.error === 'server answered 404'));
  // Every event has come by the time the page has shown the last of them.
  const rows = () => app.script(`const rows = [...document.querySelectorAll('.list .row')];
    return { rows: rows.length, failed: rows.filter((r) => r.classList.contains('failed') && r.querySelector('.tag').textContent === '[FAIL]').length,
      meters: document.querySelector('.top .meters').textContent };`);
  await until('return document.querySelectorAll(".list .row.failed").length === arguments[0];', [total], 'every row failed', 10000)
    .catch(() => {});
  const shown = await rows();
  assert.deepEqual({ rows: shown.rows, failed: shown.failed }, { rows: total, failed: total });
  assert.match(shown.meters, /0 running · 0 waiting/);
});
