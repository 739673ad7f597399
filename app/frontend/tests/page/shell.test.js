// The page shell in Chromium: stored look before the first paint, palette and accents, the grid
// and its breakpoints, fonts from the file table and nothing from anywhere else.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser } from '../support/page-harness.js';

let browser;
before(async () => { browser = await startBrowser(); });
after(async () => { await browser?.close(); });

// Records, from before the page's first script, every change of the root's look attributes and
// whether the style sheet had been parsed yet, and the look at the first animation frame (which
// comes before the first paint).
const watchFirstPaint = () => {
  const seen = { changes: [], firstFrame: null };
  window.__look = seen;
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.target !== document.documentElement) continue;
      seen.changes.push({
        name: r.attributeName,
        value: document.documentElement.getAttribute(r.attributeName),
        sheetParsed: !!document.querySelector('link[rel="stylesheet"]'),
      });
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-theme', 'data-accent', 'data-motion'] });
  requestAnimationFrame(function frame() {
    if (!document.body) {
      requestAnimationFrame(frame);
      return;
    }
    const root = document.documentElement;
    seen.firstFrame = {
      theme: root.getAttribute('data-theme'),
      accent: root.getAttribute('data-accent'),
      motion: root.getAttribute('data-motion'),
      bg: getComputedStyle(root).getPropertyValue('--bg').trim(),
      body: getComputedStyle(document.body).backgroundColor,
    };
  });
};

async function started(session) {
  await session.page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === 'interfaces'));
  return session;
}

test('the stored look is on the root before the style sheet is parsed and at the first frame', async () => {
  const cases = [
    { storage: {}, theme: 'dark', accent: 'neon', motion: null, bg: '#0a0a0c', changes: 0 },
    { storage: { 'wendaro.theme': 'light', 'wendaro.accent': 'cyan', 'wendaro.motion': 'reduced' },
      theme: 'light', accent: 'cyan', motion: 'reduced', bg: '#f4f1ea', changes: 3 },
    { storage: { 'wendaro.theme': 'sepia', 'wendaro.accent': 'violet' }, theme: 'dark', accent: 'violet', motion: null, bg: '#0a0a0c', changes: 1 },
  ];
  for (const c of cases) {
    const s = await started(await browser.open({ storage: c.storage, initScripts: [watchFirstPaint] }));
    await s.page.waitForFunction(() => window.__look.firstFrame);
    const look = await s.page.evaluate(() => window.__look);
    assert.deepEqual(
      { theme: look.firstFrame.theme, accent: look.firstFrame.accent, motion: look.firstFrame.motion, bg: look.firstFrame.bg },
      { theme: c.theme, accent: c.accent, motion: c.motion, bg: c.bg }, JSON.stringify(c.storage));
    assert.equal(look.changes.length, c.changes, JSON.stringify(look.changes));
    assert.ok(look.changes.every((x) => !x.sheetParsed), 'set before the style sheet, so before any paint');
    if (c.theme === 'light') assert.equal(look.firstFrame.body, 'rgb(244, 241, 234)');
    const state = await s.page.evaluate(() => [localStorage.getItem('wendaro.theme'), localStorage.getItem('wendaro.accent')]);
    assert.deepEqual(state, [c.storage['wendaro.theme'] ?? null, c.storage['wendaro.accent'] ?? null], 'start-up writes nothing');
    await s.close();
  }
});

test('palette and accent values for theme and accent pairs', async () => {
  const s = await started(await browser.open());
  const names = ['--ac', '--ac2', '--ac-dim', '--ac-text', '--s1', '--s2', '--s3', '--s4', '--s5', '--s6', '--bg', '--tp', '--sky'];
  const read = (theme, accent) => s.page.evaluate(([t, a, props]) => {
    const root = document.documentElement;
    root.setAttribute('data-theme', t);
    root.setAttribute('data-accent', a);
    const cs = getComputedStyle(root);
    return Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p).trim()]));
  }, [theme, accent, names]);
  const DARK_S = ['#e4ff3d', '#ff3fa4', '#5ee7ff', '#f472b6', '#86efac', '#fb923c'];
  const LIGHT_S = ['#8a9a00', '#c2187a', '#0e7490', '#be185d', '#15803d', '#c2410c'];
  const expect = (ac, ac2, dim, text, s, bg, tp, sky) => ({
    '--ac': ac, '--ac2': ac2, '--ac-dim': dim, '--ac-text': text,
    '--s1': s[0], '--s2': s[1], '--s3': s[2], '--s4': s[3], '--s5': s[4], '--s6': s[5], '--bg': bg, '--tp': tp, '--sky': sky,
  });
  const table = [
    ['dark', 'neon', expect('#e4ff3d', '#ff3fa4', '#e4ff3d1a', '#e4ff3d', DARK_S, '#0a0a0c', '#fff', '.2')],
    ['light', 'neon', expect('#c2187a', '#7a8a00', '#c2187a1a', '#c2187a', LIGHT_S, '#f4f1ea', '#14130f', '.14')],
    ['dark', 'cyan', expect('#22d3ee', '#ff3fa4', '#22d3ee1a', '#22d3ee', ['#22d3ee', '#a78bfa', '#fbbf24', ...DARK_S.slice(3)], '#0a0a0c', '#fff', '.2')],
    ['light', 'cyan', expect('#22d3ee', '#ff3fa4', '#22d3ee1a', '#0b7285', ['#0891b2', '#7c3aed', '#b45309', ...LIGHT_S.slice(3)], '#f4f1ea', '#14130f', '.14')],
    ['light', 'orange', expect('#ff7a17', '#ff3fa4', '#ff7a171a', '#b24a00', LIGHT_S, '#f4f1ea', '#14130f', '.14')],
    ['dark', 'green', expect('#39d98a', '#ff3fa4', '#39d98a1a', '#39d98a', DARK_S, '#0a0a0c', '#fff', '.2')],
    ['light', 'pink', expect('#ff2fb0', '#ff3fa4', '#ff2fb01a', '#b3007a', LIGHT_S, '#f4f1ea', '#14130f', '.14')],
    ['light', 'amber', expect('#ff9d00', '#ff3fa4', '#ff9d001a', '#8a5500', LIGHT_S, '#f4f1ea', '#14130f', '.14')],
    ['light', 'green', expect('#39d98a', '#ff3fa4', '#39d98a1a', '#0a7a43', LIGHT_S, '#f4f1ea', '#14130f', '.14')],
    ['dark', 'violet', expect('#e4ff3d', '#ff3fa4', '#e4ff3d1a', '#e4ff3d', DARK_S, '#0a0a0c', '#fff', '.2')],
  ];
  for (const [theme, accent, want] of table) assert.deepEqual(await read(theme, accent), want, `${theme} ${accent}`);
  await s.close();
});

test('reduced motion stops transitions from the start; the theme button switches, stores and repaints', async () => {
  const s = await started(await browser.open({ storage: { 'wendaro.motion': 'reduced' } }));
  const button = s.page.locator('header.top button[aria-label="Switch between dark and light"]');
  assert.equal(await button.evaluate((b) => getComputedStyle(b).transitionDuration.split(', ').every((d) => d === '0s')), true);
  await button.click();
  const after = await s.page.evaluate(() => [
    document.documentElement.getAttribute('data-theme'),
    localStorage.getItem('wendaro.theme'),
    getComputedStyle(document.body).backgroundColor,
  ]);
  assert.deepEqual(after, ['light', 'light', 'rgb(244, 241, 234)']);
  await s.close();
  const plain = await started(await browser.open());
  const durations = await plain.page.locator('header.top button').first().evaluate((b) => getComputedStyle(b).transitionDuration);
  assert.notEqual(durations.split(', ').every((d) => d === '0s'), true, 'transitions run when motion is not reduced');
  await plain.close();
});

test('the grid: rows, the detail panel clamp and the breakpoints at 1180, 1020 and 900 px', async () => {
  const cases = [
    { width: 1180, detail: 424.8, strap: true, hint: true },
    { width: 1021, detail: 367.56, strap: true, hint: true },
    { width: 1020, detail: 367.2, strap: false, hint: true },
    { width: 901, detail: 340, strap: false, hint: true },
    { width: 900, detail: 340, strap: false, hint: false },
    { width: 1300, detail: 460, strap: true, hint: true },
  ];
  for (const c of cases) {
    const s = await started(await browser.open({ width: c.width, height: 760 }));
    const m = await s.page.evaluate(() => {
      const app = document.querySelector('#root > .app');
      const box = (el) => el && el.getBoundingClientRect();
      const shown = (sel) => {
        const el = document.querySelector(sel);
        return el ? getComputedStyle(el).display !== 'none' : null;
      };
      const kids = [...app.children].map((k) => k.tagName.toLowerCase() + (k.className ? '.' + k.className.split(' ')[0] : ''));
      const main = app.querySelector(':scope > main');
      return {
        kids,
        app: box(app),
        top: box(app.querySelector(':scope > header.top')).height,
        status: box(app.querySelector(':scope > footer.status')),
        list: box(main.children[0]).width,
        detail: box(main.children[1]).width,
        strap: shown('.top .strap'),
        hint: shown('.cmd .hint'),
      };
    });
    assert.deepEqual(m.kids.slice(0, 4).map((k) => k.split('.')[0]), ['header', 'div', 'main', 'footer'], m.kids.join());
    assert.equal(m.app.width, c.width);
    assert.equal(m.app.height, 760);
    assert.equal(m.top, 60);
    assert.equal(m.status.height, 32);
    assert.equal(m.status.bottom, 760);
    assert.ok(Math.abs(m.detail - c.detail) < 0.05, `${c.width}: detail ${m.detail}`);
    assert.ok(Math.abs(m.list + m.detail - c.width) < 0.05);
    if (m.strap !== null) assert.equal(m.strap, c.strap, `${c.width}: strapline`);
    if (m.hint !== null) assert.equal(m.hint, c.hint, `${c.width}: key hint`);
    await s.close();
  }
});

test('fonts come from the file table and no request leaves the page origin', async () => {
  const s = await started(await browser.open());
  const loaded = await s.page.evaluate(async () => {
    const out = {};
    for (const family of ['Geist Variable', 'Geist Mono Variable', 'Departure Mono']) {
      const faces = await document.fonts.load(`14px "${family}"`, 'Wendaro 0123');
      out[family] = faces.map((f) => f.status);
    }
    await document.fonts.ready;
    out.faces = [...document.fonts].length;
    out.weights = [...document.fonts].filter((f) => f.family.includes('Geist')).map((f) => f.weight);
    return out;
  });
  assert.deepEqual(loaded['Geist Variable'], ['loaded']);
  assert.deepEqual(loaded['Geist Mono Variable'], ['loaded']);
  assert.deepEqual(loaded['Departure Mono'], ['loaded']);
  assert.equal(loaded.faces, 12);
  assert.ok(loaded.weights.every((w) => w === '100 900'), loaded.weights.join());

  const fonts = s.requests.filter((u) => u.endsWith('.woff2'));
  assert.ok(fonts.length >= 3, fonts.join('\n'));
  for (const u of fonts) assert.match(u, new RegExp(`^${s.origin}/assets/[A-Za-z0-9-]+-[0-9a-f]{8}\\.woff2$`));
  const outside = s.requests.filter((u) => !u.startsWith(s.origin + '/') && !u.startsWith('data:'));
  assert.deepEqual(outside, []);
  assert.deepEqual(s.errors, []);
  await s.close();
});

test('the served policy refuses an inline script and a script from elsewhere', async () => {
  const s = await started(await browser.open());
  const csp = s.response.headers()['content-security-policy'];
  assert.match(csp, /^default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src ipc: http:\/\/ipc\.localhost; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='$/);
  const ran = await s.page.evaluate(() => new Promise((resolve) => {
    window.__inline = false;
    const el = document.createElement('script');
    el.textContent = 'window.__inline = true;';
    // An inline script that the policy lets through runs as it is put in.
    document.head.append(el);
    resolve(window.__inline);
  }));
  assert.equal(ran, false);
  await s.close();
});

test('a page without #root stops with "missing #root" and starts nothing; a failed start-up logs "startup failed"', async () => {
  const s = await browser.open({ path: '/nothing.html' });
  await s.page.route('**/index.html', async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace('<div id="root"></div>', '');
    await route.fulfill({ response, body });
  });
  const stopped = s.page.waitForEvent('pageerror');
  await s.page.goto(s.origin + '/index.html');
  await stopped;
  await s.page.waitForLoadState('load');
  await s.page.evaluate(() => window.__fakeNative.settle());
  assert.deepEqual(s.errors.map((e) => e.message), ['missing #root']);
  assert.deepEqual(await s.page.evaluate(() => window.__fakeNative.calls), []);
  await s.close();

  // The calls go out together; the list's answer comes after the failed step and is dropped.
  const failing = await browser.open({
    setup: (fake) => {
      fake.manager.items = [{ id: 1, urls: ['https://a.test/f'], dir: '/d', file_name: 'f', status: 'queued', error: null,
        path: null, size: null, done: 0, added_at: 1, finished_at: null, snapshot: null }];
      fake.on('bridge', () => { throw 'no bridge'; });
    },
    path: '/nothing.html',
  });
  const logged = [];
  failing.page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
  const failed = failing.page.waitForEvent('console', (m) => m.type() === 'error');
  await failing.page.goto(failing.origin + '/');
  await failed;
  await failing.page.evaluate(() => window.__fakeNative.settle());
  assert.deepEqual(logged, ['startup failed no bridge']);
  await failing.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await failing.page.locator('.list .row').count(), 0);
  const cmds = await failing.page.evaluate(() => window.__fakeNative.calls.map((c) => c.cmd));
  assert.ok(!cmds.includes('host:shown'), cmds.join());
  await failing.close();
});
