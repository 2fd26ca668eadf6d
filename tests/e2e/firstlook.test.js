// What a person sees first, at a desktop window's width and at a phone's: the first frame
// in the stored theme, colour emoji, the toast above a confirmation, a footer without
// placeholders and the bar of picked chats within the sidebar. Screenshots go to the
// artifacts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifact, launch, openPage, startServer, SERVER, waitFor } from './harness.js'

const DARK_BG = 'rgb(14, 14, 14)'
const LIGHT_BG = 'rgb(240, 241, 243)'
const TITLES = ['Вёрстка меню', 'Отчёт о продажах', 'Письмо клиенту', 'Парсер цен']

describe.skipIf(!SERVER).each([
  [1280, 800],
  [390, 760],
])('what a person sees first, %i px wide', (width, height) => {
  let server
  let browser
  let page
  let context
  let errors
  const narrow = width < 640
  const row = (title) => page.locator('.side-list .row', { has: page.locator('.row-title', { hasText: title }) })
  const shot = (name) => page.screenshot({ path: artifact(`firstlook-${width}-${name}.png`) })
  // On a phone-wide window the chat list is behind its button while a chat is open.
  const showList = async () => {
    if (!narrow || (await page.locator('.sidebar').isVisible())) return
    await page.getByRole('button', { name: 'Список чатов' }).click()
    await page.locator('.sidebar').waitFor()
  }

  // Ctrl-clicks the rows; the open chat joins the first pick by itself, so it is not clicked.
  const pick = async (titles) => {
    const open = page.locator('.side-list .row:has(.row-main[aria-current="true"]) .row-title')
    const current = (await open.count()) ? (await open.textContent()).trim() : null
    for (const title of titles) {
      if (title !== current) await row(title).locator('.row-main').click({ modifiers: ['Control'] })
    }
  }

  beforeAll(async () => {
    server = await startServer()
    const project = await server.call('project_add', { path: server.folder('Сайт') })
    for (const title of TITLES) {
      const chat = await server.call('chat_new', { project: project.id })
      await server.call('chat_text', { id: chat.id, title, brief: '' })
    }
    browser = await launch()
    ;({ page, context, errors } = await openPage(browser, server.url, { width, height }))
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('paints its first frame in the stored theme, before the snapshot arrives', async () => {
    await server.call('setting', { key: 'theme', value: 'dark' })
    await waitFor(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the dark theme')
    // The next start, with the snapshot held back: the system is light, the stored theme dark.
    let release
    const held = new Promise((r) => (release = r))
    const again = await context.newPage()
    await again.route('**/call/state', async (route) => {
      await held
      await route.continue()
    })
    await again.goto(server.url + '/')
    await again.waitForFunction(() => document.readyState === 'complete')
    expect(await again.evaluate(() => document.body.dataset.loaded)).toBeUndefined()
    expect(await again.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(DARK_BG)
    await again.screenshot({ path: artifact(`firstlook-${width}-first-frame-dark.png`) })
    release()
    await again.waitForSelector('body[data-loaded="state"]')

    // Back to following the system: the next start is light again.
    await server.call('setting', { key: 'theme', value: '' })
    await waitFor(() => again.evaluate(() => !document.documentElement.dataset.theme), 'the theme to follow the system')
    await again.reload()
    expect(await again.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(LIGHT_BG)
    await again.close()
  })

  it('draws the status marks as colour emoji', async () => {
    // Each mark drawn in the page's text face: a colour glyph has coloured pixels, a missing
    // one an outlined box in the ink colour, or nothing.
    const colourful = await page.evaluate(() => {
      const font = getComputedStyle(document.body).fontFamily
      return ['🛠️', '🔥', '💤', '⏸️'].map((mark) => {
        const canvas = document.createElement('canvas')
        canvas.width = canvas.height = 48
        const g = canvas.getContext('2d')
        g.font = `32px ${font}`
        g.textBaseline = 'top'
        g.fillStyle = '#000'
        g.fillText(mark, 4, 4)
        const px = g.getImageData(0, 0, 48, 48).data
        let coloured = 0
        for (let i = 0; i < px.length; i += 4) {
          const [r, gr, b, a] = [px[i], px[i + 1], px[i + 2], px[i + 3]]
          if (a > 128 && Math.max(r, gr, b) - Math.min(r, gr, b) > 60) coloured++
        }
        return [mark, coloured > 20]
      })
    })
    expect(colourful).toEqual([
      ['🛠️', true],
      ['🔥', true],
      ['💤', true],
      ['⏸️', true],
    ])
  })

  it('shows no placeholder in the sidebar footer', async () => {
    await showList()
    const foot = page.locator('.side-foot')
    await foot.waitFor()
    expect(await page.getByText('Здесь будет заметка об обновлении.').count()).toBe(0)
    expect(await foot.locator('.stub').count()).toBe(0)
    expect(await foot.locator(':scope > *').evaluateAll((els) => els.map((e) => e.textContent.trim()))).toEqual([
      'Открыть на телефоне',
      'Настройки',
    ])
    await foot.screenshot({ path: artifact(`firstlook-${width}-footer.png`) })
  })

  it('fits the bar of four picked chats into the sidebar, no text wrapping', async () => {
    await showList()
    await pick(TITLES)
    const bar = page.locator('.picked-bar')
    await page.getByText('Выбрано: 4').waitFor()
    const fit = await bar.evaluate((el) => {
      const box = el.getBoundingClientRect()
      const side = el.closest('.sidebar').getBoundingClientRect()
      return {
        inside: box.left >= side.left && box.right <= side.right + 0.5,
        parts: [...el.children].map((c) => {
          const r = c.getBoundingClientRect()
          const line = parseFloat(getComputedStyle(c).lineHeight) || 20
          return {
            text: c.textContent.trim(),
            oneLine: c.getClientRects().length === 1 && r.height < 2 * line,
            within: r.left >= box.left && r.right <= box.right + 0.5 && c.scrollWidth <= c.clientWidth + 1,
          }
        }),
        countRow: el.children[0].getBoundingClientRect().top,
        clearRow: el.children[3].getBoundingClientRect().top,
      }
    })
    expect(fit.inside).toBe(true)
    expect(fit.parts).toEqual(
      ['Выбрано: 4', 'В архив', 'Удалить', 'Снять выбор'].map((text) => ({ text, oneLine: true, within: true })),
    )
    expect(Math.abs(fit.countRow - fit.clearRow)).toBeLessThan(8) // "Снять выбор" stays beside the count
    await page.locator('.sidebar').screenshot({ path: artifact(`firstlook-${width}-picked-bar.png`) })
    await page.getByRole('button', { name: 'Снять выбор' }).click()
    await bar.waitFor({ state: 'detached' })
  })

  it('keeps the undo toast above a confirmation opened after it, and clickable', async () => {
    await showList()
    await row('Письмо клиенту').hover()
    await page.getByRole('button', { name: 'В архив: Письмо клиенту' }).click()
    await page.locator('.toasts', { hasText: 'Чат в архиве' }).waitFor()
    await waitFor(async () => (await row('Письмо клиенту').count()) === 0, 'the archived row to go')

    await showList()
    await pick(['Вёрстка меню', 'Парсер цен'])
    await page.getByRole('button', { name: 'Удалить выбранные' }).click()
    const ask = page.getByRole('alertdialog')
    await ask.waitFor()
    const undo = page.getByRole('button', { name: 'Вернуть' })
    const onTop = await undo.evaluate((el) => {
      const r = el.getBoundingClientRect()
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2))
    })
    expect(onTop).toBe(true)
    await shot('toast-over-confirm')
    await undo.click()
    await waitFor(
      async () => (await server.call('state')).chats.find((c) => c.title === 'Письмо клиенту').archived === null,
      'the chat to come back',
    )
    await ask.getByRole('button', { name: 'Отмена' }).click()
    await ask.waitFor({ state: 'detached' })
    expect((await server.call('state')).chats.length).toBe(TITLES.length)
  })

  it('raised no script errors', () => {
    expect(errors).toEqual([])
  })
})
