// The page benchmarks: browser scripts over the test server, run from ui/ (whose packages
// they use) by bench/page.sh. They print figures; they are not tests.
import { fileURLToPath } from 'node:url'

const here = fileURLToPath(new URL('.', import.meta.url))
const ui = fileURLToPath(new URL('../ui/node_modules/', import.meta.url))

export default {
  root: here,
  resolve: { alias: { 'playwright-core': ui + 'playwright-core/index.mjs' } },
  test: {
    include: ['*_page.js'],
    environment: 'node',
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
}
