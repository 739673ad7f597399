// Download list: the left column of the main area, one row per download in list order.
//
// Rows are keyed by id and kept across every change: an event updates the texts and classes
// of its row in place (so focus and selection survive), at most once per animation frame for
// all the events of that frame. Selection changes are applied at once. Many new rows at once
// (the first list of a thousand downloads) are made a screenful first, the rest in the frames
// after: a row costs WebKit its style whether it is in view or not.
import { h } from './dom.js';
import { effect } from './store.js';
import { state } from './data.js';
import {
  DASH,
  formatDuration,
  formatRate,
  formatSize,
  hostOf,
  progressPercent,
  rowNumber,
  shownName,
  stateWord,
} from './format.js';
import { listKeyAction } from './listkeys.js';
import { onItemFrame, shownItem } from './frames.js';
import { removeDownload, toggleDownload } from './actions.js';

export function percentText(p) {
  if (p === null) return DASH;
  return p >= 100 ? `${p.toFixed(0)}%` : `${p.toFixed(1)}%`;
}

export function originText(item) {
  const urls = Array.isArray(item.urls) ? item.urls : [];
  let text = hostOf(urls[0]);
  if (urls.length > 1) text += ` \u00b7 ${urls.length} sources`;
  const size = typeof item.size === 'number' ? ` / ${formatSize(item.size)}` : '';
  return `${text} \u00b7 ${formatSize(item.done)}${size}`;
}

const STATUSES = ['queued', 'running', 'paused', 'completed', 'failed'];

// New rows made in one pass: first what the window's height holds (rows are at least 62 px
// high), then, from the second frame after, ROWS_PER_FRAME a frame, so the frame that shows the
// first ones has nothing else to paint.
const ROW_HEIGHT = 62;
const ROWS_PER_FRAME = 200;

function firstRows() {
  return Math.ceil((globalThis.innerHeight || 2000) / ROW_HEIGHT) + 1;
}

function setText(node, value) {
  if (node.data !== value) node.data = value;
}

// The elements of a row, made once and cloned for every row (much cheaper than building
// each row element by element). Every text sits in its own text node.
let rowTemplate = null;

function rowShape() {
  const blank = () => document.createTextNode('');
  return h('li', { class: 'row', role: 'option', 'aria-selected': 'false', tabindex: '-1' },
    h('span', { class: 'num' }, blank()),
    h('div', { class: 'name' }, h('b', null, blank()), h('small', null, blank())),
    h('div', { class: 'prog' }, h('div', { class: 'bar', 'aria-hidden': 'true' }, h('i')), h('span', { class: 'pct' }, blank())),
    h('div', { class: 'speed' }, h('span', null, blank()), h('small', null, blank())),
    h('div', null, h('span', { class: 'tag' }, blank())),
  );
}

// One row's elements, and the values last written to them, so an update touches only what
// changed.
class Row {
  constructor(item) {
    rowTemplate ??= rowShape();
    const el = rowTemplate.cloneNode(true);
    // Walked by sibling links: the shape above has no other nodes between them.
    const num = el.firstChild;
    const name = num.nextSibling;
    const prog = name.nextSibling;
    const speed = prog.nextSibling;
    const state = speed.nextSibling;
    el.dataset.id = String(item.id);
    this.el = el;
    this.item = item;
    this.numText = num.firstChild;
    this.name = name.firstChild;
    this.nameText = this.name.firstChild;
    this.originText = name.lastChild.firstChild;
    this.fill = prog.firstChild.firstChild;
    this.pctText = prog.lastChild.firstChild;
    this.speed = speed;
    this.rate = speed.firstChild;
    this.rateText = this.rate.firstChild;
    this.eta = speed.lastChild;
    this.etaText = this.eta.firstChild;
    this.tag = state.firstChild;
    this.tagText = this.tag.firstChild;
    this.status = null;
    this.title = undefined;
    this.width = null;
    this.position = -1;
    this.selected = false;
    this.update();
  }

  setPosition(position) {
    if (position === this.position) return;
    this.position = position;
    setText(this.numText, rowNumber(position));
  }

  setSelected(selected) {
    if (selected === this.selected) return;
    this.selected = selected;
    this.el.classList.toggle('sel', selected);
    this.el.setAttribute('aria-selected', selected ? 'true' : 'false');
    this.el.tabIndex = selected ? 0 : -1;
  }

  // Brings the row's texts and classes to its download, writing only what changed.
  update() {
    const d = shownItem(this.item);
    const urls = Array.isArray(d.urls) ? d.urls : [];
    const fileName = typeof d.file_name === 'string' ? shownName(d.file_name) : null;
    setText(this.nameText, fileName ? fileName : hostOf(urls[0]));
    if (fileName !== this.title) {
      this.title = fileName;
      if (fileName === null) this.name.removeAttribute('title');
      else this.name.title = fileName;
    }
    setText(this.originText, originText(d));

    const p = progressPercent(d);
    setText(this.pctText, percentText(p));
    const width = `${p === null ? 0 : p}%`;
    if (width !== this.width) {
      this.width = width;
      this.fill.style.width = width;
    }

    const status = d.status;
    if (status !== this.status) {
      const cl = this.el.classList;
      for (const s of STATUSES) cl.toggle(s, s === status);
      this.tag.classList.toggle('on', status === 'running');
      this.tag.classList.toggle('bad', status === 'failed');
      this.rate.classList.toggle('dim', status !== 'running');
      this.eta.hidden = status !== 'running';
      this.status = status;
    }
    if (status === 'running') {
      setText(this.rateText, formatRate(d.snapshot?.rate));
      setText(this.etaText, formatDuration(d.snapshot?.eta_secs));
    } else {
      setText(this.rateText, status === 'failed' ? 'error' : DASH);
    }
    setText(this.tagText, `[${stateWord(status)}]`);
  }
}

function emptyState() {
  const box = [
    `\u250c${'\u2500'.repeat(14)}\u2510`,
    `\u2502  ${'\u2591'.repeat(10)}  \u2502`,
    `\u2514${'\u2500'.repeat(14)}\u2518`,
  ].join('\n');
  return h('div', { class: 'empty' },
    h('pre', { 'aria-hidden': 'true' }, box),
    h('p', { class: 'title' }, 'Nothing here yet.'),
    h('p', { class: 'dim' }, 'Paste a link into the bar above and press Enter.'),
  );
}

export function downloadList() {
  const rows = new Map(); // id -> Row
  const listbox = h('ul', { class: 'rows', role: 'listbox', 'aria-label': 'Downloads' });
  const empty = emptyState();
  const header = h('div', { class: 'cols', 'aria-hidden': 'true' },
    h('span', null, 'No'), h('span', null, 'File'), h('span', null, 'Progress'), h('span', null, 'Speed'), h('span', null, 'State'));
  const section = h('section', { class: 'list', 'aria-label': 'Downloads' }, header, listbox, empty);

  function showEmpty(isEmpty) {
    listbox.hidden = isEmpty;
    empty.hidden = !isEmpty;
  }

  // Brings the rows to the item list: new rows are made, gone ones dropped, the order and
  // the numbers follow the list. Rows already in place are not moved (a moved row would
  // lose the focus).
  let selectedRow = null;

  // Rows still to be made wait for a later pass (see ROWS_PER_FRAME).
  let restFrame = 0;

  function reconcile(items, budget = firstRows()) {
    const present = new Set();
    for (const item of items) present.add(item.id);
    // A row that leaves with the keyboard focus hands it to the selected row (the one the
    // removal selected), so the keys go on working.
    let focusLeft = false;
    for (const [id, row] of rows) {
      if (!present.has(id)) {
        focusLeft ||= row.el.contains(document.activeElement);
        row.el.remove();
        rows.delete(id);
      }
    }
    const selectedId = state.selectedId.peek();
    // Rows past the last one in place are gathered and put in with one insertion.
    const tail = document.createDocumentFragment();
    let cursor = listbox.firstChild;
    let made = 0;
    let waiting = false;
    items.forEach((item, position) => {
      let row = rows.get(item.id);
      if (row === undefined) {
        // Over the budget: made in a later pass, in its place, before the next row there is.
        if (made === budget) {
          waiting = true;
          return;
        }
        made++;
        row = new Row(item);
        rows.set(item.id, row);
        if (item.id === selectedId) {
          row.setSelected(true);
          selectedRow = row;
        }
      } else if (row.item !== item) {
        row.item = item;
        row.update();
      }
      row.setPosition(position);
      if (row.el === cursor) cursor = cursor.nextSibling;
      else if (cursor === null) tail.append(row.el);
      else listbox.insertBefore(row.el, cursor);
    });
    listbox.append(tail);
    showEmpty(items.length === 0);
    if (focusLeft) selectedRow?.el.focus();
    if (waiting && !restFrame) {
      restFrame = requestAnimationFrame(() => {
        restFrame = requestAnimationFrame(() => {
          restFrame = 0;
          reconcile(state.items.peek(), ROWS_PER_FRAME);
        });
      });
    }
  }

  // Every row there is to be made, now (a key moved to a row that was still to come).
  function completeRows() {
    if (rows.size < state.items.peek().length) reconcile(state.items.peek(), Infinity);
  }

  onItemFrame((changed, membership) => {
    if (membership) reconcile(state.items.peek());
    for (const id of changed) rows.get(id)?.update();
  }, { frame: 1 });

  effect(() => {
    const id = state.selectedId.get();
    const row = rows.get(id) ?? null;
    if (selectedRow !== null && selectedRow !== row) selectedRow.setSelected(false);
    selectedRow = row;
    row?.setSelected(true);
  });

  function itemOf(target) {
    const el = target instanceof Element ? target.closest('.row') : null;
    if (!el || !listbox.contains(el)) return null;
    return rows.get(Number(el.dataset.id))?.item ?? null;
  }

  function select(id) {
    state.selectedId.set(id);
    queueMicrotask(() => {
      if (!rows.has(id)) completeRows();
      rows.get(id)?.el.focus();
    });
  }

  listbox.addEventListener('click', (event) => {
    const item = itemOf(event.target);
    if (item) state.selectedId.set(item.id);
  });
  listbox.addEventListener('dblclick', (event) => {
    const item = itemOf(event.target);
    if (item) toggleDownload(item);
  });
  listbox.addEventListener('keydown', (event) => {
    if (!(event.target instanceof Element) || !event.target.classList.contains('row')) return;
    const items = state.items.peek();
    const action = listKeyAction(event.key, items.map((item) => item.id), state.selectedId.peek());
    if (action === null) return;
    event.preventDefault();
    if ('select' in action) select(action.select);
    else if ('toggle' in action) toggleDownload(rows.get(action.toggle)?.item);
    else if ('remove' in action) removeDownload(action.remove);
  });

  showEmpty(true);
  return section;
}
