// The page's main road in the real window: a link typed into the command bar becomes a row
// that runs and ends done, with the file on disk; links the page or the manager refuse show
// their text in red.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp, tempDir, waitUntil } from './support/harness.js';
import { startNginx, sha256 } from './support/servers.js';

const binary = process.env.WENDARO_BIN;
const skip = binary ? false : 'this build has no wendaro program';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

let app;
let web;

// Types text into the command bar as the user would, then Enter.
async function typeIntoBar(text) {
  const input = await app.wd.request('POST', app.wd.s('/element'), { using: 'css selector', value: '#cmd-input' });
  await app.wd.request('POST', app.wd.s(`/element/${input[ELEMENT]}/value`), { text: `${text}\uE007` });
}

// The command output's text, whether it is marked bad, its colour and the error colour.
function output() {
  return app.script(`const out = document.querySelector('#cmd-out');
    const probe = document.createElement('span');
    probe.className = 'bad';
    document.body.append(probe);
    const badColour = getComputedStyle(probe).color;
    probe.remove();
    return { text: out.textContent, bad: out.classList.contains('bad'), colour: getComputedStyle(out).color, badColour };`);
}

let root;
let servedFile;
before(async () => {
  if (skip) return;
  root = tempDir('wendaro-road-');
  const served = join(root, 'served');
  mkdirSync(served);
  servedFile = join(served, 'disc.img');
  writeFileSync(servedFile, randomBytes(3 * 1024 * 1024 + 123), { mode: 0o644 });
  web = await startNginx(served);
  app = await startApp({ binary, waitForLog: /^list shown$/ });
  await waitUntil(() => app.script(`return !!document.querySelector('#cmd-input')`), { what: 'the command bar' });
});

after(async () => {
  await app?.close();
  web?.stop();
  if (root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

test('a link typed into the bar runs and ends done, with the right bytes on disk', { skip }, async () => {
  // Served at 512 KiB/s per connection, so the download runs for a few seconds.
  const link = web.url('/slow/disc.img');
  await typeIntoBar(link);
  await waitUntil(async () => (await output()).text === 'Added 1 download.', { what: 'the count message' });
  const row = () => app.script(`const row = document.querySelector('.list [role="option"]');
    return row && { num: row.querySelector('.num').textContent, name: row.querySelector('.name b').textContent,
            pct: row.querySelector('.pct').textContent, tag: row.querySelector('.tag').textContent,
            speed: row.querySelector('.speed span').textContent };`);
  const seen = [];
  const done = await waitUntil(async () => {
    const r = await row();
    if (r) seen.push(r);
    return r && r.tag === '[DONE]' && r;
  }, { timeout: 60000, interval: 100, what: 'the row to end [DONE]' });
  assert.deepEqual(done, { num: '01', name: 'disc.img', pct: '100%', tag: '[DONE]', speed: '—' });
  const running = seen.filter((r) => r.tag === '[RUN]' && /^\d+\.\d%$/.test(r.pct) && / (KiB|MiB)\/s$/.test(r.speed));
  assert.ok(running.length > 0, `never seen running: ${JSON.stringify(seen.slice(0, 5))}`);

  const list = await app.call('list');
  assert.equal(list.ok.length, 1);
  const [item] = list.ok;
  assert.equal(item.status, 'completed');
  assert.deepEqual(item.urls, [link]);
  assert.equal(sha256(item.path), sha256(servedFile));
});

test('refused links show their text in red', { skip }, async () => {
  // Not a link to the page (only http and https links are), so nothing is sent.
  await typeIntoBar('ftp://x');
  await waitUntil(async () => (await output()).text.startsWith('Not a link'), { what: 'the refusal' });
  let out = await output();
  assert.equal(out.text, 'Not a link or a command: \u201cftp://x\u201d. Type help.');
  assert.equal(out.bad, true);
  assert.equal(out.colour, out.badColour);

  // A link to the page that the manager refuses: its text, unchanged.
  await typeIntoBar('http://[::1/b');
  await waitUntil(async () => (await output()).text.startsWith('http://[::1/b'), { what: "the manager's refusal" });
  out = await output();
  assert.equal(out.text, 'http://[::1/b: invalid IPv6 address');
  assert.equal(out.bad, true);
  assert.equal(out.colour, out.badColour);
  assert.equal((await app.call('list')).ok.length, 1);
});
