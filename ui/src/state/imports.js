// Texts and lists of the chat import panel, apart from the component so that they can be
// checked on their own.
import { chats, plural } from './format.js'

export const LAUNCHES = ['запуск', 'запуска', 'запусков']

// Labels of a conversation's state; `button` says whether it starts an import.
export const STATES = {
  new: { label: 'Перенести', button: true },
  changed: { label: 'Дополнить', button: true },
  same: { label: 'Перенесён', button: false },
  continued: { label: 'Продолжен здесь', button: false },
  removed: { label: 'Вернуть', button: true },
}

export const SHOWN = 100

// "Перенесено: 3 чата, дополнено: 1 чат", or "Новых чатов не нашлось".
export function resultLine(done) {
  const parts = []
  if (done?.added) parts.push('Перенесено: ' + chats(done.added))
  if (done?.updated) parts.push('дополнено: ' + chats(done.updated))
  return parts.length ? parts.join(', ') : 'Новых чатов не нашлось'
}

// The small line under a source's name.
export function sourceLine(source) {
  const parts = [chats(source.total)]
  if (source.total !== 0 && source.ready === 0) parts.push('всё перенесено')
  else if (source.ready < source.total) parts.push('новых: ' + source.ready)
  if (source.in_t3) parts.push('ещё ' + source.in_t3 + ' возьмём из T3 Code')
  if (source.scripted) parts.push(plural(source.scripted, LAUNCHES) + ' из скриптов пропустим')
  return parts.join(' · ')
}

// The text of the button that imports everything.
export function bigButton(count, shown) {
  return 'Перенести ' + (shown || count === 1 ? chats(count) : 'все ' + chats(count))
}

// The last component of a folder, "без папки" when there is none.
export function folderName(folder) {
  const parts = String(folder ?? '')
    .split(/[\\/]/)
    .filter(Boolean)
  return parts.length ? parts[parts.length - 1] : 'без папки'
}

// The conversations the search keeps, in scan order.
export function searched(list, query) {
  const q = String(query ?? '')
    .trim()
    .toLowerCase()
  if (!q) return list
  return list.filter((c) => c.title.toLowerCase().includes(q) || c.folder.toLowerCase().includes(q))
}
