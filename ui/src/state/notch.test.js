import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CLOSE_AFTER, OPEN_AFTER, notchPanel } from './notch.js'

// Each case is a list of steps: an action of the panel's, or a number of milliseconds to wait.
function after(steps) {
  const panel = notchPanel()
  for (const step of steps) {
    if (typeof step === 'number') vi.advanceTimersByTime(step)
    else if (step === 'in') panel.hover(true)
    else if (step === 'out') panel.hover(false)
    else panel[step]()
  }
  return { open: panel.open.value, pinned: panel.pinned.value }
}

describe('the notch panel', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it.each([
    ['opens after a hover pause', ['in', OPEN_AFTER], true, false],
    ['stays shut for a hover shorter than the pause', ['in', OPEN_AFTER - 1, 'out', CLOSE_AFTER], false, false],
    ['closes after leaving', ['in', OPEN_AFTER, 'out', CLOSE_AFTER], false, false],
    ['stays open through a short leave', ['in', OPEN_AFTER, 'out', CLOSE_AFTER - 1, 'in', 1000], true, false],
    ['stays open when pinned by a click and left', ['in', OPEN_AFTER, 'click', 'out', 1000], true, true],
    ['closes on a second click', ['in', OPEN_AFTER, 'click', 'click', 1000], false, false],
    ['opened by the shortcut just after leaving stays open', ['in', OPEN_AFTER, 'out', 10, 'key', 1000], true, true],
    ['opened by the shortcut while leaving a closed strip stays open', ['in', 10, 'out', 10, 'key', 1000], true, true],
    ['closed by Escape before the hover pause ends stays shut', ['in', 10, 'escape', 1000], false, false],
    ['closed by a click before a pending reopen stays shut', ['key', 'out', 'in', 10, 'click', 1000], false, false],
  ])('%s', (_, steps, open, pinned) => {
    expect(after(steps)).toEqual({ open, pinned })
  })
})
