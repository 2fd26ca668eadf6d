// Whether the notch's panel is open: hovering opens it after a short pause and leaving closes
// it after a longer one, unless a click or the global shortcut pinned it open. A click, the
// shortcut or Escape settles the panel at once, so a pause begun by an earlier hover can
// never undo it afterwards (leaving the strip just before pressing the shortcut would
// otherwise close the panel the shortcut had just opened).
import { ref } from 'vue'

export const OPEN_AFTER = 120
export const CLOSE_AFTER = 350

export function notchPanel() {
  const open = ref(false)
  const pinned = ref(false)
  let pause = 0

  function settle(isOpen, isPinned) {
    clearTimeout(pause)
    open.value = isOpen
    pinned.value = isPinned
  }

  function hover(inside) {
    clearTimeout(pause)
    if (inside) pause = setTimeout(() => (open.value = true), OPEN_AFTER)
    else if (!pinned.value) pause = setTimeout(() => (open.value = false), CLOSE_AFTER)
  }

  return {
    open,
    pinned,
    hover,
    click: () => (open.value && pinned.value ? settle(false, false) : settle(true, true)),
    key: () => settle(true, true),
    escape: () => settle(false, false),
    dispose: () => clearTimeout(pause),
  }
}
