// Build and test settings of the page: one script and one style sheet under /assets/, tests in jsdom.
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The shell embeds every file of dist/; source maps would only add weight there.
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    // The first screen test of a file also pays for transforming the route table's modules, which
    // took over 5 s (Vitest's default limit) on a busy two-core build machine.
    testTimeout: 20000,
    // Pin the build-time setting so the tests see its default whatever the caller's environment holds.
    env: { VITE_ANSWER_REVEAL_USERNAME: '' },
  },
});
