// The phone's side of the connection: obtaining and keeping the device key, forgetting a
// phone the computer no longer knows, and the event stream over fetch (an EventSource
// cannot send the authorization header).

export const PAIR_HINT = 'Откройте на компьютере «Открыть на телефоне» и наведите камеру на код.'
export const START_FAILED = 'Компьютер не отвечает. Проверьте, что он включён, а телефон в той же сети Wi‑Fi.'

// A failure whose text the pairing page shows without a retry button.
export class PairError extends Error {}

// Finds the phone's key: "#key=K" carries it, "#pair=CODE" trades a one-time code for one,
// else the stored key. Stores it and puts it into the address, so that a bookmark or a
// home-screen icon keeps it. Rejects with PairError when there is no key to be had.
export async function phoneKey({ location, history, fetch, storage, setTimeout: later = setTimeout }) {
  const m = /^#(pair|key)=([\w-]+)$/.exec(location.hash)
  let key = m && m[1] === 'key' ? m[2] : storage.get('key') || ''
  if (m && m[1] === 'pair') {
    await followLocalName({ location, fetch, setTimeout: later })
    const res = await fetch('/pair', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ code: m[2] }),
    })
    const answer = await res.json()
    if (answer && typeof answer.ok === 'string' && answer.ok) {
      key = answer.ok
    } else {
      // A stale code with a key already stored goes on with that key.
      key = storage.get('key') || ''
      if (!key && answer && answer.error) throw new PairError(answer.error)
    }
  }
  if (!key) throw new PairError(PAIR_HINT)
  storage.set('key', key)
  history.replaceState(null, '', '/#key=' + key)
  return key
}

// A phone that scanned the computer's numeric address moves to the computer's local name
// when it can reach it there, so its key is kept for the address that survives a new DHCP
// lease. Resolves when the page stays; never resolves when it navigates away.
export async function followLocalName({ location, fetch, setTimeout: later = setTimeout }) {
  let name = ''
  try {
    const res = await fetch('/ping')
    name = res.headers.get('x-name') || ''
  } catch {
    return
  }
  if (!name || name === location.host) return
  const abort = new AbortController()
  const timer = later(() => abort.abort(), 2000)
  let reachable = false
  try {
    const res = await fetch('http://' + name + '/ping', { signal: abort.signal })
    reachable = res.ok
  } catch {
    reachable = false
  } finally {
    clearTimeout(timer)
  }
  if (!reachable) return
  location.replace('http://' + name + '/' + location.hash)
  await new Promise(() => {})
}

// Forgetting the phone: key, phone settings and drafts go; the reloaded page finds no key
// and asks for a new pairing.
export function forgetPhone({ storage, history, location }) {
  storage.clear()
  history.replaceState(null, '', '/')
  location.reload()
}

export const RETRY_VISIBLE_MS = 1000
export const RETRY_HIDDEN_MS = 5000
export const SILENCE_MS = 16000

// The phone's event stream, a loop for the life of the page. Every reconnection after the
// first delivers {type: "changed", what: "chats"}: events sent while the stream was down
// are not replayed, so the page reloads what it shows instead. A stream silent for longer
// than the server's keep-alive interval (a sleeping phone's dead connection) is aborted when
// the page becomes visible again.
//
// deps: fetch, key() -> text, deliver(event), forget(), hidden() -> boolean,
// onVisible(fn) (fn runs whenever the page becomes visible), now(), sleep(ms).
// Returns {stopped}: a promise that settles when the loop ends (only after a 401).
export function phoneEvents({ fetch, key, deliver, forget, hidden, onVisible, now = Date.now, sleep }) {
  let controller = null
  let readStarted = now()
  let connections = 0

  onVisible(() => {
    if (controller && now() - readStarted > SILENCE_MS) controller.abort()
  })

  async function connectOnce() {
    controller = new AbortController()
    const res = await fetch('/events', {
      headers: { authorization: 'Bearer ' + key() },
      signal: controller.signal,
    })
    if (res.status === 401) return 'forget'
    if (!res.ok || !res.body) throw new Error('event stream refused: ' + res.status)
    if (connections++ > 0) deliver({ type: 'changed', what: 'chats' })
    const reader = res.body.getReader()
    const decoder = new TextDecoder()
    let buffer = ''
    for (;;) {
      readStarted = now()
      const { value, done } = await reader.read()
      if (done) return 'ended'
      buffer += decoder.decode(value, { stream: true })
      let cut
      while ((cut = buffer.indexOf('\n\n')) >= 0) {
        const block = buffer.slice(0, cut)
        buffer = buffer.slice(cut + 2)
        if (!block.startsWith('data: ')) continue // keep-alive comment
        let event
        try {
          event = JSON.parse(block.slice(6))
        } catch {
          continue
        }
        deliver(event)
      }
    }
  }

  const stopped = (async () => {
    for (;;) {
      let outcome
      try {
        outcome = await connectOnce()
      } catch {
        // refused, dropped or aborted: try again below
      }
      if (outcome === 'forget') {
        forget()
        return
      }
      await sleep(hidden() ? RETRY_HIDDEN_MS : RETRY_VISIBLE_MS)
    }
  })()
  return { stopped }
}
