// One download over eight networks, in the real window (a namespace bed of eight veth links,
// support/netbed.js; nginx answers in the server namespace through every link): the live flow's
// caption over the combined stream stays clear of every curve, the status bar cuts the networks
// that do not fit with a "…" at every width from the smallest up, and when one network drops out
// the others keep their colours in the threads and the legend. Read back from the window's
// canvas and screenshots. Needs root.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, tempDir, waitUntil } from './support/harness.js';
import { startNginx } from './support/servers.js';
import { driving, SIZES } from './support/ui.js';
import { INNER, linkName, runInNetBed, SERVICE, unavailable } from './support/netbed.js';

const binary = process.env.WENDARO_BIN;
const MiB = 1048576;
// Names of differing lengths, so that the status bar's cut falls in a name, in a tag and
// between two entries as the window widens.
const NAMES = ['Fibre upstairs', 'Phone over USB-C', 'Café Wi-Fi', 'Office VPN', 'Mesh of the flat next door',
  'Backup LTE stick', 'Garden shed Wi-Fi', 'Hotel Ethernet'];
// The network that drops out: one in the middle, so that networks after it change places.
const DROPPED = 3;

// Records where the threads canvas drew its caption ("COMBINED" or "STREAM"), with the text's
// measured box, on the canvas element.
function recordCaption() {
  const proto = CanvasRenderingContext2D.prototype;
  if (proto.fillText.recordsCaption) return;
  const fillText = proto.fillText;
  proto.fillText = function (text, x, y, ...rest) {
    if (text === 'COMBINED' || text === 'STREAM') {
      const m = this.measureText(text);
      this.canvas.caption = { text, left: x - m.actualBoundingBoxLeft, right: x + m.actualBoundingBoxRight,
        top: y - m.actualBoundingBoxAscent, bottom: y + m.actualBoundingBoxDescent };
    }
    return fillText.call(this, text, x, y, ...rest);
  };
  proto.fillText.recordsCaption = true;
}

// The threads canvas's next draw: its caption's box and, inside it (1 px around), the pixels in
// none of the caption's colour: other drawings crossing it.
const captionDraw = (app) => app.scriptAsync(`const done = arguments[arguments.length - 1];
  const c = document.querySelector('.detail canvas.threads');
  c.caption = null;
  const wait = () => {
    if (!c.caption) return requestAnimationFrame(wait);
    const { text, left, right, top, bottom } = c.caption;
    const r = c.width / c.clientWidth;
    const x0 = Math.floor((left - 1) * r), y0 = Math.floor((top - 1) * r);
    const w = Math.ceil((right + 1) * r) - x0, h = Math.ceil((bottom + 1) * r) - y0;
    const data = c.getContext('2d').getImageData(x0, y0, w, h).data;
    const ink = getComputedStyle(c).getPropertyValue('--tt').trim();
    const [ir, ig, ib] = [1, 3, 5].map((i) => parseInt(ink.slice(i, i + 2), 16));
    let foreign = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] < 64) continue;
      if (Math.max(Math.abs(data[i] - ir), Math.abs(data[i + 1] - ig), Math.abs(data[i + 2] - ib)) > 48) foreign++;
    }
    done({ text, left, right, top, bottom, width: c.clientWidth, foreign });
  };
  wait();`);

// Per network shown in the live flow, by its name: the legend's swatch colour and the colour
// of its node on the threads canvas (where its line starts), as "r,g,b".
const flowColours = (app) => app.script(`
  const c = document.querySelector('.detail canvas.threads');
  const names = [...document.querySelectorAll('.detail .flow-legend .name > span')].map((el) => el.textContent);
  const swatches = [...document.querySelectorAll('.detail .flow-legend .swatch')].map((el) => getComputedStyle(el).backgroundColor);
  const w = c.clientWidth, h = c.clientHeight, r = c.width / c.clientWidth, n = names.length;
  const x0 = Math.min(132, 0.44 * w) + 10;
  const out = {};
  names.forEach((name, i) => {
    const y = n === 1 ? h / 2 : 16 + i * (h - 32) / (n - 1);
    const d = c.getContext('2d').getImageData(Math.round(x0 * r), Math.round(y * r), 1, 1).data;
    out[name] = { swatch: swatches[i].replace(/^rgba?\\(|\\)$|\\s/g, '').split(',').slice(0, 3).join(','), node: [d[0], d[1], d[2]].join(',') };
  });
  return out;`);

async function inner() {
  const home = tempDir('wendaro-networks-');
  const downloads = join(home, 'Downloads');
  const www = join(home, 'www');
  mkdirSync(downloads);
  mkdirSync(www);
  // Large and sparse, served slowly: it runs for as long as the test needs.
  writeFileSync(join(www, 'eight.bin'), '');
  truncateSync(join(www, 'eight.bin'), 2000 * MiB);
  const nginx = await startNginx(www, { rate: '64k', listen: SERVICE, bin: process.env.WENDARO_NETBED_NGINX });
  const app = await startApp({ binary, env: { XDG_DOWNLOAD_DIR: downloads, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' } });
  const { setLook, screenshot } = driving(() => app);
  if (process.env.WENDARO_SHOTS) mkdirSync(process.env.WENDARO_SHOTS, { recursive: true });
  try {
    await app.call('set_settings', { settings: { download_dir: downloads, max_concurrent: 3, connections_per_network: 2, speed_limit: 0, network_limits: {}, networks: { mode: 'auto' } } });
    const added = await app.call('add', { new: { urls: [nginx.url('/slow/eight.bin')] } });
    assert.equal(typeof added.ok, 'number', JSON.stringify(added));
    await setLook({ ...SIZES[0], theme: 'dark' });
    const carrying = () => waitUntil(() => app.script(`
      const rows = [...document.querySelectorAll('.detail table.nets tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent));
      return rows.length === arguments[0] && rows.every((r) => r[1] !== '0 B/s') ? rows.map((r) => r[0]) : null;`, [NAMES.length]),
    { timeout: 60000, interval: 250, what: `${NAMES.length} networks carrying the download` });
    assert.deepEqual((await carrying()).sort(), [...NAMES].sort());
    await app.script(`(${recordCaption})();`);

    // The caption over the combined stream, at the default size and the smallest: whole (its
    // ink within a pixel of the canvas's edge), and nothing else drawn across it, over several
    // draws.
    for (const size of SIZES) {
      await setLook({ ...size, theme: 'dark' });
      await app.script('document.querySelector(".detail section.flow").scrollIntoView({ block: "center" });');
      for (let k = 0; k < 6; k++) {
        const caption = await captionDraw(app);
        assert.equal(caption.text, 'COMBINED');
        assert.ok(caption.left >= 0 && caption.right <= caption.width + 1, `${size.width} px: the caption whole: ${JSON.stringify(caption)}`);
        assert.equal(caption.foreign, 0, `${size.width} px: ${caption.foreign} pixels of other colours across the caption: ${JSON.stringify(caption)}`);
      }
    }

    // The status bar at every width from the smallest, in steps of a few pixels: where the
    // networks are cut, the last thing they show is "…" (three dots on the text's baseline,
    // not the stroke of a letter or a bracket), and nothing of them shows past their box.
    let cuts = 0;
    for (let width = 860; width <= 1100; width += 5) {
      await setLook({ width, height: 560, theme: 'dark' });
      const box = await app.script(`const r = document.querySelector('footer.status .routes');
        const b = r.getBoundingClientRect();
        return { left: Math.round(b.left), right: Math.floor(b.left + r.clientWidth), top: Math.round(b.top), bottom: Math.round(b.bottom),
          cut: r.scrollWidth > r.clientWidth, next: Math.round(r.nextElementSibling.getBoundingClientRect().left) };`);
      if (!box.cut) break;
      cuts++;
      const png = await screenshot();
      const bg = png.at(box.right + 2, box.top + 1);
      const ink = (x, y) => Math.max(...png.at(x, y).map((v, k) => Math.abs(v - bg[k]))) > 60;
      let last = -1;
      for (let x = box.right - 1; x > box.right - 24 && last < 0; x--) {
        for (let y = box.top; y < box.bottom; y++) if (ink(x, y)) last = x;
      }
      const rows = new Set();
      for (let x = last - 4; x <= last; x++) {
        for (let y = box.top; y < box.bottom; y++) if (ink(x, y)) rows.add(y);
      }
      const name = `status-bar-${width}`;
      const at = `${width} px: the networks' last ink at ${last} (box ${box.left}..${box.right}) on rows ${[...rows]}`;
      if (last < 0 || rows.size > 3 || Math.min(...rows) < (box.top + box.bottom) / 2) await screenshot(process.env.WENDARO_SHOTS, name);
      assert.ok(last > box.right - 12, `${at}: nothing at the cut`);
      assert.ok(rows.size <= 3 && Math.min(...rows) >= (box.top + box.bottom) / 2, `${at}: not a "…"`);
      for (let x = box.right + 1; x < box.next - 1; x++) {
        for (let y = box.top; y < box.bottom; y++) assert.ok(!ink(x, y), `${width} px: a network shows past the box at ${x}, ${y}`);
      }
    }

    assert.ok(cuts >= 20, `the networks were cut at ${cuts} widths`);

    // One network drops out: the others keep their colours.
    await setLook({ ...SIZES[0], theme: 'dark' });
    await app.script('document.querySelector(".detail section.flow").scrollIntoView({ block: "center" });');
    const before = await flowColours(app);
    assert.equal(Object.keys(before).length, NAMES.length);
    spawnSync('ip', ['link', 'set', linkName(DROPPED), 'down']);
    await waitUntil(async () => Object.keys(await flowColours(app)).length === NAMES.length - 1,
      { timeout: 30000, interval: 250, what: 'the network to leave the live flow' });
    // The lines stand still while a network is idle; their colours are what is compared.
    await waitUntil(async () => {
      const after = await flowColours(app);
      return Object.keys(after).every((name) => after[name].node === before[name].node);
    }, { timeout: 5000, interval: 250 }).catch(() => {});
    const after = await flowColours(app);
    assert.ok(!(NAMES[DROPPED - 1] in after), 'the dropped network is gone');
    for (const [name, colours] of Object.entries(after)) {
      assert.deepEqual(colours, before[name], `${name} keeps its colour`);
    }
  } finally {
    await app.close();
    nginx.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

if (INNER) {
  test('eight networks in the live flow and the status bar', inner);
} else {
  test('a download over eight network namespaces\' links', { skip: unavailable() },
    () => runInNetBed(fileURLToPath(import.meta.url), NAMES, 1));
}
