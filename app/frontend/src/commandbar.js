// Command bar: the input under the top bar and the page's message line. Enter runs the text;
// "/" (outside text fields) and Ctrl+L focus the input; links pasted anywhere outside a text
// field are added as if submitted.
import { h } from './dom.js';
import { effect } from './store.js';
import { message } from './message.js';
import { parseLinkGroups } from './format.js';
import { addLinks, runCommand } from './commands.js';
import { pageEnv as env } from './pageenv.js';

const NOT_TEXT = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);

function isTextField(el) {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && !NOT_TEXT.has(el.type);
}

export function commandBar() {
  const input = h('input', {
    id: 'cmd-input',
    type: 'text',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: 'paste a link, or type help',
    'aria-describedby': 'cmd-out',
  });
  const output = h('output', { id: 'cmd-out', class: 'cmd-out', 'aria-live': 'polite' },
    () => message.get()?.text ?? '');
  effect(() => {
    output.classList.toggle('bad', message.get()?.bad === true);
  });

  const submit = (event) => {
    event.preventDefault();
    const text = input.value;
    input.value = '';
    runCommand(env, text);
  };
  const form = h('form', { class: 'cmd', onsubmit: submit },
    h('label', { class: 'prompt', for: 'cmd-input' }, 'WENDARO', h('span', null, '>')),
    input,
    h('span', { class: 'hint', 'aria-hidden': 'true' }, h('kbd', null, '/'), ' focus ', h('kbd', null, h('span', { class: 'sym' }, '\u21b5')), ' run'),
    output,
  );

  window.addEventListener('keydown', (event) => {
    const slash = event.key === '/' && !isTextField(document.activeElement);
    const ctrlL = event.ctrlKey && (event.key === 'l' || event.key === 'L');
    if (!slash && !ctrlL) return;
    event.preventDefault();
    input.focus();
  });
  window.addEventListener('paste', (event) => {
    if (isTextField(event.target)) return;
    const text = event.clipboardData?.getData('text/plain') ?? '';
    if (parseLinkGroups(text).length === 0) return;
    event.preventDefault();
    addLinks(env, text);
  });

  return h('div', { class: 'cmd-wrap' }, form);
}
