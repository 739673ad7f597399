// The page's look: theme, accent and reduced motion, kept in local storage only and carried on
// the root element's data-theme, data-accent and data-motion attributes, by which alone the
// style sheet picks the palette. theme-init.js applies the stored look before the first paint;
// this module reads it again into reactive state and owns every later change.
import { signal } from './store.js';
import { state } from './data.js';

export const ACCENTS = ['neon', 'cyan', 'orange', 'green', 'pink', 'amber'];

const THEME_KEY = 'wendaro.theme';
const ACCENT_KEY = 'wendaro.accent';
const MOTION_KEY = 'wendaro.motion';

// The stored text, or fallback when the key is missing or storage throws.
export function readStored(key, fallback) {
  try {
    const value = globalThis.localStorage.getItem(key);
    return value == null ? fallback : value;
  } catch {
    return fallback;
  }
}

// Stores text under key; a failure is ignored (the change then holds for this page only).
export function writeStored(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // Storage missing or full.
  }
}

const storedTheme = readStored(THEME_KEY, 'dark');
const storedAccent = readStored(ACCENT_KEY, 'neon');

export const look = {
  theme: signal(storedTheme === 'light' ? 'light' : 'dark'),
  accent: signal(ACCENTS.includes(storedAccent) ? storedAccent : 'neon'),
  reducedMotion: signal(readStored(MOTION_KEY, '') === 'reduced'),
};

function rootElement() {
  return globalThis.document?.documentElement ?? null;
}

export function setTheme(theme) {
  rootElement()?.setAttribute('data-theme', theme);
  writeStored(THEME_KEY, theme);
  look.theme.set(theme);
  state.tick.update((n) => n + 1);
}

export function setAccent(accent) {
  rootElement()?.setAttribute('data-accent', accent);
  writeStored(ACCENT_KEY, accent);
  look.accent.set(accent);
  state.tick.update((n) => n + 1);
}

export function setReducedMotion(on) {
  const root = rootElement();
  if (on) root?.setAttribute('data-motion', 'reduced');
  else root?.removeAttribute('data-motion');
  writeStored(MOTION_KEY, on ? 'reduced' : '');
  look.reducedMotion.set(Boolean(on));
}
