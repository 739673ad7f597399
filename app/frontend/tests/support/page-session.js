import fs from 'node:fs';
import path from 'node:path';

// Helpers for page tests that drive the page through the fake native side: a session with the
// clipboard allowed and start-up finished, event and call access, and canvas read-backs.

// Opens the page in `browser` (from page-harness.js's startBrowser) and waits for start-up.
// setup: a self-contained function run with the fake before start-up; init: a script run
// before the page's own; deviceScaleFactor: the screen's pixel ratio; clock: the page's time is
// Playwright's clock, stopped once start-up is over: only advance(ms) moves it on, running every
// timer and animation frame due meanwhile (the fake native side answers on timers too).
export async function openSession(browser, { setup = null, init = null, deviceScaleFactor = 1, storage = {}, clock = false } = {}) {
  const s = await browser.open({ setup, initScripts: init ? [init] : [], deviceScaleFactor, storage, clock });
  await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.origin });
  await s.page.waitForFunction(() => window.__fakeNative.calls.some((c) => c.cmd === 'interfaces'));
  if (clock) {
    await s.page.evaluate(() => window.__fakeNative.settle());
    // A moment ahead of the page's time, so that the clock stops in its future.
    await s.page.clock.pauseAt((await s.page.evaluate(() => Date.now())) + 1000);
  }
  const { page } = s;
  return {
    ...s,
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fakeNative.emit(n, p), [name, payload]),
    calls: (cmd) => page.evaluate((c) => window.__fakeNative.calls.filter((x) => !c || x.cmd === c), cmd),
    settings: () => page.evaluate(() => window.__fakeNative.manager.settings),
    message: () => page.locator('#cmd-out').textContent(),
    // Resolves once the fake native side's pending answers and events have gone out.
    settle: () => page.evaluate(() => window.__fakeNative.settle()),
    advance: (ms) => page.clock.runFor(ms),
    // Keeps a screenshot of the page under WENDARO_SHOTS (the build folder's), when it is set.
    shot: async (name) => {
      const dir = process.env.WENDARO_SHOTS;
      if (!dir) return;
      fs.mkdirSync(dir, { recursive: true });
      await page.screenshot({ path: path.join(dir, `${name}.png`) });
    },
    waitForMessage: (text) => page.waitForFunction((t) => document.querySelector('#cmd-out')?.textContent === t, text),
  };
}

// An init script: records, per canvas, the texts of its latest draw, its draw count and times.
export function recordCanvas() {
  const proto = CanvasRenderingContext2D.prototype;
  const fillText = proto.fillText;
  const clearRect = proto.clearRect;
  proto.clearRect = function (...a) {
    this.canvas.__texts = [];
    this.canvas.__draws = (this.canvas.__draws || 0) + 1;
    (this.canvas.__times ||= []).push(performance.now());
    return clearRect.apply(this, a);
  };
  proto.fillText = function (t, ...a) {
    (this.canvas.__texts ||= []).push(String(t));
    return fillText.call(this, t, ...a);
  };
}

// The colour [r, g, b, a] of CSS pixel (x, y) of a canvas, read from its backing store.
export function pixel(locator, x, y) {
  return locator.evaluate((c, [px, py]) => {
    const r = Math.round((c.width / c.clientWidth) * 4) / 4;
    const d = c.getContext('2d').getImageData(Math.floor(px * r), Math.floor(py * r), 1, 1).data;
    return [d[0], d[1], d[2], d[3]];
  }, [x, y]);
}

export const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

// Opaque and within tol of want in each channel.
export const near = (got, want, tol = 3) => got[3] === 255 && want.every((v, i) => Math.abs(got[i] - v) <= tol);
