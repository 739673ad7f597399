// The detail panel, its file map and its live flow in Chromium, against the fake native side.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from '../support/page-harness.js';
import { near, openSession, pixel, recordCanvas, rgb } from '../support/page-session.js';
import { PASS_MS } from '../../src/frames.js';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });
// The page runs on Playwright's clock: the animation and the chart are judged in the page's own
// time, which only advance() moves on, however loaded the machine is.
const openPage = (options) => openSession(browser, { clock: true, ...options });
// Page time for a render pass and the frames after it, in which the canvases draw.
const PASS = PASS_MS + 48;

const MiB = 1048576;

function item(over = {}) {
  return {
    id: 1, urls: ['http://127.0.0.1:8080/big.iso', 'http://127.0.0.2:8080/big.iso'], dir: '/srv', file_name: 'big.iso',
    status: 'running', error: null, path: null, size: 100 * MiB, done: 42.7 * MiB, added_at: 1, finished_at: null,
    snapshot: null, ...over,
  };
}

function snapshot(over = {}) {
  const map = Array.from({ length: 256 }, (_, i) => (i < 64 ? 255 : i < 128 ? 128 : 0));
  return {
    phase: 'downloading', file_name: 'big.iso', size: 100 * MiB, done: 42.7 * MiB, rate: 3 * MiB, eta_secs: 187,
    connections: 12, sources: 2, map, verdict: 'network', shared_uplink: true, resumable: false,
    notes: ['server closed two connections'], steals: 0, flush_ms: 1,
    routes: [
      { id: 'eth0', label: 'Wired', bytes: 30 * MiB, rate: 1.8 * MiB, connections: 8, target: 8, health: 'active', error: null },
      { id: 'wl0', label: 'Wi-Fi', bytes: 12.7 * MiB, rate: 1.2 * MiB, connections: 4, target: 4, health: 'retrying', error: 'connection refused' },
    ],
    ...over,
  };
}

test('nothing selected shows only the hint', async () => {
  const app = await openPage();
  try {
    const aside = app.page.getByRole('complementary', { name: 'Selected download' });
    assert.equal(await aside.textContent(), 'Select a download to see how it is doing.');
    assert.equal(await aside.locator('header, footer').count(), 0);
  } finally {
    await app.close();
  }
});

test('a running download with two networks: figures, networks, verdict, notes and live flow', async () => {
  const app = await openPage({ init: recordCanvas });
  try {
    const { page } = app;
    for (let k = 0; k < 5; k++) await app.emit('wendaro://item', item({ snapshot: snapshot() }));
    await app.advance(PASS);
    const aside = page.locator('aside.detail');
    assert.equal(await aside.locator('header .lbl').textContent(), '01 · RUN');
    assert.equal(await aside.locator('h2').textContent(), 'big.iso');
    assert.deepEqual(await aside.locator('.stat .val').allTextContents(), ['42.7%', '3.0 MiB/s', '12']);
    assert.deepEqual(await aside.locator('.stat .sub').allTextContents(), ['42.7 MiB / 100 MiB', '3m 07s left', '2 sources']);
    assert.equal(await aside.locator('.blockmap').getAttribute('aria-label'), 'File map, 43 percent complete');

    const rows = aside.locator('table.nets tbody tr');
    assert.deepEqual(await rows.nth(0).locator('td').allTextContents(), ['Wired', '1.8 MiB/s', '8', '30.0 MiB']);
    assert.deepEqual(await rows.nth(1).locator('td').allTextContents(), ['Wi-Fi retrying: connection refused', '1.2 MiB/s', '4', '12.7 MiB']);
    assert.equal(await rows.nth(1).getAttribute('class'), 'bad');
    assert.equal(await rows.nth(1).locator('td').first().getAttribute('title'), 'connection refused');
    assert.equal(await aside.locator('.verdict').textContent(), 'Limit The network path is the limit.');
    assert.deepEqual(await aside.locator('.note').allTextContents(), [
      'These networks reach the internet through the same router, so adding them up cannot go faster than one of them.',
      'This server cannot resume. If the download is interrupted it starts again from the beginning.',
      'server closed two connections.',
    ]);

    const flow = aside.locator('section.flow');
    assert.equal(await flow.locator('canvas.threads').getAttribute('aria-label'), '2 networks carrying 3.0 MiB/s together');
    assert.equal(await flow.locator('.big').textContent(), '3.0MiB/s');
    assert.equal(await flow.locator('.limit').textContent(), 'limit: network path');
    const legend = flow.locator('.flow-legend li');
    assert.deepEqual(await legend.nth(0).locator('.num').allTextContents(), ['1.8 MiB/s', '60%']);
    assert.deepEqual(await legend.nth(1).locator('.num').allTextContents(), ['1.2 MiB/s', '40%']);
    assert.equal(await legend.nth(0).locator('small').textContent(), ' 8 links');
    assert.equal(await legend.nth(1).locator('small').textContent(), ' retrying');
    const texts = await flow.locator('canvas.threads').evaluate((c) => c.__texts);
    for (const t of ['WIRED', '1.8 MiB/s', 'WI-FI', 'retrying', 'COMBINED']) assert.ok(texts.includes(t), `${t} in ${texts}`);
    assert.equal(await flow.locator('canvas.threads').evaluate((c) => c.getBoundingClientRect().height), 84);
    assert.deepEqual(await aside.locator('footer button').allTextContents(), ['Pause', 'Copy link', 'Cancel and remove']);
    await app.shot('detail-running-two-networks');

    await aside.getByRole('button', { name: 'Pause' }).click();
    await aside.getByRole('button', { name: 'Cancel and remove' }).click();
    const sent = (await app.calls()).filter((c) => c.cmd === 'pause' || c.cmd === 'remove');
    assert.deepEqual(sent, [{ cmd: 'pause', args: { id: 1 } }, { cmd: 'remove', args: { id: 1, deleteFile: false } }]);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

test('waiting for a network, failed with Try again, completed with its actions', async () => {
  const app = await openPage();
  try {
    const { page } = app;
    const aside = page.locator('aside.detail');
    await app.emit('wendaro://item', item({ snapshot: snapshot({ phase: 'waiting_for_network', rate: 0, routes: [], sources: 0 }) }));
    assert.equal(await aside.locator('header .lbl').textContent(), '01 · RUN · waiting for network');
    assert.equal(await aside.locator('header .lbl').innerText(), '01 · RUN · WAITING FOR NETWORK');
    assert.deepEqual(await aside.locator('.stat .sub').allTextContents(), ['42.7 MiB / 100 MiB', '3m 07s left', '0 sources']);
    assert.equal(await aside.locator('canvas.threads').getAttribute('aria-label'), '0 networks carrying 0 B/s together');

    await app.emit('wendaro://item', item({ status: 'failed', error: 'the server answered 404 Not Found', snapshot: null }));
    assert.equal(await aside.getByRole('alert').textContent(), 'the server answered 404 Not Found');
    assert.equal(await aside.locator('table.nets').count(), 0);
    assert.deepEqual(await aside.locator('.stat .val').allTextContents(), ['42.7%', '—', '0']);
    assert.deepEqual(await aside.locator('.stat .sub').allTextContents(), ['42.7 MiB / 100 MiB', '— left', '2 sources']);
    await aside.getByRole('button', { name: 'Try again' }).click();
    assert.deepEqual((await app.calls('resume')).map((c) => c.args), [{ id: 1 }]);

    await app.emit('wendaro://item', item({ status: 'completed', done: 100 * MiB, path: '/srv/big.iso', finished_at: 2, snapshot: null }));
    assert.equal(await aside.locator('header .lbl').textContent(), '01 · DONE');
    assert.equal(await aside.locator('.stat .val').first().textContent(), '100.0%');
    await app.advance(PASS);
    await page.locator('.list').getByText('100%', { exact: true }).waitFor();
    assert.deepEqual(await aside.locator('footer button').allTextContents(), ['Show in folder', 'Copy link', 'Remove from list']);
    assert.equal(await aside.getByRole('alert').count(), 0);

    await app.shot('detail-completed');
    await aside.getByRole('button', { name: 'Show in folder' }).click();
    const out = page.locator('#cmd-out');
    await app.advance(PASS);
    assert.equal(await out.textContent(), 'the file is not there any more');
    assert.match(await out.getAttribute('class'), /\bbad\b/);
    assert.deepEqual((await app.calls('reveal')).map((c) => c.args), [{ id: 1 }]);

    await aside.getByRole('button', { name: 'Copy link' }).click();
    await page.waitForFunction(() => document.querySelector('#cmd-out').textContent === 'Link copied.');
    assert.doesNotMatch((await out.getAttribute('class')) || '', /\bbad\b/);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://127.0.0.1:8080/big.iso');

    await aside.getByRole('button', { name: 'Remove from list' }).click();
    assert.deepEqual((await app.calls('remove')).map((c) => c.args), [{ id: 1, deleteFile: false }]);
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});

for (const dpr of [1, 2, 3]) {
  test(`file map pixels of a partial map at device pixel ratio ${dpr}`, async () => {
    const app = await openPage({ deviceScaleFactor: dpr });
    try {
      const { page } = app;
      await app.emit('wendaro://item', item({ snapshot: snapshot() }));
      const map = page.locator('canvas.blockmap');
      await app.advance(PASS);
      const box = await map.evaluate((c) => ({ w: c.getBoundingClientRect().width, h: c.getBoundingClientRect().height, bw: c.width, bh: c.height }));
      const ratio = Math.min(dpr, 2);
      assert.equal(box.bw, Math.round(box.w * ratio));
      assert.equal(box.bh, Math.round(box.h * ratio));
      assert.equal(box.h, 76);
      const cols = Math.min(64, Math.max(16, Math.floor(box.w / 9)));
      const cw = (box.w - (cols - 1)) / cols;
      const cell = (k, fx, fy = 0.5) => [(k % cols) * (cw + 1) + fx * cw, Math.floor(k / cols) * (cw + 1) + fy * cw];
      const ac = rgb('#e4ff3d');
      const border = rgb('#24242b');
      assert.ok(near(await pixel(map, ...cell(0, 0.5)), ac), 'full cell in the accent');
      assert.ok(near(await pixel(map, ...cell(63, 0.9)), ac), 'last full cell');
      const half = await pixel(map, ...cell(64, 0.25));
      const alpha = 0.35 + (0.5 * 128) / 255;
      const blend = ac.map((v, i) => Math.round(v * alpha + border[i] * (1 - alpha)));
      assert.ok(near(half, blend, 4), `half cell's bar ${half} against ${blend}`);
      assert.ok(near(await pixel(map, ...cell(64, 0.8)), border), 'right of the bar is empty');
      assert.ok(near(await pixel(map, ...cell(200, 0.5)), border), 'empty cell');
      const gap = await pixel(map, cw + 0.5, 2);
      assert.ok(gap[3] < 255, 'cells are 1 px apart');
    } finally {
      await app.close();
    }
  });
}

test('light theme with the cyan accent recolours the page and its canvases', async () => {
  const app = await openPage({ init: recordCanvas });
  try {
    const { page } = app;
    await app.emit('wendaro://item', item({ snapshot: snapshot({ routes: [snapshot().routes[0]] }) }));
    await app.advance(PASS);
    await page.evaluate(() => {
      document.querySelector('#cmd-input').value = 'setup';
      document.querySelector('#cmd-input').form.requestSubmit();
    });
    await page.getByRole('radio', { name: 'Light' }).click();
    await page.locator('[data-swatch="cyan"]').click();
    await page.getByRole('button', { name: 'Close setup' }).click();
    await app.advance(PASS);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(244, 241, 234)');
    await app.shot('light-cyan');
    const map = page.locator('canvas.blockmap');
    assert.ok(near(await pixel(map, 2, 2), rgb('#22d3ee')), 'file map in cyan');
    const threads = page.locator('canvas.threads');
    const node = await threads.evaluate((c) => {
      const w = c.getBoundingClientRect().width;
      return { x: Math.min(132, 0.44 * w) + 10, y: c.getBoundingClientRect().height / 2 };
    });
    assert.ok(near(await pixel(threads, node.x, node.y), rgb('#0891b2')), 'first network in the light cyan series colour');
    assert.equal(await page.evaluate(() => localStorage.getItem('wendaro.theme')), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('wendaro.accent')), 'cyan');
  } finally {
    await app.close();
  }
});

test('reduced motion stops the threads animation; motion on runs it paced', async () => {
  const app = await openPage({ init: recordCanvas });
  try {
    const { page } = app;
    const flowing = () => snapshot({ routes: snapshot().routes.map((r) => ({ ...r, health: 'active', error: null })) });
    await app.emit('wendaro://item', item({ snapshot: flowing() }));
    const threads = page.locator('canvas.threads');
    const draws = () => threads.evaluate((c) => c.__draws || 0);
    const offset = () => threads.evaluate((c) => c.getContext('2d').lineDashOffset);
    await app.advance(PASS);
    await page.evaluate(() => {
      const ask = window.requestAnimationFrame;
      window.frameAsks = 0;
      window.requestAnimationFrame = (fn) => {
        window.frameAsks += 1;
        return ask(fn);
      };
    });
    const d0 = await draws();
    const o0 = await offset();
    await app.advance(480);
    const d1 = await draws();
    assert.ok(d1 - d0 >= 4, `animated: ${d1 - d0} draws`);
    const asks = await page.evaluate(() => window.frameAsks);
    assert.ok(asks <= 2 * (d1 - d0), `the animation asks for no frames between draws: ${asks} frames for ${d1 - d0} draws`);
    const times = (await threads.evaluate((c) => c.__times)).slice(d0);
    const gaps = times.slice(1).map((t, i) => t - times[i]);
    // Frames are paced by their animation-frame time; a draw itself may run a little late.
    const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
    assert.ok(mean >= 45, `frames 48 ms apart: ${gaps.map(Math.round)}`);
    assert.notEqual(await offset(), o0);

    // The switch is in the setup drawer, which is closed again before counting frames.
    const toggleMotion = async () => {
      await page.evaluate(() => {
        document.querySelector('#cmd-input').value = 'setup';
        document.querySelector('#cmd-input').form.requestSubmit();
      });
      await page.getByRole('switch', { name: 'Reduce motion' }).click();
      await page.getByRole('button', { name: 'Close setup' }).click();
    };
    await toggleMotion();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.motion), 'reduced');
    await app.advance(PASS);
    const d2 = await draws();
    const o2 = await offset();
    await app.advance(400);
    assert.equal(await draws(), d2, 'no frames while motion is reduced');
    assert.equal(await offset(), o2);
    await app.emit('wendaro://item', item({ snapshot: { ...flowing(), rate: 4 * MiB } }));
    await app.advance(PASS);
    assert.equal(await offset(), o2, 'a redraw does not move the dashes');
    const widths = await threads.evaluate((c) => c.getContext('2d').lineWidth);
    assert.ok(widths > 0);

    await toggleMotion();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.motion), undefined);
    const d3 = await draws();
    await app.advance(300);
    assert.ok((await draws()) - d3 >= 3, 'motion on runs the animation again');
  } finally {
    await app.close();
  }
});

test('the dashes keep running while other downloads report many times a frame', async () => {
  const app = await openPage({ init: recordCanvas });
  try {
    const { page } = app;
    const flowing = snapshot({ routes: snapshot().routes.map((r) => ({ ...r, health: 'active', error: null })) });
    await app.emit('wendaro://item', item({ snapshot: flowing }));
    await app.emit('wendaro://item', item({ id: 2, file_name: 'other.iso', snapshot: { ...flowing, file_name: 'other.iso' } }));
    await page.getByText('big.iso').first().click();
    const threads = page.locator('canvas.threads');
    const offset = () => threads.evaluate((c) => c.getContext('2d').lineDashOffset);
    await app.advance(PASS);
    // Download 2 reports every 10 ms: each report bumps the redraw tick.
    await page.evaluate((snap) => {
      let n = 0;
      window.__reports = setInterval(() => {
        n++;
        window.__fakeNative.emit('wendaro://item', {
          id: 2, urls: ['http://127.0.0.1:8080/other.iso'], dir: '/srv', file_name: 'other.iso', status: 'running',
          error: null, path: null, size: 100 * 1048576, done: (43 + n / 100) * 1048576, added_at: 2, finished_at: null,
          snapshot: { ...snap, done: (43 + n / 100) * 1048576 },
        });
      }, 10);
    }, { ...flowing, file_name: 'other.iso' });
    const o0 = await offset();
    const t0 = await page.evaluate(() => performance.now());
    await app.advance(600);
    const moved = Math.abs((await offset()) - o0);
    const seconds = ((await page.evaluate(() => performance.now())) - t0) / 1000;
    await page.evaluate(() => clearInterval(window.__reports));
    // The last line drawn is Wi-Fi at 1.2 MiB/s: 14 + 22 log10(1 + 19.2) px/s.
    const speed = 14 + 22 * Math.log10(1 + (1.2 * MiB) / 65536);
    assert.ok(moved >= 0.4 * speed * seconds, `dashes moved ${moved.toFixed(1)} px in ${seconds} s`);
  } finally {
    await app.close();
  }
});

test('throughput chart: scale labels, average, and the hover read-out in the head and legend', async () => {
  const app = await openPage({ init: recordCanvas });
  try {
    const { page } = app;
    const route = (id, label, rate) => ({ id, label, bytes: MiB, rate, connections: 2, target: 2, health: 'active', error: null });
    // Reports 1.1 s apart, the bytes done growing by 2.2 MiB and then by 3.3 MiB.
    const at = (rate, routes, done) => item({ done, snapshot: snapshot({ rate, routes, done }) });
    const chart = page.locator('canvas.chart');
    await app.emit('wendaro://item', at(MiB, [route('eth0', 'Wired', MiB)], 10 * MiB));
    await app.advance(1100);
    await app.emit('wendaro://item', at(2 * MiB, [route('eth0', 'Wired', 0.5 * MiB), route('wl0', 'Wi-Fi', 1.5 * MiB)], 12.2 * MiB));
    await app.advance(1100);
    await app.emit('wendaro://item', at(3 * MiB, [route('eth0', 'Wired', MiB), route('wl0', 'Wi-Fi', 2 * MiB)], 15.5 * MiB));
    await app.advance(PASS);
    const texts = await chart.evaluate((c) => c.__texts);
    assert.deepEqual(texts, ['2.5 MiB/s', '5.0 MiB/s', 'avg']);
    const flow = page.locator('section.flow');
    assert.deepEqual(await flow.locator('.flow-read .sub:not(.limit)').allTextContents(), ['avg 2.5 MiB/s', 'peak 3.0 MiB/s']);
    const head = flow.locator('.flow-head .sub');
    assert.equal(await head.textContent(), '');

    await page.locator('.flow-axis').scrollIntoViewIfNeeded();
    const box = await chart.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 20);
    await app.advance(PASS);
    assert.equal(await head.textContent(), '2 s ago · 1.0 MiB/s');
    await app.shot('chart-hover');
    const legend = flow.locator('.flow-legend li');
    assert.deepEqual(await legend.nth(0).locator('.num').allTextContents(), ['1.0 MiB/s', '100%']);
    assert.deepEqual(await legend.nth(1).locator('.num').allTextContents(), ['2.0 MiB/s', '200%']);

    await page.mouse.move(box.x + box.width - 2, box.y + 20);
    await app.advance(PASS);
    assert.equal(await head.textContent(), '0 s ago · 3.0 MiB/s');
    assert.deepEqual(await legend.nth(1).locator('.num').allTextContents(), ['2.0 MiB/s', '67%']);
    await page.mouse.move(box.x - 40, box.y - 40);
    await app.advance(PASS);
    assert.equal(await head.textContent(), '');
    assert.deepEqual(await legend.nth(0).locator('.num').allTextContents(), ['1.0 MiB/s', '33%']);
  } finally {
    await app.close();
  }
});

test('average and peak speed: bytes over the time spent moving them, kept once the download has completed', async () => {
  const app = await openPage();
  try {
    const { page } = app;
    const readout = page.locator('section.flow .flow-read .sub:not(.limit)');
    // Never seen running: nothing to tell.
    await app.emit('wendaro://item', item({ status: 'paused', snapshot: null }));
    await app.advance(PASS);
    assert.deepEqual(await readout.allTextContents(), ['avg —', 'peak —']);

    // Probing first (not counted), then 1 MiB/s with a peak of 1.5 MiB/s for 4 s, 4 reports a second.
    await app.emit('wendaro://item', item({ snapshot: snapshot({ phase: 'probing', rate: 0, routes: [], done: 0 }), done: 0 }));
    await app.advance(2000);
    for (let k = 0; k <= 16; k++) {
      const done = k * 0.25 * MiB;
      const rate = k === 8 ? 1.5 * MiB : MiB;
      await app.emit('wendaro://item', item({ done, snapshot: snapshot({ rate, done }) }));
      await app.advance(250);
    }
    assert.deepEqual(await readout.allTextContents(), ['avg 1.0 MiB/s', 'peak 1.5 MiB/s']);
    await app.emit('wendaro://item', item({ status: 'completed', done: 100 * MiB, path: '/srv/big.iso', finished_at: 2, snapshot: null }));
    await app.advance(PASS);
    assert.equal(await page.locator('aside.detail header .lbl').textContent(), '01 · DONE');
    assert.deepEqual(await readout.allTextContents(), ['avg 1.0 MiB/s', 'peak 1.5 MiB/s']);
    assert.equal(await page.locator('section.flow .big').textContent(), '0B/s');
  } finally {
    await app.close();
  }
});

test('a resumed download shows its rate from its first report with data', async () => {
  const app = await openPage({ init: recordCanvas });
  try {
    const { page } = app;
    const wired = (rate) => [{ id: 'eth0', label: 'Wired', bytes: 40 * MiB, rate, connections: 4, target: 4, health: 'active', error: null }];
    await app.emit('wendaro://item', item({ snapshot: snapshot({ rate: 2 * MiB, routes: wired(2 * MiB) }) }));
    await app.advance(PASS);
    await app.emit('wendaro://item', item({ status: 'paused', snapshot: null }));
    await app.advance(5000);
    await app.emit('wendaro://item', item({ status: 'queued', snapshot: null }));
    await app.emit('wendaro://item', item({ snapshot: snapshot({ phase: 'probing', rate: 0, routes: [], connections: 0 }) }));
    await app.advance(PASS);
    await app.emit('wendaro://item', item({ snapshot: snapshot({ rate: 1.5 * MiB, routes: wired(1.5 * MiB) }) }));
    await app.advance(PASS);
    const row = page.locator('.list .row').first();
    assert.equal(await row.locator('.speed').innerText(), '1.5 MiB/s\n3m 07s');
    const aside = page.locator('aside.detail');
    assert.equal(await aside.locator('.stat .val').nth(1).textContent(), '1.5 MiB/s');
    assert.deepEqual(await aside.locator('table.nets tbody tr td').nth(1).textContent(), '1.5 MiB/s');
    const flow = aside.locator('section.flow');
    assert.equal(await flow.locator('.big').textContent(), '1.5MiB/s');
    assert.deepEqual(await flow.locator('.flow-legend li .num').allTextContents(), ['1.5 MiB/s', '100%']);
    const threads = await flow.locator('canvas.threads').evaluate((c) => c.__texts);
    assert.ok(threads.includes('1.5 MiB/s') && !threads.includes('idle'), threads.join(', '));
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
