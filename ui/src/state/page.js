import { reactive } from 'vue'
import { coalesce } from './coalesce.js'

export const TOAST_MS = 7000
// Settings that a phone keeps for itself; the rest of its snapshot comes from the computer.
export const PHONE_SETTINGS = ['active_chat', 'chat_view', 'side']

// The chat to open when the page starts: the one the setting active_chat names; when the
// setting was never written (null, unlike "" for "none") the first chat that is not
// archived, except on a phone, which never picks one by itself.
export function startChat(snapshot, phone) {
  const chats = snapshot?.chats ?? []
  const active = snapshot?.settings?.active_chat ?? null
  if (active !== null) return chats.some((c) => c.id === active) ? active : null
  if (phone) return null
  return chats.find((c) => !c.archived)?.id ?? null
}

// The page state and the services every component uses, over a transport.
//
// deps: transport ("desktop", "phone" or "browser"), send(method, args) -> Promise (rejects
// with the error text), events(deliver) starts the event source of the mode, storage (the
// guarded storage), visible() -> boolean, setTimeout/clearTimeout (for the toast), early:
// null or take() -> {state, events, stale}, the first snapshot asked for before the page
// began and the core's events kept since (early.js), beforeChat() -> Promise, what a chat's
// first showing waits for besides its record (the reply renderer's chunk, renderer.js).
export function createPage({
  transport,
  send,
  events,
  storage,
  visible = () => true,
  timers = globalThis,
  early = null,
  beforeChat = async () => {},
}) {
  const phone = transport === 'phone'
  const page = reactive({ state: null, chatId: null, data: null, live: null, toast: '', undo: null })

  let toastTimer = null
  function showToast(message, undo = null) {
    page.toast = message instanceof Error ? message.message : String(message)
    page.undo = undo
    if (toastTimer !== null) timers.clearTimeout(toastTimer)
    toastTimer = timers.setTimeout(() => {
      toastTimer = null
      page.toast = ''
    }, TOAST_MS)
  }

  const quiet = () => {}

  // On the phone a setting stays on the phone: stored there, shown in the snapshot at once,
  // and put back over the computer's values at every state load.
  function phoneSetting(args) {
    const key = String(args?.key ?? '')
    const value = String(args?.value ?? '')
    storage.set('set:' + key, value)
    if (page.state) {
      if (!page.state.settings) page.state.settings = {}
      page.state.settings[key] = value
    }
    if (key === 'active_chat' && value) send('chats_unread', { ids: [value], on: false }).catch(quiet)
    return null
  }

  async function callCore(method, args = {}) {
    if (phone && method === 'setting') return phoneSetting(args)
    return send(method, args)
  }

  async function callOrToast(method, args = {}) {
    try {
      return await callCore(method, args)
    } catch (e) {
      showToast(e)
      return undefined
    }
  }

  const handlers = new Set()
  let started = false
  // The snapshot asked for before the page began; the first load takes it, unless the core
  // changed something since it was asked for.
  let firstSnapshot = null
  function deliver(event) {
    for (const handler of [...handlers]) {
      try {
        const result = handler(event)
        if (result && typeof result.catch === 'function') result.catch(quiet)
      } catch {
        // one broken handler must not starve the others
      }
    }
  }
  function onCoreEvent(handler) {
    handlers.add(handler)
    if (!started) {
      started = true
      // The early keeping ends as listening begins, in one step: no event is lost or seen twice.
      const kept = early?.()
      events(deliver)
      if (kept) {
        if (!kept.stale && !kept.events.some((e) => e?.type === 'changed')) firstSnapshot = kept.state
        for (const event of kept.events) deliver(event)
      }
    }
    return () => handlers.delete(handler)
  }

  const reloadState = coalesce(async () => {
    const asked = firstSnapshot
    firstSnapshot = null
    const snapshot = await (asked ?? callCore('state'))
    if (phone && snapshot) {
      if (!snapshot.settings) snapshot.settings = {}
      for (const key of PHONE_SETTINGS) snapshot.settings[key] = storage.get('set:' + key)
      const open = page.chatId && (snapshot.chats ?? []).find((c) => c.id === page.chatId)
      if (open && open.unread && visible()) {
        open.unread = false
        send('chats_unread', { ids: [open.id], on: false }).catch(quiet)
      }
    }
    page.state = snapshot
  }, showToast)

  const reloadChat = coalesce(async () => {
    const id = page.chatId
    let record = null
    const vanished = id !== null && page.state && !(page.state.chats ?? []).some((c) => c.id === id)
    if (id !== null && !vanished) [record] = await Promise.all([callCore('chat', { id }), beforeChat()])
    // A reply for a chat the user has left meanwhile is dropped.
    if (page.chatId === id) page.data = record
  }, showToast)

  function markRead(id) {
    const chat = page.state?.chats?.find((c) => c.id === id)
    if (chat) chat.unread = false
  }

  async function openChat(id) {
    if (id === page.chatId) return
    page.chatId = id
    page.data = null
    markRead(id)
    callCore('setting', { key: 'active_chat', value: id }).catch(quiet)
    await reloadChat()
  }

  function closeChat() {
    page.chatId = null
    page.data = null
    callCore('setting', { key: 'active_chat', value: '' }).catch(quiet)
  }

  // The stored answer has replaced the stream once the open chat ends with an assistant
  // message newer than the stream's start. Only the live reply's own chat can tell: another
  // chat's newer answer says nothing about this stream.
  function dropStoredLive() {
    const live = page.live
    const data = page.data
    if (!live || !data || data.chat?.id !== live.chat) return
    const last = data.messages?.[data.messages.length - 1]
    if (last && last.role === 'assistant' && last.created > live.at) page.live = null
  }

  async function onEvent(event) {
    if (!event || typeof event !== 'object') return
    if (event.type === 'start') {
      page.live = { ...event, text: '' }
    } else if (event.type === 'text') {
      if (page.live && page.live.chat === event.chat) page.live.text += event.text
    } else if (event.type === 'changed') {
      const loads = []
      if (event.what === 'chat') loads.push(reloadChat().then(dropStoredLive))
      if (event.what !== 'usage') {
        loads.push(reloadState().then(() => (event.what === 'chats' ? reloadChat() : undefined)))
      }
      await Promise.all(loads)
    }
  }

  // Called once by the application frame when it mounts.
  async function startPage() {
    onCoreEvent(onEvent)
    await reloadState()
    if (!page.state) return // the toast shows why; the next event tries again
    const id = startChat(page.state, phone)
    if (id !== null) await openChat(id)
  }

  return {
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
    deliver,
  }
}
