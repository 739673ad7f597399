// The page's one message line (shown by the command bar under its input): one text and a
// `bad` flag, or null before the first message. Each message replaces the one before.
import { signal } from './store.js';

export const message = signal(null);

export function showMessage(text, bad = false) {
  message.set({ text: String(text), bad: Boolean(bad) });
}
