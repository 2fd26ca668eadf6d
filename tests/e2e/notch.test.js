// The notch window's page, with a stand-in for the shell's bridge that also carries the
// shell's notch events, and the page's clock in the test's hands.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { desktopBridge, launch, startServer, SERVER } from './harness.js'

// The desktop bridge, plus the shell events: window.__emit(name, payload) delivers one.
function notchBridge() {
  window.__handlers = {}
  const listen = window.__TOVO__.listen
  window.__TOVO__.listen = (event, handler) => {
    if (event === 'core') return listen(event, handler)
    ;(window.__handlers[event] ??= []).push(handler)
    return () => {}
  }
  window.__emit = (event, payload) => (window.__handlers[event] ?? []).forEach((h) => h(payload))
}

describe.skipIf(!SERVER)('the notch page', () => {
  let server
  let browser
  let page
  const open = () => page.locator('#notch-more').count()
  const commands = () => page.evaluate(() => window.__commands)

  beforeAll(async () => {
    server = await startServer()
    browser = await launch()
    const context = await browser.newContext({ viewport: { width: 600, height: 400 }, locale: 'ru-RU' })
    await context.addInitScript(desktopBridge)
    await context.addInitScript(notchBridge)
    page = await context.newPage()
    // The page's time moves only when a test moves it. Installed a minute early: on a loaded
    // machine more than a second can pass before the pause, which must lie ahead.
    await page.clock.install({ time: new Date('2026-01-10T11:59:00') })
    await page.clock.pauseAt(new Date('2026-01-10T12:00:01'))
    await page.goto(server.url + '/#notch')
    await page.locator('.notch-strip').waitFor()
    await page.clock.runFor(50)
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('asks for the cut-out, and fits the window to the strip', async () => {
    await expect.poll(commands).toContain('notch_cut')
    await expect.poll(commands).toContain('notch_fit')
    await expect.poll(() => page.locator('.notch-strip').textContent()).toContain('Модель не выбрана')
  })

  it('opens 120 ms after the pointer came and closes 350 ms after it left', async () => {
    await page.evaluate(() => window.__emit('notch-hover', true))
    await page.clock.runFor(119)
    expect(await open()).toBe(0)
    await page.clock.runFor(1)
    await expect.poll(open).toBe(1)
    await page.evaluate(() => window.__emit('notch-hover', false))
    await page.clock.runFor(349)
    expect(await open()).toBe(1)
    await page.clock.runFor(1)
    await expect.poll(open).toBe(0)
    // Leaving within 120 ms of coming never opens it.
    await page.evaluate(() => window.__emit('notch-hover', true))
    await page.clock.runFor(60)
    await page.evaluate(() => window.__emit('notch-hover', false))
    await page.clock.runFor(500)
    expect(await open()).toBe(0)
  })

  it('stays open when pinned by a click, and Esc closes it and hands the focus back', async () => {
    await page.locator('.notch-strip').click()
    await expect.poll(open).toBe(1)
    await page.evaluate(() => window.__emit('notch-hover', false))
    await page.clock.runFor(1000)
    expect(await open()).toBe(1)
    await page.keyboard.press('Escape')
    await expect.poll(open).toBe(0)
    expect(await commands()).toContain('notch_blur')
  })

  it('opens pinned and focused on the shortcut', async () => {
    await page.evaluate(() => window.__emit('notch-key'))
    await expect.poll(open).toBe(1)
    expect(await page.evaluate(() => document.activeElement?.className)).toContain('notch-strip')
    await page.evaluate(() => window.__emit('notch-hover', false))
    await page.clock.runFor(1000)
    expect(await open()).toBe(1)
  })
})
