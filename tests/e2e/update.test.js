// The sidebar's update note against a snapshot that announces a downloaded version: while a
// chat runs it waits for the model and its button stays disabled; once no chat runs the
// button installs.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launch, openPage, startServer, SERVER } from './harness.js'

describe.skipIf(!SERVER)('the update note', () => {
  let server
  let browser
  let page
  let running = ['c1']

  beforeAll(async () => {
    server = await startServer()
    browser = await launch()
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU' })
    // The real snapshot, with a ready update and the running chats the test sets.
    await context.route('**/call/state', async (route) => {
      const res = await route.fetch()
      const body = await res.json()
      body.ok.update = { phase: 'ready', version: '0.2.1', notes: '', notice: '' }
      body.ok.running = running
      await route.fulfill({ response: res, json: body })
    })
    page = await context.newPage()
    await page.goto(server.url + '/')
    await page.waitForSelector('body[data-loaded="state"]')
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  const note = () => page.locator('.update-note')

  it('waits for the model while a chat runs, with the button disabled', async () => {
    await expect.poll(() => note().textContent()).toContain('Вышла версия 0.2.1')
    expect(await note().textContent()).toContain('Установится, когда модель закончит')
    expect(await note().getByRole('button', { name: 'Обновить' }).isDisabled()).toBe(true)
  })

  it('offers the install once no chat runs', async () => {
    running = []
    await page.reload()
    await page.waitForSelector('body[data-loaded="state"]')
    await expect.poll(() => note().textContent()).toContain('Приложение откроется заново')
    expect(await note().getByRole('button', { name: 'Обновить' }).isEnabled()).toBe(true)
  })
})
