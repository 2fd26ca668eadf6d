import { describe, expect, it } from 'vitest'
import * as F from './frame.js'
import { keyText, primary } from './keys.js'
import { paletteItems } from './palette.js'

describe('panels', () => {
  it('closes a panel when the request is the previous one', () => {
    let s = { open: 'task', previous: 'task' }
    s = F.openPanel(s, 'changes')
    s = F.openPanel(s, 'browser')
    expect(s).toEqual({ open: 'browser', previous: 'changes' })
    s = F.togglePanel(s, 'changes')
    expect(s.open).toBe('')
    s = F.togglePanel(s)
    expect(s.open).toBe('browser')
  })

  it.each([
    [{ open: 'task', previous: 'task' }, undefined, ''],
    [{ open: '', previous: 'changes' }, undefined, 'changes'],
    [{ open: 'task', previous: 'task' }, 'changes', 'changes'],
    [{ open: 'changes', previous: 'task' }, 'changes', ''],
  ])('toggle %j with %s opens %j', (s, id, open) => expect(F.togglePanel(s, id).open).toBe(open))

  const desktop = F.panelsFor(true)
  const phone = F.panelsFor(false)
  it.each([
    [undefined, true, desktop, undefined],
    [null, true, desktop, undefined],
    ['changes', false, desktop, undefined],
    ['changes', true, desktop, 'changes'],
    ['', true, desktop, ''],
    ['browser', true, phone, undefined],
    ['gone', true, desktop, undefined],
  ])('stored side %j (wide %s) applies as %j', (side, wide, panels, expected) =>
    expect(F.storedPanel(side, { wide, panels })).toBe(expected),
  )
})

describe('welcome and layout', () => {
  const state = (projects, welcome = null) => ({ projects, settings: { welcome } })
  it.each([
    [state([]), false, false, true],
    [state([]), true, false, false],
    [state([], 'done'), false, false, false],
    [state([{ id: 'p' }]), false, false, false],
    [state([{ id: 'p' }]), false, true, true],
    [null, false, true, false],
  ])('%j phone %s asked %s shows %s', (s, phone, asked, shown) => expect(F.welcomeShown({ state: s, phone, asked })).toBe(shown))

  it.each([
    [{ panel: 'task', welcome: false, chatOpen: true, listShown: false }, 'app side-task'],
    [{ panel: 'task', welcome: false, chatOpen: false, listShown: false }, 'app side-off listed'],
    [{ panel: '', welcome: false, chatOpen: true, listShown: true }, 'app side-off listed'],
    [{ panel: 'changes', welcome: true, chatOpen: true, listShown: false }, 'app side-off'],
  ])('layout class of %j', (s, cls) => expect(F.layoutClass(s)).toBe(cls))
})

describe('keys', () => {
  it.each([
    ['⌘K', 'Ctrl+K'],
    ['⌘⌥A', 'Ctrl+Alt+A'],
    ['⌘⇧J', 'Ctrl+Shift+J'],
    ['⌘1–9', 'Ctrl+1–9'],
    ['⇧Enter', 'Shift+Enter'],
    ['⌃⌥U', 'Super+Alt+U'],
    ['Enter', 'Enter'],
  ])('%s reads %s off macOS', (mac, other) => {
    expect(keyText(mac, 'linux')).toBe(other)
    expect(keyText(mac, 'macos')).toBe(mac)
  })

  it('keeps every combination of the sheet to one action on Linux', async () => {
    const { SHORTCUTS } = await import('./keys.js')
    const all = SHORTCUTS.flatMap((g) => g.keys.map(([k]) => keyText(k, 'linux')))
    expect(new Set(all).size).toBe(all.length)
  })

  it.each([
    ['macos', { metaKey: true, ctrlKey: false }, true],
    ['macos', { metaKey: false, ctrlKey: true }, false],
    ['macos', { metaKey: true, ctrlKey: true }, false],
    ['linux', { metaKey: false, ctrlKey: true }, true],
    ['linux', { metaKey: true, ctrlKey: false }, false],
    ['linux', { metaKey: true, ctrlKey: true }, false],
  ])('primary modifier on %s for %j is %s', (os, e, ok) => expect(primary(e, os)).toBe(ok))
})

describe('palette', () => {
  const act = new Proxy({}, { get: () => () => {} })
  const cmds = (more = {}) => F.paletteCommands({ os: 'linux', phone: false, desktop: true, chatOpen: true, ...more }, act)
  it('lists the frame commands by place', () => {
    expect(cmds().map((c) => c.label + (c.keys ? ' ' + c.keys : ''))).toEqual([
      'Новая задача Ctrl+N',
      'Следующий чат, который ждёт вас Ctrl+Shift+J',
      'Панель: Задача',
      'Панель: Изменения',
      'Панель: Браузер',
      'Добавить проект',
      'Добавить модель',
      'Добавить обвязку',
      'Перенести чаты',
      'Открыть на телефоне',
      'Расход',
      'Подключения',
      'Настройки Ctrl+,',
      'Приветственное окно',
      'Сочетания клавиш Ctrl+/',
    ])
    expect(cmds({ phone: true, desktop: false, chatOpen: false, os: 'macos' }).map((c) => c.label + ' ' + c.keys)).toEqual([
      'Следующий чат, который ждёт вас ⌘⇧J',
      'Сочетания клавиш ⌘/',
    ])
  })

  const now = new Date(2025, 11, 12, 15, 0).getTime()
  const state = {
    projects: [
      { id: 'p1', name: 'Сайт' },
      { id: 'p2', name: 'Бот' },
    ],
    chats: [
      ...Array.from({ length: 8 }, (_, i) => ({ id: 'c' + i, project_id: 'p1', title: 'Чат ' + i, updated: now, archived: i === 1 ? 5 : null })),
      { id: 'x', project_id: 'p2', title: 'Вёрстка меню', updated: new Date(2025, 11, 12, 9, 5).getTime(), archived: 1 },
    ],
  }
  it('lists every command and the first six live chats without a query', () => {
    const items = paletteItems(cmds(), state, '   ', now)
    expect(items.filter((i) => i.group === 'Действия')).toHaveLength(15)
    expect(items.filter((i) => i.group === 'Чаты').map((i) => i.chat)).toEqual(['c0', 'c2', 'c3', 'c4', 'c5', 'c6'])
  })

  it('finds a chat by words of its title and project, archived ones too', () => {
    const items = paletteItems(cmds(), state, 'МЕНЮ бот', now)
    expect(items).toEqual([
      { label: 'Вёрстка меню', icon: 'archive', note: 'Бот · 09:05', keys: '', group: 'Чаты', chat: 'x' },
    ])
    expect(paletteItems(cmds(), state, 'панель изм', now).map((i) => i.label)).toEqual(['Панель: Изменения'])
    expect(paletteItems(cmds(), state, 'нет такого', now)).toEqual([])
  })
})
