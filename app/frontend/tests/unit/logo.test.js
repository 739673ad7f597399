import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { LOGO_SVG, LOGO_URL } from '../../src/logo.js';

test('the top bar mark is the icon drawing', () => {
  const icon = readFileSync(new URL('../../octopus.svg', import.meta.url), 'utf8');
  assert.equal(LOGO_SVG, icon);
  assert.equal(decodeURIComponent(LOGO_URL.slice('data:image/svg+xml,'.length)), icon);
});
