// ESLint over the page's code, its workers, its server and its tests (scripts/test-web.sh runs
// it from the repository's root with this file as its configuration).
import js from '@eslint/js';
import globals from 'globals';

export default [
  { ignores: ['**/node_modules/**', 'build/**'] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2022, sourceType: 'module' },
    rules: {
      'no-unused-vars': ['error', { argsIgnorePattern: '^_', caughtErrors: 'none' }],
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
    },
  },
  { files: ['web/site/app.js'], languageOptions: { globals: globals.browser } },
  { files: ['web/site/*-worker.js', 'web/site/catalogue-fetch.js'], languageOptions: { globals: globals.worker } },
  // Shared by the page and the workers: what both have.
  { files: ['web/site/messages.js', 'web/site/core-exports.js', 'web/site/port-bridge.js', 'web/site/simulated-port.js'],
    languageOptions: { globals: { ...globals.worker, ...globals.browser } } },
  { files: ['web/serve.mjs', 'tests/web/**/*.mjs', 'bench/*.mjs'], languageOptions: { globals: globals.node } },
  // Scripts the tests run inside the page.
  { files: ['tests/web/**/*.mjs'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
];
