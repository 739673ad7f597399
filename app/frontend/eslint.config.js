// The page's lint (`npm run lint`): eslint's recommended rules, two-space indents, and no sink
// that turns text into markup or code in the page's own sources.
import js from '@eslint/js';
import globals from 'globals';

const style = {
  indent: ['error', 2, { SwitchCase: 1 }],
  'no-unused-vars': ['error', { ignoreRestSiblings: true }],
};

// Text from outside only ever becomes text nodes or attribute values (src/dom.js).
const noSinks = {
  'no-eval': 'error',
  'no-implied-eval': 'error',
  'no-new-func': 'error',
  'no-restricted-properties': [
    'error',
    ...['innerHTML', 'outerHTML', 'insertAdjacentHTML'].map((property) => ({
      property,
      message: 'Text becomes markup here: build elements with h() and text() of src/dom.js.',
    })),
    ...['write', 'writeln'].map((property) => ({
      object: 'document',
      property,
      message: 'Text becomes markup here: build elements with h() and text() of src/dom.js.',
    })),
  ],
};

export default [
  { ignores: ['node_modules/'] },
  js.configs.recommended,
  {
    files: ['src/**/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
    rules: { ...style, ...noSinks },
  },
  {
    files: ['theme-init.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
    rules: { ...style, ...noSinks },
  },
  {
    // The fake native side runs in the page and under node.
    files: ['tests/**/*.js', 'scripts/**/*.js', 'eslint.config.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
    rules: style,
  },
];
