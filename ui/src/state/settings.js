// The settings window's frame: its sections, what it keeps while it lives whichever section
// is shown, and how its switches wait for the core; then the harness dialog's form and preview.
// Each section's own lines live in its panel's module (modelspanel.js, linkspanel.js, …).
import { pluralForm } from './format.js'
import { newLinkForm } from './linkspanel.js'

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

// What the dialog keeps until it closes, while its sections come and go: the model being
// checked again, a status per connection id (a word, or what its server offers), the
// companion applications found, the new-connection form, the kind of connection being saved,
// the copied-token flag with its timer, and the monitor names.
export const newKept = () => ({
  checking: '',
  statuses: {},
  found: [],
  form: newLinkForm(),
  saving: '',
  copied: false,
  copiedTimer: null,
  monitors: [],
})

// A switch shows the snapshot until the core announces its change: a click puts it back to
// what is `shown` and gives the value to ask the core for.
export function switchBack(e, shown) {
  e.target.checked = shown
  return !shown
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
