// The settings window and the harness dialog in headless Chromium over the real core, with
// the scripted model service, server-everything over stdio and streamable HTTP, a companion
// discovery file and harness folders written here.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { spawn, execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createInterface } from 'node:readline'
import { createServer } from 'node:net'
import { artifact, launch, openPage, startServer, SERVER, waitFor, PATIENCE } from './harness.js'

const everything = fileURLToPath(
  new URL('../mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js', import.meta.url),
)

// A port that was free a moment ago, and one that nothing listens on.
function freePort() {
  return new Promise((resolve) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// server-everything over streamable HTTP; resolves once it listens.
async function everythingOverHttp() {
  const port = await freePort()
  const child = spawn('node', [everything, 'streamableHttp'], { env: { ...process.env, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] })
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stderr }).on('line', (line) => line.includes('listening on port') && resolve())
    child.on('exit', (code) => reject(new Error('server-everything ended with ' + code)))
  })
  return { url: `http://127.0.0.1:${port}/mcp`, port, stop: () => child.kill('SIGTERM') }
}

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
}

// A harness folder: a manifest with roles, AGENTS.md, skills and MCP servers.
function harnessFolder(root, { name, skills = 0, roles = [], agents = '', servers = null }) {
  const dir = join(root, 'harnesses', name)
  write(join(dir, 'harness.json'), JSON.stringify({ name, version: '1.0', roles }))
  if (agents) write(join(dir, 'AGENTS.md'), agents)
  for (let i = 1; i <= skills; i++) {
    write(join(dir, 'skills', 'skill' + i, 'SKILL.md'), `---\nname: навык${i}\ndescription: Навык номер ${i}\n---\nТекст.\n`)
  }
  if (servers) write(join(dir, '.mcp.json'), JSON.stringify({ mcpServers: servers }))
  return dir
}

const role = (id) => ({ id, emoji: '🙂', name: 'Роль ' + id, instructions: 'Работай.' })

describe.skipIf(!SERVER)('settings and the harness dialog', () => {
  let server
  let browser
  let page
  let errors
  let http
  let discovery

  const dialog = () => page.getByRole('dialog', { name: 'Настройки' })
  const settingsSection = (name) => dialog().getByRole('navigation', { name: 'Разделы настроек' }).getByRole('button', { name })
  const current = () => dialog().locator('.settings-tab[aria-current="page"]').innerText()
  const row = (text) => dialog().locator('.set-row', { has: page.locator('b', { hasText: text }) })
  const stateOf = () => server.call('state')
  // The arguments of the next call of a method the page sends.
  const nextCall = (method) =>
    page.waitForRequest((r) => r.url().endsWith('/call/' + method)).then((r) => r.postDataJSON())
  const closeDialogs = async () => {
    while (await page.locator('dialog[open]').count()) {
      await page.keyboard.press('Escape')
      await new Promise((r) => setTimeout(r, 50))
    }
  }
  const openSettings = async (section = 'Модели') => {
    await closeDialogs()
    await page.getByRole('button', { name: 'Настройки', exact: true }).click()
    await dialog().waitFor()
    if (section !== 'Модели') await settingsSection(section).click()
  }
  const toast = () => page.locator('.toast-text')
  const model = (name, extra = {}) => ({
    name,
    kind: 'server',
    protocol: 'openai',
    auth: 'none',
    base_url: server.models,
    model: 'mock',
    ...extra,
  })

  beforeAll(async () => {
    discovery = mkdtempSync(join(tmpdir(), 'tovo-discovery-'))
    http = await everythingOverHttp()
    server = await startServer({ env: { TOVO_DISCOVERY_DIR: discovery } })
    browser = await launch()
    ;({ page, errors } = await openPage(browser, server.url))
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
    http?.stop()
    if (discovery) rmSync(discovery, { recursive: true, force: true })
  })

  it('opens on "Модели" by Ctrl+, and on "Подключения" from the palette', async () => {
    await page.keyboard.press('Control+Comma')
    await dialog().waitFor()
    expect(await current()).toBe('Модели')
    await dialog().getByText('Моделей пока нет.').waitFor()
    await closeDialogs()
    await page.keyboard.press('Control+KeyK')
    await page.keyboard.type('Подключения')
    await page.getByRole('option', { name: /Подключения/ }).first().click()
    await dialog().waitFor()
    expect(await current()).toBe('Подключения')
    await closeDialogs()
  })

  it('says to open a project first when there is none', async () => {
    await openSettings('Проект')
    await dialog().getByText('Сначала откройте проект.').waitFor()
    await closeDialogs()
  })

  it('lists models, probes one again while the others wait, sets effort and removes at once', async () => {
    await server.call('model_add', { model: model('Первая', { efforts: ['low', 'high'] }), key: '' })
    await server.call('model_add', { model: model('Вторая'), key: '' })
    await openSettings()
    await row('Первая').waitFor()
    expect(await row('Первая').locator('small').innerText()).toMatch(/ · чат · инструменты · изображения$/)
    expect(await row('Вторая').getByRole('combobox').count()).toBe(0)

    await server.holdModels(true)
    try {
      await row('Первая').getByRole('button', { name: 'Проверить' }).click()
      await row('Первая').getByRole('button', { name: 'Проверяю' }).waitFor()
      expect(await row('Первая').getByRole('button', { name: 'Проверяю' }).isDisabled()).toBe(true)
      expect(await row('Вторая').getByRole('button', { name: 'Проверить' }).isDisabled()).toBe(true)
    } finally {
      await server.holdModels(false)
    }
    await row('Первая').getByRole('button', { name: 'Проверить' }).waitFor()
    expect(await row('Вторая').getByRole('button', { name: 'Проверить' }).isEnabled()).toBe(true)

    const effort = row('Первая').getByRole('combobox', { name: 'Глубина размышления: Первая' })
    const high = nextCall('model_effort')
    await effort.selectOption('high')
    expect(await high).toEqual({ id: expect.any(String), effort: 'high' })
    await waitFor(async () => (await stateOf()).models[0].effort === 'high', 'effort high')
    const plain = nextCall('model_effort')
    await effort.selectOption({ label: 'Глубина: обычная' })
    expect((await plain).effort).toBe('')
    await waitFor(async () => (await stateOf()).models[0].effort === '', 'effort cleared')

    await dialog().getByRole('button', { name: 'Удалить Вторая' }).click()
    await waitFor(async () => (await row('Вторая').count()) === 0, 'the row to go')
    expect((await stateOf()).models.map((m) => m.name)).toEqual(['Первая'])
    await closeDialogs()
  })

  it('chooses the default harness; "none" has no "Изменить"; "Добавить обвязку" opens a new one', async () => {
    await openSettings('Обвязки')
    const none = dialog().locator('.set-row', { hasText: 'Без обвязки' })
    expect(await none.locator('small').innerText()).toBe('Только правила проекта')
    expect(await none.getByRole('button', { name: 'Изменить' }).count()).toBe(0)
    const sent = nextCall('harness_default')
    await none.getByRole('radio').check()
    expect(await sent).toEqual({ id: 'none' })
    await waitFor(async () => (await stateOf()).harness === 'none', 'default none')
    await dialog().getByRole('button', { name: 'Добавить обвязку' }).click()
    await page.getByRole('dialog', { name: 'Новая обвязка' }).waitFor()
    await closeDialogs()
    await server.call('harness_default', { id: 'hux' })
  })

  it('finds the companion, connects it and tests it, also in local-only mode', async () => {
    let instances = []
    await page.route('**/call/tovo', (route) => route.fulfill({ json: { ok: instances } }))
    try {
      await openSettings('Подключения')
      const companion = dialog().locator('.companion')
      await companion.getByText('Tovo не запущена').waitFor()
      write(
        join(discovery, 'mcp-test.json'),
        JSON.stringify({ pid: process.pid, httpPort: http.port, authRequired: false, version: '1.2', startedAt: '2026-01-01T00:00:00Z' }),
      )
      instances = [{ version: '1.2', port: http.port, started_at: '2026-01-01T00:00:00Z', ready: true }]
      await companion.getByRole('button', { name: 'Найти' }).click()
      await companion.getByText('Запущена, версия 1.2').waitFor()
      const saved = nextCall('link_save')
      await companion.getByRole('button', { name: 'Подключить' }).click()
      expect(await saved).toEqual({ link: { name: 'tovo', kind: 'tovo' }, token: '' })
      await companion.getByRole('button', { name: 'Отключить' }).waitFor()
      expect(await companion.locator('small').innerText()).toMatch(/: инструментов \d+, читают \d+, меняют \d+$/)

      await server.call('local_only', { on: true })
      await companion.getByRole('button', { name: 'Проверить' }).click()
      await companion.locator('small', { hasText: 'В режиме «Только на этом ПК» доступно' }).waitFor()
      expect(await companion.locator('small').innerText()).toMatch(
        /^.+: инструментов \d+, читают \d+, меняют \d+\. В режиме «Только на этом ПК» доступно \d+$/,
      )
      // The line follows the mode without another check.
      await server.call('local_only', { on: false })
      await companion.locator('small', { hasText: 'В режиме' }).waitFor({ state: 'detached' })
      expect(await companion.locator('small').innerText()).toMatch(/^.+: инструментов \d+, читают \d+, меняют \d+$/)
      await companion.getByRole('button', { name: 'Отключить' }).click()
      await companion.getByRole('button', { name: 'Подключить' }).waitFor()
      expect((await stateOf()).links).toEqual([])
    } finally {
      // Whatever failed, the tests after it start without the companion and the mode.
      await server.call('local_only', { on: false })
      for (const l of (await stateOf()).links) await server.call('link_remove', { id: l.id })
      await page.unroute('**/call/tovo')
      await closeDialogs()
    }
  })

  it('switches the gateway on with its address and off again', async () => {
    await openSettings('Подключения')
    const gateway = dialog().getByRole('switch', { name: /Модели Tovo Code в чате Tovo/ })
    await gateway.click()
    await dialog().getByText('http://127.0.0.1:7640/v1').waitFor()
    expect(await gateway.isChecked()).toBe(true)
    expect((await stateOf()).gateway.token).toMatch(/^[0-9a-f]{64}$/)
    await gateway.click()
    await dialog().getByText('http://127.0.0.1:7640/v1').waitFor({ state: 'detached' })
    expect(await gateway.isChecked()).toBe(false)
    expect((await stateOf()).gateway).toBe(null)
    await closeDialogs()
  })

  it('fills the new-connection form from presets and connects a program', async () => {
    await openSettings('Подключения')
    const form = dialog().locator('form')
    const kind = form.getByRole('combobox', { name: 'Вид' })
    expect(await form.getByLabel('Название', { exact: true }).inputValue()).toBe('figma')
    expect(await form.getByLabel('Адрес', { exact: true }).inputValue()).toBe('http://127.0.0.1:3845/mcp')
    await kind.selectOption('http')
    await form.getByLabel('Ключ, если нужен', { exact: true }).fill('секрет')
    await form.getByRole('combobox', { name: 'Где доступно' }).selectOption({ label: 'HUX' })
    await kind.selectOption({ label: 'Программа' })
    expect(await form.getByLabel('Адрес', { exact: true }).count()).toBe(0)
    expect(await form.getByLabel('Команда', { exact: true }).getAttribute('placeholder')).toBe('npx -y пакет')
    expect(await form.getByRole('combobox', { name: 'Где доступно' }).inputValue()).toBe('hux')
    await kind.selectOption('http')
    expect(await form.getByLabel('Ключ, если нужен', { exact: true }).inputValue()).toBe('')
    await form.getByRole('combobox', { name: 'Где доступно' }).selectOption('')

    await kind.selectOption('stdio')
    await form.getByLabel('Название', { exact: true }).fill('всё')
    await form.getByLabel('Команда', { exact: true }).fill(`node '${everything}' stdio`)
    await form.getByRole('button', { name: 'Проверить и подключить' }).click()
    const listed = row('всё')
    await listed.waitFor({ timeout: PATIENCE })
    await listed.locator('small', { hasText: 'инструментов' }).waitFor()
    expect(await listed.locator('small').innerText()).toMatch(/^.+: инструментов \d+, читают \d+, меняют \d+$/)

    await form.getByRole('button', { name: 'Проверить и подключить' }).click()
    await toast().filter({ hasText: 'Подключение с таким именем уже есть' }).waitFor()
    expect(await form.getByLabel('Название', { exact: true }).inputValue()).toBe('всё')
    expect(await form.getByLabel('Команда', { exact: true }).inputValue()).toBe(`node '${everything}' stdio`)

    await kind.selectOption('http')
    await form.getByLabel('Название', { exact: true }).fill('далёкий')
    await form.getByLabel('Адрес', { exact: true }).fill('http://example.com/mcp')
    await form.getByLabel('Ключ, если нужен', { exact: true }).fill('ключ')
    await form.getByRole('button', { name: 'Проверить и подключить' }).click()
    await toast().filter({ hasText: 'Ключ нельзя отправлять по незащищённому адресу. Нужен https' }).waitFor()
    expect(await form.getByLabel('Ключ, если нужен', { exact: true }).inputValue()).toBe('ключ')
    expect((await stateOf()).links.map((l) => l.name)).toEqual(['всё'])
    await closeDialogs()
  })

  it('asks before full access, offers one mode everywhere and lists permits and folders', async () => {
    const site = await server.call('project_add', { path: server.folder('Сайт') })
    await server.call('project_add', { path: server.folder('Бот') })
    await server.call('project_save', { project: { ...site, mode: 'edits' } })
    execFileSync('sqlite3', [
      join(server.root, 'data', 'tovo-code.db'),
      `PRAGMA busy_timeout=5000; INSERT INTO permits VALUES('${site.id}', '$ npm test', 1)`,
    ])
    await page.reload()
    await page.waitForSelector('body[data-loaded="state"]')
    await openSettings('Проект')
    await dialog().getByRole('heading', { name: 'Сайт' }).waitFor()
    const select = dialog().getByRole('combobox', { name: 'Режим работы в задачах проекта' })
    expect(await select.inputValue()).toBe('edits')

    const saves = []
    const onRequest = (r) => r.url().endsWith('/call/project_save') && saves.push(r.postDataJSON())
    page.on('request', onRequest)
    await select.selectOption('full')
    await page.getByRole('alertdialog', { name: 'Включить полный доступ?' }).waitFor()
    expect(await select.inputValue()).toBe('edits')
    await page.getByRole('alertdialog').getByRole('button', { name: 'Отмена' }).click()

    const permit = dialog().getByRole('button', { name: 'Снова спрашивать: Команда npm test' })
    await permit.waitFor()
    await permit.click()
    await waitFor(async () => (await permit.count()) === 0, 'the permit to go')
    expect(await server.call('permits', { project: site.id })).toEqual([])

    const same = dialog().getByRole('button', { name: 'Такой же режим во всех проектах' })
    await same.click()
    await waitFor(async () => (await same.count()) === 0, 'modes to agree')

    const extra = server.folder('Общее')
    page.once('dialog', (d) => d.accept(extra))
    await dialog().getByRole('button', { name: 'Добавить папку' }).click()
    await dialog().getByRole('button', { name: 'Закрыть доступ к ' + extra }).waitFor()
    const before = saves.length
    page.once('dialog', (d) => d.accept(extra))
    await dialog().getByRole('button', { name: 'Добавить папку' }).click()
    await new Promise((r) => setTimeout(r, 300))
    expect(saves.length).toBe(before)
    expect(saves.map((s) => s.project.mode)).not.toContain('full')
    page.off('request', onRequest)
    await closeDialogs()
  })

  it('stores each switch as "0" then "1", applies the theme and shows the build without updates', async () => {
    await openSettings('Приложение')
    for (const [key, name] of [
      ['notch', 'Чёлка с расходом'],
      ['pup', 'Собачка на строке ввода'],
      ['notify', 'Уведомления'],
    ]) {
      const sw = dialog().getByRole('switch', { name: new RegExp(name) })
      expect(await sw.isChecked()).toBe(true)
      await sw.click()
      await waitFor(async () => (await stateOf()).settings[key] === '0', key + ' off')
      await waitFor(async () => !(await sw.isChecked()), key + ' shown off')
      await sw.click()
      await waitFor(async () => (await stateOf()).settings[key] === '1', key + ' on')
    }
    expect(await dialog().getByText('С клавиатуры: Super+Alt+U').count()).toBe(1)
    expect(await dialog().getByRole('combobox', { name: 'Монитор для чёлки' }).count()).toBe(0)
    await dialog().getByRole('combobox', { name: 'Тема' }).selectOption('dark')
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
    await dialog().getByRole('combobox', { name: 'Тема' }).selectOption('')
    await page.waitForFunction(() => !('theme' in document.documentElement.dataset))
    const update = dialog().locator('.update')
    expect(await update.locator('small').innerText()).toBe('Сборка из исходников, сама не обновляется')
    expect(await update.getByRole('button').count()).toBe(0)
    await closeDialogs()
  })

  it('lays the sections out in one scrolling row on a narrow window', async () => {
    const narrow = await openPage(browser, server.url, { width: 600, height: 800 })
    try {
      await narrow.page.keyboard.press('Control+Comma')
      const nav = narrow.page.getByRole('navigation', { name: 'Разделы настроек' })
      await nav.waitFor()
      const style = await nav.evaluate((el) => ({ dir: getComputedStyle(el).flexDirection, x: getComputedStyle(el).overflowX }))
      expect(style).toEqual({ dir: 'row', x: 'auto' })
      await narrow.page.screenshot({ path: artifact('settings-narrow.png') })
    } finally {
      await narrow.context.close()
    }
  })

  describe('harness dialog', () => {
    const harness = () => page.getByRole('dialog', { name: /обвязка/i })
    const preview = () => harness().locator('.harness-preview')
    const save = () => harness().getByRole('button', { name: 'Сохранить' })
    const openHarness = async (name) => {
      await openSettings('Обвязки')
      if (name) await dialog().locator('.set-row', { hasText: name }).getByRole('button', { name: 'Изменить' }).click()
      else await dialog().getByRole('button', { name: 'Добавить обвязку' }).click()
      await harness().waitFor()
    }

    it('starts a new harness empty, previews a folder and names what is missing', async () => {
      const folder = harnessFolder(server.root, { name: 'Большая', skills: 9, roles: [role('a'), role('b')], agents: 'Пиши ясно.' })
      await openHarness(null)
      expect(await preview().count()).toBe(0)
      expect(await save().isDisabled()).toBe(true)

      page.once('dialog', (d) => d.accept(folder))
      await harness().getByRole('button', { name: 'Выбрать папку' }).click()
      await preview().getByText('9 навыков, 2 роли').waitFor()
      expect(await preview().locator('.harness-skills').innerText()).toBe(
        'навык1, навык2, навык3, навык4, навык5, навык6, навык7, навык8…',
      )
      expect(await save().isEnabled()).toBe(true)

      await harness().getByRole('button', { name: 'Убрать папку' }).click()
      await harness().getByLabel('Или впишите инструкцию').fill('Только текст')
      await preview().getByText('Назовите обвязку').waitFor()
      expect(await save().isDisabled()).toBe(true)
      await closeDialogs()
    })

    it('sends one preview 200 ms after fast typing, and an older slow answer never wins', async () => {
      await openHarness(null)
      const sent = []
      let delayFirst = true
      await page.route('**/call/harness_preview', async (route) => {
        sent.push(route.request().postDataJSON().harness.instructions)
        if (delayFirst) {
          delayFirst = false
          await new Promise((r) => setTimeout(r, 1500))
        }
        await route.continue()
      })
      try {
        await harness().getByLabel('Или впишите инструкцию').pressSequentially('первая', { delay: 30 })
        await waitFor(async () => sent.length === 1, 'one preview')
        await new Promise((r) => setTimeout(r, 300))
        expect(sent).toEqual(['первая'])
        // While the first answer is held back, a newer form is previewed and shown.
        await harness().getByLabel('Название').fill('Быстрая')
        await preview().locator('.harness-name', { hasText: 'Быстрая' }).waitFor()
        await new Promise((r) => setTimeout(r, 1800))
        expect(sent.length).toBe(2)
        expect(await preview().innerText()).not.toContain('Назовите обвязку')
        expect(await preview().locator('.harness-name').innerText()).toBe('Быстрая')
      } finally {
        await page.unroute('**/call/harness_preview')
        await closeDialogs()
      }
    })

    it('opens HUX in its reduced form', async () => {
      await openHarness('HUX')
      expect(await harness().getByRole('heading').first().innerText()).toBe('Обвязка HUX')
      expect(await harness().getByLabel('Название').count()).toBe(0)
      expect(await harness().locator('textarea').count()).toBe(0)
      expect(await harness().getByRole('button', { name: 'Убрать папку' }).count()).toBe(0)
      expect(await harness().getByRole('button', { name: 'Удалить' }).count()).toBe(0)
      // Without a folder HUX's form is empty and shows no preview; with one, the preview
      // names it "HUX" whatever the folder calls itself.
      page.once('dialog', (d) => d.accept(harnessFolder(server.root, { name: 'Для HUX', skills: 2 })))
      await harness().getByRole('button', { name: 'Выбрать папку' }).click()
      await preview().locator('.harness-name').waitFor()
      expect(await preview().locator('.harness-name').innerText()).toBe('HUX')
      expect(await harness().getByRole('button', { name: 'Убрать папку' }).count()).toBe(0)
      await closeDialogs()
    })

    it('keeps the instruction added to a folder through reopening and saving', async () => {
      const folder = harnessFolder(server.root, { name: 'Папка', skills: 1, agents: 'Из папки.' })
      const id = await server.call('harness_save', { harness: { name: 'С дополнением', path: folder, instructions: 'Моё дополнение' } })
      await openHarness('С дополнением')
      expect(await harness().getByLabel('Инструкция в дополнение к папке').inputValue()).toBe('Моё дополнение')
      await preview().getByText('1 навык').waitFor()
      await save().click()
      await harness().waitFor({ state: 'detached' })
      await closeDialogs()
      const stored = (await stateOf()).harnesses.find((h) => h.id === id)
      expect(stored.own_instructions).toBe('Моё дополнение')
      expect(stored.instructions).toContain('Из папки.')
    })

    it('connects the servers of a harness, first on save when a key is typed, and stops at a failure', async () => {
      const closed = await freePort()
      const one = harnessFolder(server.root, { name: 'Один', skills: 1, servers: { 'everything-one': { url: http.url } } })
      const two = harnessFolder(server.root, {
        name: 'Два',
        skills: 1,
        servers: { 'everything-two': { url: http.url }, closed: { url: `http://127.0.0.1:${closed}/mcp` } },
      })
      const oneId = await server.call('harness_save', { harness: { name: 'Один', path: one } })
      const twoId = await server.call('harness_save', { harness: { name: 'Два', path: two } })

      await openHarness('Один')
      await harness().getByLabel('Ключ, если сервер его просит').fill('ключ')
      await save().click()
      await harness().waitFor({ state: 'detached', timeout: PATIENCE })
      await closeDialogs()
      const links = (await stateOf()).links
      expect(links.find((l) => l.name === 'everything-one')).toMatchObject({ kind: 'http', url: http.url, harness: oneId })

      await openHarness('Два')
      const servers = harness().locator('.harness-servers')
      await servers.getByText('everything-two').waitFor()
      await harness().getByLabel('Ключ, если сервер его просит').waitFor()
      await servers.locator('.set-row', { hasText: 'everything-two' }).getByRole('button', { name: 'Подключить' }).click()
      await servers.locator('.set-row', { hasText: 'everything-two' }).getByText('Подключено').waitFor({ timeout: PATIENCE })
      await harness().getByLabel('Ключ, если сервер его просит').fill('ключ')
      await save().click()
      await servers.locator('.server-error').waitFor({ timeout: PATIENCE })
      expect(await servers.locator('.server-error').innerText()).toMatch(/^closed: ./)
      expect(await harness().getByLabel('Ключ, если сервер его просит').inputValue()).toBe('ключ')
      expect(await harness().isVisible()).toBe(true)
      expect((await stateOf()).links.some((l) => l.name === 'closed')).toBe(false)
      await closeDialogs()
      expect(twoId).toBeTruthy()
    })

    it('turns a new harness on in the open chat only with the box ticked', async () => {
      const project = (await stateOf()).projects[0]
      const chat = await server.call('chat_new', { project: project.id })
      await page.locator('.side-list .row').first().waitFor()
      await page.locator('.side-list .row').first().click()
      await waitFor(async () => (await stateOf()).settings.active_chat === chat.id, 'the chat to open')
      const chatHarness = async () => (await stateOf()).chats.find((c) => c.id === chat.id).harness
      const before = await chatHarness()
      for (const [name, ticked] of [
        ['Без галочки', false],
        ['С галочкой', true],
      ]) {
        await openHarness(null)
        await harness().getByLabel('Название').fill(name)
        await harness().getByLabel('Или впишите инструкцию').fill('Пиши по делу.')
        // The preview shows above the box a moment after typing and moves it down; a click
        // aimed before that lands on the preview.
        await preview().waitFor()
        const box = harness().getByRole('checkbox', { name: 'Включить в открытом чате' })
        expect(await box.isChecked()).toBe(true)
        if (!ticked) await box.uncheck()
        await waitFor(async () => await save().isEnabled(), 'save enabled')
        await save().click()
        await harness().waitFor({ state: 'detached' })
        await closeDialogs()
        const id = (await stateOf()).harnesses.find((h) => h.name === name).id
        if (ticked) await waitFor(async () => (await chatHarness()) === id, 'the chat to take it')
        else expect(await chatHarness()).toBe(before)
      }
      expect(errors).toEqual([])
    })
  })
})
