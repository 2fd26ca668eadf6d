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
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
}
