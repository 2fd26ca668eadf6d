// The palette's search: commands of the frame and chats of the state.
import { time } from './format.js'
import { isArchived } from './chatlist.js'

export const words = (query) => String(query ?? '').trim().toLowerCase().split(/\s+/).filter(Boolean)
export const matches = (text, ws) => {
  const t = String(text ?? '').toLowerCase()
  return ws.every((w) => t.includes(w))
}

// Items: matching commands ("Действия"), then chats ("Чаты"): with a query the matches by
// title and project name, archived ones too, at most 30; without, the first six live chats.
export function paletteItems(commands, state, query, now = Date.now()) {
  const ws = words(query)
  const items = commands.filter((c) => matches(c.label, ws)).map((c) => ({ ...c, note: '', group: 'Действия' }))
  const names = new Map((state?.projects ?? []).map((p) => [p.id, String(p.name ?? '')]))
  const chats = state?.chats ?? []
  const found = ws.length
    ? chats.filter((c) => matches(String(c.title ?? '') + ' ' + (names.get(c.project_id) ?? ''), ws)).slice(0, 30)
    : chats.filter((c) => !isArchived(c)).slice(0, 6)
  for (const c of found) {
    items.push({
      label: String(c.title ?? ''),
      icon: isArchived(c) ? 'archive' : 'card',
      note: [names.get(c.project_id), time(c.updated, now)].filter(Boolean).join(' · '),
      keys: '',
      group: 'Чаты',
      chat: c.id,
    })
  }
  return items
}
