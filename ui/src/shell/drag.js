// Window-drag regions of the desktop window: a press on an element marked `data-drag` moves
// the window, unless it lands on a control or on something that scrolls inside the region (a
// press on a scroll bar targets the scrolling element itself); a double click maximises or
// restores it. The shell grants "window:start_dragging" and "window:toggle_maximize" to the
// main window.
const ROLES = ['tab', 'tablist', 'button', 'link', 'menu', 'menuitem', 'option', 'listbox', 'slider', 'switch', 'checkbox']
const CONTROLS = [
  'button',
  'input',
  'textarea',
  'select',
  'label',
  'summary',
  'a',
  '[contenteditable]',
  '[tabindex]:not([tabindex="-1"])',
  ...ROLES.map((role) => `[role="${role}"]`),
].join(', ')

function scrolls(el, view) {
  const style = view.getComputedStyle(el)
  const can = (overflow) => overflow === 'auto' || overflow === 'scroll'
  return (can(style.overflowX) && el.scrollWidth > el.clientWidth) || (can(style.overflowY) && el.scrollHeight > el.clientHeight)
}

function inRegion(target) {
  const el = target instanceof Element ? target : null
  const region = el?.closest('[data-drag]')
  if (!region || el.closest(CONTROLS)) return false
  const view = el.ownerDocument.defaultView
  for (let at = el; at && at !== region.parentElement; at = at.parentElement) if (scrolls(at, view)) return false
  return true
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
