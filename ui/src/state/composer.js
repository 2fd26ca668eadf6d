// The composer's rules: hints for skills and files, the send button, the placeholder, the
// pickers' items, attachment limits, and what comes back after a failed send.
import { EFFORTS, canSandbox, modes } from './labels.js'

export const MAX_FILES = 10
export const MAX_HINTS = 10
export const TOO_MANY_FILES = 'К сообщению можно приложить до 10 файлов'
export const PASTED_NAME = 'картинка.png'

// What the text before the caret asks for: skills ("/…" alone), a project file ("@…" at
// the start or after white space), or nothing.
export function hintQuery(before) {
  const skill = /^\/([^\s/]*)$/.exec(before)
  if (skill) return { kind: 'skill', q: skill[1] }
  const file = /(^|\s)@([^\s@]*)$/.exec(before)
  if (file) return { kind: 'file', q: file[2], from: before.length - file[2].length - 1 }
  return null
}

export function skillHints(skills, q) {
  const needle = q.toLocaleLowerCase()
  return (skills ?? [])
    .filter((s) => String(s.name).toLocaleLowerCase().includes(needle))
    .slice(0, MAX_HINTS)
    .map((s) => ({ label: '/' + s.name, note: s.description ?? '', icon: 'layers', insert: '/' + s.name + ' ', from: 0 }))
}

export function fileHints(paths, from) {
  return (paths ?? []).map((path) => ({
    label: String(path).split('/').pop(),
    note: path,
    icon: 'file',
    insert: (/\s/.test(path) ? '«' + path + '»' : path) + ' ',
    from,
  }))
}

// The text with a hint put in place of [hint.from, caret); the caret goes after it.
export function insertHint(text, caret, hint) {
  const next = text.slice(0, hint.from) + hint.insert + text.slice(caret)
  return { text: next, caret: hint.from + hint.insert.length }
}

// Texts joined in order, the empty ones left out.
export const joinTexts = (...texts) => texts.filter((t) => t).join('\n')

// After a failed send the sent text comes back ahead of whatever was typed meanwhile, so
// nothing typed is lost.
export const restoreText = (sent, typed) => joinTexts(sent, typed)

// The button at the end of the bar.
export function sendButton({ running, text, question, files }) {
  if (running && (!text.trim() || question) && !files) return { stop: true, label: 'Остановить', title: 'Остановить', icon: 'stop' }
  if (running) return { stop: false, label: 'Поставить в очередь', title: 'Поставить в очередь, Enter', icon: 'send' }
  return { stop: false, label: 'Отправить', title: 'Отправить, Enter', icon: 'send' }
}

export function placeholder({ question, busy, running }) {
  if (question) return 'Сначала ответьте на вопрос выше'
  if (busy) return 'Исполнитель занят в соседнем чате этой задачи'
  if (running) return 'Дополнить: уйдёт, когда модель закончит'
  return 'Что сделать? @ — файл, / — навык'
}

// How many of the offered files fit next to those attached or still uploading.
export const room = (attached, uploading) => Math.max(0, MAX_FILES - attached - uploading)

// A queued message as its line shows it.
export const queuedText = (q) => q.text || (q.files ?? []).map((f) => f.name).join(', ')

const KIND_ICONS = { account: 'user', cloud: 'key', server: 'server', file: 'file' }

function runsWhere(model) {
  const account = String(model.account ?? '').split(' · ')[0]
  if (model.kind === 'file') return 'на этом ПК'
  if (model.kind === 'account') return 'подписка ' + account
  if (model.kind === 'server') return 'локальный сервер'
  if (model.kind === 'cloud') return account
  return ''
}

export function modelItem(model) {
  const caps = model.caps ?? {}
  const note = [runsWhere(model), caps.tools === false ? 'без инструментов' : '', caps.vision === true ? 'видит изображения' : '']
    .filter(Boolean)
    .join(' · ')
  return { id: model.id, title: model.name, icon: KIND_ICONS[model.kind] ?? 'server', note, warn: caps.tools === false }
}

export function harnessItem(h, defaultId) {
  if (h.id === 'none') return { id: h.id, title: h.name, icon: 'x', note: 'только правила проекта', warn: false }
  const skills = (h.skills ?? []).length
  const notes = h.notes ?? []
  const note =
    [skills ? 'навыков: ' + skills : '', h.id === defaultId ? 'по умолчанию' : '', skills ? '' : (notes[0] ?? '')]
      .filter(Boolean)
      .join(' · ') || 'своя инструкция'
  return { id: h.id, title: h.name, icon: 'layers', note, warn: !skills && notes.length > 0 }
}

export function effortItems(model) {
  return [
    { id: '', title: 'Обычная', note: 'как решит провайдер' },
    ...(model?.efforts ?? []).map((e) => ({ id: e, title: EFFORTS[e] ?? e })),
  ]
}

// The work modes offered (their notes follow whether the core can sandbox commands, from the
// state): a phone gets no "full" unless the chat is already in it.
export function modeItems({ state, phone, current }) {
  return modes(canSandbox(state))
    .filter((m) => !(phone && m.id === 'full' && current !== 'full'))
    .map((m) => ({ id: m.id, title: m.title, icon: m.icon, note: m.note, warn: m.id === 'full' }))
}

// What picking a mode does: nothing for the current one (except "ask", sent again), a
// confirmation first for "full", else the switch.
export function modeAction(current, picked) {
  if (picked === current && picked !== 'ask') return 'none'
  if (picked === 'full') return 'confirm'
  return 'set'
}

// The note shown while the live reply comes from another model or harness than now chosen.
export function switchNote(live, model, harness) {
  if (!live) return ''
  if (live.model === (model?.name ?? '') && live.harness === (harness?.name ?? '')) return ''
  return 'Сейчас отвечает ' + [live.model, live.harness].filter(Boolean).join(' · ') + '. Новый выбор начнёт действовать со следующего запроса'
}
