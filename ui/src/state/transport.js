// How the page reaches the core, per mode (see shell/bridge.js for the desktop bridge):
//   desktop  the bridge command "call" {method, args}; its result or error text as it is
//   phone    POST /call/{method} with the device key; GET /events as a stream it reads itself
//   browser  POST /call/{method} without a key; GET /events as an EventSource
// The HTTP routes answer {"ok": result} or {"error": text}.

export const PHONE_LOST = 'Компьютер не отвечает. Проверьте, что он включён, а телефон в той же сети Wi‑Fi'
export const BROWSER_LOST = 'Нет связи с приложением'

// Errors are rejected as their text (a string), the same in every mode.
export function createTransport({ transport, bridge, fetch, getKey, forget, phoneEvents, EventSource }) {
  async function send(method, args = {}) {
    if (transport === 'desktop') return bridge.invoke('call', { method, args })
    const headers = { 'content-type': 'application/json' }
    if (transport === 'phone') headers.authorization = 'Bearer ' + getKey()
    let res
    let text
    try {
      res = await fetch('/call/' + method, { method: 'POST', headers, body: JSON.stringify(args ?? {}) })
      if (transport === 'phone' && res.status === 401) forget()
      text = await res.text()
    } catch {
      throw transport === 'phone' ? PHONE_LOST : BROWSER_LOST
    }
    let body
    try {
      body = JSON.parse(text)
    } catch {
      // Not our JSON answer (a refusal page of a proxy or of the server's address filter).
      throw text.trim().slice(0, 400) || (transport === 'phone' ? PHONE_LOST : BROWSER_LOST)
    }
    if (body && typeof body.error === 'string' && body.error !== '') throw body.error
    return body?.ok ?? null
  }

  // Starts the event source of the mode; every parsed event goes to deliver.
  function events(deliver) {
    if (transport === 'desktop') {
      bridge.listen('core', deliver)
    } else if (transport === 'phone') {
      phoneEvents(deliver)
    } else {
      const source = new EventSource('/events')
      source.onmessage = (m) => {
        let event
        try {
          event = JSON.parse(m.data)
        } catch {
          return
        }
        deliver(event)
      }
    }
  }

  return { send, events }
}
