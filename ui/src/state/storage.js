// Local storage behind a guard: a webview or browser may refuse storage (private mode,
// a locked-down profile). Then reads give nothing and writes are skipped, silently.
//
// Keys: "key" (the phone's device key), "set:" + setting key (a setting changed on the
// phone), "draft:" + chat id (the unsent text of a chat's input), "theme" (the last colour
// theme the snapshot chose, so the next start paints in it before the snapshot arrives).

export function guardedStorage(get = () => globalThis.localStorage) {
  const store = () => {
    try {
      return get() || null
    } catch {
      return null
    }
  }
  return {
    get(key) {
      try {
        const s = store()
        return s ? s.getItem(key) : null
      } catch {
        return null
      }
    },
    set(key, value) {
      try {
        store()?.setItem(key, String(value))
      } catch {
        // storage full or refused: the value lives only in memory
      }
    },
    remove(key) {
      try {
        store()?.removeItem(key)
      } catch {
        // nothing to undo
      }
    },
    clear() {
      try {
        store()?.clear()
      } catch {
        // nothing to undo
      }
    },
  }
}

export const storage = guardedStorage()

export function readDraft(chatId, s = storage) {
  return s.get('draft:' + chatId) ?? ''
}

// An empty input leaves no draft behind.
export function writeDraft(chatId, text, s = storage) {
  if (text) s.set('draft:' + chatId, text)
  else s.remove('draft:' + chatId)
}

// The colour theme on the root element: "light" or "dark" pins it, anything else follows the
// system. `remember` keeps it for the next start.
export function applyTheme(root, theme, { remember = false, s = storage } = {}) {
  const pinned = theme === 'light' || theme === 'dark'
  if (pinned) root.dataset.theme = theme
  else delete root.dataset.theme
  if (!remember) return
  if (pinned) s.set('theme', theme)
  else s.remove('theme')
}

export function storedTheme(s = storage) {
  return s.get('theme')
}
