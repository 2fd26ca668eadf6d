// The model dialog in headless Chromium over the real core, as the desktop window runs it:
// the scripted model service answers the model list and the probe, the local engine's
// llama-server and its tiny GGUF model come from scripts/llama-server.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { desktopBridge, launch, mock, nextCall as nextPageCall, startServer, waitFor, SERVER } from './harness.js'

const script = fileURLToPath(new URL('../../scripts/llama-server', import.meta.url))

describe.skipIf(!SERVER)('the model dialog', () => {
  let server
  let browser
  let context
  let page
  const errors = []

  const dialog = () => page.getByRole('dialog', { name: 'Добавить модель' })
  const kinds = () => dialog().getByRole('group', { name: 'Способ подключения' })
  const kind = (name) => kinds().getByRole('button', { name })
  const field = (name) => dialog().getByRole('textbox', { name, exact: true })
  // A text field with suggestions is a combobox.
  const modelField = () => dialog().getByRole('combobox', { name: 'Модель', exact: true })
  const button = (name) => dialog().getByRole('button', { name, exact: true })
  const alert = () => dialog().getByRole('alert')
  const submit = () => dialog().locator('button[type="submit"]')
  const stateOf = () => server.call('state')
  const nextCall = (method) => nextPageCall(page, method)
  const calls = async (method) =>
    (await page.evaluate(() => window.__invoked)).filter((c) => c.command === 'call' && c.args.method === method)

  // Loads the page afresh (the chat named by active_chat opens) and opens the dialog.
  async function openDialog() {
    await page.reload()
    await page.waitForSelector('body[data-loaded="state"]')
    await page.keyboard.press('Control+KeyK')
    await page.keyboard.type('Добавить модель')
    await page.getByRole('option', { name: /Добавить модель/ }).first().click()
    await dialog().waitFor()
  }

  // Fills the server form for the scripted model service.
  async function serverForm(model, name = '') {
    await kind('Сервер').click()
    await dialog().getByRole('combobox', { name: 'Сервер' }).selectOption('custom')
    await field('Адрес').fill(server.models)
    await modelField().fill(model)
    if (name) await field('Название в Tovo Code').fill(name)
  }

  beforeAll(async () => {
    server = await startServer()
    browser = await launch()
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: 'ru-RU' })
    await context.addInitScript(desktopBridge)
    page = await context.newPage()
    page.on('pageerror', (e) => errors.push(e.message))
    await page.goto(server.url + '/')
    await page.waitForSelector('body[data-loaded="state"]')
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('starts on the sign-in panel; the server kind hides the key and the cloud kind keeps it', async () => {
    await openDialog()
    expect(await kind('Вход').getAttribute('aria-pressed')).toBe('true')
    const panel = dialog().getByRole('group', { name: 'Вход в подписку' })
    await panel.waitFor()
    expect(await panel.locator('*').count()).toBeGreaterThan(0)

    await kind('Ключ API').click()
    expect(await dialog().getByRole('combobox', { name: 'Провайдер' }).inputValue()).toBe('openai')
    await dialog().getByLabel('Ключ', { exact: true }).fill('sk-test')
    await kind('Сервер').click()
    expect(await dialog().getByRole('combobox', { name: 'Сервер' }).inputValue()).toBe('ollama')
    expect(await field('Адрес').inputValue()).toBe('http://127.0.0.1:11434/v1')
    expect(await dialog().getByLabel('Ключ', { exact: true }).count()).toBe(0)
    await kind('Ключ API').click()
    expect(await dialog().getByRole('combobox', { name: 'Провайдер' }).inputValue()).toBe('openai')
    expect(await dialog().getByLabel('Ключ', { exact: true }).inputValue()).toBe('sk-test')
    await page.keyboard.press('Escape')
    await dialog().waitFor({ state: 'hidden' })
  })

  it('sends typed prices as numbers and shows a core refusal inline, not as a toast', async () => {
    await openDialog()
    await kind('Ключ API').click()
    await dialog().getByRole('combobox', { name: 'Провайдер' }).selectOption('custom')
    await field('Адрес').fill('http://api.example.com/v1')
    await modelField().fill('gpt-x')
    await dialog().getByLabel('Ключ', { exact: true }).fill('sk-test')
    await dialog().getByText('Цена за миллион токенов').click()
    await field('Вход').fill('0,5')
    await field('Валюта').fill('usd')
    const sent = nextCall('model_add')
    await submit().click()
    const { model, key } = await sent
    expect(key).toBe('sk-test')
    expect(model).toEqual({
      kind: 'cloud',
      name: '',
      base_url: 'http://api.example.com/v1',
      protocol: 'openai',
      auth: 'bearer',
      model: 'gpt-x',
      path: '',
      price_in: 0.5,
      price_out: null,
      currency: 'USD',
    })
    await alert().getByText('Облачный адрес должен начинаться с https: иначе ключ уйдёт открытым текстом').waitFor()
    expect(await page.locator('.toast-text').count()).toBe(0)
    expect(await dialog().isVisible()).toBe(true)
    expect((await stateOf()).models).toEqual([])
    await page.keyboard.press('Escape')
  })

  it('"Список" keeps a listed model, else takes the first, and says when the server has none', async () => {
    await openDialog()
    await serverForm('b')
    await mock(server.url, 'models', ['a', 'b'])
    await button('Список').click()
    await dialog().getByText('На сервере моделей: 2').waitFor()
    expect(await modelField().inputValue()).toBe('b')
    await modelField().fill('zzz')
    await button('Список').click()
    await waitFor(async () => (await modelField().inputValue()) === 'a', 'the first listed model')
    await mock(server.url, 'models', [])
    await button('Список').click()
    await alert().getByText('Сервер отвечает, но моделей на нём нет').waitFor()
    await page.keyboard.press('Escape')
  })

  it('probes a server model while the button reads "Проверяю модель" and stores it', async () => {
    const project = await server.call('project_add', { path: server.folder('models') })
    // Made while no model exists, so that neither has one yet (a new chat takes a model).
    const bare = await server.call('chat_new', { project: project.id })
    const archived = await server.call('chat_new', { project: project.id })
    await server.call('chats_archive', { ids: [archived.id], on: true })
    await server.call('setting', { key: 'active_chat', value: bare.id })
    await mock(server.url, 'models', ['tovo-test'])
    await openDialog()
    await serverForm('tovo-test', 'Проверенная')
    await server.holdModels(true)
    await submit().click()
    await waitFor(async () => (await submit().innerText()) === 'Проверяю модель', 'the probe running')
    expect(await submit().isDisabled()).toBe(true)
    await server.holdModels(false)
    await dialog().waitFor({ state: 'hidden' })
    const stored = (await stateOf()).models.find((m) => m.name === 'Проверенная')
    expect(stored.caps).toMatchObject({ chat: true, tools: true, vision: true })
    // The open chat had no model: it has this one now.
    await waitFor(async () => (await stateOf()).chats.find((c) => c.id === bare.id).model_id === stored.id, 'the chat model')

    // A chat with a model keeps it; an archived chat without one takes the new model.
    for (const [chat, name, expected] of [
      [bare.id, 'Вторая', () => stored.id],
      [archived.id, 'Третья', (added) => added.id],
    ]) {
      await server.call('setting', { key: 'active_chat', value: chat })
      await openDialog()
      await serverForm('tovo-test', name)
      await submit().click()
      await dialog().waitFor({ state: 'hidden' })
      const added = (await stateOf()).models.find((m) => m.name === name)
      await waitFor(
        async () => (await stateOf()).chats.find((c) => c.id === chat).model_id === expected(added),
        'the model of the chat for ' + name,
      )
    }
    await server.call('setting', { key: 'active_chat', value: '' })
  })

  it('starts on "Файл" in local-only mode, where only the engine path can be given', async () => {
    await server.call('local_only', { on: true })
    try {
      await openDialog()
      expect(await kind('Файл').getAttribute('aria-pressed')).toBe('true')
      await dialog().getByText('Нужен движок llama.cpp').waitFor()
      expect(await button('Установить').isDisabled()).toBe(true)
      expect(await button('Указать путь').isDisabled()).toBe(false)
      await page.keyboard.press('Escape')
    } finally {
      await server.call('local_only', { on: false })
    }
  })

  it('finds and checks a GGUF file, and waits for the engine path before adding', async () => {
    const llama = execFileSync(script, { encoding: 'utf8' }).trim().split('\n').pop()
    const folder = join(server.root, 'gguf')
    mkdirSync(folder, { recursive: true })
    copyFileSync(join(llama, 'tiny.gguf'), join(folder, 'tiny.gguf'))
    expect((await stateOf()).engine_path).toBe(null)

    await openDialog()
    await kind('Файл').click()
    await dialog().getByText('~/.ollama/models').waitFor()
    await page.evaluate((path) => (window.__folder = path), folder)
    await button('Папка с моделями').click()
    const found = dialog().getByRole('radiogroup', { name: 'Найденные модели' })
    await found.getByRole('radio').first().waitFor()
    expect(JSON.parse((await stateOf()).settings.model_dirs)).toEqual([folder])
    // The same folder again changes nothing.
    const picks = async () => (await page.evaluate(() => window.__commands)).filter((c) => c === 'dialog:open').length
    const settingCalls = (await calls('setting')).length
    const picked = await picks()
    await button('Папка с моделями').click()
    await waitFor(async () => (await picks()) > picked, 'the second pick')
    await new Promise((r) => setTimeout(r, 300))
    expect((await calls('setting')).length).toBe(settingCalls)
    expect(await dialog().getByRole('button', { name: 'Не искать в ' + folder }).count()).toBe(1)

    expect(await submit().isDisabled()).toBe(true)
    await found.getByRole('radio').first().check()
    const check = dialog().getByRole('group', { name: 'Проверка файла' })
    await check.waitFor()
    expect(await check.innerText()).toMatch(
      /Архитектура \S+\. Займёт около [\d,]+ [МГ]Б, свободно [\d,]+ [МГ]Б\. Контекст [\d\s\u00a0]+ токенов/,
    )
    // A checked file is not enough without the engine.
    expect(await submit().isDisabled()).toBe(true)
    await page.evaluate((path) => (window.__folder = path), join(llama, 'llama-server'))
    await button('Указать путь').click()
    await dialog().getByText('Нужен движок llama.cpp').waitFor({ state: 'hidden' })
    await expect.poll(async () => (await stateOf()).engine_path).toBe(join(llama, 'llama-server'))
    await waitFor(async () => !(await submit().isDisabled()), 'submit enabled')

    await dialog().getByRole('button', { name: 'Не искать в ' + folder }).click()
    await dialog().getByText('~/.ollama/models').waitFor()
    await expect.poll(async () => JSON.parse((await stateOf()).settings.model_dirs)).toEqual([])
    await page.keyboard.press('Escape')
    expect(errors).toEqual([])
  })
})
