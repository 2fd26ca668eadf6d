// Window-drag regions of the desktop window: a press on an element marked `data-drag`
// (not on a control inside it) moves the window; a double click maximises or restores it.
// The shell grants "window:start_dragging" and "window:toggle_maximize" to the main window.
const CONTROLS = 'button, input, textarea, select, a, [role="tab"], [role="button"], [contenteditable]'

function inRegion(target) {
  const el = target instanceof Element ? target : null
  return Boolean(el?.closest('[data-drag]') && !el.closest(CONTROLS))
}

// Returns the function that removes the listeners.
export function dragRegions(bridge, win = window) {
  const down = (e) => {
    if (e.button !== 0 || e.detail > 1 || !inRegion(e.target)) return
    e.preventDefault()
    bridge.invoke('window:start_dragging', {}).catch(() => {})
  }
  const double = (e) => {
    if (!inRegion(e.target)) return
    bridge.invoke('window:toggle_maximize', {}).catch(() => {})
  }
  win.addEventListener('mousedown', down)
  win.addEventListener('dblclick', double)
  return () => {
    win.removeEventListener('mousedown', down)
    win.removeEventListener('dblclick', double)
  }
}
