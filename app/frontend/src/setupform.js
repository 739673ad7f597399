// What the setup drawer reads from its fields and shows about networks and the browser link.
// Pure functions: no page elements.
import { formatRate, parseRate } from './format.js';

// A count field's value as sent: 1 for no number or 0, held within lo..hi; a fraction is
// left as it is (the native side refuses it).
export function clampCount(value, lo, hi) {
  const text = typeof value === 'string' ? value.trim() : value;
  const n = text === '' || text === null || text === undefined ? NaN : Number(text);
  const v = Number.isFinite(n) && n !== 0 ? n : 1;
  return Math.min(hi, Math.max(lo, v));
}

export const MODE_NOTES = {
  auto:
    'Uses every network that has its own way out. With one network, or while a VPN is on, routing is left to the system so nothing goes around the VPN.',
  system: 'Leaves routing to the operating system. One network at a time.',
  only: 'Uses exactly the networks you tick. A ticked adapter is used directly, even while a VPN is on.',
};

export function networkMode(settings) {
  return (settings && settings.networks && settings.networks.mode) || 'auto';
}

// The names ticked in the "only" mode; none in the other modes.
export function chosenNames(settings) {
  if (networkMode(settings) !== 'only') return [];
  const names = settings.networks.names;
  return Array.isArray(names) ? names : [];
}

// A name ticked or unticked: removed where it is, else appended; the others keep their order.
export function toggleName(names, name) {
  return names.includes(name) ? names.filter((n) => n !== name) : [...names, name];
}

// Adapters worth a row: up, with at least one address.
export function shownInterfaces(list) {
  return (list || []).filter((f) => f.up && Array.isArray(f.addrs) && f.addrs.length > 0);
}

// The small line under an adapter's label: "wifi · 867 Mbit · no way out".
export function interfaceLine(f) {
  let line = String(f.medium ?? '');
  if (f.link_bps) line += ` · ${Math.round(f.link_bps / 1e6)} Mbit`;
  if (!f.has_gateway) line += ' · no way out';
  return line;
}

// A copy of the per-network limits with name's entry set (above 0) or removed (0).
export function withNetworkLimit(limits, name, value) {
  const next = { ...(limits || {}) };
  if (value > 0) next[name] = value;
  else delete next[name];
  return next;
}

export function bridgeNote(bridge) {
  return bridge.port === null || bridge.port === undefined
    ? 'The browser link is off: its port is taken by another program.'
    : `Listening on 127.0.0.1:${bridge.port}, reachable from this computer only. Paste this code into the extension to pair it:`;
}

// The lower ports the browser link passed over because another program held them, with the
// holder's account when the system names it; empty when there were none. An extension still
// set to such a port hands its links to that program.
export function takenPortsNote(bridge) {
  const taken = Array.isArray(bridge?.taken) ? bridge.taken : [];
  if (taken.length === 0) return '';
  const ports = taken.map((t) => (t.account ? `${t.port} (held by the account ${t.account})` : String(t.port)));
  return taken.length === 1
    ? `Port ${ports[0]} is taken by another program: an extension set to it sends its links there, not here.`
    : `Ports ${ports.join(', ')} are taken by other programs: an extension set to one of them sends its links there, not here.`;
}

// The status bar's tooltip for the browser link.
export function bridgeTitle(bridge) {
  const taken = takenPortsNote(bridge);
  if (bridge?.port === null || bridge?.port === undefined) return `${bridgeNote({ port: null })}${taken ? ` ${taken}` : ''}`;
  return `Listening on 127.0.0.1:${bridge.port}.${taken ? ` ${taken}` : ''}`;
}

// A limit as its field shows it: empty for none, else the rate text without "/s" (2.0 MiB).
export function limitText(bytesPerSecond) {
  if (!bytesPerSecond) return '';
  return formatRate(bytesPerSecond).replace(/\/s$/, '');
}

// A limit field's text as bytes per second: 0 when blank, null when it does not read as a rate.
export function limitValue(text) {
  const t = String(text ?? '').trim();
  return t === '' ? 0 : parseRate(t);
}
