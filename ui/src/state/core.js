// The page's one instance of its state and services, wired to the mode it runs in.
// Components import from here.
import { bridge } from '../shell/bridge.js'
import { mode } from './mode.js'
import { storage } from './storage.js'
import { createTransport } from './transport.js'
import { forgetPhone, phoneEvents } from './phone.js'
import { createPage } from './page.js'
import { createServices } from './services.js'
import { takeEarly } from './early.js'
import { loadRenderer } from './renderer.js'

const win = globalThis.window
const doc = globalThis.document

// The phone's key, once the key step found it.
let phoneKey = ''
export function setPhoneKey(key) {
  phoneKey = key
}

const forget = () => forgetPhone({ storage, history: win.history, location: win.location })
const visible = () => doc.visibilityState !== 'hidden'

const transport = createTransport({
  transport: mode.transport,
  bridge: bridge(),
  fetch: (...a) => win.fetch(...a),
  getKey: () => phoneKey,
  forget,
  EventSource: win.EventSource,
  phoneEvents: (deliver) =>
    phoneEvents({
      fetch: (...a) => win.fetch(...a),
      key: () => phoneKey,
      deliver,
      forget,
      hidden: () => !visible(),
      onVisible: (fn) => doc.addEventListener('visibilitychange', () => visible() && fn()),
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    }),
})

const instance = createPage({
  transport: mode.transport,
  send: transport.send,
  events: transport.events,
  storage,
  visible,
  early: takeEarly,
  // A failed load leaves the replies as plain text; the chat still opens.
  beforeChat: () => loadRenderer().catch(() => {}),
})

export const {
  page,
  callCore,
  callOrToast,
  showToast,
  onCoreEvent,
  reloadState,
  reloadChat,
  openChat,
  closeChat,
  startPage,
} = instance

export const {
  browser,
  pickFolder,
  pickFile,
  pickSavePath,
  openLink,
  browserAction,
  onBrowserEvent,
  listMonitors,
} = createServices({
  transport: mode.transport,
  bridge: bridge(),
  showToast,
  win,
  load: {
    dialog: () => import('../shell/native/dialog.js'),
    opener: () => import('../shell/native/opener.js'),
    window: () => import('../shell/native/window.js'),
  },
})

export { mode }
