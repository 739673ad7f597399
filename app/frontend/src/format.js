// Display texts and readings of user input, shared by every part of the page.
// Pure functions: no state, no page elements, never a thrown error. Sizes and
// rates are in units of 1024 (KiB, MiB, ...), both when shown and when read.
//
// White space, wherever text is trimmed or cut here, is JavaScript's \s set
// (tab, LF, VT, FF, CR, space, every Unicode space separator, U+2028, U+2029
// and U+FEFF; not U+0085), which String.prototype.trim uses too.

export const DASH = '\u2014';

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

function isFiniteNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Bytes -> "1023 B", "1.3 KiB", "100 KiB", "1024 KiB", "2048 TiB"; DASH for an
// absent or non-finite value. The unit is chosen before rounding, so a value
// just under a unit step reads 1024 of the smaller unit.
export function formatSize(bytes) {
  if (!isFiniteNumber(bytes)) return DASH;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // toFixed picks the larger of two equally near results, so an exact half
  // rounds up (1.25 -> "1.3"); byte counts scaled by 1024 are exact binary
  // fractions, so the halves they give really are halves.
  const decimals = unit === 0 || value >= 100 ? 0 : 1;
  return `${value.toFixed(decimals)} ${UNITS[unit]}`;
}

// Bytes per second -> "2.0 MiB/s"; always at least "0 B/s" (absent, zero,
// below 1, not a number or not finite).
export function formatRate(bytesPerSecond) {
  if (!isFiniteNumber(bytesPerSecond) || bytesPerSecond < 1) return '0 B/s';
  return `${formatSize(bytesPerSecond)}/s`;
}

function twoDigits(n) {
  return n < 10 ? `0${n}` : String(n);
}

// Seconds -> "59s", "3m 07s", "25h 01m" (hours are not folded into days;
// leftover seconds above an hour are dropped); DASH when absent or not finite.
export function formatDuration(seconds) {
  if (!isFiniteNumber(seconds)) return DASH;
  const t = Math.max(0, Math.round(seconds));
  if (t < 60) return `${t}s`;
  if (t < 3600) return `${Math.floor(t / 60)}m ${twoDigits(t % 60)}s`;
  return `${Math.floor(t / 3600)}h ${twoDigits(Math.floor((t % 3600) / 60))}m`;
}

// A download's position in the list (0 for the first) as the list and the detail panel number
// it: from 1, with at least two digits (01, 99, 100).
export function rowNumber(position) {
  return String(position + 1).padStart(2, '0');
}

// Progress of one download (an ItemView) in percent, 0..100 and unrounded, or
// null when it cannot be told (size absent or 0). Completed is always 100.
export function progressPercent(item) {
  if (item == null) return null;
  if (item.status === 'completed') return 100;
  if (!isFiniteNumber(item.size) || item.size === 0) return null;
  const done = isFiniteNumber(item.done) ? item.done : 0;
  return Math.min((done * 100) / item.size, 100);
}

const RATE_FORM = /^([0-9]+(?:\.[0-9]+)?)\s*([kmg])?(?:b|ib)?(?:\/s)?$/;
const RATE_MULTIPLIER = { k: 1024, m: 1024 ** 2, g: 1024 ** 3 };

// A typed speed ("500k", "2 MiB/s", "1.5m", "off") -> whole bytes per second,
// 0 meaning no limit; null when the text has any other form.
export function parseRate(text) {
  if (typeof text !== 'string') return null;
  const t = text.trim().toLowerCase();
  if (t === 'off' || t === 'none' || t === '0') return 0;
  const m = RATE_FORM.exec(t);
  if (m === null) return null;
  const multiplier = m[2] === undefined ? 1 : RATE_MULTIPLIER[m[2]];
  return Math.round(Number(m[1]) * multiplier);
}

// The host of a link as the URL standard writes it (lower case, ASCII form,
// IPv6 in brackets, a port only when it is not the scheme's default); empty
// text for an absent, empty or unparsable link.
export function hostOf(link) {
  if (typeof link !== 'string' || link === '') return '';
  try {
    return new URL(link).host;
  } catch {
    return '';
  }
}

// Marks, embeddings, overrides and isolates that change the order in which a
// name reads ("Invoice_2026\u202Efdp.exe" would show as "Invoice_2026exe.pdf").
const DIRECTION_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

// A download's name as the page shows it: each direction control becomes "_",
// as the saved file's name has it; anything but text gives empty text.
export function shownName(name) {
  return typeof name === 'string' ? name.replace(DIRECTION_CONTROLS, '_') : '';
}

const LINK = /^https?:\/\/./i;

// Link groups in pasted text: each line with a "|" is one group of all its
// links (main link first, then mirrors); every link of a line without "|" is a
// group of its own. Pieces are cut at "|" and at white space only, and kept as
// written; pieces that are not http(s) links are dropped.
export function parseLinkGroups(text) {
  if (typeof text !== 'string') return [];
  const groups = [];
  for (const line of text.split(/[\r\n]+/)) {
    const links = line.split(/\s*\|\s*|\s+/).filter((piece) => LINK.test(piece));
    if (links.length === 0) continue;
    if (line.includes('|')) groups.push(links);
    else for (const link of links) groups.push([link]);
  }
  return groups;
}

function table(entries) {
  return Object.freeze(Object.assign(Object.create(null), entries));
}

// Status -> the word of the state tag ("[RUN]") and the detail header.
export const STATE_WORDS = table({
  queued: 'WAIT',
  running: 'RUN',
  paused: 'HOLD',
  completed: 'DONE',
  failed: 'FAIL',
});

// Verdict -> the sentence of the detail panel's verdict line.
export const VERDICT_SENTENCES = table({
  network: 'The network path is the limit',
  server_per_connection: 'The server caps each connection; extra connections are adding speed',
  server_refusing: 'The server refuses more connections',
  server_single_stream: 'The server cannot split or resume this file: one connection only',
  disk: 'The disk cannot write faster',
  user_limit: 'Your speed limit is the limit',
});

// Verdict -> the few words the live flow shows after "limit: ".
export const SHORT_VERDICTS = table({
  network: 'network path',
  server_per_connection: 'server, per link',
  server_refusing: 'server refuses links',
  server_single_stream: 'server, one link only',
  disk: 'disk',
  user_limit: 'your speed limit',
});

function lookUp(words, key) {
  return typeof key === 'string' && key in words ? words[key] : '';
}

// Lookups that give empty text for a status or verdict without a row.
export function stateWord(status) {
  return lookUp(STATE_WORDS, status);
}

export function verdictSentence(verdict) {
  return lookUp(VERDICT_SENTENCES, verdict);
}

export function shortVerdict(verdict) {
  return lookUp(SHORT_VERDICTS, verdict);
}
