import { describe, expect, it } from 'vitest'
import { applyPreset, formLink, linkLine, linkStatus, newLinkForm } from './linkspanel.js'

describe('connections section', () => {
  const info = { server: 'everything', tools: 12, read: 5, write: 7, closed: 9 }
  it.each([
    [false, 'everything: инструментов 12, читают 5, меняют 7'],
    [true, 'everything: инструментов 12, читают 5, меняют 7. В режиме «Только на этом ПК» доступно 9'],
  ])('connection status in local-only mode %s', (localOnly, text) => {
    expect(linkStatus(info, localOnly)).toBe(text)
  })

  it.each([
    [{ url: 'http://a/mcp' }, '', 'http://a/mcp'],
    [{ command: 'npx x' }, '', 'npx x'],
    [{ url: 'http://a/mcp' }, 'Проверяю', 'Проверяю'],
    [{ command: 'npx x', harness: 'h1' }, '', 'npx x · только с обвязкой Редактура'],
    [{ command: 'npx x', harness: 'gone' }, 'Нет связи', 'Нет связи · только с обвязкой '],
  ])('connection %j with status %j reads "%s"', (link, status, text) => {
    expect(linkLine(link, status, [{ id: 'h1', name: 'Редактура' }])).toBe(text)
  })

  it('switching presets copies the preset, clears the key and keeps the harness', () => {
    const form = { ...newLinkForm(), token: 'секрет', harness: 'h1' }
    expect(newLinkForm()).toEqual({ preset: 'figma', name: 'figma', url: 'http://127.0.0.1:3845/mcp', command: '', token: '', harness: '' })
    const stdio = applyPreset(form, 'stdio')
    expect(stdio).toEqual({ preset: 'stdio', name: '', url: '', command: '', token: '', harness: 'h1' })
    expect(formLink({ ...stdio, name: 'e', command: 'npx e', url: 'left' })).toEqual({
      name: 'e',
      kind: 'stdio',
      url: '',
      command: 'npx e',
      harness: 'h1',
    })
  })
})
