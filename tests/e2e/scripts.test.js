// The in-app browser's page scripts, as the core writes them, run in headless Chromium
// against the fixture site: numbering, labels, secret fields, typing and the site guard.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launch, SERVER } from './harness.js'
import { pageScripts as scripts } from './fixture/scripts.js'
import { startSite } from './fixture/site.js'

describe.skipIf(!SERVER)('the page scripts in Chromium', () => {
  let site
  let browser
  let page
  const siteName = () => `127.0.0.1:${site.port}`
  const run = async (request) => {
    const [script] = scripts([{ site: siteName(), ...request }])
    return page.evaluate(script)
  }
  const read = () => run({ body: 'read' })
  const open = async (path) => {
    await page.goto(site.url + path)
    return read()
  }

  beforeAll(async () => {
    site = await startSite()
    browser = await launch()
    page = await browser.newPage()
  })
  afterAll(async () => {
    await browser?.close()
    await site?.stop()
  })

  it('numbers 250 seen elements and counts the rest, skipping hidden and one-pixel ones', async () => {
    const answer = await open('/many')
    expect(answer.items).toHaveLength(250)
    expect(answer.items[0]).toBe('1. кнопка «Кнопка 1»')
    expect(answer.items[249]).toBe('250. кнопка «Кнопка 250»')
    expect(answer.more).toBe(50)
    expect(answer.title).toBe('Много')
    expect(answer.url).toBe(site.url + '/many')
  })

  it('reads kinds, labels, states and links with their cuts', async () => {
    const { items, text } = await open('/fields')
    expect(text).not.toContain('секрет')
    const select = ' = Москва из: Москва, Казань, ' + Array.from({ length: 18 }, (_, i) => `Город ${i + 1}`).join(', ')
    expect(items.slice(0, 7)).toEqual([
      '1. поле «Пароль» [вводит пользователь]',
      '2. поле «Номер карты» [вводит пользователь]',
      '3. список «Город»' + select,
      '4. флажок «Запомнить» [включено]',
      '5. поле «Отзыв»',
      `6. поле «${'Д'.repeat(90)}» = ${'з'.repeat(120)}`,
      `7. ссылка «Длинная» → ${('/' + 'p'.repeat(200)).slice(0, 140)}`,
    ])
    expect(items[7]).toBe('8. файл «Файл»')
    expect(items[8]).toBe('9. поле «Заметка»')
    const form = await open('/form')
    expect(form.items).toEqual([
      '1. поле «Город»',
      '2. кнопка «Найти»',
      '3. ссылка «Дальше» → /form?next=1',
      `4. ссылка «Другой сайт» → http://localhost:${site.port}/`,
    ])
  })

  it('labels a field by a wrapping label or the first one naming it, and nothing else by a label', async () => {
    await page.goto(site.url + '/empty')
    await page.evaluate(() => {
      document.body.innerHTML = `<label>Имя <input name="n"></label>
<label for="mail">Почта</label><label for="mail">Вторая</label><input id="mail">
<label for="go">Метка ссылки</label><a id="go" href="/p1">Ссылка</a>
<label for="nobody">Ничья</label><input placeholder="Подсказка">`
    })
    expect((await read()).items).toEqual([
      '1. поле «Имя»',
      '2. поле «Почта»',
      '3. ссылка «Ссылка» → /p1',
      '4. поле «Подсказка»',
    ])
    expect(await run({ body: 'type', n: 2, text: 'a@b' })).toEqual({ done: 'Почта' })
  })

  it('types, refuses secret fields and odd targets, and picks options by their trimmed text', async () => {
    await open('/fields')
    const secret = 'Пароли, коды и данные карт вводит пользователь. Попроси его заполнить это поле самому'
    const cases = [
      [{ n: 1, text: 'x' }, { error: secret }],
      [{ n: 2, text: '4111' }, { error: secret }],
      [{ n: 3, text: 'Казань' }, { done: 'Город' }],
      [{ n: 3, text: 'Тверь' }, { error: 'В списке нет такого значения' }],
      [{ n: 4, text: 'да' }, { error: 'В этот элемент текст не вписать' }],
      [{ n: 9, text: 'новое' }, { done: 'Заметка' }],
      [{ n: 5, text: 'Хорошо', submit: true }, { done: 'Отзыв' }],
      [{ n: 0, text: 'x' }, { error: 'Элемента с таким номером нет: страница изменилась, прочитай её заново' }],
    ]
    for (const [request, want] of cases) expect(await run({ body: 'type', ...request })).toEqual(want)
    expect(await run({ body: 'click', n: 8 })).toEqual({ error: 'Файлы на сайты отправляет пользователь' })
    const seen = await page.evaluate(() => ({
      select: document.querySelector('select').selectedIndex,
      note: document.querySelector('[contenteditable]').textContent,
      area: document.querySelector('textarea').value,
      keys: window.__keys,
      submits: window.__submits ?? 0,
    }))
    // The option " Казань " (index 1) is chosen; the text area got the Enter key but its form
    // was not sent.
    expect(seen).toEqual({ select: 1, note: 'новое', area: 'Хорошо', keys: 'Enter', submits: 0 })
  })

  it('submits a form, and old numbers fail after the page changed', async () => {
    await open('/form')
    expect(await run({ body: 'type', n: 1, text: 'Москва', submit: true })).toEqual({ done: 'Город' })
    await page.waitForURL(/\/sent\?city=/)
    expect(site.log()).toContain('/sent?city=%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0')
    expect(await run({ body: 'click', n: 2 })).toEqual({
      error: 'Элемента с таким номером нет: страница изменилась, прочитай её заново',
    })
  })

  it('answers moved on another site, and errors as text', async () => {
    await page.goto(site.url + '/form')
    const [other] = scripts([{ site: 'example.com', body: 'read' }])
    expect(await page.evaluate(other)).toEqual({ moved: siteName() })
    await read()
    expect(await run({ body: 'click', n: 3 })).toEqual({ done: 'Дальше' })
    await page.waitForURL(/next=1/)
    // A page that breaks what the script uses gets its exception back as text.
    await page.evaluate(() => {
      document.querySelectorAll = () => {
        throw new Error('сломано')
      }
    })
    expect(await read()).toEqual({ error: 'Error: сломано' })
  })
})
