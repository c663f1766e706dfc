import { defineConfig } from 'vitest/config';

// Browser benchmarks: real host, real chromium; they print tables and assert nothing about speed.
export default defineConfig({
  test: {
    root: '.',
    include: ['bench/browser/*.bench-run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
