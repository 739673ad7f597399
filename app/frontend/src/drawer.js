// Setup drawer: laid over the whole window while the drawer-open flag is set and settings are
// loaded. Its slot in the app element takes no grid cell (display: contents). Every control acts
// at once; the fields show the settings as the native side last reported them.
import { effect, untrack } from './store.js';
import { h } from './dom.js';
import { api, refreshNetworks, state } from './data.js';
import { ACCENTS, look, setAccent, setReducedMotion, setTheme } from './look.js';
import { pickFolder } from './ipc.js';
import { message, showMessage } from './message.js';
import { patchSettings, showRefusal } from './commands.js';
import { pageEnv } from './pageenv.js';
import { closeDrawer, drawerOpen } from './draweropen.js';
import { copyText } from './clipboard.js';
import {
  MODE_NOTES, bridgeNote, takenPortsNote, chosenNames, clampCount, interfaceLine, limitText, limitValue, networkMode, shownInterfaces,
  toggleName, withNetworkLimit,
} from './setupform.js';
import { keyed, when } from './slot.js';

const ignore = () => {};

// A button with the role switch showing "[ON ] label" or "[OFF] label"; a click asks for the
// opposite of what on() shows.
function textSwitch(on, label, onAsk, attrs = {}) {
  return h(
    'button',
    { type: 'button', class: 'switch', role: 'switch', 'aria-checked': () => String(Boolean(on())), onclick: () => onAsk(!on()), ...attrs },
    h('span', { class: 'mark', 'aria-hidden': 'true' }, () => (on() ? '[ON ]' : '[OFF]')),
    label ? ` ${label}` : null,
  );
}

// A pill of radio buttons; options are [value, text]; checked() gives the current value.
function segmented(name, options, checked, onPick) {
  return h(
    'div',
    { class: 'seg', role: 'radiogroup', 'aria-label': name },
    options.map(([value, text]) =>
      h('button', { type: 'button', role: 'radio', 'aria-checked': () => String(checked() === value), onclick: () => onPick(value) }, text),
    ),
  );
}

function field(caption, control) {
  return h('label', { class: 'field' }, h('span', null, caption), control);
}

// A field whose value is rewritten from `value()` when new settings arrive, except while it holds
// text the user typed and has not sent yet (sending is the change event: Enter or leaving it).
// `input.showInForce()` puts back what is in force, for a value that was refused.
function settingsInput(props, value) {
  const input = h('input', props);
  input.showInForce = () => {
    input.value = untrack(value);
  };
  let editing = false;
  input.addEventListener('input', () => {
    editing = true;
  });
  input.addEventListener('change', () => {
    editing = false;
  }, true);
  effect(() => {
    const v = value();
    if (!editing) input.value = v;
  });
  return input;
}

// What the network rows show of the interfaces; the rows are rebuilt only when this changes, so a
// refresh with the same interfaces leaves the fields and the focus alone.
function interfacesKey(list) {
  return JSON.stringify(shownInterfaces(list));
}

function downloadsSection() {
  const settings = () => state.settings.get() || {};
  const dir = () => String(settings().download_dir ?? '');
  const pick = async (e) => {
    e.preventDefault();
    const chosen = await pickFolder(untrack(dir)).catch(() => null);
    if (typeof chosen === 'string') patchSettings(pageEnv, { download_dir: chosen });
  };
  // A count out of its bounds is sent held within them, and the message says what was set; one
  // the native side refuses (a fraction) leaves the field showing what is in force.
  const count = (caption, key, lo, hi) => {
    const input = settingsInput(
      {
        type: 'number',
        min: String(lo),
        max: String(hi),
        step: '1',
        onchange: async (e) => {
          const typed = e.target.value;
          const sent = clampCount(typed, lo, hi);
          if (!(await patchSettings(pageEnv, { [key]: sent }))) {
            input.showInForce();
          } else if ((typed.trim() === '' ? NaN : Number(typed)) !== sent) {
            showMessage(`${caption}: takes ${lo} to ${hi}, so ${sent} is set.`, true);
          }
        },
      },
      () => String(settings()[key] ?? ''),
    );
    return input;
  };
  const limit = settingsInput(
    {
      type: 'text',
      placeholder: 'off',
      onchange: (e) => {
        const value = limitValue(e.target.value);
        if (value === null) {
          showMessage('Speed limit: use a value like 500k or 2m.', true);
          limit.showInForce();
        } else {
          patchSettings(pageEnv, { speed_limit: value }).then((sent) => sent || limit.showInForce());
        }
      },
    },
    () => limitText(settings().speed_limit),
  );
  return h(
    'section',
    null,
    h('h3', { class: 'lbl' }, 'Downloads'),
    h(
      'label',
      { class: 'field', onclick: pick },
      h('span', null, 'Save to'),
      h('span', { class: 'folder' }, h('code', { class: 'path', title: dir }, h('span', null, dir)), h('button', { type: 'button' }, 'Change')),
    ),
    field('At the same time', count('At the same time', 'max_concurrent', 1, 16)),
    field('Most links per network', count('Most links per network', 'connections_per_network', 1, 64)),
    field('Speed limit', limit),
  );
}

function networksSection() {
  const settings = () => state.settings.get() || {};
  const mode = () => networkMode(settings());
  const setNetworks = (networks) => {
    patchSettings(pageEnv, { networks }).then(() => refreshNetworks().catch(ignore));
  };
  const pickMode = (m) => setNetworks(m === 'only' ? { mode: 'only', names: chosenNames(untrack(settings)) } : { mode: m });
  const row = (f) => {
    const label = String(f.label ?? '');
    const name = String(f.name ?? '');
    const limitInput = settingsInput(
      {
        type: 'text',
        class: 'lim',
        placeholder: 'no limit',
        'aria-label': `Speed limit for ${label}`,
        onchange: (e) => {
          const value = limitValue(e.target.value);
          if (value === null) {
            showMessage('Network limit: use a value like 500k or 2m.', true);
            limitInput.showInForce();
            return;
          }
          const limits = withNetworkLimit(untrack(settings).network_limits, name, value);
          patchSettings(pageEnv, { network_limits: limits }).then((sent) => sent || limitInput.showInForce());
        },
      },
      () => {
        const limits = settings().network_limits || {};
        return limitText(Object.prototype.hasOwnProperty.call(limits, name) ? limits[name] : 0);
      },
    );
    return h(
      'li',
      null,
      keyed(
        () => (mode() === 'only' ? 'switch' : 'tag'),
        (kind) => {
          if (kind === 'tag') return f.has_gateway ? h('span', { class: 'tag on' }, '[UP ]') : h('span', { class: 'tag' }, '[LAN]');
          const toggle = () => setNetworks({ mode: 'only', names: toggleName(chosenNames(untrack(settings)), name) });
          return textSwitch(() => chosenNames(settings()).includes(name), '', toggle);
        },
      ),
      h('div', { class: 'names' }, h('b', null, label), h('small', null, interfaceLine(f))),
      limitInput,
    );
  };
  return h(
    'section',
    null,
    h('h3', { class: 'lbl' }, 'Networks'),
    segmented('Which networks to use', [['auto', 'Automatic'], ['system', 'System route'], ['only', 'Choose']], mode, pickMode),
    h('p', { class: 'note' }, () => MODE_NOTES[mode()] || ''),
    h(
      'ul',
      { class: 'ifaces' },
      keyed(
        () => interfacesKey(state.interfaces.get()),
        (key) => {
          const frag = document.createDocumentFragment();
          for (const f of JSON.parse(key)) frag.append(row(f));
          return frag;
        },
      ),
    ),
  );
}

function browserSection() {
  const loadBridge = () =>
    api.bridge().then((b) => state.bridge.set(b), ignore);
  return h(
    'section',
    null,
    h('h3', { class: 'lbl' }, 'Browser'),
    keyed(
      () => state.bridge.get(),
      (b) => {
        const token = String(b.token ?? '');
        const frag = document.createDocumentFragment();
        const taken = takenPortsNote(b);
        if (taken) frag.append(h('p', { class: 'note bad' }, taken));
        frag.append(
          h('p', { class: 'note' }, bridgeNote(b)),
          h(
            'div',
            { class: 'folder' },
            h('code', { class: 'token', title: token }, token),
            h('button', { type: 'button', onclick: () => copyText(token).then(() => showMessage('Pairing code copied.'), ignore) }, 'Copy'),
          ),
          textSwitch(() => b.autostart === true, 'Start links from the browser right away', (want) => {
            showRefusal(pageEnv, api.setBridgeAutostart(want).then(loadBridge));
          }),
        );
        return frag;
      },
    ),
  );
}

function lookSection() {
  return h(
    'section',
    null,
    h('h3', { class: 'lbl' }, 'Look'),
    segmented('Theme', [['dark', 'Dark'], ['light', 'Light']], () => look.theme.get(), setTheme),
    h(
      'div',
      { class: 'swatches', role: 'radiogroup', 'aria-label': 'Accent colour' },
      ACCENTS.map((name) =>
        h(
          'button',
          { type: 'button', role: 'radio', 'data-swatch': name, 'aria-checked': () => String(look.accent.get() === name), onclick: () => setAccent(name) },
          h('span', { class: 'dot', 'aria-hidden': 'true' }),
          ` ${name}`,
        ),
      ),
    ),
    textSwitch(() => look.reducedMotion.get(), 'Reduce motion', setReducedMotion),
  );
}

// The page's messages that came while the drawer is open: the command output lies under the
// backdrop, so the drawer shows them too, under its header, wherever it is scrolled.
function drawerMessage() {
  const before = message.peek();
  const shown = () => {
    const m = message.get();
    return m && m !== before ? m : null;
  };
  return h(
    'output',
    { class: () => (shown()?.bad ? 'drawer-msg bad' : 'drawer-msg'), 'aria-live': 'polite', hidden: () => !shown() },
    () => shown()?.text ?? '',
  );
}

function drawer() {
  let panel = null;
  const scrim = h(
    'div',
    {
      class: 'scrim',
      onclick: (e) => {
        if (e.target === scrim) closeDrawer();
      },
    },
    (panel = h(
      'div',
      {
        class: 'drawer',
        role: 'dialog',
        'aria-modal': 'true',
        'aria-label': 'Setup',
        onkeydown: (e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            closeDrawer();
          }
        },
      },
      h('header', null, h('h2', null, 'Setup'), h('button', { type: 'button', class: 'round', 'aria-label': 'Close setup', onclick: closeDrawer }, h('span', { class: 'sym mono' }, '✕'))),
      drawerMessage(),
      downloadsSection(),
      networksSection(),
      browserSection(),
      lookSection(),
    )),
  );
  queueMicrotask(() => {
    if (!panel.isConnected) return;
    const first = panel.querySelector('button, input, select');
    if (first) first.focus();
  });
  refreshNetworks().catch(ignore);
  api.bridge().then((b) => state.bridge.set(b), ignore);
  return scrim;
}

export function setupDrawer() {
  return h('div', { class: 'drawer-slot' }, when(() => drawerOpen.get() && state.settings.get() !== null, drawer));
}
