import { defineConfig } from 'vitest/config';

// End-to-end and window suites: real host processes, real browsers, one file at a time.
export default defineConfig({
  test: {
    root: '.',
    include: ['tests/**/*.test.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
