// The detail panel: everything about the selected download, updated in place as it changes.
import { h } from './dom.js';
import { computed, untrack } from './store.js';
import { historyOf, seriesSlot, speedFigures, state } from './data.js';
import { itemReader, startPasses } from './frames.js';
import {
  DASH,
  formatDuration,
  formatRate,
  formatSize,
  progressPercent,
  rowNumber,
  shownName,
  stateWord,
  verdictSentence,
} from './format.js';
import { showMessage } from './message.js';
import { removeDownload, revealDownload, toggleDownload } from './actions.js';
import { fileMap } from './filemap.js';
import { liveFlow } from './flow.js';
import { roundHalfUp } from './geometry.js';
import { copyText } from './clipboard.js';
import { keyed, repeat, when } from './slot.js';

const SHARED_UPLINK =
  'These networks reach the internet through the same router, so adding them up cannot go faster than one of them.';
const NOT_RESUMABLE = 'This server cannot resume. If the download is interrupted it starts again from the beginning.';

// "42.7%", "100.0%"; the dash without a percentage. Rounded to one decimal, a half going up.
export function percentText(pct) {
  if (pct === null || pct === undefined) return DASH;
  return `${(roundHalfUp(pct * 10) / 10).toFixed(1)}%`;
}

function stat(label, value, sub) {
  return h('div', { class: 'stat' }, h('span', { class: 'lbl' }, label), h('span', { class: 'val' }, value), h('span', { class: 'sub' }, sub));
}

function networksSection(snap) {
  const routes = () => snap()?.routes || [];
  const row = (i) => {
    const route = () => routes()[i] || {};
    const retrying = () => route().health === 'retrying';
    return h(
      'tr',
      { class: () => (retrying() ? 'bad' : null) },
      h(
        'td',
        { title: () => route().error || '' },
        () => route().label ?? '',
        keyed(
          () => (retrying() ? route().error || '' : null),
          (error) => h('small', null, error ? ` retrying: ${error}` : ' retrying'),
        ),
      ),
      h('td', null, () => formatRate(route().rate)),
      h('td', null, () => String(Number(route().connections) || 0)),
      h('td', null, () => formatSize(route().bytes)),
    );
  };
  const notes = () => {
    const s = snap() || {};
    const out = [];
    if (s.shared_uplink === true) out.push(SHARED_UPLINK);
    if (s.resumable === false) out.push(NOT_RESUMABLE);
    for (const n of Array.isArray(s.notes) ? s.notes : []) out.push(`${n}.`);
    return out;
  };
  return h(
    'section',
    { class: 'networks' },
    h('h3', { class: 'lbl' }, 'Networks'),
    h(
      'table',
      { class: 'nets' },
      h(
        'thead',
        null,
        h('tr', null, ['Network', 'Speed', 'Links', 'Carried'].map((t) => h('th', { scope: 'col' }, t))),
      ),
      h('tbody', null, repeat(() => routes().length, row)),
    ),
    h('p', { class: 'verdict' }, h('span', { class: 'lbl' }, 'Limit'), ' ', () => `${verdictSentence(snap()?.verdict)}.`),
    keyed(
      () => notes().join('\n'),
      () => {
        const frag = document.createDocumentFragment();
        for (const n of untrack(notes)) frag.append(h('p', { class: 'note' }, n));
        return frag;
      },
    ),
  );
}

// The handlers read the download when they run, outside any view.
function actions(read) {
  const status = () => read((d) => d.status);
  const completed = () => status() === 'completed';
  const primary = keyed(
    () => (completed() ? 'reveal' : status() === 'running' || status() === 'queued' ? 'Pause' : status() === 'failed' ? 'Try again' : 'Resume'),
    (kind) => {
      if (kind !== 'reveal') return h('button', { class: 'primary', type: 'button', onclick: () => read(toggleDownload) }, kind);
      return h('button', { class: 'primary', type: 'button', onclick: () => revealDownload(read((d) => d.id)) }, 'Show in folder');
    },
  );
  const copy = () => copyText(read(mainLinkOf)).then(() => showMessage('Link copied.'), () => {});
  const remove = () => removeDownload(read((d) => d.id));
  return h(
    'footer',
    { class: 'actions' },
    primary,
    h('button', { type: 'button', onclick: copy }, 'Copy link'),
    h('button', { class: 'danger', type: 'button', onclick: remove }, () => (completed() ? 'Remove from list' : 'Cancel and remove')),
  );
}

const mainLinkOf = (d) => (Array.isArray(d.urls) && d.urls.length ? String(d.urls[0]) : '');

// Everything here reads the download through `read`, so it all follows its updates.
function content(read) {
  const id = untrack(() => read((d) => d.id));
  const snap = () => read((d) => d.snapshot || null);
  const status = () => read((d) => d.status);
  const running = () => status() === 'running';
  const completed = () => status() === 'completed';
  const pct = () => read(progressPercent);
  const position = () => read((d) => state.items.get().findIndex((x) => x.id === d.id));

  const label = () => {
    let text = `${rowNumber(Math.max(0, position()))} · ${stateWord(status())}`;
    const phase = snap()?.phase;
    if (phase && phase !== 'downloading') text += ` · ${String(phase).replaceAll('_', ' ')}`;
    return text;
  };
  const name = () => read((d) => shownName(d.file_name));
  const link = () => read(mainLinkOf);
  const sources = () => {
    const s = snap();
    return s ? Number(s.sources) || 0 : read((d) => (Array.isArray(d.urls) ? d.urls.length : 0));
  };

  const frag = document.createDocumentFragment();
  frag.append(
    h('header', null, h('p', { class: 'lbl' }, label), h('h2', { title: name }, name), h('p', { class: 'dim url', title: link }, link)),
    h(
      'div',
      { class: 'stats' },
      stat('Done', () => percentText(pct()), () => read((d) => `${formatSize(d.done)} / ${formatSize(d.size)}`)),
      stat('Speed', () => (running() ? formatRate(snap()?.rate) : DASH), () => `${formatDuration(snap()?.eta_secs)} left`),
      stat('Links', () => String(Number(snap()?.connections) || 0), () => {
        const n = sources();
        return `${n} ${n === 1 ? 'source' : 'sources'}`;
      }),
    ),
    h(
      'section',
      { class: 'map' },
      h('h3', { class: 'lbl' }, 'File map'),
      fileMap(() => {
        const p = pct();
        return {
          map: Array.isArray(snap()?.map) ? snap().map : [],
          completed: completed(),
          label: `File map, ${p === null ? 0 : roundHalfUp(p)} percent complete`,
        };
      }),
    ),
    liveFlow({
      snapshot: snap, running, history: () => historyOf(id), speed: () => speedFigures(id),
      seriesSlot: (routeId) => seriesSlot(id, routeId),
    }),
    when(() => snap() !== null, () => networksSection(snap)),
    keyed(
      () => read((d) => (d.error ? String(d.error) : null)),
      (error) => h('p', { class: 'err', role: 'alert' }, error),
    ),
    actions(read),
  );
  return frag;
}

export function detailPanel() {
  startPasses();
  const aside = h('aside', { class: 'detail', 'aria-label': 'Selected download' });
  const selected = computed(() => {
    const id = state.selectedId.get();
    return state.items.get().find((it) => it.id === id) || null;
  });
  aside.append(
    keyed(
      () => selected.get() || false,
      (item) => {
        // Another download shows from the panel's top: its name and state first.
        aside.scrollTop = 0;
        return item ? content(itemReader(item)) : h('p', { class: 'dim pad' }, 'Select a download to see how it is doing.');
      },
    ),
  );
  return aside;
}
