import { describe, expect, it } from 'vitest'
import { KEPT_EVENTS, askEarly } from './early.js'

// A bridge that records what the page asked, in order, and sends core events to listeners.
function shell() {
  const log = []
  const listeners = new Set()
  return {
    log,
    listen(name, handler) {
      log.push('listen ' + name)
      listeners.add(handler)
      return () => listeners.delete(handler)
    },
    invoke(command, args) {
      log.push(command + ' ' + args.method)
      return Promise.resolve({ chats: [] })
    },
    send: (event) => listeners.forEach((h) => h(event)),
  }
}

describe('asking for the first snapshot early', () => {
  it.each([
    ['no bridge (phone, plain browser)', null, { desktop: false, notch: false }],
    ['the notch window', shell(), { desktop: true, notch: true }],
  ])('does not ask in %s', (_, s, mode) => {
    expect(askEarly(s, mode)).toBeNull()
    expect(s?.log ?? []).toEqual([])
  })

  it('listens before it asks, and keeps the events only until taken', async () => {
    const s = shell()
    const take = askEarly(s, { desktop: true, notch: false })
    expect(s.log).toEqual(['listen core', 'call state'])
    s.send({ type: 'changed', what: 'chats' })
    s.send({ type: 'text', chat: 'a', text: 'x' })
    const kept = take()
    s.send({ type: 'changed', what: 'usage' })
    expect(kept.events).toEqual([
      { type: 'changed', what: 'chats' },
      { type: 'text', chat: 'a', text: 'x' },
    ])
    await expect(kept.state).resolves.toEqual({ chats: [] })
  })
  it('keeps none, and calls the snapshot stale, once more came than it keeps', () => {
    const s = shell()
    const take = askEarly(s, { desktop: true, notch: false })
    for (let i = 0; i <= KEPT_EVENTS; i++) s.send({ type: 'text', chat: 'a', text: String(i) })
    s.send({ type: 'text', chat: 'a', text: 'after' })
    expect(take()).toMatchObject({ events: [], stale: true })
  })
})
