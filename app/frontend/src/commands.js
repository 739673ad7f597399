// What the command bar does with a submitted text, and the one way the page
// changes settings. DOM-free: everything it touches comes in through `env`:
//   api                 the page's command object (add, pause, resume,
//                       clearCompleted, setSettings), each returning a promise
//                       that rejects with the native side's text
//   items()             the downloads (ItemView objects) in list order
//   settings()          the loaded settings, or null before the first answer
//   showMessage(text, bad)
//   theme(), setTheme(name)   'dark' or 'light'
//   openSetup()         sets the drawer-open flag

import { formatRate, parseLinkGroups, parseRate } from './format.js';

export const HELP_TEXT =
  'Paste a link and press Enter. Mirrors: link | mirror. ' +
  'Commands: pause all \u00b7 resume all \u00b7 clear \u00b7 limit 2m \u00b7 limit off \u00b7 theme \u00b7 setup';
export const LIMIT_USAGE = 'Use: limit 500k, limit 2m, or limit off.';

// A rejection as the text to show: ipc rejects with the native side's bare
// text, which is shown unchanged.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Sends a call whose answer nobody waits for; a refusal's text is shown as a bad message.
export function showRefusal(env, promise) {
  Promise.resolve(promise).catch((error) => env.showMessage(errorText(error), true));
}

// Merges `patch` over the loaded settings (shallow: a map such as
// network_limits is replaced whole) and sends the whole object. Answers whether
// the native side accepted it; a refusal's text is shown as a bad message. The
// loaded settings change only when the settings event comes back.
export async function patchSettings(env, patch) {
  const loaded = env.settings();
  if (loaded == null) return false;
  try {
    await env.api.setSettings({ ...loaded, ...patch });
    return true;
  } catch (error) {
    env.showMessage(errorText(error), true);
    return false;
  }
}

// Adds every link group of `text` as one download, strictly one after another
// so they land in the order of the lines. Answers whether there was a group.
export async function addLinks(env, text) {
  const groups = parseLinkGroups(text);
  if (groups.length === 0) return false;
  let added = 0;
  for (const urls of groups) {
    try {
      await env.api.add({ urls });
      added += 1;
    } catch (error) {
      env.showMessage(errorText(error), true);
    }
  }
  if (added === 1) env.showMessage('Added 1 download.');
  else if (added > 1) env.showMessage(`Added ${added} downloads.`);
  return true;
}

// Sends `method` for each download of these statuses, in list order, without
// waiting for the answers; each refusal is shown when it comes.
function sendToEach(env, statuses, method) {
  for (const item of env.items()) {
    if (statuses.includes(item.status)) showRefusal(env, method.call(env.api, item.id));
  }
}

async function setLimit(env, argument) {
  const limit = parseRate(argument);
  if (limit === null) {
    env.showMessage(LIMIT_USAGE, true);
    return;
  }
  if (!(await patchSettings(env, { speed_limit: limit }))) return;
  env.showMessage(limit > 0 ? `Speed limit: ${formatRate(limit)}.` : 'Speed limit off.');
}

// Runs one submitted text: links first (any other words are then ignored),
// else the first word, in any case, is the command and the rest its argument.
export async function runCommand(env, text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return;
  if (await addLinks(env, trimmed)) return;

  const [word, ...rest] = trimmed.toLowerCase().split(/\s+/);
  const argument = rest.join(' ');
  switch (word) {
    case 'help':
    case '?':
      env.showMessage(HELP_TEXT);
      return;
    case 'pause':
      sendToEach(env, ['running', 'queued'], env.api.pause);
      env.showMessage('Paused everything.');
      return;
    case 'resume':
    case 'start':
      sendToEach(env, ['paused', 'failed'], env.api.resume);
      env.showMessage('Resumed everything.');
      return;
    case 'clear':
      try {
        await env.api.clearCompleted();
      } catch (error) {
        env.showMessage(errorText(error), true);
        return;
      }
      env.showMessage('Cleared finished downloads from the list. The files stay.');
      return;
    case 'limit':
      await setLimit(env, argument);
      return;
    case 'theme':
      if (argument === 'light' || argument === 'dark') env.setTheme(argument);
      else env.setTheme(env.theme() === 'dark' ? 'light' : 'dark');
      return;
    case 'setup':
    case 'settings':
      env.openSetup();
      return;
    default:
      env.showMessage(`Not a link or a command: \u201c${trimmed}\u201d. Type help.`, true);
  }
}
