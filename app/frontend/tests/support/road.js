// Helpers of the page tests for the command bar, the list and the bars.
import assert from 'node:assert/strict';
import { startBrowser } from './page-harness.js';
import { openSession } from './page-session.js';

// One browser for a test file, and one fresh page at a time: fresh(setup) closes the page
// before, opens the built page with the fake native side (`setup` scripts its manager) and
// waits for start-up. shot(name) keeps a screenshot of it in the build folder, calls(cmd) gives
// the calls the fake received. Page errors fail the next fresh() and close().
export function pages() {
  let browser = null;
  let session = null;
  const closeSession = async () => {
    if (!session) return;
    const { errors } = session;
    await session.close();
    session = null;
    assert.deepEqual(errors.map((e) => e.message), [], 'errors in the page');
  };
  return {
    async fresh(setup = null) {
      await closeSession();
      browser ??= await startBrowser();
      session = await openSession(browser, { setup });
      return session.page;
    },
    shot: (name) => session.shot(name),
    calls: (cmd) => session.calls(cmd),
    async close() {
      try {
        await closeSession();
      } finally {
        await browser?.close();
      }
    },
  };
}

// Retries fn until it stops throwing, for up to `ms`; the last failure is thrown.
export async function eventually(fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await fn();
    } catch (error) {
      if (Date.now() > end) throw error;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }
}

// Every list row as the user reads it.
export function rowTexts(page) {
  return page.$$eval('.list [role="option"]', (rows) => rows.map((row) => {
    const visible = (el) => el && !el.hidden && el.offsetParent !== null;
    const eta = row.querySelector('.speed small');
    return {
      num: row.querySelector('.num').textContent,
      name: row.querySelector('.name b').textContent,
      origin: row.querySelector('.name small').textContent,
      pct: row.querySelector('.pct').textContent,
      speed: [row.querySelector('.speed span').textContent, visible(eta) ? eta.textContent : null].filter((x) => x !== null).join(' / '),
      tag: row.querySelector('.tag').textContent,
    };
  }));
}
