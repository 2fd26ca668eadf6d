// The side panel "Изменения" and the composer's pull-request badge: patch lines with their
// numbers, labels and tones of requests, and the loader that keeps the panel in step with
// the chat.
import { plural } from './format.js'

export const FILES = ['файл', 'файла', 'файлов']
export const files = (n) => plural(n, FILES)

export const FILE_STATES = { added: 'новый', modified: 'изменён', deleted: 'удалён', renamed: 'переименован' }
export const PULL_STATES = { open: 'открыт', draft: 'черновик', merged: 'слит', closed: 'закрыт' }
export const REVIEWS = { approved: 'одобрен', changes: 'просят правки', required: 'ждёт ревью' }

export const NO_GIT = 'Папка проекта не под git, сравнить не с чем.'
export const ALL_COMMITTED = 'Всё закоммичено.'
export const NO_PULLS = 'Открытых запросов нет. Появятся здесь, когда ветка уйдёт на слияние.'

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))?/

// A side of a hunk header: the first line it covers (an empty side names the line before
// the place) and the line after it.
function span(start, count) {
  const n = Number(start)
  const c = count === undefined ? 1 : Number(count)
  return c === 0 ? { first: n + 1, next: n + 1 } : { first: n, next: n + c }
}

// The patch text as shown lines: {n (number or null), text, kind: hunk|added|removed|context}.
// A hunk's header becomes a row only where it stands for something: the function it is in,
// or lines left out above it ("⋯"); a hunk that goes on where the last one ended, or starts
// at a file's first line, begins with its own lines.
export function patchLines(patch) {
  const pieces = String(patch ?? '').split('\n')
  if (pieces.length && pieces[pieces.length - 1] === '') pieces.pop()
  const hunked = String(patch ?? '').startsWith('@@')
  let oldN = 0
  let newN = 0
  // The next line of each side that the shown rows have not reached yet.
  let oldNext = 1
  let newNext = 1
  const shown = []
  for (const line of pieces) {
    const head = HUNK.exec(line)
    if (head) {
      oldN = Number(head[1])
      newN = Number(head[3])
      const old = span(head[1], head[2])
      const now = span(head[3], head[4])
      const skipped = old.first > oldNext || now.first > newNext
      oldNext = old.next
      newNext = now.next
      const rest = line.replace(/^@@.*?@@ ?/, '')
      if (rest || skipped) shown.push({ n: null, text: rest || '⋯', kind: 'hunk' })
      continue
    }
    if (line.startsWith('+')) {
      let n
      if (hunked) n = newN++
      else n = ++newN
      shown.push({ n, text: line.slice(1), kind: 'added' })
      continue
    }
    if (line.startsWith('-')) {
      shown.push({ n: oldN++, text: line.slice(1), kind: 'removed' })
      continue
    }
    if (line.startsWith(' ')) {
      oldN++
      shown.push({ n: newN++, text: line.slice(1), kind: 'context' })
      continue
    }
    const text = line.startsWith('\\ No newline') ? 'Без перевода строки в конце' : line
    shown.push({ n: null, text, kind: 'hunk' })
  }
  return shown
}

// "src/app/main.js" → { name: "main.js", folder: "src/app" }.
export function splitPath(path) {
  const at = String(path).lastIndexOf('/')
  return at < 0 ? { name: String(path), folder: '' } : { name: path.slice(at + 1), folder: path.slice(0, at) }
}

// The head line's small text: the branch and the summed counts.
export function changesSummary(answer) {
  const list = answer?.files ?? []
  const branch = answer?.branch || 'без ветки'
  if (!list.length) return branch
  const added = list.reduce((s, f) => s + (f.added || 0), 0)
  const removed = list.reduce((s, f) => s + (f.removed || 0), 0)
  return `${branch} · +${added} −${removed}`
}

// ---- Pull and merge requests -----------------------------------------------------------

export const kindOf = (host) => (host === 'gitlab' ? { word: 'MR', sign: '!' } : { word: 'PR', sign: '#' })

export const featured = (list) => (list ?? []).find((p) => p.current) ?? (list ?? []).find((p) => p.linked) ?? null

export function tone(p) {
  if (p.state === 'merged') return 'merged'
  if (p.state === 'closed') return 'closed'
  if (p.failed || p.review === 'changes') return 'bad'
  if (p.state === 'draft') return 'draft'
  if (p.pending) return 'wait'
  return 'good'
}

export function checksText(p) {
  if (p.failed) return `проверки: упало ${p.failed}`
  if (p.pending) return `проверки идут: ${p.pending}`
  if (p.passed) return 'проверки прошли'
  return ''
}

// The badge's tooltip and accessible name.
export function pullsLabel(answer) {
  const { word, sign } = kindOf(answer?.host)
  const p = featured(answer?.list)
  if (!p) return 'Запросы на слияние: ' + (answer?.list?.length ?? 0)
  const checks = checksText(p)
  return `${word} ${sign}${p.number}: ${p.title}, ${PULL_STATES[p.state] ?? p.state}` + (checks ? ', ' + checks : '')
}

// The small line of one request in the pop-up.
export function pullLine(p, host) {
  const { sign } = kindOf(host)
  return [p.number ? sign + p.number : '', PULL_STATES[p.state] ?? '', REVIEWS[p.review] ?? '', checksText(p)]
    .filter(Boolean)
    .join(' · ')
}

// The answer a failed ask stands for: the badge stays, its pop-up shows why.
export const failedPulls = (error, now = Date.now()) => ({ host: 'x', branch: '', list: [], error: String(error), at: now })

// Whether the chat's run has just ended: it was in `running` and is no longer.
export const stoppedRunning = (before, after, id) => (before ?? []).includes(id) && !(after ?? []).includes(id)

// ---- Loading the changes ---------------------------------------------------------------

// Loads the changes of the current project one at a time. An ask while a load runs is
// remembered and served once that load ends; an answer for a project that is no longer the
// current one is dropped. deps: call(project) → promise of the answer, project() → the
// current project id, apply({project, answer, error}).
export function createChangesLoader({ call, project, apply, onLoading = () => {} }) {
  let running = false
  let again = false
  async function load() {
    const id = project()
    if (!id) return
    if (running) {
      again = true
      return
    }
    running = true
    onLoading(true)
    try {
      const answer = await call(id)
      if (project() === id) apply({ project: id, answer })
    } catch (e) {
      if (project() === id) apply({ project: id, error: String(e?.message ?? e) })
    } finally {
      running = false
      onLoading(false)
    }
    if (again) {
      again = false
      await load()
    }
  }
  return { load }
}
