// The main window's first snapshot, asked for as the page's script begins to run: the core
// answers while the rest of the script is evaluated and the frame mounts, so the first screen
// waits for no round trip of its own. The core's events that come meanwhile are kept until the
// page listens, so that none is lost or seen twice. Only the desktop's main window asks: the
// phone has no bridge, and the notch window may not read the snapshot.
import { bridge } from '../shell/bridge.js'
import { mode } from './mode.js'

// At most this many events are kept: a page that never starts listening (its frame failed to
// mount) must not gather a streamed reply's every piece for as long as it stays open.
export const KEPT_EVENTS = 1000

// Asks at once; returns null where it did not ask, else take() -> {state, events, stale}: the
// snapshot's promise and the events kept since it was asked for, in order. The keeping ends
// with take(), or when it would keep more than KEPT_EVENTS: then it keeps none and the
// snapshot is stale.
export function askEarly(shell, { desktop, notch }) {
  if (!shell || !desktop || notch) return null
  let events = []
  let stale = false
  const stop = shell.listen('core', (event) => {
    if (stale) return
    if (events.length < KEPT_EVENTS) {
      events.push(event)
      return
    }
    stale = true
    events = []
    stop()
  })
  const state = shell.invoke('call', { method: 'state', args: {} })
  state.catch(() => {}) // its failure is the first load's to show
  return () => {
    stop()
    return { state, events, stale }
  }
}

export const takeEarly = askEarly(bridge(), mode)
