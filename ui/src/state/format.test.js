import { describe, expect, it, vi } from 'vitest'
import * as f from './format.js'

const NB = '\u00a0' // the "ru" group separator

describe('Intl formats', () => {
  it('are built on first use, once each, not as the page loads', async () => {
    vi.resetModules()
    const built = { NumberFormat: 0, DateTimeFormat: 0, Collator: 0 }
    for (const kind of Object.keys(built)) {
      const Real = Intl[kind]
      vi.spyOn(Intl, kind).mockImplementation(function (...args) {
        built[kind]++
        return new Real(...args)
      })
    }
    try {
      const format = await import('./format.js')
      const chatlist = await import('./chatlist.js')
      expect(built).toEqual({ NumberFormat: 0, DateTimeFormat: 0, Collator: 0 })
      format.number(1)
      format.number(2)
      format.date(0)
      chatlist.byName('а', 'б')
      chatlist.byName('б', 'а')
      expect(built).toEqual({ NumberFormat: 1, DateTimeFormat: 1, Collator: 1 })
    } finally {
      vi.restoreAllMocks()
      vi.resetModules()
    }
  })
})

describe('numbers', () => {
  it.each([
    [12345, `12${NB}345`],
    [1.5, '1,5'],
    [0, '0'],
  ])('number(%s) = %s', (n, text) => expect(f.number(n)).toBe(text))

  it.each([
    [999, '999'],
    [1000, '1 тыс.'],
    [1500, '1,5 тыс.'],
    [9999, '10 тыс.'],
    [10000, '10 тыс.'],
    [12345, '12 тыс.'],
    [2_000_000, '2 млн'],
    [3_400_000, '3,4 млн'],
  ])('compact(%s) = %s', (n, text) => expect(f.compact(n)).toBe(text))

  it.each([
    [1, '1 чат'],
    [21, '21 чат'],
    [101, '101 чат'],
    [2, '2 чата'],
    [3, '3 чата'],
    [4, '4 чата'],
    [22, '22 чата'],
    [11, '11 чатов'],
    [12, '12 чатов'],
    [14, '14 чатов'],
    [25, '25 чатов'],
    [0, '0 чатов'],
    [111, '111 чатов'],
    [1001, `1${NB}001 чат`],
  ])('plural %s', (n, text) => expect(f.chats(n)).toBe(text))

  it('counts requests', () => expect(f.requests(21)).toBe('21 запрос'))

  it.each([
    [999_999_999, '1000 МБ'],
    [400, '1 МБ'],
    [0, '1 МБ'],
    [2_600_000, '3 МБ'],
    [1_000_000_000, '1 ГБ'],
    [4_700_000_000, '4,7 ГБ'],
    [12_345_000_000, '12,3 ГБ'],
  ])('size(%s) = %s', (n, text) => expect(f.size(n)).toBe(text))

  it.each([
    [{ USD: 12.5 }, `12,50${NB}$`],
    [{ USD: 0.0123 }, `0,0123${NB}$`],
    [{ USD: 1, RUB: 1234.5 }, `1,00${NB}$ + 1${NB}234,50${NB}₽`],
    [{ 'не код': 0.5 }, '0.5000 не код'],
    [{}, ''],
  ])('money(%j) = %s', (map, text) => expect(f.money(map)).toBe(text))
})

describe('times', () => {
  const now = new Date(2025, 11, 12, 18, 30).getTime()
  it.each([
    [new Date(2025, 11, 12, 14, 5).getTime(), '14:05'],
    [new Date(2025, 11, 12, 9, 7).getTime(), '09:07'],
    [new Date(2025, 11, 11, 23, 59).getTime(), '11 дек., 23:59'],
    [new Date(2024, 4, 3, 8, 0).getTime(), '3 мая, 08:00'],
  ])('time(%s) = %s', (at, text) => expect(f.time(at, now)).toBe(text))

  it('dates use the full month in the genitive', () => {
    expect(f.date(new Date(2025, 11, 12).getTime())).toBe('12 декабря')
    expect(f.date(new Date(2025, 2, 1).getTime())).toBe('1 марта')
  })

  const MIN = 60_000
  it.each([
    [90_000, '2 мин'],
    [1, '1 мин'],
    [0, '0 мин'],
    [-5 * MIN, '0 мин'],
    [59 * MIN, '59 мин'],
    [60 * MIN, '1 ч'],
    [200 * MIN, '3 ч 20 мин'],
    [1439 * MIN, '23 ч 59 мин'],
    [24 * 60 * MIN, '1 д 0 ч'],
    [25 * 60 * MIN, '1 д 1 ч'],
    [(3 * 1440 + 5 * 60 + 30) * MIN, '3 д 5 ч'],
  ])('time left in %s ms is %s', (delta, text) => expect(f.timeLeft(now + delta, now)).toBe(text))
})

describe('usage texts', () => {
  it.each([
    [{ requests: 0, input: 0, output: 0, unknown: 0 }, 'запросов не было'],
    [{ requests: 3, input: 0, output: 0, unknown: 3 }, '3 запроса, токены неизвестны'],
    [{ requests: 21, input: 1000, output: 500, unknown: 0 }, '1,5 тыс. токенов'],
    [{ requests: 5, input: 900, output: 0, unknown: 1 }, '900 токенов и 1 запрос без счётчика'],
    [{ requests: 30, input: 2_000_000, output: 0, unknown: 12 }, '2 млн токенов и 12 запросов без счётчика'],
  ])('usageLine(%j) = %s', (line, text) => expect(f.usageLine(line)).toBe(text))

  const now = 1_700_000_000_000
  it.each([
    [{ expired: true, used: 50, resets_at: now + 1000 }, 'окно сбросилось, свежих данных нет'],
    [{ used: 42.5, resets_at: now + 200 * 60_000 }, 'использовано 43% · сброс через 3 ч 20 мин'],
    [{ used: 7, resets_at: null }, 'использовано 7% · время сброса не сообщено'],
  ])('quota(%j) = %s', (q, text) => expect(f.quota(q, now)).toBe(text))
})
