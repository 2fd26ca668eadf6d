import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The built page is compiled into the executable (desktop/CMakeLists.txt) and served from
// there to the desktop windows and the phone; `npm run dev` serves it on 127.0.0.1:1430 for
// development builds of the shell.
export default defineConfig({
  plugins: [vue()],
  // Every component is written with <script setup>: Vue's options API stays out of the page's
  // script, which the first window parses before it shows anything.
  define: { __VUE_OPTIONS_API__: 'false' },
  base: '/',
  server: { host: '127.0.0.1', port: 1430, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // The page loads nothing remote. Dialogs and panels the first screen does not show are
    // chunks of their own (App.vue), loaded when first opened.
    chunkSizeWarningLimit: 2000,
    modulePreload: { polyfill: false },
  },
  test: {
    include: ['src/**/*.test.js'],
    environment: 'node',
    // Bounded on the monotonic clock instead (test-limit.js).
    setupFiles: ['./test-limit.js'],
    testTimeout: 0,
    hookTimeout: 0,
  },
})
