// The main window's first snapshot, asked for as the page's script begins to run: its round
// trip to the core goes on while the rest of the script is evaluated, which takes longer.
// The core's events that come meanwhile are kept, so that the page, once it listens, still
// sees each of them and loads again what changed after the snapshot was taken.
// Nothing here on the phone, in a browser, or in the notch window (#notch).
import { BRIDGE } from '../shell/bridge.js'

function begin(win) {
  const shell = win?.[BRIDGE]
  if (!shell || win.location.hash === '#notch') return null
  const events = []
  const stop = shell.listen('core', (event) => events.push(event))
  const state = shell.invoke('call', { method: 'state', args: {} })
  state.catch(() => {}) // its failure is the page's to show, once it takes the snapshot
  // The snapshot and the events kept since it was asked for; the keeping ends.
  return () => {
    stop()
    return { state, events }
  }
}

export const takeEarly = begin(globalThis.window)
