// Renders the page's raster images from logo.svg with headless Chromium, so the drawing
// stays the one source. Run by hand after editing it (`node art/render.mjs`); the PNG
// files are kept in the repository, so building the page needs no browser.
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = (name) => fileURLToPath(new URL(name, import.meta.url))
const svg = readFileSync(here('logo.svg'), 'utf8')

// size, output, background (null keeps transparency)
const outputs = [
  [320, '../src/assets/logo.png', null],
  [32, '../src/assets/favicon.png', null],
  // The home-screen icon is opaque: phones draw their own rounded mask over it.
  [180, '../public/phone.png', '#3b4bd8'],
]

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium' })
try {
  for (const [size, out, background] of outputs) {
    const page = await browser.newPage({ viewport: { width: size, height: size } })
    const body = `<html><body style="margin:0;background:${background || 'transparent'}">` +
      svg.replace(/width="320" height="320"/, `width="${size}" height="${size}"`) + '</body></html>'
    await page.setContent(body)
    await page.screenshot({ path: here(out), omitBackground: !background, clip: { x: 0, y: 0, width: size, height: size } })
    await page.close()
  }
} finally {
  await browser.close()
}
