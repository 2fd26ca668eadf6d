// The chat import panel in headless Chromium over the real core: tools' histories written
// into the run's home folder before each scan, imported, undone, brought back and read from
// an export file.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launch, openPage, startServer, SERVER, waitFor } from './harness.js'

const t3Fixture = fileURLToPath(new URL('./fixture/t3-statev2.sqlite', import.meta.url))

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
}

const lines = (...items) => items.map((i) => JSON.stringify(i) + '\n').join('')

function codexSession(home, id, prompt, cwd, day) {
  const path = join(home, '.codex/sessions/2024/05', id + '.jsonl')
  write(
    path,
    lines(
      { type: 'session_meta', payload: { id, cwd } },
      { type: 'response_item', timestamp: `2024-05-0${day}T10:00:00Z`, payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: prompt }] } },
      { type: 'response_item', timestamp: `2024-05-0${day}T10:00:05Z`, payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'Сделано: ' + prompt }] } },
    ),
  )
  // Later days are newer, and newer than the T3 Code thread.
  utimesSync(path, 1_800_000_000 + day, 1_800_000_000 + day)
}

function claudeSession(home, id, prompt, extra = {}) {
  write(
    join(home, '.claude/projects/p', id + '.jsonl'),
    lines({ type: 'user', message: { role: 'user', content: prompt }, ...extra }),
  )
}

describe.skipIf(!SERVER)('the chat import panel', () => {
  let server
  let browser
  let page
  let errors

  const dialog = () => page.getByRole('dialog', { name: 'Настройки' })
  const panel = () => dialog().locator('.import')
  const stateOf = () => server.call('state')
  const closeDialogs = async () => {
    while (await page.locator('dialog[open]').count()) {
      await page.keyboard.press('Escape')
      await new Promise((r) => setTimeout(r, 50))
    }
  }
  // Opens the settings on "Перенос чатов"; the panel scans as it is created.
  const openPanel = async () => {
    await closeDialogs()
    await page.getByRole('button', { name: 'Настройки', exact: true }).click()
    await dialog().waitFor()
    await dialog().getByRole('navigation', { name: 'Разделы настроек' }).getByRole('button', { name: 'Перенос чатов' }).click()
    await panel().locator('.import-source').first().waitFor()
  }
  const source = (name) => panel().locator('.import-source', { has: page.locator('b', { hasText: name }) })
  const imported = async () => (await stateOf()).chats.length

  beforeAll(async () => {
    server = await startServer()
    const home = server.root
    const work = server.folder('app')
    mkdirSync(join(home, '.t3/userdata'), { recursive: true })
    copyFileSync(t3Fixture, join(home, '.t3/userdata/statev2.sqlite'))
    claudeSession(home, 'held-1', 'Сессия, которую ведёт T3')
    for (let k = 0; k < 5; k++) claudeSession(home, 'sdk-' + k, 'Из скрипта ' + k, { entrypoint: 'sdk-cli' })
    for (let k = 1; k <= 4; k++) codexSession(home, 'cx' + k, 'Задача ' + k, work, k)
    browser = await launch()
    ;({ page, errors } = await openPage(browser, server.url))
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('lists the sources, imports all in one call, undoes and imports again', async () => {
    await openPanel()
    await source('Claude Code').getByText('0 чатов · ещё 1 возьмём из T3 Code · 5 запусков из скриптов пропустим').waitFor()
    await source('T3 Code').getByText('1 чат').waitFor()
    await source('Codex').getByText('4 чата').waitFor()
    expect(await source('Claude Code').locator('.import-fold').isDisabled()).toBe(true)

    // A double click sends one import_run.
    const runs = []
    page.on('request', (r) => r.url().endsWith('/call/import_run') && runs.push(r.postDataJSON()))
    await panel().getByRole('button', { name: 'Перенести все 5 чатов' }).dblclick()
    await panel().getByText('Перенесено: 5 чатов').waitFor()
    expect(runs).toEqual([{ source: '', keys: null }])
    await waitFor(async () => (await imported()) === 5, 'five chats')
    await source('Codex').getByText('4 чата · всё перенесено').waitFor()
    expect(await panel().getByRole('button', { name: /^Перенести все/ }).count()).toBe(0)

    await page.locator('.side-list .row').first().waitFor()
    await panel().getByRole('button', { name: 'Отменить перенос' }).click()
    await panel().getByText('Убрано: 5 чатов').waitFor()
    await waitFor(async () => (await imported()) === 0, 'the chats to go')
    await waitFor(async () => (await page.locator('.side-list .row').count()) === 0, 'the sidebar to lose them')

    await panel().getByRole('button', { name: 'Перенести все 5 чатов' }).click()
    await panel().getByText('Перенесено: 5 чатов').waitFor()
    const done = runs.length
    expect(done).toBe(2)
    await panel().getByRole('button', { name: 'Открыть последний' }).click()
    await waitFor(async () => {
      const state = await stateOf()
      const last = state.chats.find((c) => c.id === state.settings.active_chat)
      return last?.title === 'Задача 4'
    }, 'the newest chat to open')
    expect(await dialog().count()).toBe(0)
  })

  it('shows a chat deleted here and brings it back', async () => {
    const chat = (await stateOf()).chats.find((c) => c.title === 'Задача 2')
    await server.call('chats_delete', { ids: [chat.id] })
    await openPanel()
    await source('Codex').getByText('4 чата · всё перенесено').waitFor()
    await source('Codex').locator('.import-fold').click()
    const line = source('Codex').locator('.import-chat', { hasText: 'Задача 2' })
    await line.getByText(/ · удалён здесь/).waitFor()
    expect(await source('Codex').locator('.import-chat', { hasText: 'Задача 1' }).getByText('Перенесён').count()).toBe(1)
    await line.getByRole('button', { name: 'Вернуть: Задача 2' }).click()
    await panel().getByText('Перенесено: 1 чат').waitFor()
    await waitFor(async () => (await stateOf()).chats.some((c) => c.title === 'Задача 2'), 'the chat to return')
  })

  it('imports an export picked by path and shows a broken file in the error line', async () => {
    const good = join(server.root, 'exports/conversations.json')
    write(good, JSON.stringify([{ uuid: 'c-1', name: 'Из Claude', updated_at: '2024-06-01T00:00:00Z', chat_messages: [
      { sender: 'human', text: 'Привет из браузера' },
      { sender: 'assistant', text: 'Здравствуйте' },
    ] }]))
    const broken = join(server.root, 'exports/broken.json')
    write(broken, '{"not": "a list"}')
    await openPanel()
    page.once('dialog', (d) => d.accept(broken))
    await panel().getByRole('button', { name: 'Выбрать файл' }).click()
    await panel().getByRole('alert').getByText('В файле нет списка чатов').waitFor()
    page.once('dialog', (d) => d.accept(good))
    await panel().getByRole('button', { name: 'Выбрать файл' }).click()
    await panel().getByText('Перенесено: 1 чат').waitFor()
    expect(await panel().getByRole('alert').count()).toBe(0)
    await waitFor(async () => (await stateOf()).chats.some((c) => c.title === 'Из Claude'), 'the exported chat')
  })

  it('shows the newest 100 of 150 and finds the rest by search', async () => {
    for (let k = 0; k < 150; k++) {
      const dir = join(server.root, '.kimi-code/sessions/g', 's' + k)
      write(join(dir, 'state.json'), JSON.stringify({ title: 'Кими ' + k + '.', updatedAt: 1_700_000_000 + k }))
      write(join(dir, 'agents/main/wire.jsonl'), '')
    }
    await openPanel()
    await source('Kimi Code').locator('.import-fold').click()
    const list = source('Kimi Code').locator('.import-chat')
    await panel().getByText('Показаны 100 последних, остальные найдёт поиск').waitFor()
    expect(await list.count()).toBe(100)
    expect(await list.first().innerText()).toContain('Кими 149.')
    await source('Kimi Code').getByLabel('Найти чат').fill('кими 7.')
    await waitFor(async () => (await list.count()) === 1, 'the search to narrow')
    expect(await list.first().innerText()).toContain('Кими 7.')
    await source('Kimi Code').getByLabel('Найти чат').fill('нет такого')
    await source('Kimi Code').getByText('Ничего не нашлось').waitFor()
    expect(errors).toEqual([])
  })
})
