import js from '@eslint/js';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.strict,
  {
    files: ['src/**/*.{ts,tsx}'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['vite.config.ts', 'build/**/*.ts', 'scripts/**/*.{js,mjs,ts}', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
  {
    // The startup, About and Update pages are plain TypeScript over their own static markup;
    // the component framework and its icon set belong to the workspace script alone.
    files: ['src/shared/**', 'src/startup/**', 'src/about/**', 'src/update/**'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['preact', 'preact/*', 'lucide-preact'],
              message: 'Only the workspace uses Preact.',
            },
            {
              group: ['ably'],
              message: 'Load the realtime client through src/client/realtime.ts.',
            },
          ],
        },
      ],
    },
  },
  {
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
    },
  },
);
