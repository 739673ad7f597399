// The command bar in Chromium: links and mirror groups become downloads, the bar's commands,
// its keys, and links pasted onto the page.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { pages, eventually, rowTexts } from '../support/road.js';

const { fresh, close, shot, calls } = pages();
after(close);

async function submit(page, text) {
  await page.fill('#cmd-input', text);
  await page.press('#cmd-input', 'Enter');
}

async function output(page) {
  return page.$eval('#cmd-out', (el) => ({ text: el.textContent, bad: el.classList.contains('bad'), shown: el.offsetHeight > 0 }));
}

test('a pasted mirror group becomes one download with two sources', async () => {
  const page = await fresh();
  assert.deepEqual(await output(page), { text: '', bad: false, shown: false });
  await submit(page, 'https://a.test/f.iso | https://b.test/f.iso');
  assert.equal(await page.inputValue('#cmd-input'), '');
  await eventually(async () => assert.deepEqual(await output(page), { text: 'Added 1 download.', bad: false, shown: true }));
  await eventually(async () => assert.deepEqual(await rowTexts(page), [
    { num: '01', name: 'a.test', origin: 'a.test · 2 sources · 0 B', pct: '—', speed: '—', tag: '[WAIT]' },
  ]));
  const adds = (await calls()).filter((c) => c.cmd === 'add');
  assert.deepEqual(adds, [{ cmd: 'add', args: { new: { urls: ['https://a.test/f.iso', 'https://b.test/f.iso'] } } }]);
  await shot('added-mirror-group');
});

test('several links are added in order and counted; refusals show the text in red', async () => {
  const page = await fresh((fake) => {
    fake.on('add', (args) => {
      const link = args.new.urls[0];
      if (link.includes('refused')) throw `${link}: only http and https links are supported`;
      return fake.manager.nextId++;
    });
  });
  await submit(page, 'https://a.test/1');
  await eventually(async () => assert.equal((await output(page)).text, 'Added 1 download.'));
  await submit(page, 'https://a.test/1 https://refused.test/2 https://c.test/3');
  await eventually(async () => assert.deepEqual(await output(page), { text: 'Added 2 downloads.', bad: false, shown: true }));
  const links = (await calls()).filter((c) => c.cmd === 'add').map((c) => c.args.new.urls);
  assert.deepEqual(links, [['https://a.test/1'], ['https://a.test/1'], ['https://refused.test/2'], ['https://c.test/3']]);

  await submit(page, 'https://refused.test/<b>x</b>');
  await eventually(async () => assert.deepEqual(await output(page),
    { text: 'https://refused.test/<b>x</b>: only http and https links are supported', bad: true, shown: true }));
  assert.equal(await page.$eval('#cmd-out', (el) => el.children.length), 0);
  await shot('refused-link');
});

test('commands: help, unknown words, pause all, resume all, clear, limit, theme, setup', async () => {
  const page = await fresh((fake) => {
    const item = (id, status) => ({ id, urls: [`https://h${id}.test/f`], dir: '/d', file_name: `f${id}`, status, error: null, path: null, size: 10, done: 5, added_at: 1, finished_at: null, snapshot: null });
    fake.manager.items = [item(1, 'running'), item(2, 'queued'), item(3, 'paused'), item(4, 'failed'), item(5, 'completed')];
  });
  await eventually(async () => assert.equal((await rowTexts(page)).length, 5));

  await submit(page, 'HELP');
  await eventually(async () => assert.deepEqual(await output(page), {
    text: 'Paste a link and press Enter. Mirrors: link | mirror. Commands: pause all · resume all · clear · limit 2m · limit off · theme · setup',
    bad: false,
    shown: true,
  }));

  await submit(page, 'fetch <i>it</i>');
  await eventually(async () => assert.deepEqual(await output(page), { text: 'Not a link or a command: “fetch <i>it</i>”. Type help.', bad: true, shown: true }));

  const sent = async (cmd) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args.id);
  await submit(page, 'pause all');
  await eventually(async () => assert.equal((await output(page)).text, 'Paused everything.'));
  assert.deepEqual(await sent('pause'), [1, 2]);
  await eventually(async () => assert.deepEqual((await rowTexts(page)).map((r) => r.tag), ['[HOLD]', '[HOLD]', '[HOLD]', '[FAIL]', '[DONE]']));
  await submit(page, 'resume all');
  await eventually(async () => assert.equal((await output(page)).text, 'Resumed everything.'));
  assert.deepEqual(await sent('resume'), [1, 2, 3, 4]);

  await submit(page, 'clear');
  await eventually(async () => assert.equal((await output(page)).text, 'Cleared finished downloads from the list. The files stay.'));
  await eventually(async () => assert.deepEqual((await rowTexts(page)).map((r) => r.name), ['f1', 'f2', 'f3', 'f4']));

  await submit(page, 'limit 2m');
  await eventually(async () => assert.deepEqual(await output(page), { text: 'Speed limit: 2.0 MiB/s.', bad: false, shown: true }));
  await eventually(async () => assert.equal(await page.textContent('footer.status .limit'), 'limit 2.0 MiB/s'));
  const settings = (await calls()).filter((c) => c.cmd === 'set_settings').map((c) => c.args.settings.speed_limit);
  assert.deepEqual(settings, [2_097_152]);
  await submit(page, 'limit fast');
  await eventually(async () => assert.deepEqual(await output(page), { text: 'Use: limit 500k, limit 2m, or limit off.', bad: true, shown: true }));
  await submit(page, 'limit off');
  await eventually(async () => assert.deepEqual(await output(page), { text: 'Speed limit off.', bad: false, shown: true }));
  await eventually(async () => assert.equal(await page.isVisible('footer.status .limit'), false));

  const theme = () => page.$eval('html', (el) => el.dataset.theme);
  await submit(page, 'theme');
  assert.equal(await theme(), 'light');
  await submit(page, 'theme light');
  assert.equal(await theme(), 'light');
  await submit(page, 'Theme Dark');
  assert.equal(await theme(), 'dark');

  await submit(page, 'setup');
  await eventually(async () => assert.equal(await page.locator('[role="dialog"]').count(), 1));
});

test('a refused limit shows only the refusal', async () => {
  const page = await fresh((fake) => {
    fake.on('set_settings', () => {
      throw 'cannot use that folder: Permission denied (os error 13)';
    });
  });
  await submit(page, 'limit 500k');
  await eventually(async () => assert.deepEqual(await output(page),
    { text: 'cannot use that folder: Permission denied (os error 13)', bad: true, shown: true }));
});

test('a refused command shows its text in red, whichever control sent it', async () => {
  const page = await fresh((fake) => {
    const item = (id, status) => ({ id, urls: [`https://h${id}.test/f`], dir: '/d', file_name: `f${id}`, status, error: null, path: null, size: 10, done: 5, added_at: 1, finished_at: null, snapshot: null });
    fake.manager.items = [item(1, 'running'), item(2, 'paused')];
    for (const cmd of ['pause', 'resume', 'remove', 'clear_completed', 'set_bridge_autostart']) {
      fake.on(cmd, () => {
        throw `${cmd}: cannot save the list: No space left on device (os error 28)`;
      });
    }
  });
  await eventually(async () => assert.equal((await rowTexts(page)).length, 2));
  const detail = page.locator('aside.detail');
  const cases = [
    ['pause', 'pause all', () => submit(page, 'pause all')],
    ['resume', 'resume all', () => submit(page, 'resume')],
    ['clear_completed', 'clear', () => submit(page, 'clear')],
    ['pause', 'a double click on a row', () => page.dblclick('.list [data-id="1"]')],
    ['remove', 'Delete on a row', async () => {
      await page.focus('.list [data-id="1"]');
      await page.keyboard.press('Delete');
    }],
    ['pause', 'the panel\'s Pause', () => detail.getByRole('button', { name: 'Pause' }).click()],
    ['remove', 'the panel\'s Cancel and remove', () => detail.getByRole('button', { name: 'Cancel and remove' }).click()],
    ['set_bridge_autostart', 'the drawer\'s autostart switch', async () => {
      await submit(page, 'setup');
      await page.getByRole('switch', { name: /Start links from the browser/ }).click();
    }],
  ];
  for (const [cmd, how, act] of cases) {
    await submit(page, 'help');
    await eventually(async () => assert.equal((await output(page)).bad, false));
    await act();
    await eventually(async () => assert.deepEqual(await output(page),
      { text: `${cmd}: cannot save the list: No space left on device (os error 28)`, bad: true, shown: true }, how));
  }
  await shot('refused-command');
});

test('"/" and Ctrl+L focus the bar; "/" typed in a field is typed', async () => {
  const page = await fresh((fake) => {
    fake.manager.items = [{ id: 1, urls: ['https://a.test/f'], dir: '/d', file_name: 'f', status: 'queued', error: null, path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null }];
  });
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.className || document.activeElement?.tagName);
  await eventually(async () => assert.equal((await rowTexts(page)).length, 1));
  await page.click('.list [data-id="1"]');
  await page.focus('.list [data-id="1"]');
  await page.keyboard.press('/');
  assert.equal(await focused(), 'cmd-input');
  assert.equal(await page.inputValue('#cmd-input'), '');
  await page.keyboard.type('a/b');
  assert.equal(await page.inputValue('#cmd-input'), 'a/b');

  await page.evaluate(() => {
    const other = document.createElement('input');
    other.type = 'text';
    other.id = 'other';
    document.body.append(other);
  });
  await page.focus('#other');
  await page.keyboard.press('/');
  assert.equal(await page.inputValue('#other'), '/');
  assert.equal(await focused(), 'other');
  await page.keyboard.press('Control+L');
  assert.equal(await focused(), 'cmd-input');

  await page.focus('.list [data-id="1"]');
  await page.keyboard.press('Control+l');
  assert.equal(await focused(), 'cmd-input');
});

test('links pasted onto the page are added without touching the input; words are not', async () => {
  const page = await fresh((fake) => {
    fake.manager.items = [{ id: 7, urls: ['https://a.test/f'], dir: '/d', file_name: 'f', status: 'queued', error: null, path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null }];
    fake.manager.nextId = 8;
  });
  await eventually(async () => assert.equal((await rowTexts(page)).length, 1));
  await page.fill('#cmd-input', 'typed');
  await page.focus('.list [data-id="7"]');
  const paste = (text) => page.evaluate((t) => {
    const data = new DataTransfer();
    data.setData('text/plain', t);
    return document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, text);
  assert.equal(await paste('plain words only'), true);
  assert.equal(await paste('see https://x.test/a | https://y.test/a\nhttps://z.test/b'), false);
  await eventually(async () => assert.equal((await output(page)).text, 'Added 2 downloads.'));
  assert.equal(await page.inputValue('#cmd-input'), 'typed');
  const links = (await calls()).filter((c) => c.cmd === 'add').map((c) => c.args.new.urls);
  assert.deepEqual(links, [['https://x.test/a', 'https://y.test/a'], ['https://z.test/b']]);
  await eventually(async () => assert.deepEqual((await rowTexts(page)).map((r) => r.num), ['01', '02', '03']));
});
