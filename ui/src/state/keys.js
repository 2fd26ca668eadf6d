// Keyboard shortcuts: the primary modifier by system and the key texts shown to the user.
// Keys are matched by physical key code (KeyA, Digit1, BracketRight …), so they work with
// the Russian layout as well.

export const isMac = (os) => os === 'macos'

// The primary modifier: Cmd without Ctrl on macOS, Ctrl without Cmd elsewhere.
export function primary(event, os) {
  return isMac(os) ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey
}

// Rewrites a key text written in the macOS way ("⌘⇧J") for another system ("Ctrl+Shift+J"),
// each replacement applied once, in this order. The system-wide notch key (Control+Option
// on macOS) cannot become Ctrl+Alt here, which the chat list's own Cmd+Option shortcuts
// take: it is Super+Alt.
const REWRITES = [
  ['⌃⌥', 'Super+Alt+'],
  ['⌘⌥', 'Ctrl+Alt+'],
  ['⌘⇧', 'Ctrl+Shift+'],
  ['⌘', 'Ctrl+'],
  ['⇧', 'Shift+'],
]

export function keyText(text, os) {
  if (isMac(os)) return text
  let out = String(text)
  for (const [from, to] of REWRITES) out = out.replace(from, to)
  return out
}

// The shortcut sheet: groups of [keys, description], keys written the macOS way.
export const SHORTCUTS = [
  {
    title: 'Чаты',
    keys: [
      ['⌘N', 'Новая задача'],
      ['⌘K', 'Команды и поиск'],
      ['⌘⇧J', 'Следующий чат, который ждёт вас'],
      ['⌘⇧]', 'Следующий чат'],
      ['⌘⇧[', 'Предыдущий чат'],
      ['⌘1–9', 'Чат по номеру в списке'],
    ],
  },
  {
    title: 'Открытый чат',
    keys: [
      ['⌘⌥A', 'В архив'],
      ['⌘⌥P', 'Закрепить'],
      ['⌘⌥R', 'Переименовать'],
      ['⌘⌥U', 'Прочитано или нет'],
      ['⌘⌥O', 'Создать копию'],
      ['⌘⌥↑', 'К предыдущему вашему сообщению'],
      ['⌘⌥↓', 'К следующему вашему сообщению'],
    ],
  },
  {
    title: 'Сообщение',
    keys: [
      ['Enter', 'Отправить или поставить в очередь'],
      ['⇧Enter', 'Новая строка'],
      ['@', 'Файл проекта'],
      ['/', 'Навык обвязки'],
      ['⌘⇧M', 'Режим работы'],
      ['⌘U', 'Прикрепить файл'],
      ['⌘V', 'Вставить картинку'],
    ],
  },
  {
    title: 'Окно',
    keys: [
      ['⌘.', 'Панель справа'],
      ['⌘⇧D', 'Изменения'],
      ['⌘⇧B', 'Браузер'],
      ['⌘,', 'Настройки'],
      ['⌘/', 'Эта подсказка'],
      ['⌃⌥U', 'Чёлка с расходом'],
    ],
  },
]
