import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  formatSize,
  formatRate,
  formatDuration,
  progressPercent,
  rowNumber,
  parseRate,
  hostOf,
  parseLinkGroups,
  stateWord,
  verdictSentence,
  shortVerdict,
  shownName,
} from '../../src/format.js';

const TiB = 1024 ** 4;

function table(fn, rows) {
  for (const [input, expected] of rows) {
    assert.deepEqual(fn(input), expected, `${fn.name}(${JSON.stringify(input) ?? String(input)})`);
  }
}

test('formatSize picks the unit before rounding and rounds halves up', () => {
  table(formatSize, [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1280, '1.3 KiB'],
    [1536, '1.5 KiB'],
    [102_400, '100 KiB'],
    [102_297, '99.9 KiB'],
    [102_374, '100.0 KiB'],
    [1_048_575, '1024 KiB'],
    [1_048_576, '1.0 MiB'],
    [1.5 * 1024 ** 3, '1.5 GiB'],
    [2048 * TiB, '2048 TiB'],
    [null, '—'],
    [undefined, '—'],
    [NaN, '—'],
    [Infinity, '—'],
    ['1024', '—'],
  ]);
});

test('formatRate is at least 0 B/s', () => {
  table(formatRate, [
    [2_097_152, '2.0 MiB/s'],
    [1, '1 B/s'],
    [1.5, '2 B/s'],
    [1280, '1.3 KiB/s'],
    [0, '0 B/s'],
    [0.5, '0 B/s'],
    [-5, '0 B/s'],
    [null, '0 B/s'],
    [undefined, '0 B/s'],
    [NaN, '0 B/s'],
    [Infinity, '0 B/s'],
    [-Infinity, '0 B/s'],
  ]);
});

test('formatDuration rounds to seconds and drops seconds above an hour', () => {
  table(formatDuration, [
    [0, '0s'],
    [59, '59s'],
    [59.4, '59s'],
    [59.5, '1m 00s'],
    [60, '1m 00s'],
    [187, '3m 07s'],
    [3599, '59m 59s'],
    [3599.5, '1h 00m'],
    [3600, '1h 00m'],
    [3659, '1h 00m'],
    [90_061, '25h 01m'],
    [-3, '0s'],
    [-0.5, '0s'],
    [null, '—'],
    [NaN, '—'],
    [Infinity, '—'],
  ]);
});

test('progressPercent', () => {
  table(progressPercent, [
    [{ status: 'completed', size: 0, done: 0 }, 100],
    [{ status: 'completed', size: null, done: 5 }, 100],
    [{ status: 'running', size: 1000, done: 427 }, 42.7],
    [{ status: 'running', size: 3, done: 1 }, 100 / 3],
    [{ status: 'running', size: 1000, done: 0 }, 0],
    [{ status: 'running', size: 1000, done: 1500 }, 100],
    [{ status: 'running', size: 0, done: 0 }, null],
    [{ status: 'running', size: null, done: 4096 }, null],
    [{ status: 'paused', done: 4096 }, null],
  ]);
});

test('row numbers have at least two digits', () => {
  table(rowNumber, [[0, '01'], [8, '09'], [9, '10'], [98, '99'], [99, '100'], [1233, '1234']]);
});

test('parseRate reads 1024-based speeds and refuses every other form', () => {
  table(parseRate, [
    ['off', 0],
    ['OFF', 0],
    ['  none \t', 0],
    ['0', 0],
    ['0.4', 0],
    ['100', 100],
    ['100b', 100],
    ['100 b/s', 100],
    ['100/s', 100],
    ['500k', 512_000],
    ['500 KB', 512_000],
    ['500kib', 512_000],
    ['2m', 2_097_152],
    ['2mb', 2_097_152],
    ['2 MiB', 2_097_152],
    ['2MiB/s', 2_097_152],
    ['2 m/s', 2_097_152],
    ['\u00a02m\u3000', 2_097_152],
    ['1.5 MiB/s', 1_572_864],
    ['1g', 1_073_741_824],
    ['', null],
    ['   ', null],
    ['k', null],
    ['500kbps', null],
    ['1,5m', null],
    ['.5m', null],
    ['5.', null],
    ['-1', null],
    ['+1', null],
    ['1e3', null],
    ['2 mbit', null],
    ['2 m /s', null],
    ['2 m b', null],
    ['\u00852m', null],
    [null, null],
  ]);
});

test('hostOf', () => {
  table(hostOf, [
    ['https://a.test/f.iso', 'a.test'],
    ['HTTPS://Mirror.EXAMPLE.org/x', 'mirror.example.org'],
    ['https://a.test:443/x', 'a.test'],
    ['http://a.test:80/x', 'a.test'],
    ['https://a.test:8443/x', 'a.test:8443'],
    ['http://user:pw@a.test/x', 'a.test'],
    ['http://[2001:DB8::1]:8080/x', '[2001:db8::1]:8080'],
    ['https://bücher.test/', 'xn--bcher-kva.test'],
    ['not a link', ''],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ]);
});

test('parseLinkGroups', () => {
  table(parseLinkGroups, [
    ['https://a.test/f.iso | https://b.test/f.iso', [['https://a.test/f.iso', 'https://b.test/f.iso']]],
    ['https://a.test/f.iso|https://b.test/f.iso', [['https://a.test/f.iso', 'https://b.test/f.iso']]],
    ['https://a.test/1 https://a.test/2', [['https://a.test/1'], ['https://a.test/2']]],
    ['https://a.test/1\nhttps://a.test/2', [['https://a.test/1'], ['https://a.test/2']]],
    ['https://a.test/1\r\n\r\n\n  \nhttps://a.test/2\r', [['https://a.test/1'], ['https://a.test/2']]],
    ['see https://a.test/x, please', [['https://a.test/x,']]],
    ['https://a.test/x |', [['https://a.test/x']]],
    ['https://a.test/a|b', [['https://a.test/a']]],
    ['one | two', []],
    ['just words', []],
    ['https:// http://', []],
    ['HTTP://A.test/X', [['HTTP://A.test/X']]],
    ['ftp://a.test/x https://b.test/y', [['https://b.test/y']]],
    [
      'https://a.test/1 | https://b.test/1 | https://c.test/1\nhttps://d.test/2',
      [['https://a.test/1', 'https://b.test/1', 'https://c.test/1'], ['https://d.test/2']],
    ],
    ['', []],
    [null, []],
  ]);
});

test('state words, verdict sentences and short verdicts', () => {
  table(stateWord, [
    ['queued', 'WAIT'],
    ['running', 'RUN'],
    ['paused', 'HOLD'],
    ['completed', 'DONE'],
    ['failed', 'FAIL'],
    ['unknown', ''],
    ['constructor', ''],
    [null, ''],
  ]);
  table(verdictSentence, [
    ['network', 'The network path is the limit'],
    ['server_per_connection', 'The server caps each connection; extra connections are adding speed'],
    ['server_refusing', 'The server refuses more connections'],
    ['server_single_stream', 'The server cannot split or resume this file: one connection only'],
    ['disk', 'The disk cannot write faster'],
    ['user_limit', 'Your speed limit is the limit'],
    ['toString', ''],
    [undefined, ''],
  ]);
  table(shortVerdict, [
    ['network', 'network path'],
    ['server_per_connection', 'server, per link'],
    ['server_refusing', 'server refuses links'],
    ['server_single_stream', 'server, one link only'],
    ['disk', 'disk'],
    ['user_limit', 'your speed limit'],
    ['', ''],
  ]);
});

test('shownName turns every direction control into "_" and leaves other text alone', () => {
  table(shownName, [
    ['Invoice_2026\u202efdp.exe', 'Invoice_2026_fdp.exe'],
    ['a\u202ab\u202bc\u202cd\u202de', 'a_b_c_d_e'],
    ['a\u2066b\u2067c\u2068d\u2069e', 'a_b_c_d_e'],
    ['a\u200eb\u200fc\u061cd', 'a_b_c_d'],
    ['r\u00e9sum\u00e9 \u0645\u0644\u0641.pdf', 'r\u00e9sum\u00e9 \u0645\u0644\u0641.pdf'],
    ['', ''],
    [null, ''],
  ]);
});
