// Helpers of the page tests for the command bar, the list and the bars.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBrowser } from './page-harness.js';

// One browser for a test file, and one fresh page at a time: fresh(setup, {width, height})
// closes the page before, opens the built page with the fake native side (`setup` scripts its
// manager) and waits until start-up has read the networks. Page errors fail the next fresh()
// and close().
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
        async fresh(setup = null, size = {}) {
            await closeSession();
            browser ??= await startBrowser();
            session = await browser.open({ setup, ...size });
            await session.page.waitForFunction(() => globalThis.__fakeNative.calls.some((c) => c.cmd === 'routes'));
            return session.page;
        },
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

// Screenshots go to the build folder (beside the built page), or to the system's temp folder.
export function screenshotDir() {
    const dist = process.env.WENDARO_PAGE_DIST;
    const dir = dist ? path.resolve(dist, '..', '..', 'screenshots') : path.join(process.env.TMPDIR ?? '/tmp', 'wendaro-screenshots');
    fs.mkdirSync(dir, { recursive: true });
    return dir;
}

export async function screenshot(page, name) {
    await page.screenshot({ path: path.join(screenshotDir(), `${name}.png`) });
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

// The calls the fake native side received, in order.
export function calls(page) {
    return page.evaluate(() => globalThis.__fakeNative.calls.map((c) => JSON.parse(JSON.stringify(c))));
}
