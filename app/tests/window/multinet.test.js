// One download spread over three networks, in the real window: a client network namespace
// joined to a server namespace by three veth links, each with its own default route and a long
// name of the kind people give their networks; nginx in the server answers on a service address
// reachable through every link. The program, its display and WebKitWebDriver all run in the
// client namespace (this file runs itself there): the networks table shows one row per link with
// its figures, and at every size and theme the status bar and the live flow's legend give the
// long names room without losing anything else. Nothing touches the host's own interfaces:
// every `ip` command names its namespace. Needs root.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, tempDir, waitUntil } from './support/harness.js';
import { startNginx } from './support/servers.js';
import { driving, LOOKS } from './support/ui.js';
import { INNER, runInNetBed, SERVICE, unavailable } from './support/netbed.js';

const binary = process.env.WENDARO_BIN;
const LINKS = 3;
const MiB = 1048576;
// What each link is called (its alias, which the program shows as the network's name).
const NAMES = ['Fibre through the router upstairs in the study', 'Phone tethered over USB-C on the kitchen table',
  'Wi-Fi of the coffee shop next door, second floor'];

// The inner run, in the client namespace.
async function inner() {
  const home = tempDir('wendaro-multinet-app-');
  const downloads = join(home, 'Downloads');
  const www = join(home, 'www');
  mkdirSync(downloads);
  mkdirSync(www);
  const nginx = await startNginx(www, { rate: '96k', listen: SERVICE, bin: process.env.WENDARO_NETBED_NGINX });
  const app = await startApp({ binary, env: { XDG_DOWNLOAD_DIR: downloads, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' } });
  const { setLook, screenshot, cut } = driving(() => app);
  try {
    // A speed limit far above what the links carry, so that the status bar shows one.
    await app.call('set_settings', { settings: { download_dir: downloads, max_concurrent: 3, connections_per_network: 4, speed_limit: 512 * MiB, network_limits: {}, networks: { mode: 'auto' } } });
    writeFileSync(join(www, 'spread.bin'), randomBytes(32 * MiB));
    const link = nginx.url('/slow/spread.bin');
    await app.script('const i = document.querySelector("#cmd-input"); i.value = arguments[0]; i.form.requestSubmit();', [link]);
    const rows = await waitUntil(() => app.script(`
      const rows = [...document.querySelectorAll('.detail table.nets tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent));
      return rows.length === ${LINKS} && rows.every((r) => r[1] !== '0 B/s' && r[3] !== '0 B') ? rows : null;`),
    { timeout: 30000, interval: 200, what: `${LINKS} networks carrying the download` });
    assert.deepEqual(rows.map((r) => r[0]).sort(), [...NAMES].sort());
    for (const r of rows) {
      assert.match(r[1], /B\/s$/);
      assert.ok(Number(r[2]) >= 1, `links of ${r[0]}`);
      assert.match(r[3], /B$/);
    }
    assert.match(await app.script('return document.querySelector(".detail canvas.threads").getAttribute("aria-label")'),
      /^3 networks carrying .+ together$/);
    const shots = process.env.WENDARO_SHOTS;
    if (shots) mkdirSync(shots, { recursive: true });
    for (const look of LOOKS) {
      await setLook(look);
      // The names give way, with "…" where they are cut; the limit, the browser link and the
      // version stay whole in the status bar, and the figures of the legend stay whole.
      const bar = await app.script(`const bar = document.querySelector('footer.status');
        const inside = bar.getBoundingClientRect().right - parseFloat(getComputedStyle(bar).paddingRight);
        const routes = bar.querySelector('.routes');
        return {
          shown: [...bar.children].filter((el) => !el.hidden && el.getBoundingClientRect().right > inside + 0.5).map((el) => el.textContent),
          routes: routes.scrollWidth > routes.clientWidth ? getComputedStyle(routes).textOverflow : 'whole',
          tail: [...bar.children].slice(-3).map((el) => el.textContent),
        };`);
      assert.deepEqual(bar.shown, [], `${look.name}: status bar items beyond its end`);
      assert.equal(bar.routes, 'ellipsis', `${look.name}: the networks give way with "…"`);
      assert.equal(bar.tail[0], 'limit 512 MiB/s');
      assert.match(bar.tail[1], /^browser \[(:\d+|OFF)\]$/);
      assert.match(bar.tail[2], /^v\d+\.\d+\.\d+$/);
      const legend = await app.script(`return [...document.querySelectorAll('.detail .flow-legend .name > span')]
        .map((el) => el.scrollWidth > el.clientWidth ? getComputedStyle(el).textOverflow : 'whole');`);
      assert.equal(legend.length, LINKS);
      assert.ok(legend.every((v) => v === 'ellipsis' || v === 'whole'), `${look.name}: legend names ${legend}`);
      assert.ok(legend.includes('ellipsis'), `${look.name}: a long name is cut with "…"`);
      assert.deepEqual(await cut(['.detail .flow-legend .num', 'footer.status']), [], `${look.name}: figures cut`);
      await app.script('document.querySelector(".detail .flow-legend").scrollIntoView({ block: "center" });');
      if (shots) await screenshot(shots, `three-networks-${look.name.replace(' ', '-')}`);
    }
    await waitUntil(() => app.script('return document.querySelector(".detail header .lbl")?.textContent.includes("DONE")'),
      { timeout: 120000, interval: 250, what: 'completed' });
    assert.equal(readFileSync(join(downloads, 'spread.bin')).length, 32 * MiB);
  } finally {
    await app.close();
    nginx.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

if (INNER) {
  test('one row per network in the networks table, with its figures', inner);
} else {
  test('a download spread over three network namespaces\' links', { skip: unavailable() },
    () => runInNetBed(fileURLToPath(import.meta.url), NAMES, 1));
}
