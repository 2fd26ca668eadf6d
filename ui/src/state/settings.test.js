import { describe, expect, it, vi } from 'vitest'
import { createPreviewer, harnessForm, previewLines, sectionOf, serverConnected } from './settings.js'

describe('settings sections', () => {
  it.each([
    ['', 'Модели'],
    ['Подключения', 'Подключения'],
    ['Приложение', 'Приложение'],
    ['Нет такого', 'Модели'],
    [undefined, 'Модели'],
  ])('section %j opens "%s"', (name, section) => {
    expect(sectionOf(name)).toBe(section)
  })
})

describe('harness dialog', () => {
  it.each([
    ['a new harness', null, { id: '', name: '', path: '', instructions: '' }],
    ['a typed one', { id: 'a', name: 'A', path: '', instructions: 'Пиши кратко' }, { id: 'a', name: 'A', path: '', instructions: 'Пиши кратко' }],
    [
      'a folder one keeps only the typed addition',
      { id: 'b', name: 'B', path: '/f', instructions: 'Своё\n\nИз AGENTS.md', own_instructions: 'Своё' },
      { id: 'b', name: 'B', path: '/f', instructions: 'Своё' },
    ],
    ['a folder one without a stored text', { id: 'c', name: 'C', path: '/f', instructions: 'Из AGENTS.md' }, { id: 'c', name: 'C', path: '/f', instructions: '' }],
    ['HUX', { id: 'hux', name: 'HUX', path: '', instructions: 'Встроенное' }, { id: 'hux', name: 'HUX', path: '', instructions: '' }],
  ])('%s starts its form', (_, listed, form) => {
    expect(harnessForm(listed, listed?.id ?? null)).toEqual(form)
  })

  const skills = (n) => Array.from({ length: n }, (_, i) => ({ name: 's' + (i + 1) }))
  it.each([
    [{ skills: skills(9), roles: [{}, {}] }, '9 навыков, 2 роли', 's1, s2, s3, s4, s5, s6, s7, s8…'],
    [{ skills: skills(1), roles: [{}] }, '1 навык', 's1'],
    [{ skills: skills(3), roles: [{}, {}, {}, {}, {}] }, '3 навыка, 5 ролей', 's1, s2, s3'],
    [{ skills: [], roles: [{}] }, 'Навыков нет, только инструкция', ''],
  ])('preview %# reads "%s"', (preview, count, names) => {
    expect(previewLines(preview)).toEqual({ count, names })
  })

  it.each([
    [[{ name: 'e' }], true],
    [[{ name: 'e', harness: 'h1' }], true],
    [[{ name: 'e', harness: 'h2' }], false],
    [[{ name: 'f' }], false],
  ])('a server is connected through %j: %s', (links, connected) => {
    expect(serverConnected({ name: 'e' }, links, 'h1')).toBe(connected)
  })

  it('asks once after the last change, and drops answers to older requests', async () => {
    vi.useFakeTimers()
    try {
      const answers = []
      const ask = vi.fn(() => new Promise((resolve) => answers.push(resolve)))
      const shown = []
      const p = createPreviewer({ ask, show: (h, e) => shown.push([h, e]) })
      p.schedule()
      vi.advanceTimersByTime(150)
      p.schedule()
      vi.advanceTimersByTime(199)
      expect(ask).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(ask).toHaveBeenCalledTimes(1)
      p.schedule()
      vi.advanceTimersByTime(200)
      expect(ask).toHaveBeenCalledTimes(2)
      answers[1]({ harness: { name: 'новое' }, error: null })
      await Promise.resolve()
      answers[0]({ harness: { name: 'старое' }, error: null })
      await vi.runAllTimersAsync()
      expect(shown).toEqual([[{ name: 'новое' }, '']])
    } finally {
      vi.useRealTimers()
    }
  })

  it('a failed preview shows no harness and the failure as the error', async () => {
    const shown = []
    const p = createPreviewer({ ask: () => Promise.reject(new Error('Нет связи с ядром')), show: (h, e) => shown.push([h, e]) })
    await p.now()
    expect(shown).toEqual([[null, 'Нет связи с ядром']])
  })
})
