import { test } from 'node:test';
import assert from 'node:assert/strict';

import { addLinks, patchSettings, runCommand, HELP_TEXT, LIMIT_USAGE } from '../../src/commands.js';

const SETTINGS = {
  download_dir: '/home/u/Downloads',
  max_concurrent: 3,
  connections_per_network: 32,
  speed_limit: 0,
  network_limits: { eth0: 1000 },
  networks: { mode: 'auto' },
};

// A fake page: records every api call in order and answers each as `answer`
// says (a thrown value rejects the call), on a later turn, so a caller that
// does not await a call would send the next one too early.
function page({ items = [], settings = SETTINGS, answer = () => null } = {}) {
  const fake = {
    calls: [],
    messages: [],
    theme: 'dark',
    drawerOpen: false,
    get message() { return this.messages.at(-1); },
  };
  const call = (name) => (args) => {
    fake.calls.push(args === undefined ? [name] : [name, args]);
    const nth = fake.calls.filter(([n]) => n === name).length;
    return new Promise((resolve, reject) => setTimeout(() => {
      try { resolve(answer(name, args, nth)); } catch (error) { reject(error); }
    }, 0));
  };
  const env = {
    api: {
      add: call('add'),
      pause: call('pause'),
      resume: call('resume'),
      clearCompleted: call('clear_completed'),
      setSettings: call('set_settings'),
    },
    items: () => items,
    settings: () => settings,
    showMessage: (text, bad = false) => fake.messages.push(bad ? { text, bad } : { text }),
    theme: () => fake.theme,
    setTheme: (name) => { fake.theme = name; },
    openSetup: () => { fake.drawerOpen = true; },
  };
  return { env, fake };
}

test('groups are added in order, each awaited, and counted', async () => {
  let inFlight = 0;
  const { env, fake } = page({
    answer: () => {
      inFlight -= 1;
      return 7;
    },
  });
  const add = env.api.add;
  env.api.add = (args) => {
    inFlight += 1;
    assert.equal(inFlight, 1, 'a group was sent before the previous one was answered');
    return add(args);
  };
  const sent = await addLinks(env, 'https://a.test/1 | https://b.test/1\n\nhttps://c.test/2 https://d.test/3');
  assert.equal(sent, true);
  assert.deepEqual(fake.calls, [
    ['add', { urls: ['https://a.test/1', 'https://b.test/1'] }],
    ['add', { urls: ['https://c.test/2'] }],
    ['add', { urls: ['https://d.test/3'] }],
  ]);
  assert.deepEqual(fake.messages, [{ text: 'Added 3 downloads.' }]);
});

test('refusals are shown unchanged and in red; the count replaces them if any group was accepted', async () => {
  const refuse = (name, args) => {
    if (args.urls[0].includes('bad')) throw `${args.urls[0]}: only http and https links are supported`;
    return 1;
  };
  const some = page({ answer: refuse });
  await addLinks(some.env, 'https://ok.test/1\nhttps://bad.test/2\nhttps://ok.test/3');
  assert.deepEqual(some.fake.calls.map(([, a]) => a.urls[0]), ['https://ok.test/1', 'https://bad.test/2', 'https://ok.test/3']);
  assert.deepEqual(some.fake.messages, [
    { text: 'https://bad.test/2: only http and https links are supported', bad: true },
    { text: 'Added 2 downloads.' },
  ]);

  const all = page({ answer: (name, args) => { throw `refused ${args.urls[0]}`; } });
  await addLinks(all.env, 'https://bad.test/1\nhttps://bad.test/2\nhttps://bad.test/3');
  assert.equal(all.fake.calls.length, 3);
  assert.deepEqual(all.fake.message, { text: 'refused https://bad.test/3', bad: true });

  const one = page({ answer: (name, args, n) => { if (n === 2) throw new Error('disk full'); return n; } });
  await addLinks(one.env, 'https://a.test/1\nhttps://a.test/2');
  assert.deepEqual(one.fake.messages, [{ text: 'disk full', bad: true }, { text: 'Added 1 download.' }]);
});

test('text without links adds nothing and leaves the message alone', async () => {
  const { env, fake } = page();
  assert.equal(await addLinks(env, 'no links | here ftp://x'), false);
  assert.deepEqual(fake.calls, []);
  assert.deepEqual(fake.messages, []);
});

test('links come before commands: other words on the line are ignored', async () => {
  const { env, fake } = page({ items: [{ id: 1, status: 'running' }] });
  await runCommand(env, '  pause https://a.test/f.iso  ');
  assert.deepEqual(fake.calls, [['add', { urls: ['https://a.test/f.iso'] }]]);
  assert.deepEqual(fake.messages, [{ text: 'Added 1 download.' }]);
});

test('blank input does nothing and keeps the message', async () => {
  const { env, fake } = page();
  for (const text of ['', '   ', '\n\t\u00a0']) await runCommand(env, text);
  assert.deepEqual(fake.calls, []);
  assert.deepEqual(fake.messages, []);
});

test('help, unknown words and theme', async () => {
  const { env, fake } = page();
  await runCommand(env, 'help');
  await runCommand(env, '?');
  await runCommand(env, 'HeLp me');
  assert.deepEqual(fake.messages, [{ text: HELP_TEXT }, { text: HELP_TEXT }, { text: HELP_TEXT }]);
  assert.equal(HELP_TEXT,
    'Paste a link and press Enter. Mirrors: link | mirror. Commands: pause all · resume all · clear · limit 2m · limit off · theme · setup');

  await runCommand(env, '  Frobnicate  The <b>Thing</b> ');
  assert.deepEqual(fake.message, { text: 'Not a link or a command: “Frobnicate  The <b>Thing</b>”. Type help.', bad: true });

  const themes = [];
  for (const text of ['theme', 'theme', 'THEME light', 'theme light', 'theme dark', 'theme blue']) {
    await runCommand(env, text);
    themes.push(fake.theme);
  }
  assert.deepEqual(themes, ['light', 'dark', 'light', 'light', 'dark', 'light']);
  assert.deepEqual(fake.calls, []);
});

test('setup and settings open the drawer', async () => {
  for (const word of ['setup', 'Settings']) {
    const { env, fake } = page();
    await runCommand(env, word);
    assert.equal(fake.drawerOpen, true);
    assert.deepEqual(fake.messages, []);
  }
});

test('pause all and resume all send one call per matching download, in list order, without waiting', async () => {
  const items = [
    { id: 1, status: 'running' },
    { id: 2, status: 'queued' },
    { id: 3, status: 'paused' },
    { id: 4, status: 'completed' },
    { id: 5, status: 'failed' },
    { id: 6, status: 'running' },
  ];
  let answered = 0;
  const pause = page({ items, answer: () => { answered += 1; throw 'refused'; } });
  await runCommand(pause.env, 'PAUSE all');
  assert.deepEqual(pause.fake.calls, [['pause', 1], ['pause', 2], ['pause', 6]]);
  assert.deepEqual(pause.fake.messages, [{ text: 'Paused everything.' }]);
  assert.equal(answered, 0, 'the command waited for an answer');

  for (const word of ['resume all', 'start']) {
    const resume = page({ items, answer: () => { answered += 1; } });
    await runCommand(resume.env, word);
    assert.deepEqual(resume.fake.calls, [['resume', 3], ['resume', 5]]);
    assert.deepEqual(resume.fake.messages, [{ text: 'Resumed everything.' }]);
  }
  assert.equal(answered, 0, 'the command waited for an answer');

  const empty = page();
  await runCommand(empty.env, 'pause');
  assert.deepEqual(empty.fake.messages, [{ text: 'Paused everything.' }]);
  // Each refusal replaces the message when it comes.
  await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(pause.fake.messages, [{ text: 'Paused everything.' }, ...Array(3).fill({ text: 'refused', bad: true })]);
});

test('clear waits for the answer; a refused clear shows the refusal in red', async () => {
  const ok = page();
  const running = runCommand(ok.env, 'clear');
  assert.deepEqual(ok.fake.messages, []);
  await running;
  assert.deepEqual(ok.fake.calls, [['clear_completed']]);
  assert.deepEqual(ok.fake.messages, [{ text: 'Cleared finished downloads from the list. The files stay.' }]);

  const failed = page({ answer: () => { throw 'no'; } });
  failed.env.showMessage('before');
  await runCommand(failed.env, 'clear');
  assert.deepEqual(failed.fake.messages, [{ text: 'before' }, { text: 'no', bad: true }]);
});

test('limit sends the whole settings with the new speed_limit and reports once accepted', async () => {
  const cases = [
    ['limit 2m', 2_097_152, 'Speed limit: 2.0 MiB/s.'],
    ['LIMIT 1.5m', 1_572_864, 'Speed limit: 1.5 MiB/s.'],
    ['limit 500 KB', 512_000, 'Speed limit: 500 KiB/s.'],
    ['limit off', 0, 'Speed limit off.'],
    ['limit 0', 0, 'Speed limit off.'],
    ['limit 0.4', 0, 'Speed limit off.'],
  ];
  for (const [text, limit, message] of cases) {
    const { env, fake } = page();
    await runCommand(env, text);
    assert.deepEqual(fake.calls, [['set_settings', { ...SETTINGS, speed_limit: limit }]], text);
    assert.deepEqual(fake.messages, [{ text: message }], text);
  }
});

test('a bad limit shows the usage and sends nothing; a refused limit shows the refusal only', async () => {
  for (const text of ['limit', 'limit fast', 'limit 500kbps', 'limit -1']) {
    const { env, fake } = page();
    await runCommand(env, text);
    assert.deepEqual(fake.calls, [], text);
    assert.deepEqual(fake.messages, [{ text: LIMIT_USAGE, bad: true }], text);
  }
  assert.equal(LIMIT_USAGE, 'Use: limit 500k, limit 2m, or limit off.');

  const refused = page({ answer: () => { throw 'cannot use that folder: Permission denied (os error 13)'; } });
  await runCommand(refused.env, 'limit 2m');
  assert.deepEqual(refused.fake.messages, [{ text: 'cannot use that folder: Permission denied (os error 13)', bad: true }]);

  const unloaded = page({ settings: null });
  await runCommand(unloaded.env, 'limit 2m');
  assert.deepEqual(unloaded.fake.calls, []);
  assert.deepEqual(unloaded.fake.messages, []);
});

test('patchSettings merges shallowly and answers whether it was accepted', async () => {
  const { env, fake } = page();
  assert.equal(await patchSettings(env, { network_limits: { wlan0: 5 }, max_concurrent: 5 }), true);
  assert.deepEqual(fake.calls, [['set_settings', { ...SETTINGS, network_limits: { wlan0: 5 }, max_concurrent: 5 }]]);
  assert.deepEqual(fake.messages, []);
  assert.deepEqual(SETTINGS.network_limits, { eth0: 1000 }, 'the loaded settings were changed');

  const refused = page({ answer: () => { throw 'the download folder must be a full path'; } });
  assert.equal(await patchSettings(refused.env, { download_dir: 'x' }), false);
  assert.deepEqual(refused.fake.messages, [{ text: 'the download folder must be a full path', bad: true }]);

  assert.equal(await patchSettings(page({ settings: null }).env, { speed_limit: 1 }), false);
});
