// Modal windows, menus and pickers give the focus back to the element that had it.
export function keepFocus() {
  const before = globalThis.document?.activeElement ?? null
  return () => {
    if (before && before.isConnected && typeof before.focus === 'function') before.focus({ preventScroll: true })
  }
}
