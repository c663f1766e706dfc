// Which way the kiosk UI's imports may flow (`npm run lint:imports`, run by ./test.sh):
// main.tsx → app/ (the composition root) → shell/ → the screens' folders → the shared
// layers, and no module reaches itself again. Only these import rules are checked here;
// types are checked by tsc.
import babelParser from '@babel/eslint-parser';
import { createNodeResolver, importX } from 'eslint-plugin-import-x';

const shared = ['foundation', 'library', 'components', 'input', 'playback', 'credits', 'screen', 'session'];
const features = ['autodj', 'browse', 'guest_link', 'nowplaying', 'options', 'playlists', 'queue', 'radio', 'search', 'signin', 'updates'];
const dirs = (names) => names.map((n) => `./ui/${n}`);

const parserFor = (tsx) => ({
  parser: babelParser,
  parserOptions: {
    requireConfigFile: false,
    babelOptions: { babelrc: false, configFile: false, presets: [['@babel/preset-typescript', { isTSX: tsx, allExtensions: tsx }]] },
  },
});

export default [
  { ignores: ['**/*.test.ts', '**/*.test.tsx', 'node_modules/**', 'build*/**', 'dist/**'] },
  {
    files: ['ui/**/*.ts'],
    languageOptions: parserFor(false),
  },
  {
    files: ['ui/**/*.tsx'],
    languageOptions: parserFor(true),
  },
  {
    files: ['ui/**/*.ts', 'ui/**/*.tsx'],
    plugins: { 'import-x': importX },
    settings: {
      'import-x/resolver-next': [createNodeResolver({ extensions: ['.ts', '.tsx', '.js'] })],
      'import-x/extensions': ['.ts', '.tsx', '.js'],
      'import-x/parsers': { '@babel/eslint-parser': ['.ts', '.tsx'] },
    },
    rules: {
      'import-x/no-cycle': ['error', { ignoreExternal: true }],
      'import-x/no-restricted-paths': ['error', {
        zones: [
          { target: dirs([...shared, ...features, 'shell']), from: './ui/app',
            message: 'ui/app is the composition root: only main.tsx mounts it.' },
          { target: [...dirs(shared), ...dirs(features)], from: './ui/shell',
            message: 'The shell shows the screens; screens and shared layers never reach up into it.' },
          { target: dirs(shared), from: dirs(features),
            message: 'Shared layers serve every screen and know none of them.' },
        ],
      }],
    },
  },
];
