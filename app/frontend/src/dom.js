// DOM builder. Text from outside (names, links, errors, paths) only ever becomes text nodes or
// attribute values here; nothing parses markup.
import { effect } from './store.js';

// Properties set on the element itself rather than as attributes (their live value matters).
const PROPERTIES = new Set(['value', 'checked', 'selected', 'indeterminate']);

// Writes only what differs from the element's current value: a write of the same value still
// costs the page a style recalculation and a repaint.
function setProp(el, key, value) {
  if (key === 'class') {
    const next = value == null || value === false ? '' : String(value);
    if (el.className !== next) el.className = next;
  } else if (key === 'style') {
    if (typeof value === 'string') {
      if (el.getAttribute('style') !== value) el.setAttribute('style', value);
    } else if (value) {
      for (const [name, v] of Object.entries(value)) {
        if (v == null || v === false) {
          if (el.style.getPropertyValue(name) !== '') el.style.removeProperty(name);
        } else if (el.style.getPropertyValue(name) !== String(v)) {
          el.style.setProperty(name, String(v));
        }
      }
    }
  } else if (PROPERTIES.has(key)) {
    if (el[key] !== value) el[key] = value;
  } else if (value == null || value === false) {
    if (el.hasAttribute(key)) el.removeAttribute(key);
  } else {
    const next = value === true ? '' : String(value);
    if (el.getAttribute(key) !== next) el.setAttribute(key, next);
  }
}

function appendChild(el, child) {
  if (child == null || child === false || child === true) return;
  if (Array.isArray(child)) {
    for (const c of child) appendChild(el, c);
  } else if (typeof child === 'function') {
    el.appendChild(text(child));
  } else if (typeof child === 'object' && 'nodeType' in child) {
    el.appendChild(child);
  } else {
    el.appendChild(document.createTextNode(String(child)));
  }
}

// h(tag, props, ...children)
// props: `class`, any attribute, `on<event>` listeners (onclick, onKeyDown: the name after "on",
// lower-cased; only functions, or null for none), `style` (an object of CSS properties, custom
// properties included, or a text), `ref` (called with the element). A function as a prop value
// (other than a listener or ref) makes it live: an effect sets it again whenever what the
// function reads changes.
// children: nodes, strings and numbers (as text), arrays, null/false (nothing), functions (live
// text, as `text`).
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (key === 'ref') continue;
      if (key.length > 2 && key.startsWith('on')) {
        // Only functions: a text here would become an inline handler, that is code.
        if (value == null || value === false) continue;
        if (typeof value !== 'function') throw new TypeError(`h: ${key} takes a function`);
        el.addEventListener(key.slice(2).toLowerCase(), value);
      } else if (typeof value === 'function') {
        effect(() => setProp(el, key, value()));
      } else {
        setProp(el, key, value);
      }
    }
  }
  appendChild(el, children);
  if (props && typeof props.ref === 'function') props.ref(el);
  return el;
}

// A text node whose content follows fn (null and undefined show as empty text).
export function text(fn) {
  const node = document.createTextNode('');
  effect(() => {
    const value = fn();
    const next = value == null ? '' : String(value);
    if (node.data !== next) node.data = next;
  });
  return node;
}
