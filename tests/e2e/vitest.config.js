// The browser tests of the page, run from ui/ (whose packages they use):
//   cd ui && TOVO_E2E_SERVER=... npx vitest run --config ../tests/e2e/vitest.config.js
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const ui = fileURLToPath(new URL('../../ui/node_modules/', import.meta.url))

export default {
  root: here,
  resolve: { alias: { 'playwright-core': ui + 'playwright-core/index.mjs' } },
  test: {
    include: ['*.test.js'],
    environment: 'node',
    // Vitest's own limits follow the wall clock; each test is bounded on the monotonic clock
    // instead (ui/test-limit.js), and each file by CTest.
    setupFiles: [fileURLToPath(new URL('../../ui/test-limit.js', import.meta.url))],
    env: { TOVO_TEST_LIMIT_MS: '180000' },
    testTimeout: 0,
    hookTimeout: 0,
    fileParallelism: false,
  },
}
