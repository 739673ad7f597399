// The page's lint: eslint's recommended rules, two-space indents, and no sink that turns text
// into markup or code in the page's own sources. `npm run lint` runs it through the tree's
// eslint.config.js, which also lints the real-window tests and the benchmarks' scripts with
// `nodeScripts`.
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

// Scripts that run under node (and may build pages of their own): the rules for FILES.
export function nodeScripts(files) {
  return [
    { ...js.configs.recommended, files },
    {
      files,
      languageOptions: { sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
      // A clean-up that may find its process or window already gone ends in an empty catch.
      rules: { ...style, 'no-empty': ['error', { allowEmptyCatch: true }] },
    },
  ];
}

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
