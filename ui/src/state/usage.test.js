import { describe, expect, it } from 'vitest'
import { costCell, gaugeDetail, gaugeLabel, gaugeText, notchText, shownQuota, tokenCell, warns } from './usage.js'

const now = Date.UTC(2026, 0, 10, 12, 0)
const five = { window: '5h', label: '5 часов', seconds: 18000, used: 42.4, resets_at: now + 80 * 60000, expired: false, stale: false, shared: false }
const week = { window: '7d', label: 'Неделя', seconds: 604800, used: 12, resets_at: null, expired: false, stale: true, shared: true }
const line = (requests, unknown, input = 0, output = 0) => ({ requests, unknown, input, output })

describe('the gauge', () => {
  it('chooses the 5-hour quota, else a valid window with a length, else counts', () => {
    const answer = { model: 'Sonnet', quota: five, quotas: [five, week], five: line(0, 0) }
    expect(shownQuota(answer)).toBe(five)
    const expired = { ...five, expired: true }
    expect(shownQuota({ ...answer, quota: expired, quotas: [expired, { ...week, seconds: 0 }, week] })).toBe(week)
    expect(shownQuota({ ...answer, quota: expired, quotas: [expired] })).toBe(null)
    expect(gaugeText({ ...answer, quota: null, quotas: [], five: line(3, 0, 1200, 300) })).toBe('1,5 тыс.')
    expect(gaugeText({ ...answer, quota: null, quotas: [], five: line(3, 3) })).toBe('3 запроса')
    expect(gaugeText({ model: 'x', quota: null, quotas: [], five: line(0, 0) })).toBe('0')
  })

  it('turns to the warning colour at 80 % and not at 79 %', () => {
    expect(warns({ used: 79 })).toBe(false)
    expect(warns({ used: 80 })).toBe(true)
  })

  it('names the window in its label and pop-up line', () => {
    const answer = { model: 'Sonnet', quota: five, quotas: [five, week], five: line(0, 0) }
    expect(gaugeLabel(answer, now)).toBe('Sonnet: за 5 часов использовано 42%, сброс через 1 ч 20 мин')
    const gone = { ...five, expired: true }
    const weekly = { ...answer, quota: gone, quotas: [gone, week] }
    expect(gaugeLabel(weekly, now)).toBe('Sonnet: за неделя использовано 12%, данные старые')
    expect(gaugeDetail(weekly, now)).toBe('за неделя использовано 12%, данные старые. Лимит общий для аккаунта')
    expect(gaugeLabel({ model: 'Local', quota: null, quotas: [], five: line(0, 0) })).toBe('Local, 5 часов: запросов не было')
    expect(gaugeLabel({ model: null })).toBe('Расход: модель не выбрана')
  })
})

describe('the notch strip', () => {
  it.each([
    [{ model: 'S', quota: five, five: line(0, 0) }, 'использовано 42% · сброс через 1 ч 20 мин'],
    [{ model: 'S', quota: { ...five, resets_at: null, stale: true }, five: line(0, 0) }, 'использовано 42% · данные старые'],
    [{ model: 'S', quota: null, five: line(5, 2, 1000, 500) }, 'не меньше 1,5 тыс. токенов за 5 ч'],
    [{ model: 'S', quota: null, five: line(5, 0, 100, 50) }, '150 токенов за 5 ч'],
    [{ model: 'S', quota: null, five: line(2, 2) }, '2 запроса за 5 ч'],
    [{ model: 'S', quota: { ...five, expired: true }, five: line(0, 0) }, 'за 5 ч запросов не было'],
    [{ model: null }, ''],
  ])('reads %j as %s', (answer, text) => {
    expect(notchText(answer, now)).toBe(text)
  })
})

describe('the report', () => {
  it.each([
    [{ local: true, account: '' }, 'на этом ПК'],
    [{ account: 'Claude' }, 'по подписке'],
    [{ account: 'ChatGPT · work' }, 'по подписке'],
    [{ account: 'Claudette', cost: {} }, 'цена не указана'],
    [{ account: 'API', cost: { USD: 1.5 }, uncosted: 2 }, '1,50 $ и часть без цены'],
  ])('cost of %j', (l, text) => {
    expect(costCell(l).replace(/\s/g, ' ')).toBe(text)
  })

  it('says "нет данных" when no request had counts', () => {
    expect(tokenCell(line(2, 2, 0, 0), 'input')).toBe('нет данных')
    expect(tokenCell(line(2, 1, 10, 5), 'output')).toBe(5)
  })
})
