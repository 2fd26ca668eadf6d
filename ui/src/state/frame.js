// The frame's logic: panels of the right-hand side, when the welcome shows, the layout
// class, and the palette's commands.
import { keyText } from './keys.js'

export const NARROW = 860 // at most this wide, the panel floats and starts closed

export const PANELS = [
  { id: 'task', text: 'Задача', icon: 'card' },
  { id: 'changes', text: 'Изменения', icon: 'diff' },
  { id: 'browser', text: 'Браузер', icon: 'globe', desktop: true },
]

export const panelsFor = (desktop) => PANELS.filter((p) => !p.desktop || desktop)

// The welcome shows once the snapshot is loaded, never on the phone: when asked for, or
// while there is no project and the user has not finished it.
export function welcomeShown({ state, phone, asked }) {
  if (!state || phone) return false
  return asked || (!(state.projects ?? []).length && state.settings?.welcome !== 'done')
}

export function layoutClass({ panel, welcome, chatOpen, listShown }) {
  const side = welcome || !chatOpen || !panel ? 'side-off' : 'side-' + panel
  return ['app', side, listShown || !chatOpen ? 'listed' : ''].filter(Boolean).join(' ')
}

// Opening a panel ('' closes): the open one becomes the previous one.
export function openPanel(s, id) {
  return { open: id, previous: s.open ? s.open : s.previous }
}

// Toggling a requested panel (default: the previous one): an open panel closes when it is
// the one asked for or the request is the previous panel; otherwise the request opens.
export function togglePanel(s, id = s.previous) {
  if (s.open && (s.open === id || id === s.previous)) return openPanel(s, '')
  return openPanel(s, id)
}

// The stored choice of panel, applied once: undefined when it does not apply.
export function storedPanel(side, { wide, panels }) {
  if (side === undefined || side === null || !wide) return undefined
  if (side === '' || panels.some((p) => p.id === side)) return side
  return undefined
}

// The palette's commands, in order. `act` holds the actions; `chatOpen` whether a chat is
// open.
export function paletteCommands({ os, phone, desktop, chatOpen }, act) {
  const k = (text) => keyText(text, os)
  const list = []
  if (chatOpen) list.push({ label: 'Новая задача', icon: 'plus', keys: k('⌘N'), run: act.newChat })
  list.push({ label: 'Следующий чат, который ждёт вас', icon: 'bell', keys: k('⌘⇧J'), run: act.waiting })
  if (chatOpen) {
    for (const p of panelsFor(desktop)) {
      list.push({ label: 'Панель: ' + p.text, icon: p.icon, keys: '', run: () => act.panel(p.id) })
    }
  }
  if (!phone) {
    list.push(
      { label: 'Добавить проект', icon: 'folder', keys: '', run: act.addProject },
      { label: 'Добавить модель', icon: 'chip', keys: '', run: act.addModel },
      { label: 'Добавить обвязку', icon: 'layers', keys: '', run: act.addHarness },
      { label: 'Перенести чаты', icon: 'inbox', keys: '', run: () => act.settings('Перенос чатов') },
      { label: 'Открыть на телефоне', icon: 'phone', keys: '', run: act.phone },
      { label: 'Расход', icon: 'gauge', keys: '', run: () => act.settings('Расход') },
      { label: 'Подключения', icon: 'link', keys: '', run: () => act.settings('Подключения') },
      { label: 'Настройки', icon: 'gear', keys: k('⌘,'), run: () => act.settings('') },
      { label: 'Приветственное окно', icon: 'home', keys: '', run: act.welcome },
    )
  }
  list.push({ label: 'Сочетания клавиш', icon: 'keyboard', keys: k('⌘/'), run: act.keys })
  return list
}
