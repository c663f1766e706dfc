import { defineConfig } from 'vitest/config';

// Benchmarks against the real host (in chromium, or flooded from a network namespace); they
// print tables and assert nothing about speed.
export default defineConfig({
  test: {
    root: '.',
    include: ['bench/**/*.bench-run.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 600_000,
    hookTimeout: 120_000,
  },
});
