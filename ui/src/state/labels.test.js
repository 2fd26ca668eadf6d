import { describe, expect, it } from 'vitest'
import { canSandbox, effortLabel, mainArg, modes, operationLabel, statusLabel, toolLabel } from './labels.js'
import { linkAllowed, renderMarkdown } from './markdown.js'

describe('labels', () => {
  it.each([
    ['read_file', 'Чтение файла'],
    ['find_tools', 'Поиск инструмента'],
    ['github__create_issue', 'github · create_issue'],
    ['a__b__c', 'a · b'],
    ['call_tool', 'call_tool'],
    ['', ''],
  ])('tool %s is labelled %s', (name, label) => expect(toolLabel(name)).toBe(label))

  it.each([
    [{ url: 'https://x', path: 'a' }, 'https://x'],
    [{ path: '.', command: 'ls' }, ''],
    [{ url: 5, path: 'a' }, ''],
    [{ url: null, path: 'src/a.js' }, 'src/a.js'],
    [{ query: 'find me' }, 'find me'],
    [{ other: 'x' }, ''],
    [null, ''],
  ])('main argument of %j is %j', (args, shown) => expect(mainArg(args)).toBe(shown))

  it('names statuses, efforts and operation states, and keeps unknown ids', () => {
    expect(statusLabel('idle')).toBe(null)
    expect(statusLabel('review')).toEqual({ icon: '🔥', text: 'Нужен просмотр' })
    expect(effortLabel('xhigh')).toBe('Очень высокая')
    expect(effortLabel('turbo')).toBe('turbo')
    expect(operationLabel('unknown')).toBe('исход неизвестен')
  })

  it('promises a sandbox in auto mode only once the core has made a cage', () => {
    const auto = (state) => modes(canSandbox(state)).find((m) => m.id === 'auto').note
    expect(auto({ os: 'linux', sandbox: true })).toMatch(/^Работает сам/)
    for (const state of [{ os: 'linux', sandbox: false }, { os: 'linux', sandbox: null }, { os: 'linux' }, null]) {
      expect(auto(state)).toMatch(/песочницы для них на этой системе нет/)
    }
    expect(modes(true).map((m) => m.id)).toEqual(['plan', 'ask', 'edits', 'auto', 'full'])
  })
})

describe('markdown', () => {
  it.each([
    ['![кот](https://x.ru/cat.png)', 'no <img', (h) => !h.includes('<img')],
    ['[a](javascript:alert(1))', 'javascript is not a link', (h) => !h.includes('<a')],
    ['[a](JavaScript:alert(1))', 'in any case', (h) => !h.includes('<a')],
    ['[a](file:///etc/passwd)', 'file is not a link', (h) => !h.includes('<a')],
    ['[a](//evil.example/x)', 'network path is not local', (h) => !h.includes('<a')],
    ['[a](/home/me/x.txt)', 'local path is a link', (h) => h.includes('<a href="/home/me/x.txt">')],
    ['[a](HTTPS://x.ru)', 'web link in any case', (h) => h.includes('<a href="HTTPS://x.ru">')],
    ['см. https://x.ru/a', 'plain links detected', (h) => h.includes('<a href="https://x.ru/a">')],
    ['<script>alert(1)</script>', 'raw HTML escaped', (h) => h.includes('&lt;script&gt;')],
    ['a\nb', 'line breaks kept', (h) => h.includes('<br>')],
  ])('%s: %s', (text, _what, ok) => expect(ok(renderMarkdown(text))).toBe(true))

  it('checks link targets', () => {
    expect(linkAllowed('/a')).toBe(true)
    expect(linkAllowed('http://a')).toBe(true)
    expect(linkAllowed('data:text/html,x')).toBe(false)
    expect(linkAllowed('mailto:a@b.c')).toBe(false)
  })
})
