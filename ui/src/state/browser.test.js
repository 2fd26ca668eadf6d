import { describe, expect, it } from 'vitest'
import { tabCaption } from './browser.js'

describe('tabCaption', () => {
  it.each([
    [{ title: 'Поиск', url: 'https://example.com/' }, 'Поиск'],
    [{ title: '', url: 'https://www.example.com/' }, 'example.com'],
    [{ title: '', url: 'http://localhost:5173/app/' }, 'localhost:5173/app'],
    [{ title: '', url: 'https://example.com/a?b=1' }, 'example.com/a?b=1'],
    [{ title: '', url: '' }, 'Новая вкладка'],
    [{}, 'Новая вкладка'],
  ])('%j reads %s', (tab, want) => expect(tabCaption(tab)).toBe(want))
})
