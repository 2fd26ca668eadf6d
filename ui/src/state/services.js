import { reactive } from 'vue'

export const FILE_ON_COMPUTER = 'Этот файл лежит на компьютере'
export const isWebAddress = (target) => /^https?:\/\//i.test(String(target))

// Page services that differ per mode: file choices, links and the in-app browser.
// deps: transport, bridge (desktop), showToast, win (window: prompt, open), load (the
// on-demand native modules: load.dialog(), load.opener(), load.window()).
export function createServices({ transport, bridge, showToast, win = globalThis.window, load }) {
  const desktop = transport === 'desktop'

  // In-app browser state, as the shell's "browser" command and event deliver it.
  const browser = reactive({ tabs: [], active: null })
  const mergeBrowser = (value) => {
    if (value && typeof value === 'object') Object.assign(browser, value)
  }

  const ask = (message, value) => {
    const answer = win.prompt(message, value)
    return answer ? answer : null
  }

  async function pickFolder(title) {
    if (!desktop) return ask(title)
    return (await load.dialog()).openDialog({ title, directory: true })
  }

  async function pickFile(title) {
    if (!desktop) return ask(title)
    return (await load.dialog()).openDialog({ title, directory: false })
  }

  async function pickSavePath(defaultName) {
    if (!desktop) return ask(defaultName, defaultName)
    return (await load.dialog()).saveDialog({
      defaultPath: defaultName,
      filters: [{ name: 'Markdown', extensions: ['md'] }],
    })
  }

  async function openLink(target) {
    const web = isWebAddress(target)
    if (desktop) {
      const opener = await load.opener()
      return web ? opener.openUrl(target) : opener.revealItem(target)
    }
    if (web) win.open(target, '_blank', 'noopener')
    else showToast(transport === 'phone' ? FILE_ON_COMPUTER : String(target))
  }

  async function browserAction(action, args = {}) {
    if (!desktop) return
    try {
      mergeBrowser(await bridge.invoke('browser', { action, args }))
    } catch (e) {
      showToast(e)
    }
  }

  function onBrowserEvent(modelUsedBrowser) {
    if (!desktop) return () => {}
    return bridge.listen('browser', (payload) => {
      if (!payload || typeof payload !== 'object') return
      if (payload.state) mergeBrowser(payload.state)
      if (payload.note) showToast(payload.note)
      if (payload.model) modelUsedBrowser()
    })
  }

  async function listMonitors() {
    if (!desktop) return []
    return (await load.window()).availableMonitors()
  }

  return { browser, pickFolder, pickFile, pickSavePath, openLink, browserAction, onBrowserEvent, listMonitors }
}
