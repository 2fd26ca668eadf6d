// How the desktop page fits at a wide and a phone-wide window, in both themes: the right
// panel's tabs at its narrowest and default widths and the window drag around them, the
// composer's usage gauge, a reply with a table wider than the chat, and the sign-in panel's
// buttons. Screenshots of each scene go to the artifacts folder.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { SERVER, artifact, desktopBridge, fixtureServer, launch, startServer, waitFor } from './harness.js'

// Single-word cells: none of them may break, so a phone-wide chat scrolls the table instead;
// a wide one has room for it.
const HEAD = ['Строк', 'Столбцов', 'Символов', 'Ширина', 'Отступ', 'Итог']
const ROW = ['Стр', 'Ок', 'Сорокасемь', 'Двенадцать', 'Шесть', 'Готово']
const TABLE = [HEAD, HEAD.map(() => '---'), ROW, ROW].map((cells) => `| ${cells.join(' | ')} |`).join('\n')
const REPLY = `Сводка по таблице:\n\n${TABLE}\n\nКонец.`

// Window sizes and the width the task panel takes there (the 390 px window shows it as an
// overlay over the whole width).
const WINDOWS = [
  { name: 'wide', width: 1280, panel: 300 },
  { name: 'narrowest panel', width: 1000, panel: 260 },
  { name: 'phone-wide', width: 390, panel: 390 },
]
const THEMES = ['light', 'dark']

describe.skipIf(!SERVER)('the page fits its window', () => {
  let server
  let browser
  let chat

  // The desktop page at a size and theme, with the test chat open.
  async function open(width, theme = 'light') {
    await server.call('setting', { key: 'side', value: 'task' })
    await server.call('setting', { key: 'theme', value: theme })
    const context = await browser.newContext({ viewport: { width, height: 760 }, locale: 'ru-RU' })
    await context.addInitScript(desktopBridge)
    const page = await context.newPage()
    await page.goto(server.url + '/')
    await page.waitForSelector('body[data-loaded="state"]')
    await page.locator('.pane-title', { hasText: 'Таблица' }).waitFor()
    await page.locator(`html[data-theme="${theme}"]`).waitFor({ state: 'attached' })
    return page
  }
  const drags = (page) => page.evaluate(() => window.__commands.filter((c) => c === 'window:start_dragging').length)
  const shoot = (page, name) => page.screenshot({ path: artifact(`layout-${name}.png`) })

  beforeAll(async () => {
    server = await startServer()
    const project = await server.call('project_add', { path: server.folder('Макет') })
    const base = await server.mock('base')
    const spec = { name: 'Тест', kind: 'server', protocol: 'openai', auth: 'none', base_url: base + '/v1', model: 'test' }
    const model = await server.call('model_add', { model: spec, key: '' })
    await server.call('setting', { key: 'welcome', value: '1' })
    chat = await server.call('chat_new', { project: project.id })
    await server.call('chat_text', { id: chat.id, title: 'Таблица', brief: '' })
    await server.call('set_model', { id: chat.id, model: model.id })
    await server.mock('reply', { pieces: [REPLY] })
    await server.call('send', { id: chat.id, text: 'Сделай таблицу', files: [] })
    await waitFor(async () => {
      const record = await server.call('chat', { id: chat.id })
      return record.messages.some((m) => m.role === 'assistant' && m.state === 'done')
    }, 'the stored reply')
    browser = await launch()
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it.each(WINDOWS)('shows every panel tab whole and switches by a click, never dragging ($name)', async ({ width, panel }) => {
    const page = await open(width)
    if (width <= 860) await page.getByRole('button', { name: 'Панель справа', exact: true }).click()
    const strip = page.getByRole('tablist', { name: 'Панель справа' })
    await strip.waitFor()
    expect(Math.round((await page.locator('.side-panel').boundingBox()).width)).toBe(panel)
    const box = await strip.boundingBox()
    const fits = await strip.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight)
    expect(fits).toBe(true)
    await shoot(page, `tabs-${width}`)
    for (const name of ['Задача', 'Изменения', 'Браузер']) {
      const tab = page.getByRole('tab', { name })
      const at = await tab.boundingBox()
      expect(at.x).toBeGreaterThanOrEqual(box.x - 0.5)
      expect(at.x + at.width).toBeLessThanOrEqual(box.x + box.width + 0.5)
      // The label is not clipped: its text is as wide as it needs.
      expect(await tab.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true)
      await page.mouse.click(at.x + at.width / 2, at.y + at.height - 2)
      await waitFor(async () => (await tab.getAttribute('aria-selected')) === 'true', name)
    }
    expect(await drags(page)).toBe(0)
    await page.context().close()
  })

  it('never drags the window from something that scrolls inside a drag area, or from a control', async () => {
    const page = await open(1280)
    // A strip that scrolls sideways, placed in the panel's header: a press on its scroll bar
    // targets the strip itself.
    await page.evaluate(() => {
      const strip = document.createElement('div')
      strip.id = 'scroller'
      strip.style.cssText = 'overflow-x: auto; width: 120px; height: 40px; flex: none'
      strip.innerHTML = '<div style="width: 600px; height: 20px"></div>'
      document.querySelector('.panel-head').append(strip)
    })
    const scroller = await page.locator('#scroller').boundingBox()
    await page.mouse.click(scroller.x + 60, scroller.y + scroller.height - 3)
    const tab = await page.getByRole('tab', { name: 'Изменения' }).boundingBox()
    await page.mouse.click(tab.x + 4, tab.y + 4)
    expect(await drags(page)).toBe(0)
    // The header's empty part still moves the window.
    const head = await page.locator('.pane-head .pane-space').boundingBox()
    await page.mouse.click(head.x + head.width / 2, head.y + head.height / 2)
    await waitFor(async () => (await drags(page)) === 1, 'a drag from the empty header')
    await page.context().close()
  })

  it.each(THEMES)('draws choice boxes as high as the fields beside them (%s)', async (theme) => {
    const page = await open(1280, theme)
    await page.keyboard.press('Control+Comma')
    await page.getByRole('navigation', { name: 'Разделы настроек' }).getByRole('button', { name: 'Подключения' }).click()
    const form = page.locator('.set-form').last()
    await form.locator('select').first().waitFor()
    const look = await form.evaluate((el) => {
      const select = el.querySelector('select')
      const field = el.querySelector('input:not([type="checkbox"])')
      return {
        appearance: getComputedStyle(select).appearance,
        scheme: getComputedStyle(select).colorScheme,
        select: select.offsetHeight,
        field: field.offsetHeight,
      }
    })
    expect(look.appearance).toBe('none')
    // The open list is drawn in the scheme the box declares.
    expect(look.scheme).toBe(theme)
    expect(look.select).toBe(look.field)
    await shoot(page, `settings-${theme}`)
    await page.context().close()
  })

  // Custom properties declared on the root element cost WebKit a new cached style for every
  // element of the page on each theme switch, kept for good (ui/src/styles/tokens.css says
  // why); on body there is one set per theme.
  it.each(THEMES)('declares the theme colours on body and none on the root element (%s)', async (theme) => {
    const page = await open(1280, theme)
    const look = await page.evaluate(() => {
      const root = document.documentElement
      const onRoot = []
      const visit = (rules) => {
        for (const rule of rules) {
          if (rule.cssRules) visit(rule.cssRules)
          if (!rule.selectorText || !root.matches(rule.selectorText)) continue
          for (const name of rule.style) if (name.startsWith('--')) onRoot.push(`${rule.selectorText} { ${name} }`)
        }
      }
      for (const sheet of document.styleSheets) visit(sheet.cssRules)
      const body = getComputedStyle(document.body)
      return {
        onRoot,
        bg: body.getPropertyValue('--bg').trim(),
        painted: body.backgroundColor,
        scheme: getComputedStyle(root).colorScheme,
      }
    })
    expect(look.onRoot).toEqual([])
    expect(look.bg).toBe(theme === 'dark' ? '#0e0e0e' : '#f0f1f3')
    expect(look.painted).toBe(theme === 'dark' ? 'rgb(14, 14, 14)' : 'rgb(240, 241, 243)')
    expect(look.scheme).toBe(theme)
    await page.context().close()
  })

  it('lines the usage table\'s headings up with their columns', async () => {
    const page = await open(1280)
    await page.locator('.usage-button > button').click()
    const table = page.locator('.usage-button .usage-table')
    await table.waitFor()
    const columns = await table.evaluate((el) => {
      const heads = [...el.querySelectorAll('thead th')]
      const cells = [...el.querySelector('tbody tr').children]
      return heads.map((h, i) => [h.textContent, getComputedStyle(h).textAlign, getComputedStyle(cells[i]).textAlign])
    })
    expect(columns).toEqual([
      ['Модель', 'left', 'left'],
      ['Запросы', 'right', 'right'],
      ['Вход', 'right', 'right'],
      ['Выход', 'right', 'right'],
      ['Стоимость', 'right', 'right'],
    ])
    await page.context().close()
  })

  it('lines up the mode picker check and icon columns, whichever item is checked', async () => {
    const page = await open(390)
    const columns = async () => {
      await page.getByRole('button', { name: /^Режим работы/ }).click()
      const menu = page.getByRole('menu', { name: 'Режим работы' })
      await menu.waitFor()
      const rows = await menu.locator('.picker-item').evaluateAll((items) =>
        items.map((item) => {
          const [mark, icon] = item.children
          return { mark: mark.getBoundingClientRect().width, icon: icon.getBoundingClientRect().left, lines: item.offsetHeight }
        }),
      )
      await shoot(page, `modes-${rows.length}`)
      return rows
    }
    const first = await columns()
    // Some notes take two lines at this width: the fault showed on those.
    expect(new Set(first.map((r) => r.lines)).size).toBeGreaterThan(1)
    expect(new Set(first.map((r) => r.mark))).toEqual(new Set([16]))
    expect(new Set(first.map((r) => r.icon)).size).toBe(1)
    await page.getByRole('menuitemradio', { name: /План/ }).click()
    await page.getByRole('button', { name: 'Режим работы: План' }).waitFor()
    const second = await columns()
    expect(second.map((r) => r.icon)).toEqual(first.map((r) => r.icon))
    await page.keyboard.press('Escape')
    await page.context().close()
  })

  it.each(THEMES.flatMap((theme) => [1280, 390].map((width) => ({ theme, width }))))(
    'keeps the usage ring and its number on one line inside the bar, and a wide table scrolling ($width px, $theme)',
    async ({ theme, width }) => {
      const page = await open(width, theme)
      const bar = await page.locator('.composer-bar').boundingBox()
      const button = await page.locator('.usage-button > button').boundingBox()
      const ring = await page.locator('.usage-button .ring').boundingBox()
      const text = await page.locator('.usage-button .gauge-text').boundingBox()
      const inside = (inner, outer) =>
        inner.x >= outer.x - 0.5 &&
        inner.y >= outer.y - 0.5 &&
        inner.x + inner.width <= outer.x + outer.width + 0.5 &&
        inner.y + inner.height <= outer.y + outer.height + 0.5
      expect(inside(button, bar)).toBe(true)
      expect(inside(ring, button)).toBe(true)
      expect(inside(text, button)).toBe(true)
      expect(text.x).toBeGreaterThanOrEqual(ring.x + ring.width)
      expect(Math.abs(text.y + text.height / 2 - (ring.y + ring.height / 2))).toBeLessThan(3)
      // Its pop-up stays inside the window; its period buttons are one group, the chosen one
      // raised on the card colour.
      await page.locator('.usage-button > button').click()
      const periods = page.getByRole('group', { name: 'Период' })
      await periods.waitFor()
      const pop = await page.locator('.usage-button [role="dialog"]').boundingBox()
      expect(pop.x).toBeGreaterThanOrEqual(0)
      expect(pop.x + pop.width).toBeLessThanOrEqual(width)
      const shades = await periods.evaluate((el) => {
        const probe = document.createElement('i')
        probe.style.background = 'var(--card)'
        document.body.append(probe)
        const card = getComputedStyle(probe).backgroundColor
        probe.remove()
        return [...el.querySelectorAll('button')].map((b) => [b.getAttribute('aria-pressed'), getComputedStyle(b).backgroundColor === card])
      })
      expect(shades).toEqual([['true', true], ['false', false], ['false', false]])
      await shoot(page, `usage-${width}-${theme}`)
      await page.keyboard.press('Escape')

      const table = page.locator('.msg.reply .md table')
      await table.scrollIntoViewIfNeeded()
      const md = await page.locator('.msg.reply .md').boundingBox()
      const shown = await table.boundingBox()
      expect(shown.x + shown.width).toBeLessThanOrEqual(md.x + md.width + 0.5)
      const look = await table.evaluate((el) => {
        const cell = getComputedStyle(el.querySelector('td'))
        // A cell's text in more than one line box means a word broke.
        const broken = [...el.querySelectorAll('th, td')].filter((c) => {
          const range = document.createRange()
          range.selectNodeContents(c)
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size > 1
        })
        return {
          scrolls: el.scrollWidth > el.clientWidth,
          border: cell.borderTopWidth,
          padding: parseFloat(cell.paddingLeft),
          broken: broken.map((c) => c.textContent),
        }
      })
      expect(look.broken).toEqual([])
      expect(look.border).toBe('1px')
      expect(look.padding).toBeGreaterThanOrEqual(4)
      expect(look.scrolls).toBe(width === 390)
      await shoot(page, `chat-${width}-${theme}`)
      await page.context().close()
    },
  )

  it('keeps a sent screenshot only as large as its thumbnail', async () => {
    const page = await open(1280)
    const data = await page.evaluate(() => {
      const canvas = document.createElement('canvas')
      canvas.width = 2400
      canvas.height = 1500
      canvas.getContext('2d').fillRect(0, 0, 2400, 1500)
      return canvas.toDataURL('image/png').split(',')[1]
    })
    const file = await server.call('attach', { name: 'снимок.png', data })
    await server.mock('reply', { pieces: ['Вижу.'] })
    await server.call('send', { id: chat.id, text: 'Вот снимок', files: [file] })
    const image = page.locator('.msg.user .thumb img')
    await image.waitFor()
    await waitFor(() => image.evaluate((el) => el.complete && el.naturalWidth > 0), 'the thumbnail')
    const size = await image.evaluate((el) => [el.naturalWidth, el.naturalHeight])
    expect(size).toEqual([360, 225])
    await page.context().close()
  })
})

// The sign-in panel alone, over accounts as the core would report them in each state: a
// vendor's sign-in cannot be brought into these states here, so the account list is scripted.
describe.skipIf(!SERVER)('the sign-in panel', () => {
  let server
  let vite
  let browser

  const SCENES = [
    {
      name: 'waiting and connected',
      accounts: [
        { id: 'claude', name: 'Claude', installed: true, pending: true, url: 'https://example.com/login' },
        { id: 'codex', name: 'ChatGPT', installed: true, logged_in: true, connected: 1, email: 'a@b.example' },
      ],
      buttons: ['Отменить', 'Отправить', 'Отключить'],
    },
    {
      name: 'not installed',
      accounts: [
        { id: 'claude', name: 'Claude', installed: false },
        { id: 'codex', name: 'ChatGPT', installed: false },
      ],
      buttons: ['Скачать'],
    },
  ]

  beforeAll(async () => {
    server = await startServer()
    vite = await fixtureServer({ '/call': server.url, '/events': server.url })
    browser = await launch()
  })

  afterAll(async () => {
    await browser?.close()
    await vite?.close()
    await server?.stop()
  })

  it.each(THEMES.flatMap((theme) => SCENES.map((scene) => ({ theme, ...scene }))))(
    'draws its buttons as the page does ($name, $theme)',
    async ({ theme, name, accounts, buttons }) => {
      const context = await browser.newContext({ viewport: { width: 390, height: 700 }, locale: 'ru-RU', colorScheme: theme })
      const page = await context.newPage()
      await page.route('**/call/accounts', (route) => route.fulfill({ json: { ok: accounts } }))
      await page.route('**/call/account_models', (route) => route.fulfill({ json: { ok: [] } }))
      await page.goto(vite.resolvedUrls.local[0] + 'account.html')
      await page.waitForFunction(() => typeof window.showPanel === 'function')
      await page.evaluate(() => window.showPanel())
      for (const text of buttons) {
        const button = page.getByRole('button', { name: text }).first()
        await button.waitFor()
        // The page's own button: its rounded corners and its token colours, not the stock
        // grey box.
        const look = await button.evaluate((el) => {
          const probe = document.createElement('i')
          probe.style.background = el.classList.contains('primary') ? 'var(--ctl)' : 'var(--card)'
          document.body.append(probe)
          const want = getComputedStyle(probe).backgroundColor
          probe.remove()
          const style = getComputedStyle(el)
          const card = el.closest('.account-card').getBoundingClientRect()
          const at = el.getBoundingClientRect()
          return {
            radius: style.borderTopLeftRadius,
            background: style.backgroundColor,
            want,
            height: el.offsetHeight,
            inside: at.left >= card.left && at.right <= card.right,
          }
        })
        expect(look.inside).toBe(true)
        expect(look.radius).toBe('10px')
        expect(look.background).toBe(look.want)
        expect(look.height).toBeGreaterThanOrEqual(32)
      }
      await page.screenshot({ path: artifact(`layout-signin-${name.replace(/ /g, '-')}-${theme}.png`), fullPage: true })
      await context.close()
    },
  )
})
