import { describe, expect, it } from 'vitest'
import { REOPENS, WAITS_FOR_RUN, updateNote } from './update.js'

const base = { phase: 'idle', version: '', notes: '', notice: '', current: '0.2.0' }

describe('updateNote', () => {
  it('shows a notice until it is dismissed, and a later one again', () => {
    const u = { ...base, notice: 'Версия 0.2.1 не запустилась, вернулась прежняя' }
    expect(updateNote(u, [], '').notice).toBe(u.notice)
    expect(updateNote(u, [], u.notice).notice).toBe('')
    expect(updateNote({ ...u, notice: 'другое' }, [], u.notice).notice).toBe('другое')
  })

  it.each([
    [{ ...base, phase: 'ready', version: '0.3.0', notes: 'Новое' }, ['c1'], WAITS_FOR_RUN, true],
    [{ ...base, phase: 'ready', version: '0.3.0', notes: 'Новое' }, [], 'Новое', false],
    [{ ...base, phase: 'ready', version: '0.3.0' }, [], REOPENS, false],
  ])('a ready update says when it installs (%#)', (u, running, line, busy) => {
    const note = updateNote(u, running, '')
    expect(note.ready).toEqual({ title: 'Вышла версия 0.3.0', line, busy })
    expect(note.downloading).toBe(false)
  })

  it('shows the download and nothing for other phases', () => {
    expect(updateNote({ ...base, phase: 'downloading' }, [], '')).toEqual({ notice: '', downloading: true, ready: null })
    expect(updateNote({ ...base, phase: 'checking' }, [], '')).toEqual({ notice: '', downloading: false, ready: null })
    expect(updateNote(undefined, [], '').ready).toBe(null)
  })
})
