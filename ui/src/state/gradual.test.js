import { effectScope, nextTick, reactive } from 'vue'
import { describe, expect, it } from 'vitest'
import { gradual } from './gradual.js'

// A list shown through `gradual` with the paints in the test's hands.
function shown(rows, first, page = first) {
  const state = reactive({ rows })
  const queued = []
  const later = (fn) => {
    const entry = { fn, cancelled: false }
    queued.push(entry)
    return () => (entry.cancelled = true)
  }
  const scope = effectScope()
  const view = scope.run(() => gradual(() => state.rows, { first, page, later }))
  const paint = () => {
    const entry = queued.shift()
    if (entry && !entry.cancelled) entry.fn()
  }
  return { state, view, queued, paint, scope }
}

const range = (n) => Array.from({ length: n }, (_, i) => i)

describe('a list shown gradually', () => {
  it('shows the first rows at once and one page more after each paint until all are shown', () => {
    const { view, queued, paint } = shown(range(32), 5, 15)
    expect(view.value).toEqual(range(5))
    paint()
    expect(view.value).toEqual(range(20))
    paint()
    expect(view.value).toEqual(range(32))
    expect(queued).toEqual([])
  })

  it('schedules nothing for a list that fits one page, and shows what it holds', () => {
    const { view, queued } = shown(range(15), 15)
    expect(view.value).toEqual(range(15))
    expect(queued).toEqual([])
  })

  it('goes on when the list grows after it was all shown, and shows a shrunk list whole', async () => {
    const { state, view, paint } = shown(range(10), 15)
    state.rows = range(40)
    await nextTick()
    expect(view.value).toEqual(range(15))
    paint()
    paint()
    expect(view.value).toEqual(range(40))
    state.rows = range(3)
    expect(view.value).toEqual(range(3))
  })

  it('cancels the pending page when the view goes away', () => {
    const { queued, scope } = shown(range(100), 15)
    scope.stop()
    expect(queued.map((e) => e.cancelled)).toEqual([true])
  })
})
