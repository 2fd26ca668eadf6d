// The desktop shell's bridge, as the page uses it.
//
// The shell's user script defines, in every page it hosts and before the page's scripts run,
// the global object `window.__TOVO__` (its presence is the "desktop" marker) with:
//
//   invoke(command, args) -> Promise
//       Runs the named command with a JSON object of arguments. Resolves with the command's
//       JSON result (null when it has none); rejects with the error text (a string). The
//       shell refuses a command the calling window holds no grant for (see
//       desktop/src/assets.h) with an error text.
//   listen(event, handler) -> function
//       Calls handler(payload) with the JSON payload of every shell event of that name sent
//       to this window. The returned function stops listening.
//
// Commands the page invokes:
//   "call"      {method, args}         a core method (window "main": all; "notch": notch, usage)
//   "browser"   {action, args}         the in-app browser (window "main")
//   "notch_fit" {width, height}, "notch_cut" {}, "notch_blur" {}   (window "notch")
//   "dialog:open" {title, directory}   -> chosen path or null (a folder when directory is true)
//   "dialog:save" {title, default_path, filters: [{name, extensions}]} -> chosen path or null
//   "opener:open_url" {url}            http and https addresses only
//   "opener:reveal" {path}             shows the item in the file manager
//   "window:available_monitors" {}     -> [{name, position: {x, y}, size: {width, height}, scale_factor}]
//   "window:start_dragging" {}, "window:toggle_maximize" {}
// Events the page listens to: "core" (a core Event), "browser", "notch-hover", "notch-cut",
// "notch-key".

export const BRIDGE = '__TOVO__'

export function bridge(win = globalThis.window) {
  return win?.[BRIDGE] ?? null
}
