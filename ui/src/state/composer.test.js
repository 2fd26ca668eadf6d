import { describe, expect, it } from 'vitest'
import {
  effortItems,
  fileHints,
  harnessItem,
  hintQuery,
  insertHint,
  modeAction,
  modeItems,
  modelItem,
  placeholder,
  restoreText,
  room,
  sendButton,
  skillHints,
  switchNote,
} from './composer.js'

describe('hints', () => {
  it.each([
    ['/', { kind: 'skill', q: '' }],
    ['/Ре', { kind: 'skill', q: 'Ре' }],
    ['текст /x', null],
    ['/a b', null],
    ['@', { kind: 'file', q: '', from: 0 }],
    ['см. @src/ma', { kind: 'file', q: 'src/ma', from: 4 }],
    ['mail@host', null],
    ['a @b@c', null],
  ])('%j asks for %j', (before, want) => expect(hintQuery(before)).toEqual(want))

  it('lists at most ten skills containing the letters in any case', () => {
    const skills = Array.from({ length: 12 }, (_, i) => ({ name: 'навык-' + i, description: 'd' + i }))
    skills.push({ name: 'Ревью', description: 'смотрит код' })
    expect(skillHints(skills, '').length).toBe(10)
    expect(skillHints(skills, 'рЕ')).toEqual([{ label: '/Ревью', note: 'смотрит код', icon: 'layers', insert: '/Ревью ', from: 0 }])
  })

  it('inserts a file path, a path with a space in «»', () => {
    const [plain, spaced] = fileHints(['src/main.js', 'docs/my notes.md'], 4)
    expect(plain).toMatchObject({ label: 'main.js', note: 'src/main.js', insert: 'src/main.js ' })
    expect(insertHint('см. @my и', 7, spaced)).toEqual({ text: 'см. «docs/my notes.md»  и', caret: 23 })
    expect(insertHint('/ре', 3, skillHints([{ name: 'ревью' }], 'ре')[0])).toEqual({ text: '/ревью ', caret: 7 })
  })
})

describe('sending', () => {
  it.each([
    [{ running: true, text: ' ', question: false, files: 0 }, 'Остановить'],
    [{ running: true, text: 'x', question: true, files: 0 }, 'Остановить'],
    [{ running: true, text: 'x', question: false, files: 0 }, 'Поставить в очередь'],
    [{ running: true, text: '', question: false, files: 1 }, 'Поставить в очередь'],
    [{ running: false, text: '', question: false, files: 0 }, 'Отправить'],
  ])('%j shows %s', (input, label) => expect(sendButton(input).label).toBe(label))

  it.each([
    [{ question: true, busy: true, running: true }, 'Сначала ответьте на вопрос выше'],
    [{ busy: true, running: true }, 'Исполнитель занят в соседнем чате этой задачи'],
    [{ running: true }, 'Дополнить: уйдёт, когда модель закончит'],
    [{}, 'Что сделать? @ — файл, / — навык'],
  ])('%j reads %s', (input, text) => expect(placeholder(input)).toBe(text))

  it('puts a failed text back before what was typed meanwhile', () => {
    expect(restoreText('первое', '')).toBe('первое')
    expect(restoreText('первое', 'второе')).toBe('первое\nвторое')
  })

  it('leaves room for ten files, counting those still uploading', () => {
    expect(room(3, 0)).toBe(7)
    expect(room(8, 2)).toBe(0)
    expect(room(12, 0)).toBe(0)
  })
})

describe('pickers', () => {
  it.each([
    [{ kind: 'server', account: '127.0.0.1', caps: { tools: false } }, 'локальный сервер · без инструментов', true],
    [{ kind: 'cloud', account: 'api.x.ru · 1a2b3c', caps: { tools: true, vision: true } }, 'api.x.ru · видит изображения', false],
    [{ kind: 'account', account: 'Claude · me@x.ru', caps: {} }, 'подписка Claude', false],
    [{ kind: 'file', caps: { vision: false } }, 'на этом ПК', false],
  ])('model %j is noted %s', (model, note, warn) => expect(modelItem({ id: 'm', name: 'M', ...model })).toMatchObject({ note, warn }))

  it.each([
    [{ id: 'none', name: 'Без обвязки' }, 'только правила проекта', false],
    [{ id: 'hux', name: 'HUX', skills: [{}, {}] }, 'навыков: 2 · по умолчанию', false],
    [{ id: 'x', name: 'X', notes: ['Нет SKILL.md'] }, 'Нет SKILL.md', true],
    [{ id: 'y', name: 'Y' }, 'своя инструкция', false],
  ])('harness %j is noted %s', (h, note, warn) => expect(harnessItem(h, 'hux')).toMatchObject({ note, warn }))

  it('offers the provider default, then the model efforts', () => {
    expect(effortItems({ efforts: ['low', 'high', 'turbo'] }).map((i) => i.title)).toEqual(['Обычная', 'Низкая', 'Высокая', 'turbo'])
  })

  it('keeps full access off the phone unless the chat is in it', () => {
    expect(modeItems({ state: { sandbox: true }, phone: true, current: 'ask' }).map((m) => m.id)).toEqual(['plan', 'ask', 'edits', 'auto'])
    expect(modeItems({ state: { sandbox: true }, phone: true, current: 'full' }).at(-1)).toMatchObject({ id: 'full', warn: true })
    expect(modeItems({ state: { sandbox: true }, phone: false, current: 'ask' })[3].note).toMatch(/^Работает сам/)
  })

  it.each([
    ['edits', 'edits', 'none'],
    ['ask', 'ask', 'set'],
    ['ask', 'full', 'confirm'],
    ['full', 'full', 'none'],
    ['plan', 'auto', 'set'],
  ])('from %s picking %s does %s', (current, picked, what) => expect(modeAction(current, picked)).toBe(what))

  it('notes a switch while another model or harness answers', () => {
    const live = { model: 'A', harness: 'HUX' }
    expect(switchNote(live, { name: 'A' }, { name: 'HUX' })).toBe('')
    expect(switchNote(live, { name: 'B' }, { name: 'HUX' })).toBe(
      'Сейчас отвечает A · HUX. Новый выбор начнёт действовать со следующего запроса',
    )
    expect(switchNote(null, { name: 'B' }, null)).toBe('')
  })
})
