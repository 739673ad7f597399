// What the list and the detail panel do to one download, through the native commands. The
// answers are not waited for; a refusal is shown in the message line.
import { api } from './data.js';
import { toggleCommand } from './listkeys.js';
import { showRefusal } from './commands.js';
import { pageEnv } from './pageenv.js';
import { showMessage } from './message.js';

// Pauses a running or queued download, resumes a paused or failed one; a completed one is
// left alone.
export function toggleDownload(item) {
  const command = toggleCommand(item?.status);
  if (command === null) return;
  showRefusal(pageEnv, api[command](item.id));
}

// Shows a completed download's file in the file manager. A path for an answer: no file manager
// took the file and its folder went to xdg-open, which may have nothing to show it with.
export function revealDownload(id) {
  showRefusal(pageEnv, api.reveal(id).then((path) => {
    if (typeof path === 'string') showMessage(`No file manager answered; the file is at ${path}`);
  }));
}

// Takes the download off the list at once, without asking, and never asks for its file to be
// deleted.
export function removeDownload(id) {
  showRefusal(pageEnv, api.remove(id, false));
}
