// The page as the desktop window runs it: a stand-in for the shell's bridge carries its
// "call" command to the test server and the server's events to the "core" event, and
// records every command the page invokes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { desktopBridge as bridge, launch, startServer, SERVER, waitFor } from './harness.js'

describe.skipIf(!SERVER)('the page in the desktop window', () => {
  let server
  let browser
  let page
  const commands = () => page.evaluate(() => window.__commands)
  const updates = async () => (await commands()).filter((c) => c.startsWith('call:update_'))

  beforeAll(async () => {
    server = await startServer()
    browser = await launch()
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await context.addInitScript(bridge)
    page = await context.newPage()
    await page.goto(server.url + '/')
    await page.waitForSelector('body[data-loaded="state"]')
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('confirms the start to the updater, then asks for a check, and again on focus', async () => {
    await waitFor(async () => (await updates()).length >= 2, 'the start calls')
    expect(await updates()).toEqual(['call:update_alive', 'call:update_check'])
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await waitFor(async () => (await updates()).length === 3, 'the check on focus')
    expect((await updates())[2]).toBe('call:update_check')
  })

  it('moves the window from the headers, not from their buttons', async () => {
    const head = await page.locator('.side-head').boundingBox()
    const product = await page.locator('.side-head .product').boundingBox()
    await page.mouse.click(product.x + product.width + 8, head.y + head.height / 2)
    await page.getByRole('button', { name: 'Найти чат' }).click()
    await page.getByRole('button', { name: 'Найти чат' }).click()
    const drags = (await commands()).filter((c) => c.startsWith('window:'))
    expect(drags).toEqual(['window:start_dragging'])
  })

  it('adds a project through the native folder dialog and offers the browser panel', async () => {
    const path = server.folder('Десктоп')
    await page.evaluate((p) => (window.__folder = p), path)
    await page.getByRole('button', { name: 'Добавить проект' }).click()
    await page.locator('.pane-title', { hasText: 'Новая задача' }).waitFor()
    expect(await commands()).toContain('dialog:open')
    await page.getByRole('tab', { name: 'Браузер' }).waitFor()
    await page.keyboard.press('Control+Shift+KeyB')
    await waitFor(
      async () => (await page.getByRole('tab', { name: 'Браузер' }).getAttribute('aria-selected')) === 'true',
      'the browser panel',
    )
  })
})
