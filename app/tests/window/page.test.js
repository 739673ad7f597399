// What the page tells the user in the real window, against real downloads served by nginx on
// loopback: a link typed right after the start goes in whole, every row ends showing the state
// its download ended in however fast its events came, and Setup shows its own messages while it
// is open, with the fields showing what is in force.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, tempDir, waitUntil } from './support/harness.js';
import { startNginx } from './support/servers.js';
import { driving, KEYS, LOOKS } from './support/ui.js';

const binary = process.env.WENDARO_BIN;
const skip = !binary ? 'the wendaro program is not built' : false;
const shots = process.env.WENDARO_SHOTS || tempDir('wendaro-shots-');
mkdirSync(shots, { recursive: true });
const TAB = '\uE004';

let app;
let nginx;
let home;
const { until, click, type, clear, setLook, screenshot } = driving(() => app);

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

test('Setup shows its messages while it is open, and a field refused or held within bounds shows what is in force', { skip }, async () => {
  const field = (n) => `.drawer label.field:nth-of-type(${n}) input`;
  const shown = () => app.script(`const out = document.querySelector('.drawer .drawer-msg');
    if (!out || out.hidden) return null;
    const r = out.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { text: out.textContent, bad: out.classList.contains('bad'), inView: out.contains(top) && r.top >= 0 && r.bottom <= innerHeight };`);
  const value = (n) => app.script('return document.querySelector(arguments[0]).value;', [field(n)]);
  // Typed over what the field holds, selected first, and committed with Tab.
  const commit = async (n, text) => {
    await app.script('const el = document.querySelector(arguments[0]); el.focus(); el.select();', [field(n)]);
    await type(field(n), `${text}${TAB}`);
  };
  const inForce = String((await app.call('get_settings')).ok.max_concurrent);
  for (const look of LOOKS) {
    await setLook(look);
    await click('.top button', '⚙ Setup');
    await until('return !!document.querySelector(".drawer") && document.querySelector(".drawer").getAnimations().length === 0;');
    assert.equal(await shown(), null, 'no message before one comes');
    // The drawer scrolled to its end: its messages still show under its header.
    await app.script('const d = document.querySelector(".drawer"); d.scrollTop = d.scrollHeight;');
    await commit(4, 'abc');
    await until('return !document.querySelector(".drawer .drawer-msg").hidden;');
    assert.deepEqual(await shown(), { text: 'Speed limit: use a value like 500k or 2m.', bad: true, inView: true });
    assert.equal(await value(4), '', 'the limit in force: none');
    await app.script('document.querySelector(".drawer").scrollTop = 0;');
    await screenshot(shots, `setup-refused-${look.width}x${look.height}-${look.theme}`);

    await commit(2, '2.5');
    await until('return document.querySelector(".drawer .drawer-msg").textContent.includes("set_settings");');
    assert.equal((await shown()).bad, true);
    assert.equal(await value(2), inForce, 'the count in force');
    await commit(2, '40');
    await until('return document.querySelector(".drawer .drawer-msg").textContent === arguments[0];',
      ['At the same time: takes 1 to 16, so 16 is set.']);
    assert.equal(await value(2), '16');
    await commit(2, '0');
    await until('return document.querySelector(arguments[0]).value === "1";', [field(2)], 'the count in force');
    assert.equal((await shown()).text, 'At the same time: takes 1 to 16, so 1 is set.');
    await commit(2, inForce);
    await until('return document.querySelector(arguments[0]).value === arguments[1];', [field(2), inForce]);
    await click('.drawer header button');
    await until('return !document.querySelector(".drawer");');
    // The messages stay in the command output once the drawer is closed.
    assert.match(await app.script('return document.querySelector("#cmd-out").textContent;'), /^At the same time: takes 1 to 16/);
  }
});
