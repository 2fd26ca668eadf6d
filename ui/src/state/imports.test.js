import { describe, expect, it } from 'vitest'
import { bigButton, folderName, resultLine, searched, sourceLine } from './imports.js'

describe('import panel texts', () => {
  it.each([
    [{ added: 5, updated: 0 }, 'Перенесено: 5 чатов'],
    [{ added: 1, updated: 2 }, 'Перенесено: 1 чат, дополнено: 2 чата'],
    [{ added: 0, updated: 3 }, 'дополнено: 3 чата'],
    [{ added: 0, updated: 0 }, 'Новых чатов не нашлось'],
  ])('result %j', (done, text) => expect(resultLine(done)).toBe(text))

  it.each([
    [{ total: 5, ready: 5, in_t3: 0, scripted: 0 }, '5 чатов'],
    [{ total: 5, ready: 0, in_t3: 0, scripted: 0 }, '5 чатов · всё перенесено'],
    [{ total: 5, ready: 2, in_t3: 3, scripted: 0 }, '5 чатов · новых: 2 · ещё 3 возьмём из T3 Code'],
    [{ total: 0, ready: 0, in_t3: 2, scripted: 0 }, '0 чатов · ещё 2 возьмём из T3 Code'],
    [{ total: 2, ready: 2, in_t3: 0, scripted: 1 }, '2 чата · 1 запуск из скриптов пропустим'],
    [{ total: 2, ready: 2, in_t3: 0, scripted: 5 }, '2 чата · 5 запусков из скриптов пропустим'],
  ])('source line %j', (source, text) => expect(sourceLine(source)).toBe(text))

  it.each([
    [1, false, 'Перенести 1 чат'],
    [5, false, 'Перенести все 5 чатов'],
    [3, true, 'Перенести 3 чата'],
  ])('big button for %i (result shown: %s)', (n, shown, text) => expect(bigButton(n, shown)).toBe(text))

  it.each([
    ['/home/me/app', 'app'],
    ['C:\\work\\site\\', 'site'],
    ['', 'без папки'],
  ])('folder %s', (folder, name) => expect(folderName(folder)).toBe(name))

  it('search keeps titles and folders, ignoring case and spaces', () => {
    const list = [
      { title: 'Форма входа', folder: '/w/site' },
      { title: 'Отчёт', folder: '/w/Reports' },
    ]
    expect(searched(list, '  ФОРМА ')).toEqual([list[0]])
    expect(searched(list, 'reports')).toEqual([list[1]])
    expect(searched(list, '')).toBe(list)
  })
})
