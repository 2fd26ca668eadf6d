import { describe, expect, it } from 'vitest'
import { applyTheme, guardedStorage, readDraft, storedTheme, writeDraft } from './storage.js'
import { memoryStorage } from './memorystorage.js'

const refusing = {
  getItem() {
    throw new Error('SecurityError')
  },
  setItem() {
    throw new Error('QuotaExceededError')
  },
  removeItem() {
    throw new Error('SecurityError')
  },
  clear() {
    throw new Error('SecurityError')
  },
}

describe('guarded storage', () => {
  const unavailable = [
    ['no storage at all', () => undefined],
    ['reading the storage throws', () => { throw new Error('SecurityError') }],
    ['every access throws', () => refusing],
  ]
  it.each(unavailable)('gives nothing and skips writes when %s', (_, get) => {
    const s = guardedStorage(get)
    expect(() => s.set('key', 'abc')).not.toThrow()
    expect(s.get('key')).toBeNull()
    expect(() => s.remove('key')).not.toThrow()
    expect(() => s.clear()).not.toThrow()
    expect(readDraft('c1', s)).toBe('')
    expect(() => writeDraft('c1', 'текст', s)).not.toThrow()
  })

  it('keeps drafts per chat and removes an emptied one', () => {
    const mem = memoryStorage()
    const s = guardedStorage(() => mem)
    writeDraft('c1', 'Починить сборку', s)
    writeDraft('c2', 'другое', s)
    expect(readDraft('c1', s)).toBe('Починить сборку')
    writeDraft('c1', '', s)
    expect(mem.map.has('draft:c1')).toBe(false)
    expect(readDraft('c1', s)).toBe('')
    expect(readDraft('c2', s)).toBe('другое')
  })
})

describe('the colour theme kept for the next start', () => {
  it.each([
    ['dark', 'dark', 'dark'],
    ['light', 'light', 'light'],
    ['', undefined, null],
    [undefined, undefined, null],
    ['sepia', undefined, null],
  ])('%j pins %j and keeps %j', (theme, pinned, kept) => {
    const memory = memoryStorage()
    const store = guardedStorage(() => memory)
    store.set('theme', 'dark')
    const root = { dataset: { theme: 'light' } }
    applyTheme(root, theme, { remember: true, s: store })
    expect(root.dataset.theme).toBe(pinned)
    expect(storedTheme(store)).toBe(kept)
    // Applying at start, without remembering, leaves the storage alone.
    const empty = memoryStorage()
    const fresh = guardedStorage(() => empty)
    applyTheme(root, 'light', { s: fresh })
    expect(storedTheme(fresh)).toBe(null)
  })
})
