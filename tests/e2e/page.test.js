// The page in headless Chromium over the real core: one scene built up step by step, from a
// first start to projects, chats and their actions.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifact, launch, openPage, startServer, SERVER, waitFor } from './harness.js'

describe.skipIf(!SERVER)('the page over the core', () => {
  let server
  let browser
  let page
  let errors

  const rows = () => page.locator('.side-list .row')
  const row = (title) => page.locator('.side-list .row', { has: page.locator('.row-title', { hasText: title }) })
  const rowTitles = () => page.locator('.side-list .row-title').allTextContents()
  const paneTitle = () => page.locator('.pane-title')
  const chatsOf = async () => (await server.call('state')).chats
  const newChat = async (project, title) => {
    const chat = await server.call('chat_new', { project })
    await server.call('chat_text', { id: chat.id, title, brief: 'Поручение: ' + title })
    return chat
  }

  beforeAll(async () => {
    server = await startServer()
    browser = await launch()
    ;({ page, errors } = await openPage(browser, server.url))
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('greets a first start with the welcome', async () => {
    await page.getByRole('heading', { name: 'Tovo Code', level: 1 }).waitFor()
    expect(await page.getByRole('button', { name: 'Начать работу' }).count()).toBe(0)
    expect(await page.locator('.side-panel').count()).toBe(0)
    await page.screenshot({ path: artifact('welcome.png') })
  })

  it('adds a project by its path and opens a new task in it', async () => {
    const path = server.folder('Сайт')
    page.once('dialog', (d) => d.accept(path))
    await page.getByRole('button', { name: 'Выбрать', exact: true }).click()
    await row('Новая задача').waitFor()
    await page.locator('.pane-title', { hasText: 'Новая задача' }).waitFor()
    const state = await server.call('state')
    expect(state.projects.map((p) => p.name)).toEqual(['Сайт'])
    expect(state.chats.map((c) => c.title)).toEqual(['Новая задача'])
  })

  it('reuses the untouched new task instead of making a second one', async () => {
    await page.getByRole('button', { name: 'Новая задача в проекте Сайт' }).click()
    await page.keyboard.press('Control+KeyN')
    await new Promise((r) => setTimeout(r, 300))
    expect((await chatsOf()).length).toBe(1)
    expect(await rows().count()).toBe(1)
  })

  it('lists chats made through the core, under filters, groups and search', async () => {
    const site = (await server.call('state')).projects[0].id
    const bot = (await server.call('project_add', { path: server.folder('Бот') })).id
    await newChat(site, 'Вёрстка меню')
    await newChat(site, 'Отчёт о продажах')
    await newChat(site, 'Письмо клиенту')
    await newChat(bot, 'Парсер цен')
    await waitFor(async () => (await rows().count()) === 5, 'five rows')
    expect(await page.locator('.sec-title').allTextContents()).toEqual(['Бот', 'Сайт'])

    // Grouping by date keeps the menu open and moves its check mark.
    await page.getByRole('button', { name: 'Фильтр и группировка' }).click()
    const byDate = page.getByRole('menuitemradio', { name: 'По дате' })
    await byDate.click()
    await waitFor(async () => (await byDate.getAttribute('aria-checked')) === 'true', 'the mark on "По дате"')
    expect(await page.locator('.sec-title').allTextContents()).toEqual(['Сегодня'])
    await page.keyboard.press('Escape')
    expect(await page.getByRole('menu').count()).toBe(0)
    expect(JSON.parse((await server.call('state')).settings.chat_view)).toMatchObject({ group: 'date' })

    // Only archived chats: none yet.
    await page.getByRole('button', { name: 'Фильтр и группировка' }).click()
    await page.getByRole('menuitemradio', { name: 'Архив' }).click()
    await page.keyboard.press('Escape')
    await page.getByText('Здесь появятся чаты из архива').waitFor()
    await page.getByRole('button', { name: 'К активным' }).click()
    await waitFor(async () => (await rows().count()) === 5, 'the active view again')

    // Back to the default view.
    await page.getByRole('button', { name: 'Фильтр и группировка' }).click()
    await page.getByRole('menuitem', { name: 'Сбросить вид' }).click()
    await waitFor(async () => (await page.locator('.sec-title').count()) === 2, 'project sections')

    // Search by title and by project name.
    await page.getByRole('button', { name: 'Найти чат' }).click()
    await page.getByRole('searchbox', { name: 'Найти чат' }).fill('МЕНЮ')
    await waitFor(async () => (await rowTitles()).join() === 'Вёрстка меню', 'the search by title')
    await page.getByRole('searchbox', { name: 'Найти чат' }).fill('бот')
    await waitFor(async () => (await rowTitles()).join() === 'Парсер цен', 'the search by project')
    await page.keyboard.press('Escape')
    await waitFor(async () => (await rows().count()) === 5, 'the list after the search')
  })

  it('opens a chat with a click', async () => {
    await row('Отчёт о продажах').locator('.row-main').click()
    await page.locator('.pane-title', { hasText: 'Отчёт о продажах' }).waitFor()
    expect(await row('Отчёт о продажах').locator('.row-main').getAttribute('aria-current')).toBe('true')
  })

  it('archives a chat and brings it back from the toast', async () => {
    await row('Письмо клиенту').hover()
    await page.getByRole('button', { name: 'В архив: Письмо клиенту' }).click()
    await page.locator('.toasts', { hasText: 'Чат в архиве' }).waitFor()
    await waitFor(async () => (await row('Письмо клиенту').count()) === 0, 'the archived row to go')
    await page.getByRole('button', { name: 'Вернуть' }).click()
    await row('Письмо клиенту').waitFor()
    expect((await chatsOf()).find((c) => c.title === 'Письмо клиенту').archived).toBe(null)
  })

  it('deletes picked chats after the confirmation', async () => {
    // The open chat joins the first Ctrl-click; a second Ctrl-click on it leaves it out.
    await row('Вёрстка меню').locator('.row-main').click({ modifiers: ['Control'] })
    await row('Парсер цен').locator('.row-main').click({ modifiers: ['Control'] })
    await page.getByText('Выбрано: 3').waitFor()
    await row('Отчёт о продажах').locator('.row-main').click({ modifiers: ['Control'] })
    await page.getByText('Выбрано: 2').waitFor()
    await page.getByRole('button', { name: 'Удалить выбранные' }).click()
    const ask = page.getByRole('alertdialog', { name: 'Удалить 2 чата?' })
    await ask.waitFor()
    expect(await ask.textContent()).toContain('Они удалятся навсегда. Отменить нельзя. Файлы проекта останутся.')
    expect(await page.evaluate(() => document.activeElement.textContent.trim())).toBe('Отмена')
    await ask.getByRole('button', { name: 'Удалить' }).click()
    await waitFor(async () => (await rows().count()) === 3, 'the deleted rows to go')
    expect((await chatsOf()).map((c) => c.title).sort()).toEqual(['Новая задача', 'Отчёт о продажах', 'Письмо клиенту'])
  })

  it('finds a chat through the palette on Ctrl+K', async () => {
    await page.keyboard.press('Control+KeyK')
    const palette = page.getByRole('dialog', { name: 'Команды и чаты' })
    await palette.waitFor()
    await page.keyboard.type('письмо')
    await palette.getByRole('option', { name: /Письмо клиенту/ }).waitFor()
    await page.keyboard.press('Enter')
    await page.locator('.pane-title', { hasText: 'Письмо клиенту' }).waitFor()
    expect(await palette.count()).toBe(0)
  })

  it('keeps a menu inside a small window and runs its entries by letter', async () => {
    await page.setViewportSize({ width: 720, height: 300 })
    await row('Отчёт о продажах').locator('.row-main').click({ button: 'right' })
    const menu = page.getByRole('menu', { name: 'Действия с чатом Отчёт о продажах' })
    await menu.waitFor()
    const placed = await menu.boundingBox()
    expect(placed.y).toBeGreaterThanOrEqual(8)
    expect(placed.y + placed.height).toBeLessThanOrEqual(300 - 8)
    expect(placed.x + placed.width).toBeLessThanOrEqual(720 - 8)
    // The letter works by key position, so the Russian layout's "К" is "R" too.
    await page.keyboard.press('KeyR')
    const box2 = page.getByRole('textbox', { name: 'Название чата' })
    await box2.waitFor()
    expect(await box2.evaluate((el) => el === document.activeElement)).toBe(true)
    await box2.fill('Отчёт за квартал')
    await page.keyboard.press('Enter')
    await row('Отчёт за квартал').waitFor()
    expect((await chatsOf()).some((c) => c.title === 'Отчёт за квартал' && c.brief === 'Поручение: Отчёт о продажах')).toBe(true)
    await page.setViewportSize({ width: 1280, height: 800 })
  })

  it('switches panels by tab and shortcut, and stores the choice', async () => {
    const side = async () => (await server.call('state')).settings.side
    const tab = (name) => page.getByRole('tab', { name })
    await tab('Изменения').click()
    await waitFor(async () => (await side()) === 'changes', 'side = changes')
    expect(await tab('Изменения').getAttribute('aria-selected')).toBe('true')
    // The previous panel was "task": Ctrl+. closes, and opens the last one again.
    await page.keyboard.press('Control+Period')
    await waitFor(async () => (await page.locator('.side-panel').count()) === 0, 'the panel to close')
    await waitFor(async () => (await side()) === '', 'side = ""')
    await page.keyboard.press('Control+Period')
    await tab('Изменения').waitFor()
    await page.keyboard.press('Control+Shift+KeyD')
    await waitFor(async () => (await page.locator('.side-panel').count()) === 0, 'Ctrl+Shift+D to close it')
    await page.keyboard.press('Control+Shift+KeyB')
    await tab('Браузер').waitFor({ state: 'detached' }).catch(() => {})
    expect(await page.locator('.side-panel').count()).toBe(0) // no in-app browser outside the desktop
  })

  it('shows the shortcut sheet with Linux keys on Ctrl+/', async () => {
    await page.keyboard.press('Control+Slash')
    const sheet = page.getByRole('dialog', { name: 'Сочетания клавиш' })
    await sheet.waitFor()
    const keys = await sheet.locator('kbd').allTextContents()
    expect(keys).toContain('Ctrl+K')
    expect(keys).toContain('Ctrl+Alt+A')
    expect(keys).toContain('Ctrl+Shift+J')
    expect(keys).not.toContain('⌘K')
    expect(new Set(keys).size).toBe(keys.length)
    // Shortcuts sleep while a dialog is open.
    await page.keyboard.press('Control+KeyK')
    expect(await page.getByRole('dialog', { name: 'Команды и чаты' }).count()).toBe(0)
    await page.keyboard.press('Escape')
    await sheet.waitFor({ state: 'detached' })
  })

  it('follows the theme setting', async () => {
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme ?? '')
    // Past the welcome, so that the pictures show the frame itself.
    await server.call('setting', { key: 'welcome', value: 'done' })
    await page.locator('.pane, .start').first().waitFor()
    await server.call('setting', { key: 'theme', value: 'dark' })
    await waitFor(async () => (await theme()) === 'dark', 'the dark theme')
    await page.screenshot({ path: artifact('frame-dark.png') })
    await server.call('setting', { key: 'theme', value: 'light' })
    await waitFor(async () => (await theme()) === 'light', 'the light theme')
    await page.screenshot({ path: artifact('frame-light.png') })
    await server.call('setting', { key: 'theme', value: '' })
    await waitFor(async () => (await theme()) === '', 'the system theme')
  })

  it('brings the welcome back from the palette and finishes it', async () => {
    await page.keyboard.press('Control+KeyK')
    await page.keyboard.type('приветств')
    await page.keyboard.press('Enter')
    await page.getByRole('heading', { name: 'Tovo Code', level: 1 }).waitFor()
    const projects = (await server.call('state')).projects.length
    expect(await page.locator('.step-words > span').nth(2).textContent()).toBe('Открыто: ' + projects)
    await page.getByRole('button', { name: 'Начать работу' }).click()
    await page.locator('.pane-title').waitFor()
    expect((await server.call('state')).settings.welcome).toBe('done')
  })

  it('stays usable at the smallest window and at phone width', async () => {
    for (const [width, height, name] of [
      [720, 480, 'frame-720x480.png'],
      [390, 760, 'frame-phone-width.png'],
    ]) {
      const small = await openPage(browser, server.url, { width, height })
      const p = small.page
      await p.locator('.pane-title').waitFor()
      const overflow = await p.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
      expect(overflow, `horizontal overflow at ${width}px`).toBeLessThanOrEqual(0)
      if (width < 640) {
        // One column: the chat, and the list behind the list button.
        expect(await p.locator('.sidebar').isVisible()).toBe(false)
        await p.getByRole('button', { name: 'Список чатов' }).click()
        await p.locator('.sidebar').waitFor()
        await p.locator('.side-list .row-main').first().click()
        await p.locator('.pane').waitFor()
      } else {
        expect(await p.locator('.sidebar').isVisible()).toBe(true)
        expect(await p.locator('.side-panel').count()).toBe(0) // narrow windows start without it
      }
      await p.screenshot({ path: artifact(name) })
      expect(small.errors).toEqual([])
      await small.context.close()
    }
  })

  it('raised no script errors', () => {
    expect(errors).toEqual([])
  })
})
