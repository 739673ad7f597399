import { test } from 'node:test';
import assert from 'node:assert/strict';

import { originText, percentText } from '../../src/list.js';

test('progress percentage', () => {
  const cases = [
    [null, '—'],
    [0, '0.0%'],
    [42.7, '42.7%'],
    [42.66, '42.7%'],
    [99.94, '99.9%'],
    [99.96, '100.0%'],
    [100, '100%'],
  ];
  for (const [p, text] of cases) assert.equal(percentText(p), text, String(p));
});

test('origin line', () => {
  const MiB = 1024 * 1024;
  const cases = [
    [{ urls: ['https://a.test/f.iso', 'https://b.test/f.iso'], size: 700 * MiB, done: 1.5 * MiB }, 'a.test · 2 sources · 1.5 MiB / 700 MiB'],
    [{ urls: ['https://a.test/f.iso'], size: null, done: 2048 }, 'a.test · 2.0 KiB'],
    [{ urls: ['https://a.test:8443/f.iso'], size: 0, done: 0 }, 'a.test:8443 · 0 B / 0 B'],
    [{ urls: ['not a link'], size: 10, done: 5 }, ' · 5 B / 10 B'],
    [{ urls: ['https://a.test/1', 'https://b.test/1', 'http://c.test/1'], done: 0 }, 'a.test · 3 sources · 0 B'],
  ];
  for (const [item, text] of cases) assert.equal(originText(item), text);
});
