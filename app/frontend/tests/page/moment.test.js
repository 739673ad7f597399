// Every view of a running download shows the same report at the same moment: the list's row,
// the top bar, the detail panel's figures, its networks table, the live flow's read-out, legend
// and threads. Reports come at uneven gaps, as they reach the page, some just after a render
// pass; the page's clock is stepped a frame's half at a time and every view is read at each step.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from '../support/page-harness.js';
import { openSession, recordCanvas } from '../support/page-session.js';
import { formatRate, formatSize } from '../../src/format.js';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

const MiB = 1048576;
const STEP = 8;
// Steps between two reports: about the engine's tick, and some much sooner after the last.
const GAPS = [31, 2, 29, 16, 4, 34, 13, 30, 3, 21, 31, 9, 30, 1, 26];
// A view may show the report before the panel's for the two frames after a pass (the list
// and the top bar take theirs in the frames after it), no longer.
const LAG_STEPS = 5;

// Report k: its total, its first network's part (the second carries 512 KiB/s), its bytes.
const report = (k) => {
  const rate = (1 + k / 10) * MiB;
  return { rate, first: rate - 0.5 * MiB, done: (10 + k) * MiB };
};

function item(k) {
  const r = report(k);
  return {
    id: 1, urls: ['http://127.0.0.1:8080/big.iso'], dir: '/srv', file_name: 'big.iso', status: 'running', error: null,
    path: null, size: 100 * MiB, done: r.done, added_at: 1, finished_at: null,
    snapshot: {
      phase: 'downloading', file_name: 'big.iso', size: 100 * MiB, done: r.done, rate: r.rate, eta_secs: 60, connections: 8,
      sources: 1, map: [], verdict: 'network', shared_uplink: false, resumable: true, notes: [], steals: 0, flush_ms: 1,
      routes: [
        { id: 'eth0', label: 'Wired', bytes: r.done / 2, rate: r.first, connections: 4, target: 4, health: 'active', error: null },
        { id: 'wl0', label: 'Wi-Fi', bytes: r.done / 2, rate: 0.5 * MiB, connections: 4, target: 4, health: 'active', error: null },
      ],
    },
  };
}

// What each view shows: a text that tells which report it is from.
const shown = () => {
  const text = (sel) => document.querySelector(sel)?.textContent ?? null;
  const big = document.querySelector('.detail .flow-read .big');
  const threads = document.querySelector('.detail canvas.threads');
  return {
    row: text('.list .row[data-id="1"] .speed span'),
    rowDone: /· ([^·/]+) \/ [^·]+$/.exec(text('.list .row[data-id="1"] .name small') ?? '')?.[1] ?? null,
    topBar: text('.top .meters b')?.replace('\u2193 ', '') ?? null,
    speed: text('.detail .stat:nth-child(2) .val'),
    done: text('.detail .stat:nth-child(1) .sub')?.split(' / ')[0] ?? null,
    big: big ? `${big.firstChild.textContent} ${big.querySelector('small')?.textContent}` : null,
    threadsLabel: /carrying (.+) together/.exec(threads?.getAttribute('aria-label') ?? '')?.[1] ?? null,
    threadsFirst: (threads?.__texts ?? [])[1] ?? null,
    legendFirst: text('.detail .flow-legend li:first-child .num'),
    tableFirst: text('.detail table.nets tbody tr:first-child td:nth-child(2)'),
  };
};

test('the list, the top bar, the panel and its live flow show the same report at every moment', async () => {
  const app = await openSession(browser, { clock: true, init: recordCanvas });
  try {
    // Which report a text belongs to, for each kind of figure.
    const reports = GAPS.length + 1;
    const lookup = (fn) => {
      const m = new Map();
      for (let k = 0; k < reports; k++) m.set(fn(report(k)), k);
      assert.equal(m.size, reports, 'each report has figures of its own');
      return m;
    };
    const byRate = lookup((r) => formatRate(r.rate));
    const byFirst = lookup((r) => formatRate(r.first));
    const byDone = lookup((r) => formatSize(r.done));
    const which = {
      row: byRate, rowDone: byDone, topBar: byRate, speed: byRate, done: byDone, big: byRate, threadsLabel: byRate,
      threadsFirst: byFirst, legendFirst: byFirst, tableFirst: byFirst,
    };
    const seen = [];
    const look = async () => {
      const texts = await app.page.evaluate(shown);
      const at = {};
      for (const [view, text] of Object.entries(texts)) at[view] = which[view].get(text) ?? `?${text}`;
      seen.push(at);
    };
    await app.emit('wendaro://item', item(0));
    await app.advance(300);
    await look();
    assert.deepEqual(seen[0], Object.fromEntries(Object.keys(which).map((v) => [v, 0])));
    for (let k = 1; k < reports; k++) {
      await app.emit('wendaro://item', item(k));
      for (let s = 0; s < GAPS[k - 1]; s++) {
        await app.advance(STEP);
        await look();
      }
    }
    for (let s = 0; s < 40; s++) {
      await app.advance(STEP);
      await look();
    }
    // Every view reads a report the panel shows, or the one it showed just before, and only for
    // a few steps after the panel moved on.
    let since = 0;
    for (let i = 1; i < seen.length; i++) {
      const panel = seen[i].speed;
      since = seen[i - 1].speed !== panel ? 0 : since + 1;
      for (const [view, k] of Object.entries(seen[i])) {
        const ok = k === panel || (since < LAG_STEPS && k === seen[i - 1 - since].speed);
        assert.ok(ok, `at step ${i}, ${view} shows report ${k} while the panel shows ${panel}: ${JSON.stringify(seen[i])}`);
      }
    }
    assert.deepEqual(seen.at(-1), Object.fromEntries(Object.keys(which).map((v) => [v, reports - 1])));
    assert.deepEqual(app.errors, []);
  } finally {
    await app.close();
  }
});
