import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  bridgeNote, bridgeTitle, takenPortsNote, chosenNames, clampCount, interfaceLine, limitText, limitValue, networkMode, shownInterfaces, toggleName, withNetworkLimit,
} from '../../src/setupform.js';

test('count fields are held within their bounds; no number or 0 gives 1; fractions pass', () => {
  const cases = [
    ['40', 1, 16, 16], ['16', 1, 16, 16], ['3', 1, 16, 3], ['0', 1, 16, 1], ['', 1, 16, 1], ['  ', 1, 16, 1],
    ['abc', 1, 16, 1], ['-4', 1, 16, 1], ['2.5', 1, 16, 2.5], ['100', 1, 64, 64], ['64', 1, 64, 64], [' 7 ', 1, 64, 7],
  ];
  for (const [text, lo, hi, sent] of cases) assert.equal(clampCount(text, lo, hi), sent, `"${text}" in ${lo}..${hi}`);
});

test('network mode and the names chosen in it', () => {
  assert.equal(networkMode(null), 'auto');
  assert.equal(networkMode({ networks: { mode: 'system' } }), 'system');
  assert.deepEqual(chosenNames({ networks: { mode: 'only', names: ['eth0'] } }), ['eth0']);
  assert.deepEqual(chosenNames({ networks: { mode: 'auto', names: ['eth0'] } }), []);
  assert.deepEqual(toggleName(['a', 'b', 'c'], 'b'), ['a', 'c']);
  assert.deepEqual(toggleName(['a', 'c'], 'b'), ['a', 'c', 'b']);
});

test('interface rows: shown adapters and their small line', () => {
  const list = [
    { name: 'eth0', up: true, addrs: ['10.0.0.2'] },
    { name: 'down0', up: false, addrs: ['10.0.1.2'] },
    { name: 'bare0', up: true, addrs: [] },
    { name: 'wl0', up: true, addrs: ['fe80::1'] },
  ];
  assert.deepEqual(shownInterfaces(list).map((f) => f.name), ['eth0', 'wl0']);
  const cases = [
    [{ medium: 'wifi', link_bps: 866700000, has_gateway: true }, 'wifi · 867 Mbit'],
    [{ medium: 'ethernet', link_bps: 1e9, has_gateway: true }, 'ethernet · 1000 Mbit'],
    [{ medium: 'other', link_bps: 0, has_gateway: false }, 'other · no way out'],
    [{ medium: 'ethernet', link_bps: 10e9, has_gateway: false }, 'ethernet · 10000 Mbit · no way out'],
  ];
  for (const [f, line] of cases) assert.equal(interfaceLine(f), line);
});

test('per-network limits: above 0 set, 0 removes the entry', () => {
  const limits = { eth0: 1024, wl0: 2048 };
  assert.deepEqual(withNetworkLimit(limits, 'eth0', 0), { wl0: 2048 });
  assert.deepEqual(withNetworkLimit(limits, 'usb0', 512), { eth0: 1024, wl0: 2048, usb0: 512 });
  assert.deepEqual(limits, { eth0: 1024, wl0: 2048 });
});

test('browser note with and without a port', () => {
  assert.equal(
    bridgeNote({ port: 47611 }),
    'Listening on 127.0.0.1:47611, reachable from this computer only. Paste this code into the extension to pair it:',
  );
  assert.equal(bridgeNote({ port: null }), 'The browser link is off: its port is taken by another program.');
});

test('ports passed over, named with their holders where known', () => {
  const cases = [
    [{ port: 47610, taken: [] }, '', 'Listening on 127.0.0.1:47610.'],
    [{ port: 47610 }, '', 'Listening on 127.0.0.1:47610.'],
    [{ port: 47611, taken: [{ port: 47610, account: 'mallory' }] },
      'Port 47610 (held by the account mallory) is taken by another program: an extension set to it sends its links there, not here.',
      'Listening on 127.0.0.1:47611. Port 47610 (held by the account mallory) is taken by another program: an extension set to it sends its links there, not here.'],
    [{ port: 47612, taken: [{ port: 47610, account: null }, { port: 47611, account: 'eve' }] },
      'Ports 47610, 47611 (held by the account eve) are taken by other programs: an extension set to one of them sends its links there, not here.',
      'Listening on 127.0.0.1:47612. Ports 47610, 47611 (held by the account eve) are taken by other programs: an extension set to one of them sends its links there, not here.'],
    [{ port: null }, '', 'The browser link is off: its port is taken by another program.'],
    [{ port: null, taken: [{ port: 47610, account: 'mallory' }, { port: 47611, account: null }] },
      'Ports 47610 (held by the account mallory), 47611 are taken by other programs: an extension set to one of them sends its links there, not here.',
      'The browser link is off: its port is taken by another program. Ports 47610 (held by the account mallory), 47611 are taken by other programs: an extension set to one of them sends its links there, not here.'],
  ];
  for (const [bridge, note, title] of cases) {
    assert.equal(takenPortsNote(bridge), note);
    assert.equal(bridgeTitle(bridge), title);
  }
});

test('limit fields: what they show and what they send', () => {
  for (const [bps, shown] of [[0, ''], [undefined, ''], [2097152, '2.0 MiB'], [1000, '1000 B'], [1572864, '1.5 MiB']]) {
    assert.equal(limitText(bps), shown);
  }
  const cases = [
    ['', 0], ['   ', 0], ['off', 0], ['none', 0], ['0', 0], ['1.5m', 1572864], ['2 m/s', 2097152], ['500k', 512000],
    ['10 mbps', null], ['fast', null],
  ];
  for (const [text, sent] of cases) assert.equal(limitValue(text), sent, `"${text}"`);
});
