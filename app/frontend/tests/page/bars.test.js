// The top bar and the status bar in Chromium, and the page's narrow layouts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { pages, eventually } from '../support/road.js';

const { fresh, close, shot } = pages();
after(close);
// The program's version, as the build sets it.
const version = `v${process.env.WENDARO_VERSION}`;

const statusBar = (page) => page.$$eval('footer.status > *', (els) => els.filter((el) => !el.hidden).map((el) => {
  if (el.classList.contains('routes')) {
    return [...el.children].map((entry) => ({ text: entry.textContent, classes: [...entry.querySelectorAll('.tag')].map((t) => t.className).join() || entry.className }));
  }
  const tag = el.querySelector('.tag');
  return tag ? { text: el.textContent, tag: tag.className } : el.textContent;
}));

test('status bar: routes, limit, browser link and version', async () => {
  const page = await fresh((fake) => {
    fake.manager.routes = [
      { id: 'enp3s0', label: 'Wired <eth>', bound: true },
      { id: 'default', label: 'System default', bound: false },
    ];
    fake.manager.settings.speed_limit = 2 * 1024 * 1024;
  });
  await eventually(async () => assert.deepEqual(await statusBar(page), [
    'Net',
    [{ text: 'Wired <eth> [BOUND]', classes: 'tag on' }, { text: 'System default [SYSTEM]', classes: 'tag on' }],
    '',
    'limit 2.0 MiB/s',
    { text: 'browser [:47610]', tag: 'tag on' },
    version,
  ]));
  assert.equal(await page.$eval('footer.status .lbl', (el) => getComputedStyle(el).textTransform), 'uppercase');
  await shot('status-bar');

  // A settings event without a limit takes the entry away; the routes follow the next refresh.
  await page.evaluate(() => {
    const fake = globalThis.__fakeNative;
    fake.manager.routes = [];
    fake.emit('wendaro://settings', { ...fake.manager.settings, speed_limit: 0 });
  });
  await eventually(async () => assert.deepEqual(await statusBar(page), [
    'Net',
    [{ text: 'no network', classes: 'bad' }],
    '',
    { text: 'browser [:47610]', tag: 'tag on' },
    version,
  ]));
  const red = await page.$eval('footer.status .routes .bad', (el) => getComputedStyle(el).color);
  assert.equal(red, 'rgb(255, 107, 107)');
});

test('status bar before the first answers, and without a bridge port', async () => {
  const page = await fresh((fake) => {
    fake.manager.bridge.port = null;
    fake.on('routes', () => new Promise(() => {}));
  });
  await eventually(async () => assert.deepEqual(await statusBar(page), [
    'Net',
    [{ text: 'no network', classes: 'bad' }],
    '',
    { text: 'browser [OFF]', tag: 'tag' },
    version,
  ]));
  await shot('status-bar-off');
});

test('a browser link on a later port names the port taken before it and its holder', async () => {
  const page = await fresh((fake) => {
    fake.manager.bridge.port = 47611;
    fake.manager.bridge.taken = [{ port: 47610, account: 'mallory' }];
  });
  const taken = 'Port 47610 (held by the account mallory) is taken by another program: an extension set to it sends its links there, not here.';
  await eventually(async () => assert.equal(
    await page.$$eval('footer.status .tag', (els) => els.find((el) => el.textContent === '[:47611]')?.title),
    `Listening on 127.0.0.1:47611. ${taken}`));
  await page.getByRole('button', { name: /Setup/ }).first().click();
  const notes = page.getByRole('dialog', { name: 'Setup' }).locator('section').filter({ hasText: 'Browser' }).locator('.note');
  await eventually(async () => assert.deepEqual(await notes.allTextContents(), [taken,
    'Listening on 127.0.0.1:47611, reachable from this computer only. Paste this code into the extension to pair it:']));
  assert.equal(await notes.first().evaluate((el) => getComputedStyle(el).color), 'rgb(255, 107, 107)');
});

test('top bar: mark, strapline, meters, theme and setup buttons', async () => {
  const page = await fresh();
  const top = await page.$eval('header.top', (el) => ({
    heading: el.querySelector('h1').textContent,
    img: { alt: el.querySelector('h1 img').getAttribute('alt'), src: el.querySelector('h1 img').src.slice(0, 26), w: el.querySelector('h1 img').width, h: el.querySelector('h1 img').height, loaded: el.querySelector('h1 img').naturalWidth },
    strap: el.querySelector('.strap').textContent,
    live: el.querySelector('.meters').getAttribute('aria-live'),
    buttons: [...el.querySelectorAll('button')].map((b) => [b.textContent, b.getAttribute('aria-label'), b.title, b.getAttribute('aria-haspopup')]),
  }));
  assert.deepEqual(top, {
    heading: 'WENDARO MK-8',
    img: { alt: '', src: 'data:image/png;base64,iVBO', w: 26, h: 26, loaded: 26 },
    strap: 'MULTI-NETWORK DOWNLOADS · EVERY BYTE ACCOUNTED FOR',
    live: 'off',
    buttons: [['◐', 'Switch between dark and light', 'Dark', null], ['⚙ Setup', null, '', 'dialog']],
  });
  await page.click('header.top button.round');
  assert.equal(await page.$eval('html', (el) => el.dataset.theme), 'light');
  assert.equal(await page.$eval('header.top button.round', (el) => el.title), 'Light');
  await shot('top-bar-light');
  await page.click('header.top button.round');
  assert.equal(await page.$eval('html', (el) => el.dataset.theme), 'dark');

  await page.click('header.top button:has-text("Setup")');
  await eventually(async () => assert.equal(await page.locator('[role="dialog"]').count(), 1));
});

// Widths at the breakpoints: the list's columns and the strapline at 1020 px, the hint at 900 px.
test('narrow windows', async () => {
  const page = await fresh((fake) => {
    fake.manager.items = [{ id: 1, urls: ['https://a.test/f.iso'], dir: '/d', file_name: 'f.iso', status: 'queued', error: null, path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null }];
  });
  await eventually(async () => assert.equal(await page.locator('.list [role="option"]').count(), 1));
  const layout = () => page.evaluate(() => {
    const cols = (el) => {
      const style = getComputedStyle(el);
      const widths = style.gridTemplateColumns.split(' ');
      return [widths[0], ...widths.slice(2)].join(' ') + ` gap ${style.columnGap}`;
    };
    const shown = (sel) => getComputedStyle(document.querySelector(sel)).display !== 'none';
    return {
      row: cols(document.querySelector('.list .row')),
      header: cols(document.querySelector('.list .cols')),
      strap: shown('header.top .strap'),
      hint: shown('.cmd .hint'),
    };
  });
  const wide = '34px 150px 104px 58px gap 14px';
  const narrow = '28px 110px 88px 52px gap 10px';
  const cases = [
    [1180, { row: wide, header: wide, strap: true, hint: true }],
    [1021, { row: wide, header: wide, strap: true, hint: true }],
    [1020, { row: narrow, header: narrow, strap: false, hint: true }],
    [901, { row: narrow, header: narrow, strap: false, hint: true }],
    [900, { row: narrow, header: narrow, strap: false, hint: false }],
    [860, { row: narrow, header: narrow, strap: false, hint: false }],
  ];
  for (const [width, expected] of cases) {
    await page.setViewportSize({ width, height: 760 });
    assert.deepEqual(await layout(), expected, `${width} px`);
    if (width === 1020 || width === 900) await shot(`width-${width}`);
  }
  // Without the strapline the meters follow the heading, 18 px after it.
  await page.setViewportSize({ width: 1000, height: 760 });
  const gap = await page.evaluate(() => {
    const h1 = document.querySelector('header.top h1').getBoundingClientRect();
    const meters = document.querySelector('header.top .meters').getBoundingClientRect();
    return meters.left - h1.right;
  });
  assert.equal(gap, 18);
});
