// The page as a paired phone runs it: the phone server's mark on <html> and a key in the
// address. The test server does not check the key; the page's phone rules are what counts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifact, launch, openPage, startServer, SERVER, PATIENCE } from './harness.js'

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

// The real phone server on 127.0.0.1 (the test server's phone switch) and the page as a
// phone loads it from there: pairing through the "#pair=" link, the state, the event stream,
// and what happens once the computer forgets the phone.
describe.skipIf(!SERVER)('a phone paired over the phone server', () => {
  let server
  let browser

  beforeAll(async () => {
    server = await startServer({ env: { TOVO_E2E_PHONE: '1' } })
    browser = await launch()
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('pairs, loads the state, hears a chat stream, and shows the pairing page once removed', async () => {
    const project = await server.call('project_add', { path: server.folder('Телефон') })
    const base = await server.mock('base')
    const model = await server.call('model_add', {
      model: { name: 'Тест', kind: 'server', protocol: 'openai', auth: 'none', base_url: base + '/v1', model: 'test' },
      key: '',
    })
    const chat = await server.call('chat_new', { project: project.id })
    await server.call('set_model', { id: chat.id, model: model.id })

    const info = await server.call('remote_on', { on: true })
    expect(info.on).toBe(true)
    expect(info.url).toMatch(/^http:\/\/127\.0\.0\.1:765[01]\/#pair=[0-9a-f]{32}$/)
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 },
      isMobile: true,
      hasTouch: true,
      locale: 'ru-RU',
      userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
    })
    // What the page's event streams carry, kept beside the page's own reading.
    await context.addInitScript(() => {
      const fetch = window.fetch
      window.__events = ''
      window.fetch = async (...args) => {
        const res = await fetch(...args)
        if (!String(args[0]).endsWith('/events') || !res.body) return res
        const [mine, page] = res.body.tee()
        const reader = mine.pipeThrough(new TextDecoderStream()).getReader()
        ;(async () => {
          for (let r = await reader.read(); !r.done; r = await reader.read()) window.__events += r.value
        })().catch(() => {})
        return new Response(page, { status: res.status, statusText: res.statusText, headers: res.headers })
      }
    })
    const page = await context.newPage()
    const stream = page.waitForResponse((r) => new URL(r.url()).pathname === '/events')
    await page.goto(info.url)
    await page.waitForSelector('body[data-loaded="state"]')
    expect(await page.evaluate(() => document.documentElement.hasAttribute('data-remote'))).toBe(true)
    const key = await page.evaluate(() => localStorage.getItem('key'))
    expect(key).toMatch(/^[0-9a-f]{64}$/)
    expect(new URL(page.url()).hash).toBe('#key=' + key)
    const devices = (await server.call('remote', {})).devices
    expect(devices.map((d) => d.name)).toEqual(['Android'])
    await page.getByRole('navigation', { name: 'Проекты и чаты' }).waitFor()
    await page.screenshot({ path: artifact('phone-paired.png') })

    expect((await stream).status()).toBe(200)
    await server.mock('reply', { pieces: ['Ответ ', 'на телефон'] })
    await server.call('send', { id: chat.id, text: 'Привет', files: [] })
    const start = performance.now()
    while ((await server.call('state')).running.includes(chat.id) && performance.now() - start < 30_000) {
      await new Promise((r) => setTimeout(r, 50))
    }

    await page.waitForFunction((id) => window.__events.includes(`"chat":"${id}","text":`), chat.id)
    expect(await page.evaluate(() => window.__events)).toMatch(/^(: живой\n\n)*data: \{/)

    await server.call('device_remove', { id: devices[0].id })
    // The stream's reconnection is answered 401: the page forgets its key and asks to pair.
    await page.locator('main.start').waitFor()
    await page.getByText('Откройте на компьютере «Открыть на телефоне» и наведите камеру на код.').waitFor()
    expect(await page.evaluate(() => localStorage.getItem('key'))).toBe(null)
    expect(await page.getByRole('button', { name: 'Повторить' }).count()).toBe(0)
    await context.close()
  })
})

// The computer's side: the phone panel in its dialog and in the settings, over the same
// phone server on 127.0.0.1.
describe.skipIf(!SERVER)('the phone panel', () => {
  let server
  let browser
  let page
  const remoteOns = []
  const dialog = (name) => page.getByRole('dialog', { name })
  const qr = () => page.getByRole('img', { name: /^Код для камеры телефона, адрес / })
  const closeDialogs = async () => {
    while ((await page.getByRole('dialog').count()) > 0) await page.keyboard.press('Escape')
  }
  const openDialog = async () => {
    await closeDialogs()
    await page.getByRole('button', { name: 'Открыть на телефоне' }).first().click()
    await dialog('Открыть на телефоне').waitFor()
  }

  beforeAll(async () => {
    server = await startServer({ env: { TOVO_E2E_PHONE: '1' } })
    browser = await launch()
    ;({ page } = await openPage(browser, server.url))
    page.on('request', (r) => r.url().endsWith('/call/remote_on') && remoteOns.push(r.postDataJSON()))
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('opens access from the dialog once, but not from the settings section', async () => {
    await openDialog()
    await qr().waitFor()
    expect(remoteOns).toEqual([{ on: true }])
    expect((await server.call('remote', {})).on).toBe(true)
    await page.screenshot({ path: artifact('phone-dialog.png') })

    await server.call('remote_on', { on: false })
    await closeDialogs()
    await page.getByRole('button', { name: 'Настройки', exact: true }).click()
    await dialog('Настройки').waitFor()
    await dialog('Настройки').getByRole('navigation', { name: 'Разделы настроек' }).getByRole('button', { name: 'Телефон' }).click()
    const toggle = dialog('Настройки').getByRole('switch', { name: /Доступ с телефона/ })
    await toggle.waitFor()
    expect(await toggle.isChecked()).toBe(false)
    expect(remoteOns).toEqual([{ on: true }])
    await toggle.click()
    await qr().waitFor()
    expect(remoteOns).toEqual([{ on: true }, { on: true }])
    await server.call('remote_on', { on: false })
  })

  it('in local-only mode offers to leave it instead of the switch', async () => {
    remoteOns.length = 0
    await server.call('local_only', { on: true })
    // The dialog reads the mode from the page's state, which the core's event updates.
    await page.locator('.side-foot .local-only').waitFor({ state: 'attached' })
    await openDialog()
    const leave = dialog('Открыть на телефоне').getByRole('button', { name: 'Выключить режим и открыть доступ' })
    await leave.waitFor()
    await dialog('Открыть на телефоне').getByText('Включён режим «Только на этом ПК»: доступ с телефона закрыт.').waitFor()
    expect(await dialog('Открыть на телефоне').getByRole('switch').count()).toBe(0)
    expect(remoteOns).toEqual([])
    await leave.click()
    await qr().waitFor()
    expect(remoteOns).toEqual([{ on: true }])
    expect((await server.call('state')).local_only).toBe(false)
  })

  it('renews an expired code, names a phone that pairs, and drops a removed one', async () => {
    await closeDialogs()
    await page.clock.install()
    await openDialog()
    await qr().waitFor()
    const path = () => qr().locator('path').getAttribute('d')
    const first = await path()
    const info = await server.call('remote', {})
    // Ten minutes later the code has expired: within five seconds it is replaced.
    await page.clock.fastForward(600_000 + 1_000)
    await page.clock.runFor(5_000)
    await qr().locator('path').and(page.locator(`path:not([d="${first}"])`)).waitFor({ timeout: PATIENCE })
    expect((await server.call('remote', {})).url).not.toBe(info.url)

    const code = (await server.call('remote', {})).url.split('#pair=')[1]
    const res = await fetch(new URL('/pair', info.address), {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'user-agent': 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)' },
      body: JSON.stringify({ code }),
    })
    expect(res.status).toBe(200)
    await dialog('Открыть на телефоне').getByText('iPhone подключён').waitFor()
    const line = dialog('Открыть на телефоне').locator('.phone-device', { hasText: 'iPhone' })
    await line.getByText(/^Заходил \d+ [а-я]+ в \d\d:\d\d$/).waitFor()
    await line.getByRole('button', { name: 'Отключить' }).click()
    await line.waitFor({ state: 'detached' })
    expect((await server.call('remote', {})).devices).toEqual([])
  })
})
