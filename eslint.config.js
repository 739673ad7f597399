// The tree's script lint, which `npm run lint --prefix app/frontend` runs (the test command
// does): the page's own rules for app/frontend (app/frontend/eslint.config.js), and node's for
// the real-window tests and the benchmarks' scripts. It sits at the root so that eslint reaches
// all three folders; its packages are the page's (app/frontend/node_modules).
import page, { nodeScripts } from './app/frontend/eslint.config.js';

export default [
  { ignores: ['**/node_modules/', 'build*/'] },
  ...page.map((entry) => ({ ...entry, basePath: 'app/frontend' })),
  ...nodeScripts(['app/tests/window/**/*.js', 'app/tests/window/**/*.mjs', 'bench/**/*.mjs']),
];
