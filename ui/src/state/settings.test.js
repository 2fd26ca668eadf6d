import { describe, expect, it, vi } from 'vitest'
import {
  applyPreset,
  capsText,
  createPreviewer,
  currentProject,
  formLink,
  harnessForm,
  harnessLine,
  linkLine,
  linkStatus,
  modelLine,
  newLinkForm,
  previewLines,
  sectionOf,
  serverConnected,
  updateLine,
} from './settings.js'

describe('settings texts', () => {
  it.each([
    [{ chat: true, tools: false }, 'чат · инструменты: нет · изображения: не проверено'],
    [{ chat: true, tools: true, vision: true }, 'чат · инструменты · изображения'],
    [null, 'чат: не проверено · инструменты: не проверено · изображения: не проверено'],
    [{ chat: false, tools: null, vision: false }, 'чат: нет · инструменты: не проверено · изображения: нет'],
  ])('capabilities %j read "%s"', (caps, text) => {
    expect(capsText(caps)).toBe(text)
  })

  it('puts the account before the capabilities', () => {
    expect(modelLine({ account: 'openai', caps: { chat: true, tools: true, vision: false } })).toBe(
      'openai · чат · инструменты · изображения: нет',
    )
  })

  it.each([
    ['', 'Модели'],
    ['Подключения', 'Подключения'],
    ['Приложение', 'Приложение'],
    ['Нет такого', 'Модели'],
    [undefined, 'Модели'],
  ])('section %j opens "%s"', (name, section) => {
    expect(sectionOf(name)).toBe(section)
  })

  const info = { server: 'everything', tools: 12, read: 5, write: 7, closed: 9 }
  it.each([
    [false, 'everything: инструментов 12, читают 5, меняют 7'],
    [true, 'everything: инструментов 12, читают 5, меняют 7. В режиме «Только на этом ПК» доступно 9'],
  ])('connection status in local-only mode %s', (localOnly, text) => {
    expect(linkStatus(info, localOnly)).toBe(text)
  })

  it.each([
    [{ url: 'http://a/mcp' }, '', 'http://a/mcp'],
    [{ command: 'npx x' }, '', 'npx x'],
    [{ url: 'http://a/mcp' }, 'Проверяю', 'Проверяю'],
    [{ command: 'npx x', harness: 'h1' }, '', 'npx x · только с обвязкой Редактура'],
    [{ command: 'npx x', harness: 'gone' }, 'Нет связи', 'Нет связи · только с обвязкой '],
  ])('connection %j with status %j reads "%s"', (link, status, text) => {
    expect(linkLine(link, status, [{ id: 'h1', name: 'Редактура' }])).toBe(text)
  })

  it.each([
    [{ phase: 'off' }, [], 'Сборка из исходников, сама не обновляется', false],
    [{ phase: 'idle' }, [], 'Обновления проверяются сами', false],
    [{ phase: 'checking' }, [], 'Проверяю', false],
    [{ phase: 'downloading', version: '0.3.0' }, [], 'Загружаю версию 0.3.0', false],
    [{ phase: 'ready', version: '0.3.0', notes: 'Быстрее' }, ['c1'], 'Версия 0.3.0 установится, когда модель закончит', false],
    [{ phase: 'ready', version: '0.3.0', notes: 'Быстрее' }, [], 'Готова версия 0.3.0: Быстрее', false],
    [{ phase: 'ready', version: '0.3.0', notes: '' }, [], 'Готова версия 0.3.0', false],
    [{ phase: 'uptodate' }, [], 'Установлена последняя версия', false],
    [{ phase: 'error', error: 'Подпись не сошлась' }, [], 'Подпись не сошлась', true],
  ])('update %j with running %j reads "%s"', (update, running, text, warn) => {
    expect(updateLine(update, running)).toEqual({ text, warn })
  })

  it.each([
    [{ id: 'none', version: '1', skills: [{}] }, 'Только правила проекта'],
    [{ id: 'hux', version: '2.1', skills: [{}, {}], path: '/h' }, '2.1 · навыков: 2 · /h'],
    [{ id: 'x', version: '', skills: [] }, 'навыков: 0'],
  ])('harness %j reads "%s"', (harness, text) => {
    expect(harnessLine(harness)).toBe(text)
  })
})

describe('settings choices', () => {
  const state = {
    projects: [
      { id: 'p1', mode: 'ask' },
      { id: 'p2', mode: 'edits' },
    ],
    chats: [{ id: 'c1', project_id: 'p2' }],
  }
  it.each([
    ['c1', 'p2'],
    [null, 'p1'],
    ['gone', 'p1'],
  ])('with chat %j open the project is %s', (chat, project) => {
    expect(currentProject(state, chat).id).toBe(project)
  })
  it('has no project without projects', () => {
    expect(currentProject({ projects: [], chats: [] }, null)).toBe(null)
  })

  it('switching presets copies the preset, clears the key and keeps the harness', () => {
    const form = { ...newLinkForm(), token: 'секрет', harness: 'h1' }
    expect(newLinkForm()).toEqual({ preset: 'figma', name: 'figma', url: 'http://127.0.0.1:3845/mcp', command: '', token: '', harness: '' })
    const stdio = applyPreset(form, 'stdio')
    expect(stdio).toEqual({ preset: 'stdio', name: '', url: '', command: '', token: '', harness: 'h1' })
    expect(formLink({ ...stdio, name: 'e', command: 'npx e', url: 'left' })).toEqual({
      name: 'e',
      kind: 'stdio',
      url: '',
      command: 'npx e',
      harness: 'h1',
    })
  })
})

describe('harness dialog', () => {
  it.each([
    ['a new harness', null, { id: '', name: '', path: '', instructions: '' }],
    ['a typed one', { id: 'a', name: 'A', path: '', instructions: 'Пиши кратко' }, { id: 'a', name: 'A', path: '', instructions: 'Пиши кратко' }],
    [
      'a folder one keeps only the typed addition',
      { id: 'b', name: 'B', path: '/f', instructions: 'Своё\n\nИз AGENTS.md', own_instructions: 'Своё' },
      { id: 'b', name: 'B', path: '/f', instructions: 'Своё' },
    ],
    ['a folder one without a stored text', { id: 'c', name: 'C', path: '/f', instructions: 'Из AGENTS.md' }, { id: 'c', name: 'C', path: '/f', instructions: '' }],
    ['HUX', { id: 'hux', name: 'HUX', path: '', instructions: 'Встроенное' }, { id: 'hux', name: 'HUX', path: '', instructions: '' }],
  ])('%s starts its form', (_, listed, form) => {
    expect(harnessForm(listed, listed?.id ?? null)).toEqual(form)
  })

  const skills = (n) => Array.from({ length: n }, (_, i) => ({ name: 's' + (i + 1) }))
  it.each([
    [{ skills: skills(9), roles: [{}, {}] }, '9 навыков, 2 роли', 's1, s2, s3, s4, s5, s6, s7, s8…'],
    [{ skills: skills(1), roles: [{}] }, '1 навык', 's1'],
    [{ skills: skills(3), roles: [{}, {}, {}, {}, {}] }, '3 навыка, 5 ролей', 's1, s2, s3'],
    [{ skills: [], roles: [{}] }, 'Навыков нет, только инструкция', ''],
  ])('preview %# reads "%s"', (preview, count, names) => {
    expect(previewLines(preview)).toEqual({ count, names })
  })

  it.each([
    [[{ name: 'e' }], true],
    [[{ name: 'e', harness: 'h1' }], true],
    [[{ name: 'e', harness: 'h2' }], false],
    [[{ name: 'f' }], false],
  ])('a server is connected through %j: %s', (links, connected) => {
    expect(serverConnected({ name: 'e' }, links, 'h1')).toBe(connected)
  })

  it('asks once after the last change, and drops answers to older requests', async () => {
    vi.useFakeTimers()
    try {
      const answers = []
      const ask = vi.fn(() => new Promise((resolve) => answers.push(resolve)))
      const shown = []
      const p = createPreviewer({ ask, show: (h, e) => shown.push([h, e]) })
      p.schedule()
      vi.advanceTimersByTime(150)
      p.schedule()
      vi.advanceTimersByTime(199)
      expect(ask).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(ask).toHaveBeenCalledTimes(1)
      p.schedule()
      vi.advanceTimersByTime(200)
      expect(ask).toHaveBeenCalledTimes(2)
      answers[1]({ harness: { name: 'новое' }, error: null })
      await Promise.resolve()
      answers[0]({ harness: { name: 'старое' }, error: null })
      await vi.runAllTimersAsync()
      expect(shown).toEqual([[{ name: 'новое' }, '']])
    } finally {
      vi.useRealTimers()
    }
  })

  it('a failed preview shows no harness and the failure as the error', async () => {
    const shown = []
    const p = createPreviewer({ ask: () => Promise.reject(new Error('Нет связи с ядром')), show: (h, e) => shown.push([h, e]) })
    await p.now()
    expect(shown).toEqual([[null, 'Нет связи с ядром']])
  })
})
