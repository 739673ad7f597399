import { test } from 'node:test';
import assert from 'node:assert/strict';

import { listKeyAction, toggleCommand } from '../../src/listkeys.js';

const ROWS = [11, 12, 13, 14];

test('list keys', () => {
  const cases = [
    // key, rows, selected id, action
    ['ArrowDown', ROWS, 12, { select: 13 }],
    ['ArrowDown', ROWS, 14, { select: 14 }],
    ['ArrowDown', ROWS, null, { select: 12 }],
    ['ArrowDown', [11], null, { select: 11 }],
    ['ArrowUp', ROWS, 13, { select: 12 }],
    ['ArrowUp', ROWS, 11, { select: 11 }],
    ['ArrowUp', ROWS, null, { select: 11 }],
    ['Home', ROWS, 13, { select: 11 }],
    ['Home', ROWS, null, { select: 11 }],
    ['End', ROWS, 12, { select: 14 }],
    ['End', ROWS, null, { select: 14 }],
    [' ', ROWS, 12, { toggle: 12 }],
    ['Enter', ROWS, 12, { toggle: 12 }],
    ['Delete', ROWS, 13, { remove: 13 }],
    [' ', ROWS, null, null],
    ['Enter', ROWS, null, null],
    ['Delete', ROWS, null, null],
    ['Backspace', ROWS, 12, null],
    ['a', ROWS, 12, null],
    ['Tab', ROWS, null, null],
    // An id that left the list counts as no selection.
    ['ArrowDown', ROWS, 99, { select: 12 }],
    ['Delete', ROWS, 99, null],
    ['ArrowDown', [], null, null],
    ['End', [], 12, null],
  ];
  for (const [key, rows, selected, action] of cases) {
    assert.deepEqual(listKeyAction(key, rows, selected), action, `${JSON.stringify(key)} on ${rows} with ${selected}`);
  }
});

test('toggle rule', () => {
  const cases = [
    ['running', 'pause'],
    ['queued', 'pause'],
    ['paused', 'resume'],
    ['failed', 'resume'],
    ['completed', null],
    [undefined, null],
  ];
  for (const [status, command] of cases) assert.equal(toggleCommand(status), command, status);
});
