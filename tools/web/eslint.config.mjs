// The JavaScript check of the inspector's page, its Node tests and scripts, and the VS Code
// extension: ESLint's recommended rules (undefined and unused names, unreachable code, ...) and
// the layout the files are written in. Run from the top of the tree, as scripts/test.sh does:
//   tools/web/node_modules/.bin/eslint --config tools/web/eslint.config.mjs
import js from '@eslint/js';
import globals from 'globals';

const layout = {
  indent: ['error', 2, { SwitchCase: 1, flatTernaryExpressions: true, ignoredNodes: ['ConditionalExpression'] }],
  quotes: ['error', 'single', { avoidEscape: true }],
  semi: ['error', 'always'],
  'comma-dangle': ['error', 'always-multiline'],
  'max-len': ['error', { code: 120, ignoreUrls: true }],
  'eol-last': 'error',
  'no-trailing-spaces': 'error',
  'no-multiple-empty-lines': ['error', { max: 1 }],
  'object-curly-spacing': ['error', 'always'],
  'keyword-spacing': 'error',
  'space-infix-ops': 'error',
  'comma-spacing': 'error',
  'arrow-parens': ['error', 'always'],
  'brace-style': ['error', '1tbs', { allowSingleLine: true }],
};

export default [
  {
    files: ['tools/web/page/*.js', 'tools/web/*.mjs', 'tools/web/eslint.config.mjs', 'tests/web/**/*.mjs',
      'bench/webinspector_page.mjs', 'tools/vscode/extension.js'],
  },
  js.configs.recommended,
  {
    rules: {
      ...layout,
      eqeqeq: 'error',
      'no-var': 'error',
      'prefer-const': 'error',
      'no-unused-vars': ['error', { args: 'after-used' }],
    },
  },
  {
    files: ['tools/web/page/*.js'],
    languageOptions: { sourceType: 'module', globals: globals.browser },
  },
  {
    files: ['tools/web/*.mjs', 'tests/web/**/*.mjs', 'bench/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
  {
    // Scripts that drive the page in a browser: what they hand to page.evaluate runs there.
    files: ['tools/web/demo.mjs', 'tests/web/browser.test.mjs', 'bench/webinspector_page.mjs'],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ['tools/vscode/extension.js'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
];
