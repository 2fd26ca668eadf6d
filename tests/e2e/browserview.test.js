// The browser panel of the desktop window against a stand-in bridge: the shell's `browser`
// command answers a state the test sets, and its `browser` event is the test's to send.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { desktopBridge, launch, startServer, SERVER, waitFor } from './harness.js'

// The desktop bridge, with the in-app browser played by the test.
function bridge() {
  window.__browserState = { tabs: [], active: null }
  window.__browserCalls = []
  window.__browserListeners = []
  const base = window.__TOVO__
  window.__TOVO__ = {
    async invoke(command, args) {
      if (command !== 'browser') return base.invoke(command, args)
      window.__browserCalls.push(args)
      return args.action === 'place' ? null : window.__browserState
    },
    listen(event, handler) {
      if (event !== 'browser') return base.listen(event, handler)
      window.__browserListeners.push(handler)
      return () => {}
    },
  }
}

describe.skipIf(!SERVER)('the browser panel', () => {
  let server
  let browser
  let page
  const calls = () => page.evaluate(() => window.__browserCalls)
  const places = async () => (await calls()).filter((c) => c.action === 'place').map((c) => c.args)
  const sendState = (state) =>
    page.evaluate((s) => {
      window.__browserState = s
      for (const h of window.__browserListeners) h({ state: s, model: false })
    }, state)
  const tab = { id: 1, url: 'https://example.com/', title: 'Пример', loading: false }

  beforeAll(async () => {
    server = await startServer()
    const project = await server.call('project_add', { path: server.folder('Сайт') })
    const chat = await server.call('chat_new', { project: project.id })
    await server.call('chat_text', { id: chat.id, title: 'Поиск', brief: '' })
    await server.call('setting', { key: 'welcome', value: '1' })
    browser = await launch()
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await context.addInitScript(desktopBridge)
    await context.addInitScript(bridge)
    page = await context.newPage()
    await page.goto(server.url + '/')
    await page.waitForSelector('body[data-loaded="state"]')
    await page.locator('.side-list .row-title', { hasText: 'Поиск' }).click()
    await page.getByRole('tab', { name: 'Браузер' }).click()
    await page.getByRole('textbox', { name: 'Адрес или запрос' }).waitFor()
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('places the page only when the placement changes, and hides it under a dialog', async () => {
    await waitFor(async () => (await places()).length >= 1, 'the first placement')
    expect((await places())[0].visible).toBe(false) // no tab with an address yet
    // Without a tab the field takes the focus once the shell has said so, and a field being
    // edited keeps its text.
    const field = page.getByRole('textbox', { name: 'Адрес или запрос' })
    await waitFor(() => field.evaluate((el) => el === document.activeElement), 'the focused field')
    await field.blur()
    await sendState({ tabs: [tab], active: 1 })
    await waitFor(async () => (await places()).at(-1).visible, 'the page shown')
    const shown = (await places()).at(-1)
    expect(shown.w).toBeGreaterThan(40)
    expect(shown.h).toBeGreaterThan(40)
    const count = (await places()).length
    await sendState({ tabs: [{ ...tab }], active: 1 })
    await page.waitForTimeout(300)
    expect((await places()).length).toBe(count)
    expect(await field.inputValue()).toBe('https://example.com/')

    await page.getByRole('button', { name: 'Выйти со всех сайтов' }).click()
    await page.getByText('Выйти со всех сайтов?').waitFor()
    await waitFor(async () => (await places()).at(-1).visible === false, 'the page hidden under the dialog')
    await page.getByRole('button', { name: 'Выйти', exact: true }).click()
    await waitFor(async () => (await calls()).some((c) => c.action === 'clear'), 'clear')
    await waitFor(async () => (await places()).at(-1).visible, 'the page shown again')
    expect((await places()).at(-1)).toEqual(shown)
  })

  it('sends typed text as it is, and the tab actions', async () => {
    const field = page.getByRole('textbox', { name: 'Адрес или запрос' })
    await field.fill('погода в Казани')
    await field.press('Enter')
    await waitFor(async () => (await calls()).some((c) => c.action === 'go'), 'go')
    expect((await calls()).find((c) => c.action === 'go').args).toEqual({ url: 'погода в Казани' })
    await page.getByRole('button', { name: 'Закрыть вкладку Пример' }).click()
    await page.getByRole('button', { name: 'Новая вкладка' }).click()
    await waitFor(async () => (await calls()).some((c) => c.action === 'open'), 'open')
    const actions = (await calls()).map((c) => c.action)
    expect(actions).toContain('close')
    expect((await calls()).find((c) => c.action === 'close').args).toEqual({ id: 1 })
    expect((await calls()).find((c) => c.action === 'open').args).toEqual({ url: '' })
  })

  // A reloaded page (its web process restarted) meets tabs the shell kept open, and a shell
  // slow to answer: the address line shows the open tab's address, and is not taken for a
  // new one.
  it('shows the address of the open tab after the page reloads', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await context.addInitScript(desktopBridge)
    await context.addInitScript(bridge)
    await context.addInitScript(() => {
      window.__browserState = { tabs: [{ id: 3, url: 'https://example.org/docs', title: 'Документы', loading: false }], active: 3 }
      const invoke = window.__TOVO__.invoke
      window.__TOVO__.invoke = (command, args) =>
        command === 'browser' && args.action === 'state'
          ? new Promise((r) => setTimeout(r, 400)).then(() => invoke(command, args))
          : invoke(command, args)
    })
    const reloaded = await context.newPage()
    await reloaded.goto(server.url + '/')
    await reloaded.waitForSelector('body[data-loaded="state"]')
    await reloaded.locator('.side-list .row-title', { hasText: 'Поиск' }).click()
    const tabButton = reloaded.getByRole('tab', { name: 'Браузер' })
    if ((await tabButton.getAttribute('aria-selected')) !== 'true') await tabButton.click()
    const field = reloaded.getByRole('textbox', { name: 'Адрес или запрос' })
    await field.waitFor()
    for (let i = 0; i < 40 && (await field.inputValue()) === ''; i++) await reloaded.waitForTimeout(50)
    expect(await field.inputValue()).toBe('https://example.org/docs')
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(false)
    await context.close()
  })

  it('offers to turn local-only mode off', async () => {
    await server.call('local_only', { on: true })
    await page.reload()
    await page.waitForSelector('body[data-loaded="state"]')
    await page.locator('.side-list .row-title', { hasText: 'Поиск' }).click()
    const tabButton = page.getByRole('tab', { name: 'Браузер' })
    if ((await tabButton.getAttribute('aria-selected')) !== 'true') await tabButton.click()
    await page.getByText('Включён режим «Только на этом ПК». Браузер в нём выключен').waitFor()
    expect(await page.getByRole('textbox', { name: 'Адрес или запрос' }).isDisabled()).toBe(true)
    expect(await page.getByRole('button', { name: 'Выйти со всех сайтов' }).isDisabled()).toBe(true)
    await page.getByRole('button', { name: 'Выключить режим' }).click()
    await waitFor(async () => !(await server.call('state')).local_only, 'local-only mode off')
  })
})
