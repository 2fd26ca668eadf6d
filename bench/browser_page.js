// The in-app browser's page read (the script browser_read runs) in headless Chromium: a page
// of 5,000 links against an empty page, in the same run. The read numbers at most 250
// elements, so the figure to watch is how the read of the big page grows: the ratio of
// the two medians, against the 5,000 elements the big page holds.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { launch } from '../tests/e2e/harness.js'
import { pageScripts } from '../tests/e2e/fixture/scripts.js'
import { startSite } from '../tests/e2e/fixture/site.js'

const RUNS = 15

let site
let browser
let page

beforeAll(async () => {
  site = await startSite()
  browser = await launch()
  page = await browser.newPage()
})
afterAll(async () => {
  await browser?.close()
  await site?.stop()
})

const readScript = () => pageScripts([{ site: `127.0.0.1:${site.port}`, body: 'read' }])[0]

async function timeRead(path, script) {
  await page.goto(site.url + path)
  const times = []
  let answer
  for (let i = 0; i < RUNS; i++) {
    const t = await page.evaluate(async (s) => {
      const start = performance.now()
      const a = (0, eval)(s)
      return { ms: performance.now() - start, more: a.more, items: a.items.length }
    }, script)
    times.push(t.ms)
    answer = t
  }
  times.sort((a, b) => a - b)
  return { median: times[Math.floor(RUNS / 2)], answer }
}

it('reads a page of 5,000 elements against an empty page', async () => {
  const script = readScript()
  const empty = await timeRead('/empty', script)
  const big = await timeRead('/big', script)
  expect(big.answer).toMatchObject({ items: 250, more: 4750 })
  console.log(
    `browser_read: empty page ${empty.median.toFixed(2)} ms, 5,000 elements ${big.median.toFixed(2)} ms, ` +
      `ratio ${(big.median / Math.max(empty.median, 0.01)).toFixed(1)} (elements ratio 5000)`,
  )
})
