// The task card's rules: the short form of a result's link, when the brief is sent, and the
// roles the task can be handed to.

// "https://www.site.ru/a/b/c" → "b/c": the link without its web scheme and "www.", then its
// last two pieces.
export function shortLink(link) {
  const bare = String(link ?? '').replace(/^https?:\/\//i, '').replace(/^www\./i, '')
  return bare.split('/').slice(-2).join('/')
}

// The brief to store when the box is left: its trimmed text when that differs from the
// stored one, else null.
export function briefChange(text, stored) {
  const next = String(text ?? '').trim()
  return next === String(stored ?? '') ? null : next
}

// The roles of the chat's harness other than the chat's own.
export function handOverRoles(harness, ownRole) {
  return (harness?.roles ?? []).filter((r) => r.id !== ownRole)
}
