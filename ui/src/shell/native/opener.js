// Opening addresses in the default browser and revealing files (loaded on first use).
import { bridge } from '../bridge.js'

export function openUrl(url) {
  return bridge().invoke('opener:open_url', { url })
}

export function revealItem(path) {
  return bridge().invoke('opener:reveal', { path })
}
