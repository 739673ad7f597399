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

const blank = () => document.createTextNode('');
const textIn = (el, selector) => el.querySelector(selector).firstChild;

// The list's columns, left to right; the header row, the rows and their grid are all made
// from this table. Each column has:
//   name      the class of its cell in every row
//   header    its text in the header row
//   width     its track in the grid of the header row and of every row: in a wide window, and
//             in one 1020 px wide or less
//   cell()    the cell's elements, for the row shape (the class is added to it)
//   bind(el)  the nodes of one row's copy of the cell that its writers use, and room for the
//             values last written to them
//   item(cell, d), position(cell, p)
//             bring the cell to its download d, to its place p in the list (from 0), writing
//             only what changed
const COLUMNS = [
  {
    name: 'num',
    header: 'No',
    width: ['34px', '28px'],
    cell: () => h('span', null, blank()),
    bind: (el) => ({ text: el.firstChild }),
    position: (cell, position) => setText(cell.text, rowNumber(position)),
  },
  {
    name: 'name',
    header: 'File',
    width: ['minmax(0, 1fr)', 'minmax(0, 1fr)'],
    cell: () => h('div', null, h('b', null, blank()), h('small', null, blank())),
    bind: (el) => ({ name: el.querySelector('b'), nameText: textIn(el, 'b'), originText: textIn(el, 'small'), title: undefined }),
    item(cell, d) {
      const urls = Array.isArray(d.urls) ? d.urls : [];
      const fileName = typeof d.file_name === 'string' ? shownName(d.file_name) : null;
      setText(cell.nameText, fileName ? fileName : hostOf(urls[0]));
      if (fileName !== cell.title) {
        cell.title = fileName;
        if (fileName === null) cell.name.removeAttribute('title');
        else cell.name.title = fileName;
      }
      setText(cell.originText, originText(d));
    },
  },
  {
    name: 'prog',
    header: 'Progress',
    width: ['150px', '110px'],
    cell: () => h('div', null, h('div', { class: 'bar', 'aria-hidden': 'true' }, h('i')), h('span', { class: 'pct' }, blank())),
    bind: (el) => ({ fill: el.querySelector('.bar i'), pctText: textIn(el, '.pct'), width: null }),
    item(cell, d) {
      const p = progressPercent(d);
      setText(cell.pctText, percentText(p));
      const width = `${p === null ? 0 : p}%`;
      if (width !== cell.width) {
        cell.width = width;
        cell.fill.style.width = width;
      }
    },
  },
  {
    name: 'speed',
    header: 'Speed',
    width: ['104px', '88px'],
    cell: () => h('div', null, h('span', null, blank()), h('small', null, blank())),
    bind: (el) => {
      const rate = el.querySelector('span');
      const eta = el.querySelector('small');
      return { rate, rateText: rate.firstChild, eta, etaText: eta.firstChild, running: null };
    },
    item(cell, d) {
      const running = d.status === 'running';
      if (running !== cell.running) {
        cell.running = running;
        cell.rate.classList.toggle('dim', !running);
        cell.eta.hidden = !running;
      }
      if (running) {
        setText(cell.rateText, formatRate(d.snapshot?.rate));
        setText(cell.etaText, formatDuration(d.snapshot?.eta_secs));
      } else {
        setText(cell.rateText, d.status === 'failed' ? 'error' : DASH);
      }
    },
  },
  {
    name: 'state',
    header: 'State',
    width: ['58px', '52px'],
    cell: () => h('div', null, h('span', { class: 'tag' }, blank())),
    bind: (el) => ({ tag: el.querySelector('.tag'), tagText: textIn(el, '.tag'), status: undefined }),
    item(cell, d) {
      if (d.status === cell.status) return;
      cell.status = d.status;
      cell.tag.classList.toggle('on', d.status === 'running');
      cell.tag.classList.toggle('bad', d.status === 'failed');
      setText(cell.tagText, `[${stateWord(d.status)}]`);
    },
  },
];

// The grid tracks of the columns, as the style sheet takes them (--list-cols in a wide window,
// --list-cols-narrow in a narrow one).
function gridColumns(narrow) {
  return COLUMNS.map((column) => column.width[narrow ? 1 : 0]).join(' ');
}

// The elements of a row, made once and cloned for every row (much cheaper than building
// each row element by element). Every text sits in its own text node.
let rowTemplate = null;

function rowShape() {
  const row = h('li', { class: 'row', role: 'option', 'aria-selected': 'false', tabindex: '-1' });
  for (const column of COLUMNS) {
    const cell = column.cell();
    cell.classList.add(column.name);
    row.append(cell);
  }
  return row;
}

// One row's elements, and the values last written to them, so an update touches only what
// changed.
class Row {
  constructor(item) {
    rowTemplate ??= rowShape();
    const el = rowTemplate.cloneNode(true);
    el.dataset.id = String(item.id);
    this.el = el;
    this.item = item;
    // Each column's nodes in this row, in the order of the columns, found by the cell's class.
    this.cells = COLUMNS.map((column) => column.bind(el.querySelector(`:scope > .${column.name}`)));
    this.status = null;
    this.position = -1;
    this.selected = false;
    this.update();
  }

  setPosition(position) {
    if (position === this.position) return;
    this.position = position;
    COLUMNS.forEach((column, i) => column.position?.(this.cells[i], position));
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
    if (d.status !== this.status) {
      const cl = this.el.classList;
      for (const s of STATUSES) cl.toggle(s, s === d.status);
      this.status = d.status;
    }
    COLUMNS.forEach((column, i) => column.item?.(this.cells[i], d));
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
  const header = h('div', { class: 'cols', 'aria-hidden': 'true' }, COLUMNS.map((column) => h('span', null, column.header)));
  const section = h('section', {
    class: 'list',
    'aria-label': 'Downloads',
    style: { '--list-cols': gridColumns(false), '--list-cols-narrow': gridColumns(true) },
  }, header, listbox, empty);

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
