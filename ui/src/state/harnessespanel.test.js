import { describe, expect, it } from 'vitest'
import { harnessLine } from './harnessespanel.js'

describe('harnesses section', () => {
  it.each([
    [{ id: 'none', version: '1', skills: [{}] }, 'Только правила проекта'],
    [{ id: 'hux', version: '2.1', skills: [{}, {}], path: '/h' }, '2.1 · навыков: 2 · /h'],
    [{ id: 'x', version: '', skills: [] }, 'навыков: 0'],
  ])('harness %j reads "%s"', (harness, text) => {
    expect(harnessLine(harness)).toBe(text)
  })
})
