import { BRIDGE } from '../shell/bridge.js'

// Where the page runs, decided once at start. The desktop test picks the transport (the
// shell's bridge); the phone test (the phone server marks <html data-remote>) picks the
// root and, without the bridge, the phone transport; otherwise the page talks to plain
// HTTP routes ("browser").
export function detectMode(win = globalThis.window) {
  const desktop = Boolean(win?.[BRIDGE])
  const phone = Boolean(win?.document?.documentElement?.hasAttribute('data-remote'))
  const notch = win?.location?.hash === '#notch'
  return { transport: desktop ? 'desktop' : phone ? 'phone' : 'browser', desktop, phone, notch }
}

export const mode = detectMode()
