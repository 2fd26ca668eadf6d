// What the usage views show: the composer's gauge, the notch strip and the report's cells,
// from the core's `usage` and `notch` answers.
import { compact, date, money, quota as quotaText, requests, time, timeLeft, usageLine } from './format.js'

export const NO_MODEL = 'Модель не выбрана'
export const WARN_AT = 80

export const percent = (q) => Math.round(Number(q?.used) || 0) + '%'
export const warns = (q) => (Number(q?.used) || 0) >= WARN_AT

// The quota the gauge shows: the 5-hour one while valid, else the first valid window with
// a length, else none.
export function shownQuota(answer) {
  if (answer?.quota && !answer.quota.expired) return answer.quota
  return (answer?.quotas ?? []).find((q) => !q.expired && Number(q.seconds) > 0) ?? null
}

const hasRequests = (line) => (Number(line?.requests) || 0) > 0
const allUnknown = (line) => (Number(line?.unknown) || 0) >= (Number(line?.requests) || 0)
const tokens = (line) => compact((Number(line?.input) || 0) + (Number(line?.output) || 0))

// The text beside the ring.
export function gaugeText(answer) {
  const q = shownQuota(answer)
  if (q) return percent(q)
  const five = answer?.five
  if (hasRequests(five)) return allUnknown(five) ? requests(five.requests) : tokens(five)
  return '0'
}

// The gauge's label: tooltip, accessible name and the pop-up's name.
export function gaugeLabel(answer, now = Date.now()) {
  if (!answer?.model) return 'Расход: модель не выбрана'
  const q = shownQuota(answer)
  if (!q) return answer.model + ', 5 часов: ' + usageLine(answer.five)
  const window = q === answer.quota ? 'за 5 часов' : 'за ' + String(q.label ?? '').toLowerCase()
  let text = answer.model + ': ' + window + ' использовано ' + percent(q)
  if (q.resets_at) text += ', сброс через ' + timeLeft(q.resets_at, now)
  if (q.stale) text += ', данные старые'
  return text
}

// The small line under the model's name in the gauge's pop-up.
export function gaugeDetail(answer, now = Date.now()) {
  const label = gaugeLabel(answer, now)
  const cut = label.search(/: |, /)
  let text = cut < 0 ? label : label.slice(cut + 2)
  if (shownQuota(answer)?.shared) text += '. Лимит общий для аккаунта'
  return text
}

// The notch strip's right part; empty without a model.
export function notchText(answer, now = Date.now()) {
  if (!answer?.model) return ''
  const q = answer.quota
  if (q && !q.expired) {
    let text = 'использовано ' + percent(q)
    if (q.resets_at) text += ' · сброс через ' + timeLeft(q.resets_at, now)
    if (q.stale) text += ' · данные старые'
    return text
  }
  const five = answer.five
  if (!hasRequests(five)) return 'за 5 ч запросов не было'
  if (allUnknown(five)) return requests(five.requests) + ' за 5 ч'
  return ((Number(five.unknown) || 0) > 0 ? 'не меньше ' : '') + tokens(five) + ' токенов за 5 ч'
}

// The cost cell of one model line of the report.
export function costCell(line) {
  if (line?.local) return 'на этом ПК'
  const account = String(line?.account ?? '')
  if (/^(Claude|ChatGPT)( · |$)/.test(account)) return 'по подписке'
  if (Object.keys(line?.cost ?? {}).length) {
    return money(line.cost) + ((Number(line.uncosted) || 0) !== 0 ? ' и часть без цены' : '')
  }
  return 'цена не указана'
}

// The input and output cells: numbers, or "нет данных" when no request had counts.
export const tokenCell = (line, key) => (allUnknown(line) ? 'нет данных' : null) ?? line?.[key]

// The range of a period for the hint.
export function periodRange(p, now = Date.now()) {
  if (p.rolling) return time(p.from, now) + ' — сейчас'
  return date(p.from) + ' — ' + date(Number(p.to) - 1)
}

export { quotaText }
