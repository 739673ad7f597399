// What a user sees in the real window, at the default size and at the smallest, in both themes:
// the detail panel shows the selected download and nothing of another, Delete leaves the
// keyboard on the list, a new selection shows the panel from its top, nothing behind the action
// bar or the drawer's backdrop reads through, and no figure runs into another or is cut. The
// downloads are real, served by nginx on loopback: one finished, one failed, one paused and one
// running. Each look of the panel is kept as a screenshot (WENDARO_SHOTS, else a temporary
// folder).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, tempDir, waitUntil } from './support/harness.js';
import { startNginx } from './support/servers.js';
import { largestStep } from './support/png.js';
import { driving, KEYS, LOOKS } from './support/ui.js';

const binary = process.env.WENDARO_BIN;
const skip = !binary ? 'the wendaro program is not built' : false;
const shots = process.env.WENDARO_SHOTS || tempDir('wendaro-shots-');
mkdirSync(shots, { recursive: true });

const MiB = 1048576;

let app;
let nginx;
let home;
let saveTo;
const { until, click, press, setLook, screenshot, cut } = driving(() => app);
// The four downloads every look is shown with, by the state they are in.
const ids = {};

function settings(over = {}) {
  return { download_dir: saveTo, max_concurrent: 3, connections_per_network: 4, speed_limit: 0, network_limits: {},
    networks: { mode: 'auto' }, ...over };
}

async function add(path, extra = {}) {
  const answer = await app.call('add', { new: { urls: [nginx.url(path)], ...extra } });
  assert.equal(typeof answer.ok, 'number', JSON.stringify(answer));
  return answer.ok;
}

async function listed(id) {
  return (await app.call('list')).ok.find((x) => x.id === id);
}

async function statusOf(id, status, timeout = 30000) {
  let last;
  await waitUntil(async () => (last = await listed(id))?.status === status, { timeout, what: `download ${id} ${status}` })
    .catch((err) => { throw new Error(`${err.message}: ${JSON.stringify({ ...last, snapshot: !!last?.snapshot })}`); });
}

// The contrast ratio of two sRGB colours, as the accessibility guidelines reckon it.
function contrast(a, b) {
  const lum = (rgb) => rgb.map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  }).reduce((sum, c, k) => sum + c * [0.2126, 0.7152, 0.0722][k], 0);
  const [hi, lo] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}

// Clicks the row and waits until the panel shows that download.
async function select(id) {
  await click(`.list .row[data-id="${id}"]`);
  await until(`return document.querySelector('.list .row.sel')?.dataset.id === String(arguments[0])
    && document.querySelector('.detail h2')?.textContent === document.querySelector('.list .row.sel b').title;`, [id]);
}

// The running download's figures in its row, the top bar and the panel, which take each render
// pass's figures in frames of their own, one or two frames apart.
const figuresNow = () => app.script(`const text = (sel) => document.querySelector(sel)?.textContent;
  const row = document.querySelector('.list .row.running');
  return [row?.querySelector('.speed span').textContent, text('.top .meters b')?.slice(2),
    document.querySelector('.detail h2')?.textContent === row?.querySelector('b').title ? text('.detail .stat:nth-child(2) .val') : null];`);

// Keeps a screenshot of the window taken while the list, the top bar and the panel show the same
// moment (between the frames of two passes).
async function settledShot(name) {
  for (let tries = 0; ; tries++) {
    const before = await figuresNow();
    const agree = before[2] === null ? before[0] === before[1] : new Set(before).size === 1;
    if (agree) {
      await screenshot(shots, name);
      if (JSON.stringify(await figuresNow()) === JSON.stringify(before)) return;
    }
    assert.ok(tries < 50, `the views never showed one moment: ${before}`);
  }
}

// The panel's parts, top to bottom, as the class (or tag) each is known by.
const panelParts = () => app.script(`return [...document.querySelector('aside.detail').children]
  .map((el) => el.tagName === 'HEADER' ? 'header' : el.classList[0]);`);

// The parts a download shows: the networks only with live figures, the error only when there is one.
function partsOf(item) {
  return ['header', 'stats', 'map', 'flow', ...(item.snapshot ? ['networks'] : []), ...(item.error ? ['err'] : []),
    'actions'];
}

async function panelShows(id) {
  await waitUntil(async () => {
    const item = await listed(id);
    return JSON.stringify(await panelParts()) === JSON.stringify(partsOf(item));
  }, { timeout: 5000, what: `the panel parts of download ${id}` }).catch(async () => {
    assert.deepEqual(await panelParts(), partsOf(await listed(id)), `the panel of download ${id}`);
  });
}

before(async () => {
  if (skip) return;
  home = tempDir('wendaro-looks-');
  const www = join(home, 'www');
  mkdirSync(www);
  // A download folder named like most people's: /tmp/XXXXXX/Downloads is as long as /home/user/Downloads.
  saveTo = join(mkdtempSync('/tmp/'), 'Downloads');
  writeFileSync(join(www, 'done.bin'), randomBytes(2 * MiB));
  // Large and sparse: served slowly, it runs for as long as the tests need.
  for (const name of ['held.bin', 'running.bin']) {
    writeFileSync(join(www, name), '');
    truncateSync(join(www, name), 1000 * MiB);
  }
  nginx = await startNginx(www, { rate: '128k' });
  app = await startApp({ binary, stateDir: join(home, 'state'), waitForLog: /^list shown$/ });
  assert.deepEqual(await app.call('set_settings', { settings: settings() }), { ok: null });
  ids.completed = await add('/files/done.bin');
  await statusOf(ids.completed, 'completed');
  ids.failed = await add('/files/missing.iso');
  ids.paused = await add('/slow/held.bin');
  ids.running = await add('/slow/running.bin');
  await waitUntil(async () => (await listed(ids.paused))?.done > MiB, { what: 'the paused download to have begun' });
  assert.deepEqual(await app.call('pause', { id: ids.paused }), { ok: null });
  await statusOf(ids.paused, 'paused');
  await statusOf(ids.failed, 'failed');
  await waitUntil(async () => (await listed(ids.running))?.snapshot?.rate > 0, { what: 'the running download to run' });
});

after(async () => {
  await app?.close();
  nginx?.stop();
  if (saveTo) rmSync(join(saveTo, '..'), { recursive: true, force: true });
  if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

for (const look of LOOKS) {
  test(`the panel shows only the selected download, whatever came and went while another was shown (${look.name})`, { skip }, async () => {
    await setLook(look);
    // Selected while held, then resumed from the panel: its live figures and networks come while
    // it is shown, and go again when it is paused.
    const resumed = await add('/slow/held.bin', { paused: true, file_name: 'resumed.bin' });
    await select(resumed);
    await click('.detail footer button', 'Resume');
    await until('return !!document.querySelector(".detail .networks");', [], 'the networks section');
    await click('.detail footer button', 'Pause');
    await statusOf(resumed, 'paused');
    // Selected while held, then tried: its error comes while it is shown.
    const refused = await add('/files/refused.iso', { paused: true });
    await select(refused);
    await click('.detail footer button', 'Resume');
    await until('return !!document.querySelector(".detail .err");', [], 'the error paragraph');
    for (const id of [ids.completed, ids.running, resumed, ids.failed, ids.paused, refused]) {
      await select(id);
      await panelShows(id);
    }
    // Removed while shown: the panel moves on to another download and shows only that one.
    await click('.detail footer button', 'Cancel and remove');
    await waitUntil(async () => !(await listed(refused)), { what: 'removed' });
    const next = Number(await until(`const id = document.querySelector('.list .row.sel')?.dataset.id;
      return id !== String(arguments[0]) && id;`, [refused], 'another row selected'));
    await panelShows(next);
    await app.call('remove', { id: resumed, deleteFile: true });
    await waitUntil(async () => !(await listed(resumed)), { what: 'removed' });
    await select(ids.running);
    await panelShows(ids.running);
  });

  test(`Delete selects the next row, or the one before at the end, and the keyboard stays on it (${look.name})`, { skip }, async () => {
    await setLook(look);
    const rows = [];
    for (const name of ['first.bin', 'middle.bin', 'last.bin']) rows.push(await add(`/files/${name}`, { paused: true }));
    const state = () => app.script(`const sel = document.querySelector('.list .row.sel');
      return { selected: Number(sel?.dataset.id), focused: Number(document.activeElement?.dataset?.id) || null };`);
    const removed = (id) => until(`return !document.querySelector('.list .row[data-id="' + arguments[0] + '"]');`, [id]);
    await click(`.list .row[data-id="${rows[1]}"]`);
    await press(KEYS.delete);
    await removed(rows[1]);
    await until('return document.activeElement?.dataset?.id === String(arguments[0]);', [rows[2]], 'the next row focused')
      .catch(() => {});
    assert.deepEqual(await state(), { selected: rows[2], focused: rows[2] });
    await press(KEYS.delete);
    await removed(rows[2]);
    await until('return document.activeElement?.dataset?.id === String(arguments[0]);', [rows[0]], 'the row before focused')
      .catch(() => {});
    assert.deepEqual(await state(), { selected: rows[0], focused: rows[0] });
    // The keys go on working from there.
    const before = Number(await app.script(`return document.querySelector('.list .row[data-id="' + arguments[0] + '"]')
      .previousElementSibling.dataset.id;`, [rows[0]]));
    await press(KEYS.up);
    await until('return document.activeElement?.dataset?.id === String(arguments[0]);', [before], 'ArrowUp');
    assert.deepEqual(await state(), { selected: before, focused: before });
    await app.call('remove', { id: rows[0], deleteFile: false });
  });

  test(`a newly selected download shows from the panel's top (${look.name})`, { skip }, async () => {
    await setLook(look);
    await select(ids.running);
    const scrolled = await app.script(`const aside = document.querySelector('aside.detail');
      aside.scrollTop = aside.scrollHeight; return aside.scrollTop;`);
    assert.ok(scrolled > 0, 'the running download is taller than the panel');
    for (const id of [ids.completed, ids.failed, ids.paused]) {
      await select(id);
      const shown = await app.script(`const aside = document.querySelector('aside.detail');
        const top = aside.getBoundingClientRect().top;
        return { scrollTop: aside.scrollTop, header: Math.round(aside.querySelector('header').getBoundingClientRect().top - top) };`);
      assert.deepEqual(shown, { scrollTop: 0, header: 0 }, `download ${id}`);
      await app.script('const aside = document.querySelector("aside.detail"); aside.scrollTop = aside.scrollHeight;');
    }
  });

  test(`nothing behind the action bar or the drawer's backdrop reads through (${look.name})`, { skip }, async () => {
    await setLook(look);
    await select(ids.running);
    // Scrolls a line of text of the panel to just under the bar's top edge, where the bar has
    // nothing of its own (its buttons and their shadows start lower).
    const bar = await app.script(`const aside = document.querySelector('aside.detail');
      const bar = aside.querySelector('.actions');
      aside.scrollTop = 0;
      const top = () => bar.getBoundingClientRect().top;
      const max = aside.scrollHeight - aside.clientHeight;
      const texts = aside.querySelectorAll('.stat .val, .nets td, .flow-legend li, .flow-read .big, h3, h2');
      for (const el of texts) {
        const r = el.getBoundingClientRect();
        const s = Math.round(r.top + r.height / 2 - (top() + 3));
        if (s >= 0 && s < max - 4) { aside.scrollTop = s; break; }
      }
      const r = bar.getBoundingClientRect();
      return { x: r.left, y: r.top, width: r.width, scrolled: aside.scrollTop };`);
    assert.ok(bar.scrolled > 0, 'a line of text lies behind the bar');
    let png = await screenshot(shots, `behind-bar-${look.name.replace(' ', '-')}`);
    const band = { x: bar.x + 4, y: Math.ceil(bar.y) + 2, width: bar.width - 16, height: 3 };
    assert.ok(largestStep(png, band) <= 6, `the bar shows what lies behind it: steps of ${largestStep(png, band)}`);

    await click('.top button', '⚙ Setup');
    await until('return !!document.querySelector(".drawer") && document.querySelector(".drawer").getAnimations().length === 0;');
    const free = await app.script(`const d = document.querySelector('.drawer').getBoundingClientRect();
      return { x: 10, y: 10, width: d.left - 130, height: innerHeight - 20 };`);
    png = await screenshot(shots, `behind-drawer-${look.name.replace(' ', '-')}`);
    assert.ok(largestStep(png, free) <= 6, `the backdrop shows the page behind it: steps of ${largestStep(png, free)}`);
    await click('.drawer header button');
    await until('return !document.querySelector(".drawer");');
  });

  test(`one line parts the list from the panel, and the main button's text reads on its fill (${look.name})`, { skip }, async () => {
    await setLook(look);
    await select(ids.running);
    const at = await app.script(`const row = document.querySelector('.list .row:not(.sel)').getBoundingClientRect();
      const b = [...document.querySelectorAll('.detail footer button')].find((el) => el.textContent === 'Pause').getBoundingClientRect();
      return { x: Math.round(document.querySelector('aside.detail').getBoundingClientRect().left), y: Math.round(row.top + row.height / 2),
        button: { left: Math.round(b.left), right: Math.round(b.right), top: Math.round(b.top), bottom: Math.round(b.bottom) } };`);
    await app.script('document.activeElement?.blur();');
    const png = await screenshot();
    // Columns across the edge that stand out from the plain background on both sides.
    const far = [png.at(at.x - 5, at.y), png.at(at.x + 4, at.y)];
    const lines = [];
    for (let x = at.x - 4; x <= at.x + 3; x++) {
      const p = png.at(x, at.y);
      if (far.every((q) => Math.max(...p.map((v, k) => Math.abs(v - q[k]))) > 6)) lines.push(x);
    }
    assert.equal(lines.length, 1, `the parting line is ${lines.length} px wide`);
    // On each row of the text, its strongest pixel against the fill beside it, inside the
    // button's padding (14 px each side); the middle of these over the text's rows.
    const { left, right, top, bottom } = at.button;
    const rows = [];
    for (let y = top + 4; y <= bottom - 4; y++) {
      const fill = png.at(left + 8, y);
      let best = 1;
      for (let x = left + 14; x < right - 14; x++) best = Math.max(best, contrast(png.at(x, y), fill));
      if (best > 1.5) rows.push(best);
    }
    rows.sort((a, b) => a - b);
    const middle = rows[Math.floor(rows.length / 2)];
    assert.ok(rows.length >= 6 && middle >= 4.5, `the Pause text reads at ${middle?.toFixed(2)}:1 on its fill (rows ${rows.map((r) => r.toFixed(1))})`);
  });

  test(`every figure fits its place, at its widest too, and the action bar keeps to one row (${look.name})`, { skip }, async () => {
    await setLook(look);
    // Figures the panel shows whole, and the widest texts they can take.
    const figures = ['.detail .stat .val', '.detail .stat .sub', '.detail .flow-read .big', '.detail .flow-read .sub',
      '.detail .flow-legend .num', '.detail .networks', '.detail .actions', 'footer.status'];
    for (const [state, id] of Object.entries(ids)) {
      await select(id);
      await app.script('document.querySelector("aside.detail").scrollTop = 0;');
      await settledShot(`panel-${state}-${look.width}x${look.height}-${look.theme}`);
      assert.deepEqual(await cut(figures), [], `${state}: figures cut or running into each other`);
      const rows = await app.script(`return new Set([...document.querySelectorAll('.detail .actions button')]
        .map((b) => Math.round(b.getBoundingClientRect().top))).size;`);
      assert.equal(rows, 1, `${state}: the action bar's buttons in one row`);
    }
    await select(ids.running);
    const widest = await app.script(`
      const widest = [
        ['.stat:nth-child(1) .val', '100.0%'], ['.stat:nth-child(1) .sub', '1023 MiB / 1023 MiB'],
        ['.stat:nth-child(2) .val', '1023 KiB/s'], ['.stat:nth-child(2) .sub', '99h 59m left'],
        ['.stat:nth-child(3) .val', '999'], ['.stat:nth-child(3) .sub', '10 sources'],
        ['.flow-read .sub:not(.limit)', 'peak 1023 KiB/s'], ['.flow-read .limit', 'limit: server, one link only'],
        ['.flow-legend .num', '1023 KiB/s'],
      ];
      const kept = [];
      const keep = (el) => kept.push([el, [...el.childNodes]]);
      for (const [sel, text] of widest) {
        for (const el of document.querySelectorAll('.detail ' + sel)) { keep(el); el.textContent = text; }
      }
      const big = document.querySelector('.detail .flow-read .big');
      keep(big);
      const unit = document.createElement('small');
      unit.textContent = 'KiB/s';
      big.replaceChildren('1023', unit);
      const out = kept.filter(([el]) => el.scrollWidth > el.clientWidth + 0.5).map(([el]) => el.textContent);
      for (const [el, nodes] of kept) el.replaceChildren(...nodes);
      return out;`);
    assert.deepEqual(widest, [], 'the widest figures fit');

    // The download folder, whole as long as it fits; the end of a longer one, the whole as tooltip.
    await click('.top button', '⚙ Setup');
    const folder = () => app.script(`const code = document.querySelector('.drawer .folder code');
      const box = code.getBoundingClientRect();
      const style = getComputedStyle(code);
      const left = box.left + parseFloat(style.paddingLeft) + code.clientLeft;
      const right = box.right - parseFloat(style.paddingRight) - code.clientLeft;
      const texts = [];
      const walk = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
      while (walk.nextNode()) texts.push(walk.currentNode);
      const edge = (node, at) => { const r = document.createRange(); r.setStart(node, at); r.setEnd(node, at + 1); return r.getBoundingClientRect(); };
      const first = edge(texts[0], 0);
      const last = edge(texts[texts.length - 1], texts[texts.length - 1].length - 1);
      return { title: code.title, text: code.textContent, start: first.left >= left - 0.5, end: last.right <= right + 0.5 };`);
    await until('return document.querySelector(".drawer .folder code")?.title === arguments[0];', [saveTo]);
    assert.deepEqual(await folder(), { title: saveTo, text: saveTo, start: true, end: true }, 'a short folder shows whole');
    const deep = join(home, 'a folder whose name is longer than the box', 'Downloads');
    assert.deepEqual(await app.call('set_settings', { settings: settings({ download_dir: deep }) }), { ok: null });
    await until('return document.querySelector(".drawer .folder code")?.title === arguments[0];', [deep]);
    assert.deepEqual(await folder(), { title: deep, text: deep, start: false, end: true }, 'a long folder shows its end');
    await app.call('set_settings', { settings: settings() });
    await click('.drawer header button');
  });
}

test('removing every download leaves only the hint in the panel', { skip }, async () => {
  await app.call('clear_completed');
  for (const item of (await app.call('list')).ok) await app.call('remove', { id: item.id, deleteFile: true });
  await until('return document.querySelectorAll(".list .row").length === 0;');
  await until('return document.querySelector("aside.detail").children.length === 1;', [], 'the hint alone', 5000)
    .catch(() => {});
  assert.deepEqual(await app.script(`return [...document.querySelector('aside.detail').children].map((el) => el.textContent);`),
    ['Select a download to see how it is doing.']);
});
