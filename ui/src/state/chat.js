// What the chat pane derives from the page state and the open chat's record: the chat's
// family, the question waiting for the user, the offers, reply authors and link targets.
import { canSandbox, mainArg, modes, operationLabel, toolLabel } from './labels.js'

// The view follows new content while its bottom is nearer than this to the content's end.
export const STICK_PX = 80

export const PLAN_ACCEPTED = 'План подходит, выполняй'

// The chat's freshest record: its entry in the snapshot, else the record's own chat.
export function openChatOf(state, data, id) {
  return state?.chats?.find((c) => c.id === id) ?? (data?.chat?.id === id ? data.chat : null)
}

// The ids of the chat's family: its root found through parent_id (a parent missing from
// the list ends the climb), then the root's descendants level by level.
export function familyOf(chats, id) {
  const byId = new Map((chats ?? []).map((c) => [c.id, c]))
  let root = byId.get(id)
  if (!root) return [id]
  const seen = new Set([root.id])
  while (root.parent_id && byId.has(root.parent_id) && !seen.has(root.parent_id)) {
    root = byId.get(root.parent_id)
    seen.add(root.id)
  }
  const out = [root.id]
  for (let i = 0; i < out.length; i++) {
    for (const c of chats) if (c.parent_id === out[i] && !out.includes(c.id)) out.push(c.id)
  }
  return out
}

// Another chat of the family runs while this one does not.
export function isBusy(chats, running, id) {
  const on = new Set(running ?? [])
  if (on.has(id)) return false
  return familyOf(chats, id).some((other) => other !== id && on.has(other))
}

// The first operation that waits for the user: an approval, or an action of unknown outcome.
export function questionOf(data) {
  return (data?.operations ?? []).find((op) => op.state === 'approval' || op.state === 'unknown') ?? null
}

export function mood({ question, running, status }) {
  if (question) return 'ask'
  if (running) return 'work'
  if (status === 'review') return 'happy'
  return 'idle'
}

// A message the user just sent, shown at once while the core stores it: `users` is how many
// of the user's messages the chat held when it went out. It shows until the chat holds one
// more (the stored message takes its place in the same frame); the sender drops it when the
// send fails or is queued instead.
export const pendingMessage = (text, files, messages) => ({
  text,
  files,
  users: (messages ?? []).filter((m) => m.role === 'user').length,
})
export const pendingShown = (pending, messages) =>
  Boolean(pending) && (messages ?? []).filter((m) => m.role === 'user').length <= pending.users

// Whether the conversation ends with a reply stored at or after the moment `at`.
export function storedSince(messages, at) {
  const last = messages?.[messages.length - 1]
  return Boolean(last && last.role === 'assistant' && last.created >= at)
}

export const authorLine = (a, b) => [a, b].filter(Boolean).join(' · ')
export const authorOf = (m) => authorLine(m?.model_name, m?.harness)

// A reply continues the one before it when that one is a reply of the same author.
export function continues(messages, i) {
  const m = messages[i]
  const prev = messages[i - 1]
  return Boolean(prev && m.role !== 'user' && prev.role === 'assistant' && authorOf(prev) === authorOf(m))
}

const pretty = (value) => JSON.stringify(value, null, 2)

// A tool call's line in a reply: its label, main argument, state and, once its operation
// exists, the detail block.
export function callEntry(call, op) {
  const args = op ? op.args : call.args
  const state = op ? op.state : 'approved'
  const parts = []
  if (op) {
    const text = pretty(op.args ?? {})
    if (text && text !== '{}') parts.push(text)
    if (op.result) parts.push(String(op.result))
  }
  return {
    label: toolLabel(op ? op.tool : call.name),
    arg: mainArg(args),
    state,
    stateText: operationLabel(state),
    warn: state === 'failed' || state === 'unknown' || state === 'rejected',
    detail: op ? parts.join('\n\n') : null,
  }
}

// Why a command asks: the core writes the sandbox cage it wanted under "boxed" (a text),
// so any value there that is not false or empty counts.
function commandReason(args) {
  const boxed = args?.boxed
  if (boxed !== undefined && boxed !== null && boxed !== false && boxed !== '') return 'Похоже, она стирает файлы проекта'
  if (args?.full === true) return 'Она просит выйти за пределы проекта'
  return ''
}

// The line under "Разрешить действие?".
export function approvalLine(op) {
  const label = toolLabel(op.tool)
  const site = op.args?.site
  if (site) return label + ': ' + site + '. Содержимое страницы получит модель'
  const reason = op.tool === 'run_command' ? commandReason(op.args) : ''
  return (label + '. ' + reason).trim()
}

// The arguments worth showing in an approval: without the sandbox keys; one key alone shows
// as its main text.
export function approvalDetail(args) {
  const left = {}
  for (const [k, v] of Object.entries(args ?? {})) if (k !== 'boxed' && k !== 'full' && k !== 'network') left[k] = v
  const keys = Object.keys(left)
  const main = mainArg(left)
  if (keys.length === 1 && main) return main
  return pretty(left)
}

export function unknownText(op) {
  return (
    toolLabel(op.tool) +
    ': ' +
    (op.result || 'связь прервалась') +
    '. Посмотрите, появился ли результат. Сам я повторять не буду, чтобы не сделать дубль.'
  )
}

// The mode a finished plan runs in, with its title; null when no plan is offered.
export function planOffer({ chat, project, running, busy, question, messages, queue, state }) {
  if (!chat || chat.mode !== 'plan' || chat.archived || running || busy || question) return null
  if (chat.status === 'pause' || (queue ?? []).length) return null
  const last = messages?.[messages.length - 1]
  if (!last || last.role !== 'assistant' || last.state !== 'done' || (last.calls ?? []).length) return null
  const id = project?.mode && project.mode !== 'plan' ? project.mode : 'edits'
  const offered = modes(canSandbox(state))
  const mode = offered.find((m) => m.id === id) ?? offered.find((m) => m.id === 'edits')
  return { mode: mode.id, title: mode.title }
}

// The target of a clicked link: the href with its escapes decoded where that is safe
// (decodeURI keeps %2F, %26 and the like as they are); a malformed escape keeps it raw.
export function linkTarget(href) {
  const raw = String(href ?? '')
  try {
    return decodeURI(raw)
  } catch {
    return raw
  }
}

// The user's message to jump to, given the tops of their bubbles relative to the top of the
// visible part: the next starts more than 24 px below, the previous more than 4 px above.
// -1 when there is none.
export function jumpIndex(tops, direction) {
  if (direction > 0) return tops.findIndex((t) => t > 24)
  for (let i = tops.length - 1; i >= 0; i--) if (tops[i] < -4) return i
  return -1
}
