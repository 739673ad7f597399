// The download list in Chromium: rows follow pushed events in place, the empty state, and the
// mouse and keys.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { pages, eventually, rowTexts } from '../support/road.js';

const { fresh, close, shot, calls } = pages();
after(close);

const MiB = 1024 * 1024;

function item(id, fields = {}) {
  return {
    id, urls: [`https://h${id}.test/file${id}.bin`], dir: '/home/user/Downloads', file_name: `file${id}.bin`,
    status: 'queued', error: null, path: null, size: 100 * MiB, done: 0, added_at: 1700000000, finished_at: null,
    snapshot: null, ...fields,
  };
}

function snapshot(fields = {}) {
  return {
    phase: 'downloading', file_name: 'f.iso', size: 1000 * MiB, done: 427 * MiB, rate: 2.5 * MiB, eta_secs: 187,
    connections: 8, routes: [{ id: 'eth0', label: 'eth0', bytes: 427 * MiB, rate: 2.5 * MiB, connections: 8, target: 8, health: 'active', error: null }],
    map: Array.from({ length: 256 }, (_, i) => (i < 109 ? 255 : 0)), verdict: 'network', shared_uplink: false,
    resumable: true, sources: 2, steals: 0, flush_ms: 2, notes: [], ...fields,
  };
}

const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__fakeNative.emit(n, p), [name, payload]);
const meters = (page) => page.$$eval('header.top .meters > b, header.top .meters > span', (els) => els.map((el) => el.textContent));

test('the empty state', async () => {
  const page = await fresh();
  assert.equal(await page.isVisible('.list .cols'), true);
  assert.deepEqual(await page.$$eval('.list .cols > *', (els) => els.map((el) => el.textContent)), ['No', 'File', 'Progress', 'Speed', 'State']);
  assert.equal(await page.isVisible('.list [role="listbox"]'), false);
  assert.equal(await page.textContent('.list .empty pre'), '┌──────────────┐\n│  ░░░░░░░░░░  │\n└──────────────┘');
  assert.deepEqual(await page.$$eval('.list .empty p', (els) => els.map((el) => el.textContent)),
    ['Nothing here yet.', 'Paste a link into the bar above and press Enter.']);
  assert.deepEqual(await meters(page), ['↓ 0 B/s', '0 running · 0 waiting']);
  await shot('empty-list');
});

test('pushed events update the row in place: running, then failed', async () => {
  const page = await fresh((fake) => {
    fake.manager.items = [
      { id: 1, urls: ['https://a.test/f.iso', 'https://b.test/f.iso'], dir: '/d', file_name: '', status: 'queued', error: null, path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null },
      { id: 2, urls: ['https://c.test/x.zip'], dir: '/d', file_name: 'x.zip', status: 'queued', error: null, path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null },
    ];
  });
  await eventually(async () => assert.deepEqual((await rowTexts(page)).map((r) => r.tag), ['[WAIT]', '[WAIT]']));
  assert.deepEqual(await meters(page), ['↓ 0 B/s', '0 running · 2 waiting']);
  const first = await page.$('.list [data-id="1"]');
  await first.focus();

  await emit(page, 'wendaro://item', item(1, {
    urls: ['https://a.test/f.iso', 'https://b.test/f.iso'], file_name: 'f.iso', status: 'running', size: 1000 * MiB, done: 427 * MiB, snapshot: snapshot(),
  }));
  await eventually(async () => assert.deepEqual((await rowTexts(page))[0], {
    num: '01', name: 'f.iso', origin: 'a.test · 2 sources · 427 MiB / 1000 MiB', pct: '42.7%', speed: '2.5 MiB/s / 3m 07s', tag: '[RUN]',
  }));
  assert.deepEqual(await meters(page), ['↓ 2.5 MiB/s', '1 running · 1 waiting']);
  const row = await page.$eval('.list [data-id="1"]', (el) => ({
    classes: [...el.classList].sort(),
    fill: el.querySelector('.bar i').style.width,
    tagClasses: [...el.querySelector('.tag').classList].sort(),
    title: el.querySelector('.name b').title,
    focused: document.activeElement === el,
  }));
  assert.deepEqual(row, { classes: ['row', 'running', 'sel'], fill: '42.7%', tagClasses: ['on', 'tag'], title: 'f.iso', focused: true });
  assert.equal(await first.evaluate((el) => el.isConnected && el === document.querySelector('.list [data-id="1"]')), true);

  await emit(page, 'wendaro://item', item(2, { urls: ['https://c.test/x.zip'], file_name: 'x.zip', status: 'running', size: 10 * MiB, done: MiB, snapshot: snapshot({ rate: 0.5 * MiB, eta_secs: null }) }));
  await eventually(async () => assert.deepEqual(await meters(page), ['↓ 3.0 MiB/s', '2 running · 0 waiting']));
  assert.equal((await rowTexts(page))[1].speed, '512 KiB/s / —');
  await shot('running-rows');

  await emit(page, 'wendaro://item', item(2, { urls: ['https://c.test/x.zip'], file_name: 'x.zip', status: 'failed', error: 'the server answered 404 Not Found', size: 10 * MiB, done: MiB }));
  await eventually(async () => assert.deepEqual((await rowTexts(page))[1], {
    num: '02', name: 'x.zip', origin: 'c.test · 1.0 MiB / 10.0 MiB', pct: '10.0%', speed: 'error', tag: '[FAIL]',
  }));
  const failed = await page.$eval('.list [data-id="2"]', (el) => ({
    rowFailed: el.classList.contains('failed'),
    wordDim: el.querySelector('.speed span').classList.contains('dim'),
    tagBad: el.querySelector('.tag').classList.contains('bad'),
    fill: getComputedStyle(el.querySelector('.bar i')).backgroundColor,
    bad: getComputedStyle(document.documentElement).getPropertyValue('--bad').trim(),
  }));
  assert.equal(failed.rowFailed && failed.wordDim && failed.tagBad, true);
  assert.equal(failed.fill, 'rgb(255, 107, 107)');
  assert.equal(failed.bad, '#ff6b6b');
  assert.deepEqual(await meters(page), ['↓ 2.5 MiB/s', '1 running · 0 waiting']);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.id), '1');
  await shot('failed-row');

  await emit(page, 'wendaro://item', item(1, { urls: ['https://a.test/f.iso', 'https://b.test/f.iso'], file_name: 'f.iso', status: 'completed', size: 0, done: 0, path: '/d/f.iso' }));
  await eventually(async () => assert.deepEqual((await rowTexts(page))[0], {
    num: '01', name: 'f.iso', origin: 'a.test · 2 sources · 0 B / 0 B', pct: '100%', speed: '—', tag: '[DONE]',
  }));
});

test('a waiting download whose name holds direction controls shows them as "_", in the row and the detail', async () => {
  const page = await fresh((fake) => {
    fake.manager.items = [{ id: 1, urls: ['https://a.test/i.exe'], dir: '/d', file_name: 'Invoice_2026\u202efdp.exe', status: 'queued', error: null, path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null }];
  });
  await eventually(async () => assert.equal((await rowTexts(page))[0]?.name, 'Invoice_2026_fdp.exe'));
  assert.equal(await page.$eval('.list [data-id="1"] .name b', (el) => el.title), 'Invoice_2026_fdp.exe');
  await page.click('.list [data-id="1"]');
  await eventually(async () => assert.equal(await page.textContent('aside.detail h2'), 'Invoice_2026_fdp.exe'));
  assert.equal(await page.getAttribute('aside.detail h2', 'title'), 'Invoice_2026_fdp.exe');
});

test('mouse and keys', async () => {
  const page = await fresh((fake) => {
    const make = (id, status) => ({ id, urls: [`https://h${id}.test/f`], dir: '/d', file_name: `f${id}`, status, error: null, path: null, size: 10, done: 5, added_at: 1, finished_at: null, snapshot: null });
    fake.manager.items = [make(11, 'queued'), make(12, 'paused'), make(13, 'running'), make(14, 'completed')];
  });
  await eventually(async () => assert.equal((await rowTexts(page)).length, 4));
  const state = () => page.$$eval('.list [role="option"]', (rows) => ({
    selected: rows.filter((r) => r.getAttribute('aria-selected') === 'true').map((r) => r.dataset.id),
    tabbable: rows.filter((r) => r.tabIndex === 0).map((r) => r.dataset.id),
    focused: document.activeElement?.dataset?.id ?? null,
  }));
  assert.deepEqual(await state(), { selected: ['11'], tabbable: ['11'], focused: null });

  await page.click('.list [data-id="12"]');
  assert.deepEqual((await state()).selected, ['12']);
  await page.focus('.list [data-id="12"]');
  const press = async (key, expected) => {
    await page.keyboard.press(key);
    await eventually(async () => assert.deepEqual(await state(), { selected: [expected], tabbable: [expected], focused: expected }));
  };
  await press('ArrowDown', '13');
  await press('ArrowDown', '14');
  await press('ArrowDown', '14');
  await press('Home', '11');
  await press('ArrowUp', '11');
  await press('End', '14');
  await press('Shift+ArrowUp', '13');

  const sent = async () => (await calls()).filter((c) => ['pause', 'resume', 'remove'].includes(c.cmd)).map((c) => [c.cmd, c.args]);
  await page.keyboard.press('Space');
  await eventually(async () => assert.equal((await rowTexts(page))[2].tag, '[HOLD]'));
  await page.keyboard.press('Enter');
  await eventually(async () => assert.deepEqual(await sent(), [['pause', { id: 13 }], ['resume', { id: 13 }]]));
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop + document.querySelector('.list [role="listbox"]').scrollTop), 0);

  await page.dblclick('.list [data-id="14"]');
  await page.dblclick('.list [data-id="11"]');
  await eventually(async () => assert.deepEqual((await sent()).slice(2), [['pause', { id: 11 }]]));
  assert.deepEqual((await state()).selected, ['11']);

  // Delete removes at once, without asking, even a running download.
  await page.click('.list [data-id="13"]');
  await page.focus('.list [data-id="13"]');
  await page.keyboard.press('Delete');
  await eventually(async () => assert.deepEqual((await sent()).slice(3), [['remove', { id: 13, deleteFile: false }]]));
  await eventually(async () => assert.deepEqual((await rowTexts(page)).map((r) => [r.num, r.name]), [['01', 'f11'], ['02', 'f12'], ['03', 'f14']]));
  await eventually(async () => assert.deepEqual(await state(), { selected: ['14'], tabbable: ['14'], focused: '14' }));
  // The focus stays on the list: the next Delete removes the row now selected.
  await page.keyboard.press('Delete');
  await eventually(async () => assert.deepEqual((await rowTexts(page)).map((r) => r.name), ['f11', 'f12']));
  await eventually(async () => assert.deepEqual(await state(), { selected: ['12'], tabbable: ['12'], focused: '12' }));
});

test('a long first list: the page reports itself shown with the first screen of rows painted, the rest follow in order, End reaches the last at once', async () => {
  const page = await fresh((fake) => {
    fake.manager.items = Array.from({ length: 250 }, (_, i) => ({
      id: i + 1, urls: [`https://h.test/f${i + 1}`], dir: '/d', file_name: `f${i + 1}`, status: 'paused', error: null,
      path: null, size: 100, done: 10, added_at: 1, finished_at: null, snapshot: null,
    }));
    // The rows there are when the page says it is shown.
    fake.on('host:shown', () => {
      globalThis.__shownRows = document.querySelectorAll('.list .row').length;
      return null;
    });
  });
  await eventually(async () => assert.ok(await page.evaluate(() => globalThis.__shownRows !== undefined)));
  const cmds = (await calls()).map((c) => c.cmd);
  assert.equal(cmds.filter((c) => c === 'host:shown').length, 1);
  assert.ok(cmds.indexOf('host:shown') > cmds.indexOf('list'));
  const shownRows = await page.evaluate(() => globalThis.__shownRows);
  const fit = await page.$eval('.list [role="listbox"]', (el) => Math.ceil(el.clientHeight / 62));
  assert.ok(shownRows >= fit && shownRows > 0, `${shownRows} rows shown, ${fit} fit`);

  await eventually(async () => assert.equal(await page.locator('.list .row').count(), 250));
  assert.deepEqual(await page.$$eval('.list .row', (els) => els.map((el) => Number(el.dataset.id))),
    Array.from({ length: 250 }, (_, i) => i + 1));
  assert.deepEqual((await rowTexts(page)).slice(-1)[0].num, '250');

  // A fresh page: End on the first row before the rest are made.
  const again = await fresh((fake) => {
    fake.manager.items = Array.from({ length: 250 }, (_, i) => ({
      id: i + 1, urls: [`https://h.test/f${i + 1}`], dir: '/d', file_name: `f${i + 1}`, status: 'paused', error: null,
      path: null, size: 100, done: 10, added_at: 1, finished_at: null, snapshot: null,
    }));
  });
  await again.waitForSelector('.list .row[data-id="1"]');
  await again.evaluate(() => {
    const first = document.querySelector('.list .row[data-id="1"]');
    first.focus();
    first.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }));
  });
  await eventually(async () => assert.equal(await again.evaluate(() => document.activeElement?.dataset.id), '250'));
});
