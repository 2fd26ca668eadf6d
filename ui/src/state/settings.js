// What the settings window shows, computed from the state snapshot: its sections, the lines
// under models, harnesses and connections, the update status, and the new-connection presets.
import { pluralForm } from './format.js'

export const SECTIONS = [
  { title: 'Модели', icon: 'chip' },
  { title: 'Обвязки', icon: 'layers' },
  { title: 'Подключения', icon: 'link' },
  { title: 'Перенос чатов', icon: 'inbox' },
  { title: 'Проект', icon: 'folder' },
  { title: 'Телефон', icon: 'phone' },
  { title: 'Расход', icon: 'gauge' },
  { title: 'Приложение', icon: 'gear' },
]

// The section to open: the named one when it exists, else the first.
export const sectionOf = (name) => (SECTIONS.some((s) => s.title === name) ? name : SECTIONS[0].title)

const capPart = (value, word) => (value === true ? word : value === false ? word + ': нет' : word + ': не проверено')

// "чат · инструменты: нет · изображения: не проверено".
export function capsText(caps) {
  return [
    capPart(caps?.chat, 'чат'),
    capPart(caps?.tools, 'инструменты'),
    capPart(caps?.vision, 'изображения'),
  ].join(' · ')
}

// The small line of a model: its account, then what it can do.
export const modelLine = (model) => String(model?.account ?? '') + ' · ' + capsText(model?.caps)

// The small line of a harness: "Только правила проекта" for "none"; otherwise its version,
// skill count and folder, the empty ones left out.
export function harnessLine(harness) {
  if (harness?.id === 'none') return 'Только правила проекта'
  return [harness?.version, 'навыков: ' + (harness?.skills?.length ?? 0), harness?.path]
    .filter((part) => part)
    .join(' · ')
}

// What a connection's server offers (the result of link_test, or `info` of link_save).
export function linkStatus(info, localOnly) {
  const text = `${info?.server ?? ''}: инструментов ${info?.tools ?? 0}, читают ${info?.read ?? 0}, меняют ${info?.write ?? 0}`
  return localOnly ? text + `. В режиме «Только на этом ПК» доступно ${info?.closed ?? 0}` : text
}

// The small line of a listed connection: its status, else its address or command, and the
// harness it is limited to.
export function linkLine(link, status, harnesses) {
  let line = status || link?.url || link?.command || ''
  if (link?.harness) {
    const name = (harnesses ?? []).find((h) => h.id === link.harness)?.name ?? ''
    line += ' · только с обвязкой ' + name
  }
  return line
}

// The update row's status line; `warn` marks the failed phase.
export function updateLine(update, running) {
  const busy = (running ?? []).length > 0
  const version = update?.version ?? ''
  switch (update?.phase) {
    case 'off':
      return { text: 'Сборка из исходников, сама не обновляется', warn: false }
    case 'idle':
      return { text: 'Обновления проверяются сами', warn: false }
    case 'checking':
      return { text: 'Проверяю', warn: false }
    case 'downloading':
      return { text: 'Загружаю версию ' + version, warn: false }
    case 'ready':
      if (busy) return { text: `Версия ${version} установится, когда модель закончит`, warn: false }
      return { text: 'Готова версия ' + version + (update.notes ? ': ' + update.notes : ''), warn: false }
    case 'uptodate':
      return { text: 'Установлена последняя версия', warn: false }
    case 'error':
      return { text: String(update.error ?? ''), warn: true }
    default:
      return { text: '', warn: false }
  }
}

// The project the settings speak of: the open chat's, else the first one, else none.
export function currentProject(state, chatId) {
  const projects = state?.projects ?? []
  const chat = (state?.chats ?? []).find((c) => c.id === chatId)
  return (chat && projects.find((p) => p.id === chat.project_id)) || projects[0] || null
}

// Whether some project works in another mode than this one.
export const modesDiffer = (state, project) => (state?.projects ?? []).some((p) => p.mode !== project?.mode)

// The presets of the new-connection form.
export const PRESETS = {
  figma: { text: 'Figma, приложение на этом ПК', name: 'figma', kind: 'http', url: 'http://127.0.0.1:3845/mcp', command: '' },
  http: { text: 'Сервер по адресу', name: '', kind: 'http', url: '', command: '' },
  stdio: { text: 'Программа', name: '', kind: 'stdio', url: '', command: '' },
}

// The form after choosing a preset: its texts, no key, the harness kept.
export function applyPreset(form, preset) {
  const p = PRESETS[preset] ?? PRESETS.figma
  return { preset, name: p.name, url: p.url, command: p.command, token: '', harness: form?.harness ?? '' }
}

export const newLinkForm = () => applyPreset({ harness: '' }, 'figma')

// The link record the form saves.
export function formLink(form) {
  const kind = (PRESETS[form.preset] ?? PRESETS.figma).kind
  return {
    name: form.name,
    kind,
    url: kind === 'http' ? form.url : '',
    command: kind === 'stdio' ? form.command : '',
    harness: form.harness,
  }
}

// ---- the harness dialog ----

export const SKILLS = ['навык', 'навыка', 'навыков']
export const ROLES = ['роль', 'роли', 'ролей']

// The form a harness dialog starts with. The instruction field holds only the user's own
// text: the listed `instructions` of a folder harness add the folder's AGENTS.md, so the
// stored text (`own_instructions`) is used where the core gives it; HUX starts empty.
export function harnessForm(listed, id) {
  if (!listed) return { id: id ?? '', name: '', path: '', instructions: '' }
  let instructions = ''
  if (listed.id !== 'hux') {
    if (typeof listed.own_instructions === 'string') instructions = listed.own_instructions
    else if (!listed.path) instructions = listed.instructions ?? ''
  }
  return { id: listed.id, name: listed.name ?? '', path: listed.path ?? '', instructions }
}

export const formEmpty = (form) => !form.path && !String(form.instructions ?? '').trim()

// The count line and the names line of a preview.
export function previewLines(preview) {
  const skills = preview?.skills ?? []
  const roles = preview?.roles ?? []
  let count = skills.length ? skills.length + ' ' + pluralForm(skills.length, SKILLS) : 'Навыков нет, только инструкция'
  if (roles.length > 1) count += ', ' + roles.length + ' ' + pluralForm(roles.length, ROLES)
  const names = skills.length
    ? skills
        .slice(0, 8)
        .map((s) => s.name)
        .join(', ') + (skills.length > 8 ? '…' : '')
    : ''
  return { count, names }
}

// A harness's server counts as connected when a connection of its name is open to every
// harness or limited to this one.
export const serverConnected = (server, links, harnessId) =>
  (links ?? []).some((l) => l.name === server.name && (!l.harness || l.harness === harnessId))

// Asks for previews of the form as it is when asked (`ask()` reads it): `schedule` restarts
// the delay, `now` asks at once; only the answer to the latest request reaches
// `show(harness, error)`, so a slow answer to an older request never replaces a newer one.
export function createPreviewer({ ask, show, delay = 200, timers = globalThis }) {
  let latest = 0
  let timer = null
  async function now() {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
    const n = ++latest
    try {
      const answer = await ask()
      if (n === latest) show(answer?.harness ?? null, answer?.error ?? '')
    } catch (e) {
      if (n === latest) show(null, e instanceof Error ? e.message : String(e))
    }
  }
  function schedule() {
    if (timer !== null) timers.clearTimeout(timer)
    timer = timers.setTimeout(() => {
      timer = null
      now()
    }, delay)
  }
  function stop() {
    if (timer !== null) timers.clearTimeout(timer)
    timer = null
    latest++
  }
  return { now, schedule, stop }
}
