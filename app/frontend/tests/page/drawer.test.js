// The setup drawer in Chromium, against the fake native side.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from '../support/page-harness.js';
import { openSession } from '../support/page-session.js';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// The manager behind the page: a 2 MiB/s global limit, a limit on the wired network, two
// adapters worth a row and two that are not, a folder for the picker to give, and the native
// side's refusal of a count with a fraction.
function scripted(fake) {
  const MiB = 1048576;
  Object.assign(fake.manager.settings, {
    download_dir: '/home/u/Downloads', speed_limit: 2 * MiB, network_limits: { eth0: MiB },
  });
  fake.manager.interfaces = [
    { name: 'eth0', label: 'Wired', description: '', medium: 'ethernet', up: true, has_gateway: true, link_bps: 1e9, addrs: ['10.0.0.2'] },
    { name: 'down0', label: 'Down', description: '', medium: 'ethernet', up: false, has_gateway: true, link_bps: 0, addrs: ['10.2.0.2'] },
    { name: 'wl0', label: 'Wi-Fi', description: '', medium: 'wifi', up: true, has_gateway: false, link_bps: 866700000, addrs: ['10.1.0.2'] },
    { name: 'bare0', label: 'Bare', description: '', medium: 'other', up: true, has_gateway: false, link_bps: 0, addrs: [] },
  ];
  fake.manager.bridge.token = 'ab'.repeat(24);
  fake.manager.pickedFolder = '/picked';
  fake.on('set_settings', (args) => {
    const s = args.settings;
    for (const key of ['max_concurrent', 'connections_per_network']) {
      if (!Number.isInteger(s[key])) throw `invalid args \`settings\` for command \`set_settings\`: ${key}: expected an unsigned integer`;
    }
    fake.manager.settings = JSON.parse(JSON.stringify(s));
    setTimeout(() => fake.emit('wendaro://settings', fake.manager.settings), 0);
    return null;
  });
}
const openPage = () => openSession(browser, { setup: scripted });

const settingsCalls = async (app) => (await app.calls('set_settings')).map((c) => c.args.settings);

async function openSetup(page) {
  await page.getByRole('button', { name: /Setup/ }).first().click();
  await page.getByRole('dialog', { name: 'Setup' }).waitFor();
}

test('the drawer opens with the current values and keeps the native side\'s clamps', async () => {
  const app = await openPage();
  try {
    const { page } = app;
    await openSetup(page);
    const drawer = page.getByRole('dialog', { name: 'Setup' });
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Close setup');
    assert.equal(await drawer.locator('.field code').first().textContent(), '/home/u/Downloads');
    assert.equal(await drawer.locator('.field code').first().getAttribute('title'), '/home/u/Downloads');
    const concurrent = drawer.getByLabel('At the same time');
    const perNetwork = drawer.getByLabel('Most links per network');
    const limit = drawer.getByLabel('Speed limit', { exact: true });
    assert.equal(await concurrent.inputValue(), '3');
    assert.equal(await perNetwork.inputValue(), '32');
    assert.equal(await limit.inputValue(), '2.0 MiB');
    assert.equal(await drawer.getByLabel('Speed limit for Wired').inputValue(), '1.0 MiB');
    assert.equal(await drawer.getByLabel('Speed limit for Wi-Fi').inputValue(), '');
    await app.shot('drawer-open');

    await concurrent.fill('40');
    await concurrent.press('Enter');
    await page.waitForFunction(() => window.__fakeNative.manager.settings.max_concurrent === 16);
    assert.equal((await settingsCalls(app)).at(-1).max_concurrent, 16);
    await page.waitForFunction(() => document.querySelector('.drawer input[type=number]').value === '16');
    assert.equal(await concurrent.inputValue(), '16');
    // The drawer's own line shows what the command output under the backdrop shows.
    const said = () => page.evaluate(() => {
      const out = document.querySelector('.drawer .drawer-msg');
      return out.hidden ? null : { text: out.textContent, bad: out.classList.contains('bad'), same: out.textContent === document.querySelector('#cmd-out').textContent };
    });
    assert.deepEqual(await said(), { text: 'At the same time: takes 1 to 16, so 16 is set.', bad: true, same: true });

    await concurrent.fill('2.5');
    await concurrent.press('Enter');
    await page.waitForFunction(() => document.querySelector('.drawer .drawer-msg').textContent.includes('set_settings'));
    assert.match(await page.locator('#cmd-out').getAttribute('class'), /\bbad\b/);
    assert.equal((await said()).bad, true);
    assert.equal(await concurrent.inputValue(), '16', 'the field shows what is in force');
    assert.equal((await settingsCalls(app)).at(-1).max_concurrent, 2.5);

    await limit.fill('10 mbps');
    await limit.press('Enter');
    await page.waitForFunction(() => document.querySelector('.drawer .drawer-msg').textContent === 'Speed limit: use a value like 500k or 2m.');
    assert.equal(await limit.inputValue(), '2.0 MiB', 'the field shows what is in force');
    const sent = (await settingsCalls(app)).length;
    await limit.fill('1.5m');
    await limit.press('Enter');
    await page.waitForFunction((n) => window.__fakeNative.calls.filter((c) => c.cmd === 'set_settings').length > n, sent);
    assert.equal((await settingsCalls(app)).at(-1).speed_limit, 1572864);
    await page.waitForFunction(() => document.querySelectorAll('.drawer input[type=text]')[0].value === '1.5 MiB');

    const wifi = drawer.getByLabel('Speed limit for Wi-Fi');
    await wifi.fill('500k');
    // Settings changed elsewhere, and the network refresh that follows, leave unsent text and the focus alone.
    const refreshes = (await app.calls('interfaces')).length;
    await page.evaluate(() => window.__fakeNative.emit('wendaro://settings', window.__fakeNative.manager.settings));
    await page.waitForFunction((n) => window.__fakeNative.calls.filter((c) => c.cmd === 'interfaces').length > n, refreshes);
    await page.evaluate(() => window.__fakeNative.settle());
    assert.equal(await wifi.inputValue(), '500k');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Speed limit for Wi-Fi');
    await wifi.press('Enter');
    await page.waitForFunction(() => window.__fakeNative.manager.settings.network_limits.wl0 === 512000);
    await page.waitForFunction(() => document.querySelector('[aria-label="Speed limit for Wi-Fi"]')?.value === '500 KiB');
    const wired = drawer.getByLabel('Speed limit for Wired');
    await wired.fill('');
    await wired.press('Enter');
    await page.waitForFunction(() => !('eth0' in window.__fakeNative.manager.settings.network_limits));
    assert.deepEqual((await settingsCalls(app)).at(-1).network_limits, { wl0: 512000 });
  } finally {
    await app.close();
  }
});

test('the folder picker, networks choice, pairing code and autostart switch', async () => {
  const app = await openPage();
  try {
    const { page } = app;
    await openSetup(page);
    const drawer = page.getByRole('dialog', { name: 'Setup' });
    await drawer.locator('button', { hasText: 'Change' }).click();
    await page.waitForFunction(() => window.__fakeNative.manager.settings.download_dir === '/picked');
    assert.deepEqual((await app.calls('host:pick_folder')).map((c) => c.args), [{ defaultPath: '/home/u/Downloads' }]);
    await page.waitForFunction(() => document.querySelector('.drawer .field code').textContent === '/picked');

    const modes = drawer.getByRole('radiogroup', { name: 'Which networks to use' });
    assert.equal(await modes.getByRole('radio', { checked: true }).textContent(), 'Automatic');
    assert.deepEqual(await drawer.locator('.ifaces .tag').allTextContents(), ['[UP ]', '[LAN]']);
    assert.deepEqual(await drawer.locator('.ifaces small').allTextContents(), ['ethernet · 1000 Mbit', 'wifi · 867 Mbit · no way out']);
    const refreshes = (await app.calls('routes')).length;
    await modes.getByRole('radio', { name: 'Choose' }).click();
    await page.waitForFunction(() => window.__fakeNative.manager.settings.networks.mode === 'only');
    assert.deepEqual((await settingsCalls(app)).at(-1).networks, { mode: 'only', names: [] });
    await page.waitForFunction((n) => window.__fakeNative.calls.filter((c) => c.cmd === 'routes').length > n, refreshes);
    await drawer.locator('.ifaces .switch').first().waitFor();
    const rows = drawer.locator('.ifaces li');
    assert.equal(await rows.count(), 2);
    assert.deepEqual(await rows.locator('b').allTextContents(), ['Wired', 'Wi-Fi']);
    assert.deepEqual(await rows.locator('.switch').allTextContents(), ['[OFF]', '[OFF]']);
    assert.equal(await drawer.locator('.note').first().textContent(),
      'Uses exactly the networks you tick. A ticked adapter is used directly, even while a VPN is on.');
    await rows.nth(1).locator('.switch').click();
    await page.waitForFunction(() => window.__fakeNative.manager.settings.networks.names?.length === 1);
    assert.deepEqual((await settingsCalls(app)).at(-1).networks, { mode: 'only', names: ['wl0'] });
    await page.waitForFunction(() => document.querySelectorAll('.ifaces .switch')[1]?.getAttribute('aria-checked') === 'true');

    const browser = drawer.locator('section').filter({ hasText: 'Browser' });
    assert.equal(await browser.locator('.note').textContent(),
      'Listening on 127.0.0.1:47610, reachable from this computer only. Paste this code into the extension to pair it:');
    await browser.getByRole('button', { name: 'Copy' }).click();
    await page.waitForFunction(() => document.querySelector('#cmd-out').textContent === 'Pairing code copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ab'.repeat(24));
    const autostart = browser.getByRole('switch', { name: /Start links from the browser/ });
    assert.equal(await autostart.getAttribute('aria-checked'), 'false');
    await autostart.click();
    await page.waitForFunction(() => document.querySelector('.drawer [role=switch][aria-checked=true]') !== null);
    assert.deepEqual((await app.calls('set_bridge_autostart')).map((c) => c.args), [{ autostart: true }]);
  } finally {
    await app.close();
  }
});

test('Escape closes the drawer from inside it, not from the command bar; the backdrop closes it too', async () => {
  const app = await openPage();
  try {
    const { page } = app;
    await openSetup(page);
    const dialog = page.getByRole('dialog', { name: 'Setup' });
    await page.locator('#cmd-input').focus();
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 1);
    await dialog.getByLabel('Most links per network').focus();
    await page.keyboard.press('Escape');
    assert.equal(await dialog.count(), 0);

    await openSetup(page);
    await page.getByRole('dialog', { name: 'Setup' }).click({ position: { x: 30, y: 200 } });
    assert.equal(await dialog.count(), 1, 'a click inside stays open');
    await page.locator('.scrim').click({ position: { x: 20, y: 300 } });
    assert.equal(await dialog.count(), 0);
  } finally {
    await app.close();
  }
});
