// Russian display texts of numbers, counts, sizes, money, times and usage. Every time is
// milliseconds since the epoch, shown in local time; `now` is injectable for tests.

// Each Intl format is built on its first use: building one takes milliseconds (the first of
// a kind loads the locale's data), which the page's first screen would otherwise wait for
// whether it shows a number or a time or not.
export function once(make) {
  let made
  return () => (made ??= make())
}

const numberFormat = once(() => new Intl.NumberFormat('ru'))
const decimals = (digits) => once(() => new Intl.NumberFormat('ru', { maximumFractionDigits: digits, minimumFractionDigits: 0 }))
const oneDecimal = decimals(1)
const noDecimal = decimals(0)

// 12 345 (grouped with a no-break space, decimal comma).
export function number(n) {
  return numberFormat().format(Number(n) || 0)
}

// 999; 1,5 тыс.; 12 тыс.; 3,4 млн. A decimal that comes out as 0 is dropped.
export function compact(n) {
  n = Number(n) || 0
  const a = Math.abs(n)
  if (a < 1000) return number(n)
  if (a < 1_000_000) return (a < 10_000 ? oneDecimal : noDecimal)().format(n / 1000) + ' тыс.'
  return oneDecimal().format(n / 1_000_000) + ' млн'
}

// The Russian form of a counted word: forms = [one, few, many] ("чат", "чата", "чатов").
export function pluralForm(n, forms) {
  const a = Math.abs(Math.trunc(Number(n) || 0))
  const d = a % 10
  const h = a % 100
  if (d === 1 && h !== 11) return forms[0]
  if (d >= 2 && d <= 4 && (h < 12 || h > 14)) return forms[1]
  return forms[2]
}

// 1 чат, 3 чата, 11 чатов.
export function plural(n, forms) {
  return number(n) + ' ' + pluralForm(n, forms)
}

export const CHATS = ['чат', 'чата', 'чатов']
export const DAYS = ['день', 'дня', 'дней']
export const REQUESTS = ['запрос', 'запроса', 'запросов']

export const chats = (n) => plural(n, CHATS)
export const requests = (n) => plural(n, REQUESTS)

// 4,7 ГБ from 10^9 bytes on; below that whole megabytes, at least 1, without grouping.
export function size(bytes) {
  bytes = Number(bytes) || 0
  if (bytes >= 1e9) return oneDecimal().format(bytes / 1e9) + ' ГБ'
  return String(Math.max(1, Math.round(bytes / 1e6))) + ' МБ'
}

const hourMinute = once(() => new Intl.DateTimeFormat('ru', { hour: '2-digit', minute: '2-digit', hour12: false }))
const dayMonthShort = once(() => new Intl.DateTimeFormat('ru', { day: 'numeric', month: 'short' }))
const dayMonthLong = once(() => new Intl.DateTimeFormat('ru', { day: 'numeric', month: 'long' }))

const sameDay = (a, b) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate()

// 14:05 today; 12 дек., 14:05 on another day.
export function time(ms, now = Date.now()) {
  const at = new Date(Number(ms) || 0)
  const hm = hourMinute().format(at)
  return sameDay(at, new Date(now)) ? hm : dayMonthShort().format(at) + ', ' + hm
}

// 12 декабря.
export function date(ms) {
  return dayMonthLong().format(new Date(Number(ms) || 0))
}

// Whole minutes until the moment, counted upwards: 2 мин; 1 ч; 3 ч 20 мин; 1 д 1 ч.
export function timeLeft(ms, now = Date.now()) {
  const m = Math.max(0, Math.ceil((Number(ms) - now) / 60000) || 0)
  if (m < 60) return m + ' мин'
  if (m < 1440) {
    const rest = m % 60
    return Math.floor(m / 60) + ' ч' + (rest ? ' ' + rest + ' мин' : '')
  }
  return Math.floor(m / 1440) + ' д ' + Math.floor((m % 1440) / 60) + ' ч'
}

// Each currency of a map in its "ru" format, joined by " + "; a code the format does not
// know shows as the amount with 4 decimals and the code.
export function money(map) {
  return Object.entries(map ?? {})
    .map(([code, amount]) => {
      amount = Number(amount) || 0
      try {
        return new Intl.NumberFormat('ru', {
          style: 'currency',
          currency: code,
          maximumFractionDigits: Math.abs(amount) < 1 ? 4 : 2,
        }).format(amount)
      } catch {
        return amount.toFixed(4) + ' ' + code
      }
    })
    .join(' + ')
}

// The usage of one model and account (usage::Line).
export function usageLine(line) {
  const total = Number(line?.requests) || 0
  const unknown = Number(line?.unknown) || 0
  if (total === 0) return 'запросов не было'
  if (unknown >= total) return requests(total) + ', токены неизвестны'
  const tokens = compact((Number(line.input) || 0) + (Number(line.output) || 0)) + ' токенов'
  return unknown > 0 ? tokens + ' и ' + requests(unknown) + ' без счётчика' : tokens
}

// One rate-limit window (QuotaView).
export function quota(q, now = Date.now()) {
  if (q?.expired) return 'окно сбросилось, свежих данных нет'
  const used = 'использовано ' + Math.round(Number(q?.used) || 0) + '%'
  if (q?.resets_at) return used + ' · сброс через ' + timeLeft(q.resets_at, now)
  return used + ' · время сброса не сообщено'
}
