// The list of monitors, for choosing where the notch window sits (loaded on first use).
import { bridge } from '../bridge.js'

export async function availableMonitors() {
  const list = await bridge().invoke('window:available_monitors', {})
  return Array.isArray(list) ? list : []
}
