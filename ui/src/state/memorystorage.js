// Storage kept in a Map, for tests: what localStorage would hold, without a browser.
import { guardedStorage } from './storage.js'

// A Storage-like object over a Map; `map` shows what was stored.
export function memoryStorage(init = {}) {
  const map = new Map(Object.entries(init))
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
    clear: () => map.clear(),
    map,
  }
}

// The same behind the guard the page reads its storage through.
export function guardedMemory(init = {}) {
  const storage = memoryStorage(init)
  return guardedStorage(() => storage)
}
