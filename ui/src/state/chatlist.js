// The chat list's logic, free of the page: the stored view, filtering, sorting, sections,
// folding of long sections, the visible order, picking several chats, and the texts and
// menus of the list's actions. Chats and projects are the records of the state snapshot.
import { DAYS, chats as countChats, once, plural } from './format.js'

export const DAY = 86_400_000
export const WEEK = 7 * DAY
export const LONG = 7 // a section of more rows than this folds
export const SHOWN = 6 // rows a folded section shows
export const TITLE_MAX = 120
export const GROUP_MAX = 60
export const BLANK_TITLE = 'Новая задача'

const collator = once(() => new Intl.Collator('ru'))
export const byName = (a, b) => collator().compare(String(a ?? ''), String(b ?? ''))

// Stored times are numbers; a missing one (null) means "not archived" / "not pinned".
export const isArchived = (c) => c?.archived !== null && c?.archived !== undefined && c?.archived !== false
export const isPinned = (c) => c?.pinned !== null && c?.pinned !== undefined && c?.pinned !== false

// ---- the view ----

export const DEFAULT_VIEW = Object.freeze({ status: 'active', group: 'project', sort: 'recent', days: 0 })
const ALLOWED = {
  status: ['active', 'archived', 'all'],
  group: ['project', 'date', 'state', 'custom', 'none'],
  sort: ['recent', 'created', 'name'],
  days: [0, 1, 3, 7, 30],
}

// The stored view laid over the defaults; unreadable text or values keep the defaults.
export function readView(text) {
  const view = { ...DEFAULT_VIEW }
  let stored = null
  try {
    stored = JSON.parse(text)
  } catch {
    return view
  }
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return view
  for (const key of Object.keys(ALLOWED)) {
    if (ALLOWED[key].includes(stored[key])) view[key] = stored[key]
  }
  return view
}

// The view's JSON text, fields in a fixed order.
export const viewText = (v) => JSON.stringify({ status: v.status, group: v.group, sort: v.sort, days: v.days })
export const viewChanged = (v) => viewText(v) !== viewText(DEFAULT_VIEW)

// ---- listing ----

const projectNames = (projects) => new Map((projects ?? []).map((p) => [p.id, String(p.name ?? '')]))

// The chats the list shows. A search finds chats by title or project name whatever their
// state or age; otherwise the status filter applies and the activity window spares pinned
// chats and the open one.
export function filterChats({ chats, projects, view, query = '', now = Date.now(), openId = null }) {
  const q = query.trim().toLowerCase()
  const names = projectNames(projects)
  if (q) {
    return chats.filter(
      (c) => String(c.title ?? '').toLowerCase().includes(q) || (names.get(c.project_id) ?? '').toLowerCase().includes(q),
    )
  }
  const cut = view.days ? now - view.days * DAY : 0
  return chats.filter((c) => {
    if (view.status !== 'all' && isArchived(c) !== (view.status === 'archived')) return false
    return c.updated >= cut || isPinned(c) || c.id === openId
  })
}

// Stable: ties keep the snapshot's order.
export function sortChats(chats, sort) {
  const list = [...chats]
  if (sort === 'name') list.sort((a, b) => byName(a.title, b.title))
  else if (sort === 'created') list.sort((a, b) => (b.created ?? 0) - (a.created ?? 0))
  else list.sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0))
  return list
}

// Rows of a section: each root followed, depth first, by its role chats among these chats.
export function tree(sorted) {
  const ids = new Set(sorted.map((c) => c.id))
  const kids = new Map()
  for (const c of sorted) {
    if (c.parent_id && ids.has(c.parent_id)) {
      if (!kids.has(c.parent_id)) kids.set(c.parent_id, [])
      kids.get(c.parent_id).push(c)
    }
  }
  const rows = []
  const seen = new Set()
  const walk = (c, depth) => {
    if (seen.has(c.id)) return
    seen.add(c.id)
    rows.push({ chat: c, depth })
    for (const kid of kids.get(c.id) ?? []) walk(kid, depth + 1)
  }
  for (const c of sorted) if (!c.parent_id || !ids.has(c.parent_id)) walk(c, 0)
  // A parent loop has no root; its chats still show, at the top level.
  for (const c of sorted) walk(c, 0)
  return rows
}

export const DATE_BUCKETS = ['Сегодня', 'Вчера', 'Последние 7 дней', 'Последние 30 дней', 'Раньше']

export function dateBucket(time, now = Date.now()) {
  const midnight = new Date(now)
  midnight.setHours(0, 0, 0, 0)
  const d = (midnight.getTime() - time) / DAY
  if (d <= 0) return DATE_BUCKETS[0]
  if (d <= 1) return DATE_BUCKETS[1]
  if (d <= 7) return DATE_BUCKETS[2]
  if (d <= 30) return DATE_BUCKETS[3]
  return DATE_BUCKETS[4]
}

const STATE_SECTIONS = [
  ['Ждут вас', (c) => c.status === 'pause' || c.status === 'review'],
  ['В работе', (c) => c.status === 'work'],
  ['Готовы', (c) => c.status === 'done'],
  ['Остальные', () => true],
]

export const NO_GROUP = 'Без группы'

// The distinct group names of all chats, in Russian order.
export function groupNames(chats) {
  return [...new Set(chats.map((c) => c.group).filter((g) => typeof g === 'string' && g !== ''))].sort(byName)
}

// The sections of the list, in order: pinned chats, then the unpinned ones by the view's
// grouping. A section is {id, title, icon, project?, rows: [{chat, depth}]}.
export function sections({ state, view, query = '', now = Date.now(), openId = null }) {
  const chats = state?.chats ?? []
  const projects = state?.projects ?? []
  const listed = sortChats(filterChats({ chats, projects, view, query, now, openId }), view.sort)
  const out = []
  const pinned = listed.filter(isPinned)
  if (pinned.length) out.push({ id: 'pinned', title: 'Закреплённые', icon: 'pin', rows: tree(pinned) })
  const rest = listed.filter((c) => !isPinned(c))
  const bucketed = (labels, label) =>
    labels
      .map((title) => ({ id: 'g:' + title, title, icon: null, rows: tree(rest.filter((c) => label(c) === title)) }))
      .filter((s) => s.rows.length)

  if (view.group === 'project') {
    const latest = new Map()
    for (const c of chats) {
      if (!isArchived(c)) latest.set(c.project_id, Math.max(latest.get(c.project_id) ?? 0, c.updated ?? 0))
    }
    const ordered = [...projects].sort(
      view.sort === 'name' ? (a, b) => byName(a.name, b.name) : (a, b) => (latest.get(b.id) ?? 0) - (latest.get(a.id) ?? 0),
    )
    // An empty project keeps its section in the plain view, so its new-task button stays.
    const keepEmpty = view.status === 'active' && !view.days && !query.trim()
    for (const p of ordered) {
      const own = rest.filter((c) => c.project_id === p.id)
      const empty = !chats.some((c) => c.project_id === p.id)
      if (own.length || (empty && keepEmpty)) {
        out.push({ id: p.id, title: p.name, icon: 'folder', project: p, rows: tree(own) })
      }
    }
  } else if (view.group === 'none') {
    if (rest.length) out.push({ id: 'all', title: 'Чаты', icon: null, rows: tree(rest) })
  } else if (view.group === 'date') {
    const at = (c) => (view.sort === 'created' ? c.created : c.updated) ?? 0
    out.push(...bucketed(DATE_BUCKETS, (c) => dateBucket(at(c), now)))
  } else if (view.group === 'state') {
    const label = (c) => STATE_SECTIONS.find(([, test]) => test(c))[0]
    out.push(...bucketed(STATE_SECTIONS.map(([title]) => title), label))
  } else if (view.group === 'custom') {
    const names = groupNames(chats)
    const label = (c) => (typeof c.group === 'string' && c.group !== '' ? c.group : NO_GROUP)
    out.push(...bucketed([...names, NO_GROUP], label).map((s) => ({ ...s, icon: 'group' })))
  }
  return out
}

// What a section shows: all rows, its first SHOWN rows plus the open chat's row with a
// button for the rest, or nothing when collapsed.
// Returns {rows, more (hidden rows), fold (offer "Свернуть"), collapsed, count}.
export function shownRows(section, { collapsed, expanded, searching, openId }) {
  const rows = section.rows
  const count = rows.length
  if (collapsed?.has(section.id)) return { rows: [], more: 0, fold: false, collapsed: true, count }
  const open = expanded?.has(section.id) && !searching
  if (searching || open || section.id === 'pinned' || count <= LONG) {
    return { rows, more: 0, fold: Boolean(open), collapsed: false, count }
  }
  const shown = rows.filter((r, i) => i < SHOWN || r.chat.id === openId)
  return { rows: shown, more: count - shown.length, fold: false, collapsed: false, count }
}

// ---- operations of the list ----

// The next chat that waits for the user after the open one (wrapping around), or null.
export function nextWaiting(chats, openId) {
  const list = chats
    .filter((c) => !isArchived(c) && (c.status === 'pause' || c.status === 'review' || c.unread))
    .sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0))
  if (!list.length) return null
  const i = list.findIndex((c) => c.id === openId)
  return list[i < 0 ? 0 : (i + 1) % list.length].id
}

// An untouched new task of the project, reused instead of a second one.
export function blankTask(chats, projectId) {
  return (
    chats.find(
      (c) => c.project_id === projectId && c.title === BLANK_TITLE && !c.brief && !c.parent_id && !isArchived(c),
    ) ?? null
  )
}

// The ids with all their role chats, to any depth.
export function family(chats, ids) {
  const out = new Set(ids)
  let grew = true
  while (grew) {
    grew = false
    for (const c of chats) {
      if (c.parent_id && out.has(c.parent_id) && !out.has(c.id)) {
        out.add(c.id)
        grew = true
      }
    }
  }
  return out
}

// Where to go when chats go away: undefined when the open chat stays; else the first visible
// chat after it that stays, else the nearest one before it, else null (close the chat).
export function moveOff(visible, openId, removed) {
  if (!openId || !removed.has(openId)) return undefined
  const i = visible.indexOf(openId)
  if (i < 0) return null
  for (let j = i + 1; j < visible.length; j++) if (!removed.has(visible[j])) return visible[j]
  for (let j = i - 1; j >= 0; j--) if (!removed.has(visible[j])) return visible[j]
  return null
}

// The next (step 1) or previous (step -1) chat of the visible order, wrapping around. With
// no open chat in it, "next" gives the first and "previous" the last.
export function stepChat(visible, openId, step) {
  const n = visible.length
  if (!n) return null
  let i = visible.indexOf(openId)
  if (i < 0) i = step > 0 ? -1 : n
  return visible[(((i + step) % n) + n) % n]
}

// Picking several chats: a Ctrl/Cmd click toggles one chat (the open one is picked first
// when nothing was picked); a Shift click picks the visible range from the anchor.
export function pickToggle({ picked, anchor, openId, visible, id }) {
  const next = new Set(picked)
  if (next.size === 0 && openId && openId !== id && visible.includes(openId)) next.add(openId)
  if (next.has(id)) next.delete(id)
  else next.add(id)
  return { picked: next, anchor: id }
}

export function pickRange({ anchor, openId, visible, id }) {
  const from = Math.max(0, visible.indexOf(anchor ?? openId ?? id))
  const to = visible.indexOf(id)
  if (to < 0) return new Set([id])
  const [a, b] = from <= to ? [from, to] : [to, from]
  return new Set(visible.slice(a, b + 1))
}

// The default file name of an exported chat.
export function exportName(title) {
  const clean = String(title ?? '')
    .replace(/[/\\:*?"<>|]/g, ' ')
    .trim()
  return Array.from(clean).slice(0, 80).join('') + '.md'
}

// Chats worth archiving as stale: older than a week, not pinned, not running, not open.
export function staleChats(chats, { running = [], openId = null, now = Date.now() }) {
  return chats.filter(
    (c) => !isArchived(c) && !isPinned(c) && !running.includes(c.id) && c.id !== openId && now - c.updated > WEEK,
  )
}

// ---- confirmations and toasts ----

// The question before archiving, or null when a single idle chat goes at once.
export function archiveAsk(ids, chats, running = []) {
  const busy = [...family(chats, ids)].some((id) => running.includes(id))
  if (ids.length > 1) {
    return {
      title: `Убрать в архив ${countChats(ids.length)}?`,
      text: busy
        ? 'В некоторых идёт работа, она остановится. Вернуть чаты можно из архива.'
        : 'Вернуть их можно из архива.',
      action: 'В архив',
      danger: false,
    }
  }
  if (busy) return { title: 'Убрать чат в архив?', text: 'В нём идёт работа, она остановится.', action: 'В архив', danger: false }
  return null
}

export function archivedToast(ids, chats) {
  const n = ids.filter((id) => chats.some((c) => c.id === id)).length
  return n === 1 ? 'Чат в архиве' : `В архиве: ${countChats(n)}`
}

export function deleteAsk(ids, chats) {
  const roles = [...family(chats, ids)].filter((id) => !ids.includes(id)).length
  const one = ids.length === 1
  const tail =
    (roles > 0 ? ` Вместе с ${one ? 'ним' : 'ними'} ролевых: ${countChats(roles)}.` : '') +
    ' Отменить нельзя. Файлы проекта останутся.'
  if (one) {
    const title = chats.find((c) => c.id === ids[0])?.title ?? ''
    return { title: 'Удалить чат?', text: `«${title}» удалится навсегда.` + tail, action: 'Удалить', danger: true }
  }
  return { title: `Удалить ${countChats(ids.length)}?`, text: 'Они удалятся навсегда.' + tail, action: 'Удалить', danger: true }
}

export function projectRemoveAsk(project, chats) {
  const n = chats.filter((c) => c.project_id === project.id).length
  return {
    title: `Убрать проект «${project.name}»?`,
    text: (n ? `Удалятся навсегда: ${countChats(n)}, включая архивные. ` : '') + 'Папка и файлы на диске останутся.',
    action: 'Убрать',
    danger: true,
  }
}

// ---- menus ----

// The chats a chat menu acts on: the picked ones when several are picked and the menu's
// chat is among them, else that chat alone.
export function menuTargets(id, picked) {
  return picked.size > 1 && picked.has(id) ? [...picked] : [id]
}

// The chat menu's entries for these chats. `act` holds the actions.
export function chatMenu(list, { desktop, groups }, act) {
  const ids = list.map((c) => c.id)
  const n = list.length
  const counted = (label) => (n > 1 ? `${label} (${n})` : label)
  const one = n === 1 ? list[0] : null
  const allArchived = list.every(isArchived)
  const live = list.filter((c) => !isArchived(c))
  const anyUnread = list.some((c) => c.unread)
  const allPinned = list.every(isPinned)
  const entries = []
  if (!allArchived) {
    entries.push({
      label: counted(anyUnread ? 'Отметить прочитанным' : 'Отметить непрочитанным'),
      icon: 'eye',
      key: 'U',
      run: () => act.unread(ids, !anyUnread),
    })
    entries.push({
      label: counted(allPinned ? 'Открепить' : 'Закрепить'),
      icon: allPinned ? 'unpin' : 'pin',
      key: 'P',
      run: () => act.pin(live.map((c) => c.id), !allPinned),
    })
  }
  if (one) {
    entries.push({ label: 'Переименовать', icon: 'edit', key: 'R', run: () => act.rename(one) })
    entries.push({ label: 'Создать копию', icon: 'fork', key: 'F', run: () => act.fork(one) })
    entries.push({ label: 'Скопировать ID', icon: 'copy', key: 'C', run: () => act.copyId(one) })
    if (desktop) entries.push({ label: 'Выгрузить в Markdown', icon: 'down2', key: 'E', run: () => act.export(one) })
  }
  const children = groups.map((name) => ({
    label: name,
    checked: list.every((c) => c.group === name),
    run: () => act.group(ids, name),
  }))
  children.push({ label: 'Новая группа', icon: 'plus', line: groups.length > 0, run: () => act.newGroup(ids) })
  if (list.some((c) => c.group)) children.push({ label: 'Убрать из группы', icon: 'x', run: () => act.group(ids, '') })
  entries.push({ label: 'Переместить в группу', icon: 'group', children })
  if (one && one.parent_id) entries.push({ label: 'Сделать отдельным чатом', icon: 'up', run: () => act.detach(one) })
  if (allArchived) {
    entries.push({ label: counted('Вернуть из архива'), icon: 'restore', key: 'A', line: true, run: () => act.restore(ids) })
  } else {
    entries.push({
      label: n > 1 ? `В архив (${live.length})` : 'В архив',
      icon: 'archive',
      key: 'A',
      line: true,
      run: () => act.archive(live.map((c) => c.id)),
    })
  }
  if (desktop) entries.push({ label: counted('Удалить'), icon: 'trash', key: 'D', danger: true, run: () => act.remove(ids) })
  return entries
}

// The menu of a section's header.
export function sectionMenu(section, { desktop, view }, act) {
  const chats = section.rows.map((r) => r.chat)
  const live = chats.filter((c) => !isArchived(c))
  const m = live.length
  const entries = []
  if (section.project) entries.push({ label: 'Новая задача', icon: 'plus', key: 'N', run: () => act.newChat(section.project.id) })
  if (m > 0 || view.status !== 'archived') {
    entries.push({
      label: m > 0 ? `Всё в архив (${m})` : 'Всё в архив',
      icon: 'archive',
      key: 'A',
      disabled: m === 0,
      run: () => act.archive(live.map((c) => c.id)),
    })
  } else {
    entries.push({
      label: `Вернуть всё (${chats.length})`,
      icon: 'restore',
      key: 'A',
      run: () => act.restore(chats.map((c) => c.id)),
    })
  }
  if (section.project && desktop) {
    entries.push({ label: 'Убрать проект', icon: 'trash', key: 'D', line: true, danger: true, run: () => act.removeProject(section.project) })
  }
  return entries
}

// The filter menu: choices keep the menu open so the check mark moves.
export function filterMenu(view, { stale }, act) {
  const choice = (field, value, label, kind) => ({
    label,
    kind,
    checked: view[field] === value,
    keep: true,
    run: () => act.setView({ [field]: value }),
  })
  const entries = [
    { heading: true, label: 'Показать' },
    choice('status', 'active', 'Активные', 'card'),
    choice('status', 'archived', 'Архив', 'archive'),
    choice('status', 'all', 'Все', 'layers'),
    { heading: true, label: 'Группировать' },
    choice('group', 'project', 'По проектам', 'folder'),
    choice('group', 'date', 'По дате', 'clock'),
    choice('group', 'state', 'По состоянию', 'bell'),
    choice('group', 'custom', 'По своим группам', 'group'),
    choice('group', 'none', 'Не группировать', 'x'),
    {
      label: 'Сортировка',
      icon: 'sort',
      line: true,
      children: [
        choice('sort', 'recent', 'Последняя активность'),
        choice('sort', 'created', 'Дата создания'),
        choice('sort', 'name', 'Название'),
      ],
    },
    {
      label: 'Активность за',
      icon: 'clock',
      note: view.days ? plural(view.days, DAYS) : 'всё время',
      children: [
        choice('days', 1, '1 день'),
        choice('days', 3, '3 дня'),
        choice('days', 7, '7 дней'),
        choice('days', 30, '30 дней'),
        choice('days', 0, 'Всё время'),
      ],
    },
    {
      label: 'Старше недели — в архив',
      icon: 'archive',
      line: true,
      note: stale ? `${countChats(stale)}, закреплённые останутся` : 'таких нет',
      disabled: !stale,
      run: () => act.archiveStale(),
    },
  ]
  if (viewChanged(view)) entries.push({ label: 'Сбросить вид', icon: 'x', run: () => act.setView({ ...DEFAULT_VIEW }) })
  return entries
}

