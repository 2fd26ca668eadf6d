// The open chat over the real core and the scripted model service: sending and the live
// reply, approvals, the queue, plans, attachments, hints, pickers, drafts, links, the task
// card, and an action cut off by a crash.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { artifact, desktopBridge, launch, openPage, recordToasts, startServer, SERVER, waitFor } from './harness.js'

const SKILLS = ['Ревью', 'ремонт', 'тесты', 'сборка', 'выпуск', 'документы', 'дизайн', 'данные', 'почта', 'отчёт', 'словарь', 'чистка']

describe.skipIf(!SERVER)('the chat pane over the core', () => {
  let server
  let browser
  let page
  let errors
  let project
  let folder
  let model
  let spec
  const sent = [] // the page's core calls: {method, args}

  const box = () => page.getByRole('textbox', { name: 'Поручение', exact: true })
  const calls = (method) => sent.filter((c) => c.method === method).map((c) => c.args)
  const chatOf = async (id) => (await server.call('state')).chats.find((c) => c.id === id)
  const idle = (id) => waitFor(async () => !(await server.call('state')).running.includes(id), 'the run to end')
  // Sends the composer's text with Enter and waits until the core has taken it: the page
  // shows the message before the core answers, so until then the run may not have started.
  const enter = async () => {
    const taken = page.waitForResponse((r) => r.url().endsWith('/call/send'))
    await box().press('Enter')
    await taken
  }
  const userTexts = async () => (await server.mock('seen')).map((b) => JSON.stringify(b.messages))

  // A new chat with the test model, opened in the page.
  async function newChat(title, mode = 'edits') {
    const chat = await server.call('chat_new', { project: project.id })
    await server.call('chat_text', { id: chat.id, title, brief: '' })
    await server.call('set_model', { id: chat.id, model: model.id })
    await server.call('set_mode', { id: chat.id, mode })
    await page.locator('.side-list .row-title', { hasText: title }).click()
    await page.locator('.pane-title', { hasText: title }).waitFor()
    return chat
  }

  function listen(p) {
    p.on('request', (r) => {
      const m = /\/call\/([a-z_]+)$/.exec(r.url())
      if (m) sent.push({ method: m[1], args: r.postDataJSON() })
    })
  }

  beforeAll(async () => {
    server = await startServer()
    folder = server.folder('Сайт')
    project = await server.call('project_add', { path: folder })
    const base = await server.mock('base')
    spec = { name: 'Тест', kind: 'server', protocol: 'openai', auth: 'none', base_url: base + '/v1', model: 'test' }
    model = await server.call('model_add', { model: spec, key: '' })
    const hux = join(server.root, 'hux')
    for (const name of SKILLS) {
      mkdirSync(join(hux, 'skills', name), { recursive: true })
      writeFileSync(join(hux, 'skills', name, 'SKILL.md'), `---\nname: ${name}\ndescription: Навык ${name}\n---\nТекст\n`)
    }
    await server.call('harness_save', { harness: { id: 'hux', name: 'HUX', path: hux, instructions: '' } })
    await server.call('setting', { key: 'welcome', value: '1' })
    browser = await launch()
    ;({ page, errors } = await openPage(browser, server.url, { height: 640 }))
    listen(page)
  })

  afterAll(async () => {
    await server?.mock('release', {}).catch(() => {})
    await browser?.close()
    await server?.stop()
  })

  it('streams a reply under its author and keeps exactly the stored one', async () => {
    const chat = await newChat('Привет')
    await server.mock('reply', { pieces: ['**Жирный** ', 'ответ'], hold: true, gap: 400 })
    await box().fill('Привет')
    await box().press('Enter')
    await page.getByText('Думает').waitFor()
    expect(await box().inputValue()).toBe('')
    await waitFor(async () => (await server.mock('held')) === 1, 'the held answer')
    await server.mock('release', {})
    await page.locator('.msg.live strong', { hasText: 'Жирный' }).waitFor()
    expect(await page.locator('.msg.live .author').textContent()).toBe('Тест · HUX')
    await idle(chat.id)
    await page.locator('.msg.reply', { hasText: 'Жирный ответ' }).waitFor()
    await new Promise((r) => setTimeout(r, 300))
    expect(await page.locator('.msg.reply').count()).toBe(1)
    expect(await page.locator('.msg.user .bubble').allTextContents()).toEqual(['Привет'])
    expect(calls('send')).toEqual([{ id: chat.id, text: 'Привет', files: [] }])
  })

  it('stays where the user scrolled up until the next send', async () => {
    const chat = await newChat('Длинный ответ')
    const pieces = Array.from({ length: 80 }, (_, i) => `Строка ${i}\n\n`)
    await server.mock('reply', { pieces, gap: 60 })
    await box().fill('Пиши много')
    await box().press('Enter')
    const talk = page.getByRole('region', { name: 'Переписка' })
    await waitFor(() => talk.evaluate((el) => el.scrollHeight > el.clientHeight + 600), 'a long reply')
    await talk.evaluate((el) => el.scrollBy(0, -300))
    const top = await talk.evaluate((el) => el.scrollTop)
    await new Promise((r) => setTimeout(r, 500))
    expect(await talk.evaluate((el) => el.scrollTop)).toBe(top)
    await idle(chat.id)
    await box().fill('Ещё')
    await enter()
    await idle(chat.id)
    await page.locator('.msg.user .bubble', { hasText: 'Ещё' }).waitFor()
    await waitFor(() => talk.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80), 'the view at the bottom')
  })

  it('asks before writing, remembers the answer for the chat, and accepts the result', async () => {
    const chat = await newChat('Запись', 'ask')
    await server.mock('reply', { calls: [{ name: 'write_file', args: { path: 'a.txt', content: 'один' } }] })
    await server.mock('reply', { calls: [{ name: 'write_file', args: { path: 'b.txt', content: 'два' } }] })
    await server.mock('reply', { pieces: ['Записал'] })
    await box().fill('Запиши файлы')
    await box().press('Enter')
    const ask = page.getByRole('region', { name: 'Вопрос' })
    await ask.getByRole('heading', { name: 'Разрешить действие?' }).waitFor()
    expect(await ask.locator('p').textContent()).toBe('Запись файла.')
    expect(await ask.getByRole('button').allTextContents()).toEqual(['Разрешить', 'Разрешать в этом чате', 'Отказать'])
    expect(await box().getAttribute('placeholder')).toBe('Сначала ответьте на вопрос выше')
    const op = calls('approve').length
    await ask.getByRole('button', { name: 'Разрешать в этом чате' }).click()
    await waitFor(async () => calls('approve').length > op, 'the approval')
    expect(calls('approve').at(-1)).toMatchObject({ allow: true, remember: true })
    expect(typeof calls('approve').at(-1).op).toBe('string')
    await idle(chat.id)
    await page.locator('.pane-status', { hasText: '🔥 Нужен просмотр' }).waitFor()
    expect(readFileSync(join(folder, 'a.txt'), 'utf8')).toBe('один')
    expect(readFileSync(join(folder, 'b.txt'), 'utf8')).toBe('два')
    expect(calls('approve').length).toBe(op + 1)
    // The status arrives as its own event; the second card may settle a moment later.
    await waitFor(async () => (await page.locator('.call[data-state="done"]').count()) === 2, 'both calls done')
    await page.getByRole('button', { name: 'Готово' }).click()
    await waitFor(async () => (await chatOf(chat.id)).status === 'done', 'the accepted chat')
    expect(calls('accept')).toEqual([{ id: chat.id }])
  })

  it('gives the reason a command asks, and shows a refusal', async () => {
    const chat = await newChat('Команды', 'auto')
    mkdirSync(join(folder, 'src'))
    // "build" counts as a build output that may go; sources do not.
    await server.mock('reply', { calls: [{ name: 'run_command', args: { command: 'rm -rf src' } }] })
    await server.mock('reply', { calls: [{ name: 'run_command', args: { command: 'ls /', full: true } }] })
    await box().fill('Почисти')
    await box().press('Enter')
    const ask = page.getByRole('region', { name: 'Вопрос' })
    await ask.getByRole('heading', { name: 'Разрешить действие?' }).waitFor()
    expect(await ask.locator('p').textContent()).toBe('Команда. Похоже, она стирает файлы проекта')
    expect(await ask.locator('pre').textContent()).toBe('rm -rf src')
    await ask.getByRole('button', { name: 'Отказать' }).click()
    await page.locator('.call[data-state="rejected"] .call-state', { hasText: 'отказано' }).waitFor()
    await waitFor(async () => (await ask.locator('p').textContent().catch(() => '')) === 'Команда. Она просит выйти за пределы проекта', 'the second question')
    expect(await ask.locator('pre').textContent()).toBe('ls /')
    expect(calls('approve').at(-1)).toMatchObject({ allow: false, remember: false })
    await ask.getByRole('button', { name: 'Отказать' }).click()
    await idle(chat.id)
  })

  it('queues messages while the model works, edits them, drains them and stops', async () => {
    const chat = await newChat('Очередь')
    await server.mock('reply', { pieces: ['Первый ответ'], hold: true })
    await box().fill('первое')
    await box().press('Enter')
    await waitFor(async () => (await server.mock('held')) === 1, 'the held answer')
    await waitFor(async () => (await box().getAttribute('placeholder')) === 'Дополнить: уйдёт, когда модель закончит', 'the running placeholder')
    const send = page.locator('.send-btn')
    // On a loaded machine the button can settle a moment after the placeholder.
    await waitFor(async () => (await send.getAttribute('aria-label')) === 'Остановить', 'the stop button')
    await box().fill('второе')
    expect(await send.getAttribute('aria-label')).toBe('Поставить в очередь')
    await box().press('Enter')
    await box().fill('третье')
    await box().press('Enter')
    const queue = page.getByRole('list', { name: 'Очередь сообщений' })
    await waitFor(async () => (await queue.locator('.queue-text').allTextContents()).join() === 'второе,третье', 'two queued')
    await box().fill('новое')
    await queue.getByRole('button', { name: 'Изменить: второе' }).click()
    await waitFor(async () => (await box().inputValue()) === 'второе\nновое', 'the queued text back in the box')
    await box().fill('')
    await server.mock('release', {})
    await idle(chat.id)
    await waitFor(async () => (await userTexts()).some((t) => t.includes('третье')), 'the queue to drain')
    await idle(chat.id)
    await waitFor(async () => (await queue.count()) === 0, 'the empty queue')

    await server.mock('reply', { pieces: ['Не дождётесь'], hold: true })
    await box().fill('четвёртое')
    await box().press('Enter')
    await waitFor(async () => (await server.mock('held')) === 1, 'the second held answer')
    await page.getByRole('button', { name: 'Остановить' }).click()
    await page.getByText('Ответ остановлен').waitFor()
    await page.locator('.ask-box', { hasText: 'Остановлено' }).getByRole('button', { name: 'Продолжить' }).waitFor()
    await server.mock('release', {})
  })

  it('carries out a finished plan in the edits mode', async () => {
    // A project that plans too runs the plan in the edits mode.
    await server.call('project_save', { project: { ...project, mode: 'plan' } })
    const chat = await newChat('План', 'plan')
    await server.mock('reply', { pieces: ['1. Сделать'] })
    await box().fill('Составь план')
    await enter()
    await idle(chat.id)
    await page.getByText('Режим «План»: ничего не изменено. Если план подходит, работа пойдёт в режиме «Правки».').waitFor()
    sent.length = 0
    await page.getByRole('button', { name: 'Выполнить план' }).click()
    await waitFor(async () => calls('send').length === 1, 'the plan to go out')
    expect(sent.filter((c) => c.method === 'set_mode' || c.method === 'send')).toEqual([
      { method: 'set_mode', args: { id: chat.id, mode: 'edits' } },
      { method: 'send', args: { id: chat.id, text: 'План подходит, выполняй' } },
    ])
    await idle(chat.id)
    await server.call('project_save', { project })
  })

  it('attaches at most ten files, names a pasted picture and warns a blind model', async () => {
    await server.mock('caps', { tools: true, vision: false })
    const blind = await server.call('model_add', { model: { ...spec, name: 'Слепая' }, key: '' })
    await server.mock('caps', { tools: true, vision: true })
    const chat = await newChat('Файлы')
    await server.call('set_model', { id: chat.id, model: blind.id })
    // Twelve dropped files: ten attach, one toast.
    await page.locator('.composer-box').evaluate((el) => {
      const dt = new DataTransfer()
      for (let i = 0; i < 12; i++) dt.items.add(new File(['текст ' + i], `f${i}.txt`, { type: 'text/plain' }))
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
    })
    await waitFor(async () => (await page.locator('.composer .thumb').count()) === 10, 'ten thumbs')
    await page.getByText('К сообщению можно приложить до 10 файлов').waitFor()
    for (let i = 0; i < 10; i++) await page.getByRole('button', { name: 'Убрать f' + i + '.txt' }).click()

    // A picture pasted without a name, and a text file.
    await box().evaluate(async (el) => {
      const png = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC'), (c) => c.charCodeAt(0))
      const dt = new DataTransfer()
      dt.items.add(new File([png], '', { type: 'image/png' }))
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }))
    })
    await page.locator('.composer .thumb[title="картинка.png"]').waitFor()
    await page.getByText('Слепая не видит изображения: уйдёт только текст').waitFor()
    await page.locator('.composer-box').evaluate((el) => {
      const dt = new DataTransfer()
      dt.items.add(new File(['привет'], 'a.txt', { type: 'text/plain' }))
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
    })
    await page.locator('.composer .thumb[title="a.txt"]').waitFor()
    await box().fill('Смотри')
    await enter()
    await idle(chat.id)
    const last = (await userTexts()).at(-1)
    expect(last).toContain('[изображение «картинка.png» не передано]')
    expect(last).toContain('[файл «a.txt»]')

    // The core's own limits come back as toasts.
    const attach = (name, size) =>
      page.locator('.composer-box').evaluate(
        (el, [name, size]) => {
          const dt = new DataTransfer()
          dt.items.add(new File([new Uint8Array(size).fill(97)], name, { type: 'text/plain' }))
          el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }))
        },
        [name, size],
      )
    const toastShown = await recordToasts(page)
    await attach('ok.txt', 409600)
    await page.locator('.composer .thumb[title="ok.txt"]').waitFor()
    await attach('big.txt', 409601)
    await toastShown('«big.txt»: текстовые файлы принимаются до 400 КБ. Большой файл положите в папку проекта')
    // The core's answer is awaited itself: a loaded machine may take long to send 15 MB.
    const isAttach = (r) => r.url().endsWith('/call/attach')
    const response = page.waitForResponse(isAttach, { timeout: 120_000 }).then((r) => r.json())
    const failure = page
      .waitForEvent('requestfailed', { predicate: isAttach, timeout: 120_000 })
      .then((r) => ({ failed: r.failure()?.errorText }))
    for (const p of [response, failure]) p.catch(() => {}) // the one that loses the race
    const answered = Promise.race([response, failure])
    await attach('huge.bin', 11 * 1024 * 1024)
    expect(await answered).toEqual({ error: 'Файл больше 10 МБ' })
    await toastShown('Файл больше 10 МБ')
    expect(await page.locator('.composer .thumb').count()).toBe(1)
    await page.getByRole('button', { name: 'Убрать ok.txt' }).click()
  })
  it('hints skills and project files, and drops a stale file answer', async () => {
    await newChat('Подсказки')
    // File search is answered here, an older query more slowly than a newer one.
    await page.route('**/call/files', async (route) => {
      const { q } = route.request().postDataJSON()
      if (q === 'ст') await new Promise((r) => setTimeout(r, 800))
      const ok = q === 'ст' ? ['old/stale.txt'] : ['src/main.js', 'docs/my notes.md']
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok }) })
    })
    const hints = page.getByRole('listbox', { name: 'Подсказки' })
    const labels = () => hints.locator('b').allTextContents()
    await box().pressSequentially('/')
    await waitFor(async () => (await labels()).length === 10, 'ten skills')
    await box().pressSequentially('ре')
    await waitFor(async () => (await labels()).join() === '/Ревью,/ремонт', 'the skills with "ре"')
    await box().press('ArrowDown')
    await box().press('Enter')
    expect(await box().inputValue()).toBe('/ремонт ')
    await box().fill('текст /x')
    expect(await hints.count()).toBe(0)

    await box().fill('см. ')
    await box().pressSequentially('@ст')
    await box().pressSequentially('р')
    await waitFor(async () => (await labels()).join() === 'main.js,my notes.md', 'the file hints')
    await new Promise((r) => setTimeout(r, 1000))
    expect(await labels()).toEqual(['main.js', 'my notes.md'])
    expect(calls('files').at(-1)).toMatchObject({ project: project.id, q: 'стр' })
    await box().press('ArrowUp')
    await box().press('Tab')
    expect(await box().inputValue()).toBe('см. «docs/my notes.md» ')
    await page.unroute('**/call/files')

    // Enter while an input method composes sends nothing.
    const before = calls('send').length
    await box().evaluate((el) =>
      el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, bubbles: true, cancelable: true })),
    )
    await new Promise((r) => setTimeout(r, 300))
    expect(calls('send').length).toBe(before)
    expect(await box().inputValue()).toBe('см. «docs/my notes.md» ')
    await box().fill('')
  })

  it('picks the mode, model, effort and harness, and notes a switch mid-reply', async () => {
    await server.mock('caps', { tools: false, vision: false })
    await server.call('model_add', { model: { ...spec, name: 'Без рук' }, key: '' })
    await server.mock('caps', { tools: true, vision: true })
    const deep = await server.call('model_add', { model: { ...spec, name: 'Глубокая', efforts: ['low', 'high'] }, key: '' })
    const chat = await newChat('Выбор')
    const picker = (label) => page.locator('.composer').getByRole('button', { name: new RegExp('^' + label + ': ') })
    const item = (name) => page.getByRole('menu').getByRole('menuitemradio', { name: new RegExp('^' + name) })
    const modeOf = async () => (await chatOf(chat.id)).mode

    // A switch while the model answers.
    await server.mock('reply', { pieces: ['Ответ'], hold: true })
    await box().fill('Начни')
    await box().press('Enter')
    await waitFor(async () => (await server.mock('held')) === 1, 'the held answer')
    await picker('Модель').click()
    await item('Глубокая').click()
    await page.getByText('Сейчас отвечает Тест · HUX. Новый выбор начнёт действовать со следующего запроса').waitFor()
    expect(calls('set_model').at(-1)).toEqual({ id: chat.id, model: deep.id })
    await server.mock('release', {})
    await idle(chat.id)

    // Efforts of the model.
    await picker('Глубина размышления').click()
    expect(await page.getByRole('menu').locator('b').allTextContents()).toEqual(['Обычная', 'Низкая', 'Высокая'])
    await item('Высокая').click()
    await waitFor(async () => calls('model_effort').length === 1, 'the effort')
    expect(calls('model_effort')[0]).toEqual({ id: deep.id, effort: 'high' })

    // Models: one without tools is a warning; "Добавить модель" opens the dialog.
    await picker('Модель').click()
    const bare = item('Без рук')
    expect(await bare.locator('small.warn').textContent()).toBe('локальный сервер · без инструментов')
    await page.getByRole('menuitem', { name: 'Добавить модель' }).click()
    await page.getByRole('dialog', { name: 'Модель' }).waitFor()
    await page.keyboard.press('Escape')

    // Modes: auto's note, the current one sends nothing but "ask" does, full asks first.
    sent.length = 0
    await picker('Режим работы').click()
    expect(await item('Авто').locator('small').textContent()).toBe(
      'Работает сам. Спрашивает, только если нужно выйти за пределы проекта или что-то стереть',
    )
    await item('Правки').click()
    await picker('Режим работы').click()
    await item('С подтверждением').click()
    await waitFor(async () => (await modeOf()) === 'ask', 'the ask mode')
    await picker('Режим работы').click()
    await item('С подтверждением').click()
    await waitFor(async () => calls('set_mode').length === 2, 'ask again')
    await picker('Режим работы').click()
    await item('Полный доступ').click()
    const confirm = page.getByRole('alertdialog', { name: 'Включить полный доступ?' })
    await confirm.getByRole('button', { name: 'Отмена' }).click()
    await picker('Режим работы').click()
    await item('Полный доступ').click()
    await confirm.getByRole('button', { name: 'Включить' }).click()
    await waitFor(async () => (await modeOf()) === 'full', 'the full mode')
    expect(calls('set_mode')).toEqual([
      { id: chat.id, mode: 'ask' },
      { id: chat.id, mode: 'ask' },
      { id: chat.id, mode: 'full' },
    ])
    await waitFor(async () => (await picker('Режим работы').getAttribute('class')).includes('hot'), 'the hot mode picker')

    // Harnesses.
    await picker('Обвязка').click()
    expect(await item('Без обвязки').locator('small').textContent()).toBe('только правила проекта')
    await item('Без обвязки').click()
    await waitFor(async () => (await chatOf(chat.id)).harness === 'none', 'no harness')
    expect(calls('set_harness')).toEqual([{ id: chat.id, harness: 'none' }])
  })

  it('keeps the unsent text over a reload and forgets an empty one', async () => {
    const chat = await newChat('Черновик')
    await box().fill('недописанное')
    await page.reload()
    await page.waitForSelector('body[data-loaded="state"]')
    await waitFor(async () => (await box().inputValue()) === 'недописанное', 'the draft back')
    await box().fill('')
    expect(await page.evaluate((id) => localStorage.getItem('draft:' + id), chat.id)).toBe(null)
  })

  it('loses nothing typed when a send fails, and asks for a model first', async () => {
    const chat = await newChat('Сбой')
    await page.route('**/call/send', async (route) => {
      await new Promise((r) => setTimeout(r, 700))
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'Нет связи' }) })
    })
    await box().fill('первое')
    await box().press('Enter')
    await box().pressSequentially('второе')
    await page.locator('.toasts', { hasText: 'Нет связи' }).waitFor()
    expect(await box().inputValue()).toBe('первое\nвторое')
    await page.unroute('**/call/send')
    await box().fill('')

    // Without the chat's model in the snapshot, a send asks for one instead.
    await page.route('**/call/state', async (route) => {
      const response = await route.fetch()
      const body = await response.json()
      if (body.ok) body.ok.models = []
      await route.fulfill({ response, body: JSON.stringify(body) })
    })
    await server.call('chat_text', { id: chat.id, title: 'Сбой', brief: 'без модели' })
    const picker = page.locator('.composer').getByRole('button', { name: /^Модель: / })
    await waitFor(async () => (await picker.getAttribute('aria-label')) === 'Модель: Выберите модель', 'no model')
    sent.length = 0
    await box().fill('сделай')
    await box().press('Enter')
    await page.getByRole('dialog', { name: 'Модель' }).waitFor()
    expect(calls('send')).toEqual([])
    await page.keyboard.press('Escape')
    expect(await box().inputValue()).toBe('сделай')
    await box().fill('')
    await page.unroute('**/call/state')
    await server.call('chat_text', { id: chat.id, title: 'Сбой', brief: '' })
  })

  it('opens a reply’s links outside the page, in the browser and on the desktop', async () => {
    const chat = await newChat('Ссылки')
    const target = server.url + '/found?a=1%262&b=%2F'
    await server.mock('reply', { pieces: [`Смотрите [здесь](${target}) и [там](/tmp/%E0%A4%A)`] })
    await box().fill('Дай ссылку')
    await enter()
    await idle(chat.id)
    const link = page.locator('.msg.reply a', { hasText: 'здесь' })
    await link.waitFor()
    for (const button of ['left', 'middle']) {
      const opened = page.context().waitForEvent('page')
      await link.click({ button })
      const tab = await opened
      // A page opened without an opener may not have its address yet when it is reported.
      await tab.waitForURL(target, { waitUntil: 'domcontentloaded' })
      expect(await tab.evaluate(() => window.opener)).toBe(null)
      await tab.close()
    }
    expect(page.url()).toBe(server.url + '/')

    // The desktop hands web links to the system browser and paths to the file manager.
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await context.addInitScript(desktopBridge)
    const desk = await context.newPage()
    await desk.goto(server.url + '/')
    await desk.waitForSelector('body[data-loaded="state"]')
    await desk.locator('.side-list .row-title', { hasText: 'Ссылки' }).click()
    await desk.locator('.msg.reply a', { hasText: 'здесь' }).click()
    await desk.locator('.msg.reply a', { hasText: 'там' }).click({ button: 'middle' })
    const opener = async () =>
      (await desk.evaluate(() => window.__invoked)).filter((c) => c.command.startsWith('opener:'))
    await waitFor(async () => (await opener()).length === 2, 'two opener commands')
    // The two clicks' commands may arrive in either order on a busy machine.
    const byCommand = (list) => [...list].sort((a, b) => a.command.localeCompare(b.command))
    expect(byCommand(await opener())).toEqual(
      byCommand([
        { command: 'opener:open_url', args: { url: target } },
        // markdown-it writes the stray "%" as "%25"; the broken escape then stays as it is.
        { command: 'opener:reveal', args: { path: '/tmp/%E0%A4%25A' } },
      ]),
    )
    await context.close()
    expect(errors).toEqual([])
  })

  it('edits the brief and shows results, decisions and role chats', async () => {
    const chat = await newChat('Карточка')
    const card = page.locator('.task-card')
    await card.getByText('Файлы и ссылки появятся здесь.').waitFor()
    await card.getByText('Их получит любая модель, которая продолжит задачу.').waitFor()
    const brief = card.getByRole('textbox', { name: 'Поручение задачи' })
    sent.length = 0
    await brief.fill('  Сверстать меню  ')
    await box().focus()
    await waitFor(async () => calls('chat_text').length === 1, 'the brief')
    expect(calls('chat_text')[0]).toEqual({ id: chat.id, title: 'Карточка', brief: 'Сверстать меню' })
    await waitFor(async () => (await brief.inputValue()) === 'Сверстать меню', 'the stored brief in the box')
    await brief.fill(' Сверстать меню ')
    await box().focus()
    await brief.focus()
    await box().focus()
    await new Promise((r) => setTimeout(r, 300))
    expect(calls('chat_text').length).toBe(1)

    await server.mock('reply', {
      calls: [
        { name: 'save_result', args: { title: 'Макет', link: 'https://www.site.ru/docs/menu/draft.html' } },
        { name: 'record_decision', args: { text: 'Меню слева' } },
      ],
    })
    await server.mock('reply', { pieces: ['Сделано'] })
    await box().fill('Сделай')
    await enter()
    await idle(chat.id)
    await card.locator('.artifact', { hasText: 'Макет' }).getByText('menu/draft.html').waitFor()
    await card.locator('.decisions li', { hasText: 'Меню слева' }).waitFor()
    expect(await card.locator('.decisions li').allTextContents()).toEqual(['Меню слева'])

    // Hand-over: the role chat opens, its card leaves out its own role.
    const roles = () => card.locator('.roles button').allTextContents()
    expect((await roles()).some((r) => r.includes('Альфред'))).toBe(false)
    const cto = (await roles()).find((r) => r.includes('СТО'))
    await card.getByRole('button', { name: cto }).click()
    await waitFor(async () => (await server.call('state')).chats.some((c) => c.parent_id === chat.id), 'the role chat')
    const child = (await server.call('state')).chats.find((c) => c.parent_id === chat.id)
    expect(calls('chat_new')).toEqual([{ project: project.id, parent: chat.id, role: 'cto', brief: '' }])
    await waitFor(async () => (await roles()).some((r) => r.includes('Альфред')), 'the role chat card')
    expect((await roles()).some((r) => r.includes('СТО'))).toBe(false)
    expect(child.role).toBe('cto')

    // While the parent runs, the role chat waits.
    await server.mock('reply', { pieces: ['Занят'], hold: true })
    await server.call('send', { id: chat.id, text: 'Ещё' })
    await waitFor(async () => (await box().getAttribute('placeholder')) === 'Исполнитель занят в соседнем чате этой задачи', 'the busy box')
    await server.mock('release', {})
    await idle(chat.id)
  })

  it('asks after a crash whether a cut-off action happened', async () => {
    const chat = await newChat('Авария')
    // Full access asks first; "Отмена" sends nothing.
    const picker = page.locator('.composer').getByRole('button', { name: /^Режим работы: / })
    await picker.click()
    await page.getByRole('menuitemradio', { name: /^Полный доступ/ }).click()
    const confirm = page.getByRole('alertdialog', { name: 'Включить полный доступ?' })
    sent.length = 0
    await confirm.getByRole('button', { name: 'Отмена' }).click()
    await new Promise((r) => setTimeout(r, 200))
    expect(calls('set_mode')).toEqual([])
    await server.call('set_mode', { id: chat.id, mode: 'full' })

    await server.mock('reply', { calls: [{ name: 'run_command', args: { command: 'sleep 60' } }] })
    await box().fill('Подожди')
    await box().press('Enter')
    const running = async () => (await server.call('chat', { id: chat.id })).operations.some((o) => o.state === 'running')
    await waitFor(running, 'the command to run')
    await server.restart()
    await page.goto(server.url + '/')
    await page.waitForSelector('body[data-loaded="state"]')
    const ask = page.getByRole('region', { name: 'Вопрос' })
    await ask.getByRole('heading', { name: 'Действие выполнилось?' }).waitFor()
    expect(await ask.locator('p').textContent()).toBe(
      'Команда: Приложение закрылось во время выполнения. Посмотрите, появился ли результат. Сам я повторять не буду, чтобы не сделать дубль.',
    )
    const field = ask.getByRole('textbox', { name: 'Ссылка на результат, если он есть' })
    await field.fill('https://example.com/result')
    sent.length = 0
    await ask.getByRole('button', { name: 'Выполнилось', exact: true }).click()
    await waitFor(async () => calls('resolve').length === 1, 'the answer')
    expect(calls('resolve')[0]).toMatchObject({ happened: true, link: 'https://example.com/result' })
    // The field may go between the two looks: a vanished field counts as cleared.
    await waitFor(async () => (await field.count()) === 0 || (await field.inputValue({ timeout: 500 }).catch(() => '')) === '', 'the cleared field')
    await page.screenshot({ path: artifact('chat-after-crash.png') })
  })
})
