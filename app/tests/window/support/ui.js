// Driving the page of a started program (harness.js) as a user would: waiting for what it
// shows, clicking and typing through WebDriver, sizing the window and switching the theme, and
// reading back screenshots.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitUntil } from './harness.js';
import { readPng } from './png.js';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const KEYS = { enter: '\uE007', delete: '\uE017', up: '\uE013', down: '\uE015' };

// The window sizes a user meets first: the default and the smallest the window allows.
export const SIZES = [{ width: 1180, height: 760 }, { width: 860, height: 560 }];
export const THEMES = ['dark', 'light'];
// Every size in every theme, each named like "860x560 light".
export const LOOKS = SIZES.flatMap((size) => THEMES.map((theme) => ({ ...size, theme, name: `${size.width}x${size.height} ${theme}` })));

// Helpers bound to the program `getApp()` gives at the time of each call (a test that restarts
// the program keeps using them).
export function driving(getApp) {
  const app = () => getApp();
  const wd = () => app().wd;

  // Polls a function body in the page until it gives something truthy.
  const until = (body, args = [], what = body, timeout = 20000) =>
    waitUntil(() => app().script(body, args), { timeout, interval: 100, what });

  const find = (selector, text = null) => until(`const [sel, text] = arguments;
    return [...document.querySelectorAll(sel)].find((el) => text === null || el.textContent.trim() === text) || null;`,
  [selector, text], `${selector} ${text ?? ''}`);

  const click = async (selector, text = null) => {
    const el = await find(selector, text);
    await wd().request('POST', wd().s(`/element/${el[ELEMENT]}/click`), {});
  };

  const type = async (selector, keys) => {
    const el = await find(selector);
    await wd().request('POST', wd().s(`/element/${el[ELEMENT]}/value`), { text: keys });
  };

  // Keys sent to whatever holds the keyboard focus now.
  const press = async (keys) => {
    const el = await wd().request('GET', wd().s('/element/active'));
    await wd().request('POST', wd().s(`/element/${el[ELEMENT]}/value`), { text: keys });
  };

  const clear = async (selector) => {
    const el = await find(selector);
    await wd().request('POST', wd().s(`/element/${el[ELEMENT]}/clear`), {});
  };

  // The window at this size and in this theme (switched with the top bar's theme button).
  const setLook = async ({ width, height, theme }) => {
    await wd().setRect({ width, height });
    await until('return innerWidth === arguments[0] && innerHeight === arguments[1];', [width, height], `${width}x${height}`);
    await app().script(`if (document.documentElement.dataset.theme !== arguments[0])
      document.querySelector('.top button.round').click();`, [theme]);
    await until('return document.documentElement.dataset.theme === arguments[0];', [theme], theme);
  };

  // What the window shows now, as pixels; saved as `name`.png in `folder` when both are given.
  const screenshot = async (folder, name) => {
    const bytes = Buffer.from(await wd().screenshot(), 'base64');
    if (folder && name) writeFileSync(join(folder, `${name}.png`), bytes);
    return readPng(bytes);
  };

  // The elements matching any of `selectors` whose text does not fit their box (cut, or
  // running into what stands beside it), as "selector: text".
  const cut = (selectors) => app().script(`
    const out = [];
    for (const sel of arguments[0]) {
      for (const el of document.querySelectorAll(sel)) {
        if (el.scrollWidth > el.clientWidth + 0.5) out.push(sel + ': ' + el.textContent);
      }
    }
    return out;`, [selectors]);

  return { until, find, click, type, press, clear, setLook, screenshot, cut };
}
