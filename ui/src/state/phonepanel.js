// The phone-access panel's logic apart from its view: loading the panel's information, the
// code's renewal, the name of a phone that just joined, and how a device's last visit reads.

export const CODE_CHECK_MS = 5000

const MONTHS = ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря']
const two = (n) => String(n).padStart(2, '0')

// "Заходил 3 мая в 08:00".
export function seenLine(ms) {
  const d = new Date(ms)
  return `Заходил ${d.getDate()} ${MONTHS[d.getMonth()]} в ${two(d.getHours())}:${two(d.getMinutes())}`
}

// The size and path data of the "qr" text: "{n} {path}".
export function qrParts(qr) {
  const space = (qr ?? '').indexOf(' ')
  if (space < 0) return { n: 0, path: '' }
  return { n: Number(qr.slice(0, space)), path: qr.slice(space + 1) }
}

// The name of the first device not among the ids known before; '' when none.
export function joinedName(known, devices) {
  const fresh = (devices ?? []).find((d) => !known.includes(d.id))
  return fresh ? fresh.name : ''
}

// Whether the shown code has expired and a fresh one is due.
export const codeExpired = (info, now = Date.now()) => Boolean(info?.on) && info.until < now
