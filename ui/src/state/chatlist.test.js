import { describe, expect, it } from 'vitest'
import * as L from './chatlist.js'

const NOW = new Date(2025, 11, 12, 15, 0).getTime()
const DAY = L.DAY
let order = 0
const chat = (id, more = {}) => ({
  id,
  project_id: 'p1',
  parent_id: null,
  role: '',
  title: id,
  brief: '',
  status: 'idle',
  updated: NOW - ++order * 1000,
  created: NOW - order * 1000,
  archived: null,
  pinned: null,
  unread: false,
  group: null,
  ...more,
})
const projects = [
  { id: 'p1', name: 'Альфа', path: '/a' },
  { id: 'p2', name: 'Бета', path: '/b' },
  { id: 'p3', name: 'Вега', path: '/c' },
]
const view = (more = {}) => ({ ...L.DEFAULT_VIEW, ...more })
const ids = (list) => list.map((c) => c.id)
const titles = (secs) => secs.map((s) => `${s.title}: ${s.rows.map((r) => r.chat.id + (r.depth ? '>' + r.depth : '')).join(' ')}`)

describe('the stored view', () => {
  it.each([
    [null, L.DEFAULT_VIEW],
    ['не JSON', L.DEFAULT_VIEW],
    ['[1]', L.DEFAULT_VIEW],
    ['{"group":"date","days":7}', view({ group: 'date', days: 7 })],
    ['{"status":"gone","sort":"name","days":"7"}', view({ sort: 'name' })],
  ])('%s reads as the view', (text, expected) => expect(L.readView(text)).toEqual(expected))

  it('tells a changed view by its text', () => {
    expect(L.viewChanged(view())).toBe(false)
    expect(L.viewChanged(view({ days: 1 }))).toBe(true)
    expect(L.viewText(view())).toBe('{"status":"active","group":"project","sort":"recent","days":0}')
  })
})

describe('filtering', () => {
  const old = chat('old', { updated: NOW - 40 * DAY, title: 'Старый отчёт' })
  const archived = chat('arch', { archived: NOW - DAY, title: 'Сданный отчёт' })
  const pinnedOld = chat('pin', { updated: NOW - 40 * DAY, pinned: NOW })
  const fresh = chat('fresh', { project_id: 'p2' })
  const chats = [old, archived, pinnedOld, fresh]
  const run = (v, more = {}) => ids(L.filterChats({ chats, projects, view: view(v), now: NOW, ...more }))

  it.each([
    ['default', {}, {}, ['old', 'pin', 'fresh']],
    ['archive', { status: 'archived' }, {}, ['arch']],
    ['all', { status: 'all' }, {}, ['old', 'arch', 'pin', 'fresh']],
    ['window spares pinned', { days: 7 }, {}, ['pin', 'fresh']],
    ['window spares the open chat', { days: 7 }, { openId: 'old' }, ['old', 'pin', 'fresh']],
    ['status still hides the open chat', { days: 7 }, { openId: 'arch' }, ['pin', 'fresh']],
    ['search ignores status and window', { days: 1 }, { query: '  ОТЧЁТ ' }, ['old', 'arch']],
    ['search by project name', {}, { query: 'бет' }, ['fresh']],
  ])('%s', (_name, v, more, expected) => expect(run(v, more)).toEqual(expected))
})

describe('sorting and the role-chat tree', () => {
  const a = chat('a', { title: 'яблоко', updated: 10, created: 30 })
  const b = chat('b', { title: 'Арбуз', updated: 30, created: 10 })
  const c = chat('c', { title: 'ёж', updated: 20, created: 20 })
  const d = chat('d', { title: 'Арбуз', updated: 30, created: 5 })
  it.each([
    ['recent', ['b', 'd', 'c', 'a']],
    ['created', ['a', 'c', 'b', 'd']],
    ['name', ['b', 'd', 'c', 'a']],
  ])('by %s (stable)', (sort, expected) => expect(ids(L.sortChats([a, b, c, d], sort))).toEqual(expected))

  it('puts role chats under their parents, depth first, and orphans at the top', () => {
    const list = [
      chat('r'),
      chat('k1', { parent_id: 'r' }),
      chat('x'),
      chat('k2', { parent_id: 'r' }),
      chat('g', { parent_id: 'k1' }),
      chat('orphan', { parent_id: 'elsewhere' }),
    ]
    expect(L.tree(list).map((r) => `${r.chat.id}:${r.depth}`)).toEqual(['r:0', 'k1:1', 'g:2', 'k2:1', 'x:0', 'orphan:0'])
  })
})

describe('sections', () => {
  const run = (chats, v = {}, more = {}) =>
    titles(L.sections({ state: { chats, projects }, view: view(v), now: NOW, ...more }))

  it('groups by project, latest activity first, pinned apart, empty projects kept in the plain view', () => {
    const chats = [
      chat('a1', { updated: NOW - 5 * DAY }),
      chat('b1', { project_id: 'p2', updated: NOW - DAY }),
      chat('b2', { project_id: 'p2', pinned: NOW }),
      chat('a0', { updated: NOW - 50 * DAY, archived: NOW }),
    ]
    expect(run(chats)).toEqual(['Закреплённые: b2', 'Бета: b1', 'Альфа: a1', 'Вега: '])
    expect(run(chats, { sort: 'name' })).toEqual(['Закреплённые: b2', 'Альфа: a1', 'Бета: b1', 'Вега: '])
    expect(run(chats, { days: 3 })).toEqual(['Закреплённые: b2', 'Бета: b1'])
    expect(run(chats, { status: 'archived' })).toEqual(['Альфа: a0'])
    expect(run(chats, {}, { query: 'a' })).toEqual(['Альфа: a1 a0'])
  })

  it('orders projects by their latest unarchived chat, filtered or not', () => {
    const chats = [
      chat('a', { updated: NOW - 20 * DAY }),
      chat('b', { project_id: 'p2', updated: NOW - 2 * DAY }),
      chat('b-new-archived', { project_id: 'p2', updated: NOW, archived: NOW }),
      chat('c', { project_id: 'p3', updated: NOW - 1 * DAY, pinned: NOW }),
    ]
    // Вега's only chat is pinned, yet its activity still counts for the order.
    expect(run(chats, { days: 30 })).toEqual(['Закреплённые: c', 'Бета: b', 'Альфа: a'])
  })

  it.each([
    ['none', ['Чаты: t y w']],
    ['date', ['Сегодня: t', 'Вчера: y', 'Последние 7 дней: w']],
    ['state', ['Ждут вас: y', 'В работе: t', 'Остальные: w']],
    ['custom', ['Альфа-группа: t', 'бета-группа: w', 'Без группы: y']],
  ])('group by %s', (group, expected) => {
    const midnight = new Date(NOW).setHours(0, 0, 0, 0)
    const chats = [
      chat('t', { updated: midnight + 1000, status: 'work', group: 'Альфа-группа' }),
      chat('y', { updated: midnight - 1000, status: 'review', group: null }),
      chat('w', { updated: midnight - 3 * DAY, status: 'idle', group: 'бета-группа' }),
    ]
    expect(run(chats, { group })).toEqual(expected)
  })

  it.each([
    [NOW, 'Сегодня'],
    [new Date(NOW).setHours(0, 0, 0, 0) - 1, 'Вчера'],
    [new Date(NOW).setHours(0, 0, 0, 0) - DAY, 'Вчера'],
    [new Date(NOW).setHours(0, 0, 0, 0) - DAY - 1, 'Последние 7 дней'],
    [new Date(NOW).setHours(0, 0, 0, 0) - 30 * DAY, 'Последние 30 дней'],
    [new Date(NOW).setHours(0, 0, 0, 0) - 31 * DAY, 'Раньше'],
  ])('date bucket of %s is %s', (t, label) => expect(L.dateBucket(t, NOW)).toBe(label))
})

describe('long sections', () => {
  const section = (n, id = 's') => ({ id, rows: Array.from({ length: n }, (_, i) => ({ chat: { id: 'c' + (i + 1) }, depth: 0 })) })
  const shown = (sec, more = {}) => {
    const r = L.shownRows(sec, { collapsed: new Set(), expanded: new Set(), searching: false, openId: null, ...more })
    return `${r.rows.map((x) => x.chat.id).join(' ')} | more ${r.more}${r.fold ? ' | fold' : ''}${r.collapsed ? ' | collapsed ' + r.count : ''}`
  }
  it.each([
    ['7 rows show all', section(7), {}, 'c1 c2 c3 c4 c5 c6 c7 | more 0'],
    ['8 rows fold to 6', section(8), {}, 'c1 c2 c3 c4 c5 c6 | more 2'],
    ['the open 8th shows', section(8), { openId: 'c8' }, 'c1 c2 c3 c4 c5 c6 c8 | more 1'],
    ['expanded', section(8), { expanded: new Set(['s']) }, 'c1 c2 c3 c4 c5 c6 c7 c8 | more 0 | fold'],
    ['searching', section(8), { searching: true, expanded: new Set(['s']) }, 'c1 c2 c3 c4 c5 c6 c7 c8 | more 0'],
    ['pinned never folds', section(9, 'pinned'), {}, 'c1 c2 c3 c4 c5 c6 c7 c8 c9 | more 0'],
    ['collapsed', section(9), { collapsed: new Set(['s']) }, ' | more 0 | collapsed 9'],
  ])('%s', (_n, sec, more, expected) => expect(shown(sec, more)).toBe(expected))
})

describe('list operations', () => {
  it('finds the next waiting chat after the open one, wrapping around', () => {
    const chats = [
      chat('a', { status: 'review', updated: 30 }),
      chat('b', { unread: true, updated: 20 }),
      chat('c', { status: 'pause', updated: 10 }),
      chat('d', { status: 'pause', archived: 5, updated: 40 }),
      chat('e', { updated: 50 }),
    ]
    expect([null, 'e', 'a', 'b', 'c'].map((open) => L.nextWaiting(chats, open))).toEqual(['a', 'a', 'b', 'c', 'a'])
    expect(L.nextWaiting([chat('x')], null)).toBe(null)
  })

  it('reuses only an untouched new task of the project', () => {
    const blank = (more) => chat('n', { title: 'Новая задача', ...more })
    expect(L.blankTask([blank()], 'p1')?.id).toBe('n')
    for (const more of [{ brief: 'x' }, { parent_id: 'r' }, { archived: 1 }, { project_id: 'p2' }, { title: 'Другое' }]) {
      expect(L.blankTask([blank(more)], 'p1')).toBe(null)
    }
  })

  it('takes role chats to any depth into the family', () => {
    const chats = [chat('r'), chat('k', { parent_id: 'r' }), chat('g', { parent_id: 'k' }), chat('x')]
    expect([...L.family(chats, ['r'])].sort()).toEqual(['g', 'k', 'r'])
  })

  it.each([
    ['open stays', 'b', ['x'], undefined],
    ['next after', 'b', ['b'], 'c'],
    ['skips removed after', 'b', ['b', 'c'], 'd'],
    ['nearest before', 'd', ['d'], 'c'],
    ['before when all after go', 'b', ['b', 'c', 'd'], 'a'],
    ['none left', 'b', ['a', 'b', 'c', 'd'], null],
  ])('moving off: %s', (_n, open, removed, expected) =>
    expect(L.moveOff(['a', 'b', 'c', 'd'], open, new Set(removed))).toBe(expected),
  )

  it.each([
    [null, 1, 'a'],
    [null, -1, 'c'],
    ['c', 1, 'a'],
    ['a', -1, 'c'],
    ['hidden', 1, 'a'],
    ['hidden', -1, 'c'],
    ['b', 1, 'c'],
  ])('stepping from %s by %s gives %s', (open, step, expected) => expect(L.stepChat(['a', 'b', 'c'], open, step)).toBe(expected))

  it.each([
    ['a/b', 'a b.md'],
    [' x:*?"<>|\\y ', 'x        y.md'],
    ['я'.repeat(100), 'я'.repeat(80) + '.md'],
  ])('export name of %j', (title, name) => expect(L.exportName(title)).toBe(name))

  it('archives as stale only old idle unpinned chats other than the open one', () => {
    const old = NOW - 8 * DAY
    const chats = [
      chat('stale', { updated: old }),
      chat('open', { updated: old }),
      chat('run', { updated: old }),
      chat('pin', { updated: old, pinned: 1 }),
      chat('arch', { updated: old, archived: 1 }),
      chat('week', { updated: NOW - 7 * DAY }),
    ]
    expect(ids(L.staleChats(chats, { running: ['run'], openId: 'open', now: NOW }))).toEqual(['stale'])
  })
})

describe('picking', () => {
  const visible = ['a', 'b', 'c', 'd', 'e']
  it.each([
    ['picks the open chat first', { picked: [], openId: 'b', id: 'd' }, ['b', 'd']],
    ['not when the open chat is hidden', { picked: [], openId: 'z', id: 'd' }, ['d']],
    ['toggles off', { picked: ['b', 'd'], openId: 'b', id: 'd' }, ['b']],
    ['clicking the open chat', { picked: [], openId: 'b', id: 'b' }, ['b']],
  ])('toggle: %s', (_n, s, expected) => {
    const r = L.pickToggle({ picked: new Set(s.picked), anchor: null, openId: s.openId, visible, id: s.id })
    expect([...r.picked].sort()).toEqual(expected)
    expect(r.anchor).toBe(s.id)
  })

  it.each([
    ['from the anchor down', { anchor: 'b', openId: 'a', id: 'd' }, ['b', 'c', 'd']],
    ['from the anchor up', { anchor: 'd', openId: null, id: 'b' }, ['b', 'c', 'd']],
    ['from the open chat', { anchor: null, openId: 'c', id: 'e' }, ['c', 'd', 'e']],
    ['just the clicked one', { anchor: null, openId: null, id: 'c' }, ['c']],
    ['a hidden anchor counts from the top', { anchor: 'zz', openId: null, id: 'c' }, ['a', 'b', 'c']],
  ])('range: %s', (_n, s, expected) => expect([...L.pickRange({ visible, ...s })].sort()).toEqual(expected))

  it('a menu acts on the picked chats only when its chat is among several', () => {
    expect(L.menuTargets('a', new Set(['a', 'b']))).toEqual(['a', 'b'])
    expect(L.menuTargets('c', new Set(['a', 'b']))).toEqual(['c'])
    expect(L.menuTargets('a', new Set(['a']))).toEqual(['a'])
  })
})

describe('confirmations', () => {
  const chats = [chat('r', { title: 'Отчёт' }), chat('k1', { parent_id: 'r' }), chat('k2', { parent_id: 'k1' }), chat('x'), chat('y')]
  it.each([
    ['one idle chat goes at once', ['x'], [], null],
    ['one chat whose family runs', ['r'], ['k2'], 'Убрать чат в архив? | В нём идёт работа, она остановится.'],
    ['several idle', ['x', 'y'], [], 'Убрать в архив 2 чата? | Вернуть их можно из архива.'],
    ['several, one runs', ['x', 'r'], ['k1'], 'Убрать в архив 2 чата? | В некоторых идёт работа, она остановится. Вернуть чаты можно из архива.'],
  ])('archive: %s', (_n, given, running, expected) => {
    const ask = L.archiveAsk(given, chats, running)
    expect(ask && `${ask.title} | ${ask.text}`).toBe(expected)
  })

  it.each([
    ['one chat with two role chats', ['r'], 'Удалить чат? | «Отчёт» удалится навсегда. Вместе с ним ролевых: 2 чата. Отменить нельзя. Файлы проекта останутся.'],
    ['one plain chat', ['x'], 'Удалить чат? | «x» удалится навсегда. Отменить нельзя. Файлы проекта останутся.'],
    ['several', ['x', 'y', 'k1'], 'Удалить 3 чата? | Они удалятся навсегда. Вместе с ними ролевых: 1 чат. Отменить нельзя. Файлы проекта останутся.'],
  ])('delete: %s', (_n, given, expected) => {
    const ask = L.deleteAsk(given, chats)
    expect(`${ask.title} | ${ask.text}`).toBe(expected)
    expect(ask.danger).toBe(true)
  })

  it('names the project and counts its chats before removing it', () => {
    const p = { id: 'p1', name: 'Альфа' }
    expect(L.projectRemoveAsk(p, chats).text).toBe('Удалятся навсегда: 5 чатов, включая архивные. Папка и файлы на диске останутся.')
    expect(L.projectRemoveAsk({ id: 'p9', name: 'Пусто' }, chats)).toMatchObject({
      title: 'Убрать проект «Пусто»?',
      text: 'Папка и файлы на диске останутся.',
    })
  })

  it('counts the archived chats of the state in the toast', () => {
    expect(L.archivedToast(['x'], chats)).toBe('Чат в архиве')
    expect(L.archivedToast(['x', 'y', 'gone'], chats)).toBe('В архиве: 2 чата')
  })
})

describe('menus', () => {
  const act = new Proxy({}, { get: (_t, name) => (...args) => ({ name, args }) })
  const labels = (entries) => entries.map((e) => (e.key ? `${e.label} [${e.key}]` : e.label))

  it('builds the chat menu for one chat on the desktop', () => {
    const c = chat('a', { parent_id: 'r', unread: true, group: 'G' })
    const entries = L.chatMenu([c], { desktop: true, groups: ['G', 'H'] }, act)
    expect(labels(entries)).toEqual([
      'Отметить прочитанным [U]',
      'Закрепить [P]',
      'Переименовать [R]',
      'Создать копию [F]',
      'Скопировать ID [C]',
      'Выгрузить в Markdown [E]',
      'Переместить в группу',
      'Сделать отдельным чатом',
      'В архив [A]',
      'Удалить [D]',
    ])
    const group = entries.find((e) => e.children)
    expect(group.children.map((e) => `${e.label}${e.checked ? '✓' : ''}${e.line ? '—' : ''}`)).toEqual([
      'G✓',
      'H',
      'Новая группа—',
      'Убрать из группы',
    ])
    expect(entries[0].run()).toEqual({ name: 'unread', args: [['a'], false] })
  })

  it('builds the chat menu for several chats on the phone', () => {
    const list = [chat('a', { pinned: 1 }), chat('b', { pinned: 1 }), chat('c', { archived: 1 })]
    const entries = L.chatMenu(list, { desktop: false, groups: [] }, act)
    expect(labels(entries)).toEqual([
      'Отметить непрочитанным (3) [U]',
      'Закрепить (3) [P]',
      'Переместить в группу',
      'В архив (2) [A]',
    ])
    expect(entries[1].run()).toEqual({ name: 'pin', args: [['a', 'b'], true] })
    expect(entries[3].run()).toEqual({ name: 'archive', args: [['a', 'b']] })
    const archived = L.chatMenu([chat('x', { archived: 1 }), chat('y', { archived: 1 })], { desktop: true, groups: [] }, act)
    expect(labels(archived)).toEqual(['Переместить в группу', 'Вернуть из архива (2) [A]', 'Удалить (2) [D]'])
  })

  it('builds section menus', () => {
    const p = projects[0]
    const live = { id: 'p1', project: p, rows: [{ chat: chat('a') }, { chat: chat('b', { archived: 1 }) }] }
    expect(labels(L.sectionMenu(live, { desktop: true, view: view() }, act))).toEqual([
      'Новая задача [N]',
      'Всё в архив (1) [A]',
      'Убрать проект [D]',
    ])
    const archivedOnly = { id: 'p1', project: p, rows: [{ chat: chat('b', { archived: 1 }) }] }
    expect(labels(L.sectionMenu(archivedOnly, { desktop: false, view: view({ status: 'archived' }) }, act))).toEqual([
      'Новая задача [N]',
      'Вернуть всё (1) [A]',
    ])
    const empty = L.sectionMenu({ id: 'p1', project: p, rows: [] }, { desktop: false, view: view() }, act)
    expect(empty[1]).toMatchObject({ label: 'Всё в архив', disabled: true })
  })

  it('marks the view in the filter menu and offers a reset only when changed', () => {
    const entries = L.filterMenu(view({ group: 'date', days: 3 }), { stale: 0 }, act)
    const checked = entries.filter((e) => e.checked).map((e) => e.label)
    expect(checked).toEqual(['Активные', 'По дате'])
    expect(entries.find((e) => e.label === 'Активность за').note).toBe('3 дня')
    expect(entries.find((e) => e.label === 'Старше недели — в архив')).toMatchObject({ note: 'таких нет', disabled: true })
    expect(entries.at(-1).label).toBe('Сбросить вид')
    expect(entries.every((e) => e.heading || e.children || e.keep || !('checked' in e))).toBe(true)
    const plain = L.filterMenu(view(), { stale: 3 }, act)
    expect(plain.at(-1)).toMatchObject({ label: 'Старше недели — в архив', note: '3 чата, закреплённые останутся' })
    expect(plain.find((e) => e.label === 'Активность за').note).toBe('всё время')
  })
})
