import { describe, expect, it } from 'vitest'
import {
  approvalDetail,
  approvalLine,
  callEntry,
  continues,
  familyOf,
  isBusy,
  jumpIndex,
  linkTarget,
  mood,
  pendingMessage,
  pendingShown,
  planOffer,
  questionOf,
  storedSince,
  unknownText,
} from './chat.js'

describe('the chat family', () => {
  const chats = [
    { id: 'r' },
    { id: 'a', parent_id: 'r' },
    { id: 'b', parent_id: 'r' },
    { id: 'a1', parent_id: 'a' },
    { id: 'lost', parent_id: 'gone' },
    { id: 'other' },
  ]
  it('climbs to the root and lists the descendants level by level', () => {
    expect(familyOf(chats, 'a1')).toEqual(['r', 'a', 'b', 'a1'])
    expect(familyOf(chats, 'lost')).toEqual(['lost'])
  })
  it('is busy only while another member runs and this one does not', () => {
    expect(isBusy(chats, ['r'], 'a1')).toBe(true)
    expect(isBusy(chats, ['r', 'a1'], 'a1')).toBe(false)
    expect(isBusy(chats, ['other'], 'a1')).toBe(false)
  })
})

describe('the question and the mood', () => {
  it('takes the first operation that waits, in the record order', () => {
    const ops = [{ id: 1, state: 'done' }, { id: 2, state: 'unknown' }, { id: 3, state: 'approval' }]
    expect(questionOf({ operations: ops }).id).toBe(2)
    expect(questionOf({ operations: [{ state: 'rejected' }] })).toBe(null)
  })
  it.each([
    [{ question: {}, running: true, status: 'review' }, 'ask'],
    [{ question: null, running: true, status: 'review' }, 'work'],
    [{ question: null, running: false, status: 'review' }, 'happy'],
    [{ question: null, running: false, status: 'done' }, 'idle'],
  ])('%j is %s', (input, want) => expect(mood(input)).toBe(want))
})

describe('approval questions', () => {
  it.each([
    [{ tool: 'run_command', args: { command: 'rm -rf build', boxed: 'write' } }, 'Команда. Похоже, она стирает файлы проекта', 'rm -rf build'],
    [{ tool: 'run_command', args: { command: 'rm -rf build', boxed: true } }, 'Команда. Похоже, она стирает файлы проекта', 'rm -rf build'],
    [{ tool: 'run_command', args: { command: 'ls /', full: true } }, 'Команда. Она просит выйти за пределы проекта', 'ls /'],
    [{ tool: 'run_command', args: { command: 'ls', boxed: '' } }, 'Команда.', 'ls'],
    [{ tool: 'browser_open', args: { site: 'ya.ru', url: 'https://ya.ru' } }, 'Открыть страницу: ya.ru. Содержимое страницы получит модель', '{\n  "site": "ya.ru",\n  "url": "https://ya.ru"\n}'],
    [{ tool: 'gh__create_issue', args: { title: 'x', full: true } }, 'gh · create_issue.', 'x'],
    [{ tool: 'write_file', args: { path: 'a.txt', content: 'hi' } }, 'Запись файла.', '{\n  "path": "a.txt",\n  "content": "hi"\n}'],
  ])('%j reads %j', (op, line, detail) => {
    expect(approvalLine(op)).toBe(line)
    expect(approvalDetail(op.args)).toBe(detail)
  })
  it('asks about an action of unknown outcome with its result or a lost link', () => {
    expect(unknownText({ tool: 'run_command', result: 'Приложение закрылось' })).toBe(
      'Команда: Приложение закрылось. Посмотрите, появился ли результат. Сам я повторять не буду, чтобы не сделать дубль.',
    )
    expect(unknownText({ tool: 'write_file', result: '' })).toMatch(/^Запись файла: связь прервалась\. /)
  })
})

describe('replies', () => {
  it('continues a reply of the same author only', () => {
    const ms = [
      { role: 'user' },
      { role: 'assistant', model_name: 'M', harness: 'H' },
      { role: 'assistant', model_name: 'M', harness: 'H' },
      { role: 'assistant', model_name: 'N', harness: 'H' },
    ]
    expect(ms.map((_, i) => continues(ms, i))).toEqual([false, false, true, false])
  })
  it('hands the live reply over to a reply stored since it started', () => {
    const ms = [{ role: 'user', created: 5 }, { role: 'assistant', created: 10 }]
    expect(storedSince(ms, 10)).toBe(true)
    expect(storedSince(ms, 11)).toBe(false)
    expect(storedSince(ms.slice(0, 1), 1)).toBe(false)
  })
  it('shows a sent message until the chat holds one more of the user’s', () => {
    const before = [{ role: 'user' }, { role: 'assistant' }]
    const pending = pendingMessage('Привет', [], before)
    expect(pendingShown(pending, before)).toBe(true)
    expect(pendingShown(pending, [...before, { role: 'assistant' }])).toBe(true)
    expect(pendingShown(pending, [...before, { role: 'user' }])).toBe(false)
    expect(pendingShown(pendingMessage('x', [], undefined), [])).toBe(true)
    expect(pendingShown(null, before)).toBe(false)
  })
  it('shows a call without an operation as queued, with no detail', () => {
    expect(callEntry({ name: 'read_file', args: { path: 'a' } }, null)).toMatchObject({
      label: 'Чтение файла',
      arg: 'a',
      stateText: 'в очереди',
      detail: null,
    })
    const failed = callEntry({}, { tool: 'run_command', args: {}, state: 'failed', result: 'нет' })
    expect(failed).toMatchObject({ warn: true, detail: 'нет' })
  })
})

describe('the plan offer', () => {
  const done = { role: 'assistant', state: 'done', calls: [] }
  const base = { chat: { mode: 'plan', status: 'review' }, project: { mode: 'auto' }, messages: [done], queue: [], state: { sandbox: true } }
  it('runs the plan in the project mode, or in edits', () => {
    expect(planOffer(base)).toEqual({ mode: 'auto', title: 'Авто' })
    expect(planOffer({ ...base, project: { mode: 'plan' } })).toEqual({ mode: 'edits', title: 'Правки' })
  })
  it.each([
    ['a queued message', { queue: [{ id: 'q' }] }],
    ['a last reply asking for a tool', { messages: [{ ...done, calls: [{ id: 'c' }] }] }],
    ['a paused chat', { chat: { mode: 'plan', status: 'pause' } }],
    ['a running chat', { running: true }],
    ['a busy family', { busy: true }],
    ['an archived chat', { chat: { mode: 'plan', archived: true } }],
    ['a stopped reply', { messages: [{ ...done, state: 'stopped' }] }],
  ])('is gone with %s', (_, change) => expect(planOffer({ ...base, ...change })).toBe(null))
})

describe('links and jumps', () => {
  it.each([
    ['https://x.ru/%D0%B0?a=1%262', 'https://x.ru/а?a=1%262'],
    ['/tmp/a%2Fb', '/tmp/a%2Fb'],
    ['/tmp/%E0%A4%A', '/tmp/%E0%A4%A'],
    ['/tmp/my%20file.txt', '/tmp/my file.txt'],
  ])('%s opens as %s', (href, target) => expect(linkTarget(href)).toBe(target))

  it('finds the next and the previous bubble around the view top', () => {
    expect(jumpIndex([-300, -3, 20, 25, 400], 1)).toBe(3)
    expect(jumpIndex([-300, -5, 20], -1)).toBe(1)
    expect(jumpIndex([-3, 10], -1)).toBe(-1)
    expect(jumpIndex([-3, 10], 1)).toBe(-1)
  })
})

describe('inserted HTML', () => {
  it('comes from the Markdown component alone', async () => {
    const { readdirSync, readFileSync } = await import('node:fs')
    const { join } = await import('node:path')
    const root = new URL('../components/', import.meta.url).pathname
    // Every component file, in the folder itself and in its areas.
    const files = readdirSync(root, { recursive: true }).filter((f) => f.endsWith('.vue'))
    const using = files.filter((f) => readFileSync(join(root, f), 'utf8').includes('v-html'))
    expect(using).toEqual(['common/Markdown.vue'])
  })
})
