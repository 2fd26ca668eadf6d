import { describe, expect, it } from 'vitest'
import { updateLine } from './apppanel.js'

describe('application section', () => {
  it.each([
    [{ phase: 'off' }, [], 'Сборка из исходников, сама не обновляется', false],
    [{ phase: 'idle' }, [], 'Обновления проверяются сами', false],
    [{ phase: 'checking' }, [], 'Проверяю', false],
    [{ phase: 'downloading', version: '0.3.0' }, [], 'Загружаю версию 0.3.0', false],
    [{ phase: 'ready', version: '0.3.0', notes: 'Быстрее' }, ['c1'], 'Версия 0.3.0 установится, когда модель закончит', false],
    [{ phase: 'ready', version: '0.3.0', notes: 'Быстрее' }, [], 'Готова версия 0.3.0: Быстрее', false],
    [{ phase: 'ready', version: '0.3.0', notes: '' }, [], 'Готова версия 0.3.0', false],
    [{ phase: 'uptodate' }, [], 'Установлена последняя версия', false],
    [{ phase: 'error', error: 'Подпись не сошлась' }, [], 'Подпись не сошлась', true],
  ])('update %j with running %j reads "%s"', (update, running, text, warn) => {
    expect(updateLine(update, running)).toEqual({ text, warn })
  })
})
