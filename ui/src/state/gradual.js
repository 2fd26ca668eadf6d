// Shows a long list a part at a time, so that a view opens without waiting for the rows below
// the fold: the `first` rows at once, then one more `page` of rows when the page is idle after
// each paint until every row is shown. Rows are only ever added while the view lives, so a row
// once shown stays, and all of them are there a few frames after the view opened.
import { computed, onScopeDispose, ref, watch } from 'vue'

// The first part fills most of a settings dialog's height (ten rows show in full); a further
// part is small enough that adding it stays short of a long task (50 ms).
export const FIRST_ROWS = 8
export const PAGE_ROWS = 24

// Runs `fn` once the page is idle after the next paint, and within `IDLE_MS` at the latest;
// gives the function that cancels it. Where idle callbacks are missing, a timer stands in.
const IDLE_MS = 100
const idle = globalThis.requestIdleCallback
  ? (fn) => requestIdleCallback(() => fn(), { timeout: IDLE_MS })
  : (fn) => setTimeout(fn, 1)
const unidle = globalThis.cancelIdleCallback ?? clearTimeout

function afterPaint(fn) {
  let task = null
  const frame = requestAnimationFrame(() => (task = idle(fn)))
  return () => {
    cancelAnimationFrame(frame)
    if (task !== null) unidle(task)
  }
}

// The rows of `list()` shown so far; call it in a component's setup (or an effect scope).
export function gradual(list, { first = FIRST_ROWS, page = PAGE_ROWS, later = afterPaint } = {}) {
  const count = ref(first)
  let cancel = null
  function grow() {
    if (!cancel && count.value < list().length) cancel = later(step)
  }
  function step() {
    cancel = null
    count.value += page
    grow()
  }
  watch(() => list().length, grow, { immediate: true })
  onScopeDispose(() => cancel?.())
  return computed(() => {
    const all = list()
    return all.length > count.value ? all.slice(0, count.value) : all
  })
}
