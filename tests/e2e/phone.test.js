// The page as a paired phone runs it: the phone server's mark on <html> and a key in the
// address. The test server does not check the key; the page's phone rules are what counts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifact, launch, startServer, SERVER } from './harness.js'

describe.skipIf(!SERVER)('the page on a phone', () => {
  let server
  let browser
  let page

  beforeAll(async () => {
    server = await startServer()
    browser = await launch()
    const context = await browser.newContext({
      viewport: { width: 390, height: 760 },
      isMobile: true,
      hasTouch: true,
    })
    // The mark must be there before the page's deferred scripts run, once <html> is parsed.
    await context.addInitScript(() =>
      document.addEventListener('readystatechange', () => document.documentElement.setAttribute('data-remote', ''), {
        once: true,
      }),
    )
    page = await context.newPage()
    await page.goto(server.url + '/#key=phone-key-1')
    await page.waitForSelector('body[data-loaded="state"]')
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('shows no welcome, no project or footer buttons, and keeps the key in the address', async () => {
    expect(new URL(page.url()).hash).toBe('#key=phone-key-1')
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor()
    expect(await page.getByRole('heading', { name: 'Tovo Code', level: 1 }).count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Добавить проект' }).count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Открыть на телефоне' }).count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Настройки' }).count()).toBe(0)
    await page.screenshot({ path: artifact('phone.png') })
  })

  it('keeps its own chat-list view and leaves the computer\u2019s alone', async () => {
    await page.getByRole('button', { name: 'Фильтр и группировка' }).click()
    await page.getByRole('menuitemradio', { name: 'По состоянию' }).click()
    await page.keyboard.press('Escape')
    const stored = await page.evaluate(() => localStorage.getItem('set:chat_view'))
    expect(JSON.parse(stored)).toMatchObject({ group: 'state' })
    expect((await server.call('state')).settings.chat_view).toBe(null)
  })

  it('has no settings shortcut', async () => {
    await page.keyboard.press('Control+Comma')
    expect(await page.getByRole('dialog').count()).toBe(0)
  })
})
