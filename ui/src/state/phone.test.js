import { afterEach, describe, expect, it, vi } from 'vitest'
import { PAIR_HINT, PairError, followLocalName, phoneEvents, phoneKey } from './phone.js'
import { guardedMemory } from './memorystorage.js'

const json = (status, body, headers = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json', ...headers } })

function pageAt(hash, host = '192.168.1.20:7650') {
  const replaced = []
  return {
    location: { hash, host, replace: (url) => replaced.push(url) },
    history: { replaceState: (_s, _t, url) => replaced.push('history:' + url) },
    replaced,
  }
}

afterEach(() => {
  vi.useRealTimers()
})

describe('phone key step', () => {
  // [name, fragment, stored key, /pair answer, expected key or PairError text]
  const cases = [
    ['a fresh code is traded for a key', '#pair=123456', null, [200, { ok: 'dev-key_1' }], 'dev-key_1'],
    ['a used code with a stored key goes on with it', '#pair=123456', 'old-key', [401, { error: 'Код уже использован' }], 'old-key'],
    ['a used code without a key shows the server text', '#pair=123456', null, [401, { error: 'Код уже использован' }], new PairError('Код уже использован')],
    ['a key in the address is taken as it is', '#key=abc-DEF_9', 'old-key', null, 'abc-DEF_9'],
    ['the stored key serves a bare address', '', 'old-key', null, 'old-key'],
    ['no key anywhere asks for pairing', '', null, null, new PairError(PAIR_HINT)],
    ['a malformed fragment is ignored', '#key=a b', null, null, new PairError(PAIR_HINT)],
  ]
  it.each(cases)('%s', async (_, hash, stored, pairAnswer, expected) => {
    const storage = guardedMemory(stored ? { key: stored } : {})
    const at = pageAt(hash)
    const requests = []
    const fetch = async (url, init) => {
      requests.push([url, init])
      if (url === '/ping') return new Response('tovo-code') // no local name
      if (url === '/pair') return json(...pairAnswer)
      throw new Error('unexpected ' + url)
    }
    const step = phoneKey({ location: at.location, history: at.history, fetch, storage })
    if (expected instanceof PairError) {
      await expect(step).rejects.toThrow(expected.message)
      await expect(step).rejects.toBeInstanceOf(PairError)
      return
    }
    await expect(step).resolves.toBe(expected)
    expect(storage.get('key')).toBe(expected)
    expect(at.replaced).toEqual(['history:/#key=' + expected])
    const pair = requests.find(([u]) => u === '/pair')
    if (pair) {
      expect(pair[1].headers['content-type']).toBe('application/json')
      expect(JSON.parse(pair[1].body)).toEqual({ code: '123456' })
    }
  })

  it('a network failure is not a pairing failure', async () => {
    const at = pageAt('#pair=1')
    const fetch = async () => {
      throw new TypeError('Failed to fetch')
    }
    const step = phoneKey({ location: at.location, history: at.history, fetch, storage: guardedMemory() })
    await expect(step).rejects.not.toBeInstanceOf(PairError)
  })
})

describe('local name check', () => {
  it('moves to the reachable local name keeping the fragment', async () => {
    const at = pageAt('#pair=42')
    const fetch = async (url) => {
      if (url === '/ping') return new Response('tovo-code', { headers: { 'x-name': 'mac.local:7650' } })
      if (url === 'http://mac.local:7650/ping') return new Response('tovo-code')
      throw new Error('unexpected ' + url)
    }
    const outcome = await Promise.race([followLocalName({ location: at.location, fetch }), new Promise((r) => setTimeout(() => r('waiting'), 20))])
    expect(outcome).toBe('waiting')
    expect(at.replaced).toEqual(['http://mac.local:7650/#pair=42'])
  })

  it('stays when the name does not answer within 2 seconds', async () => {
    vi.useFakeTimers()
    const at = pageAt('#pair=42')
    const fetch = (url, init) => {
      if (url === '/ping') return Promise.resolve(new Response('', { headers: { 'x-name': 'mac.local:7650' } }))
      return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new Error('aborted'))))
    }
    let done = false
    followLocalName({ location: at.location, fetch }).then(() => (done = true))
    await vi.advanceTimersByTimeAsync(1999)
    expect(done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(done).toBe(true)
    expect(at.replaced).toEqual([])
  })

  it.each([
    ['no name', {}],
    ['the name is this address', { 'x-name': '192.168.1.20:7650' }],
  ])('stays with %s', async (_, headers) => {
    const at = pageAt('#pair=42')
    const fetch = async (url) => {
      if (url === '/ping') return new Response('', { headers })
      throw new Error('must not be asked: ' + url)
    }
    await followLocalName({ location: at.location, fetch })
    expect(at.replaced).toEqual([])
  })
})

// A streamed /events answer the test feeds by hand; aborting the request errors the body.
function eventStream(signal) {
  let controller
  const body = new ReadableStream({
    start(c) {
      controller = c
    },
  })
  signal?.addEventListener('abort', () => {
    try {
      controller.error(new DOMException('aborted', 'AbortError'))
    } catch {
      // already closed
    }
  })
  const enc = new TextEncoder()
  return {
    response: new Response(body, { status: 200, headers: { 'content-type': 'text/event-stream' } }),
    push: (text) => controller.enqueue(enc.encode(text)),
    end: () => controller.close(),
  }
}

function streamHarness({ answers }) {
  let visibleFn = null
  const state = { hidden: false }
  const streams = []
  const requests = []
  const delivered = []
  let forgotten = 0
  const fetch = async (url, init) => {
    requests.push([url, init])
    const answer = answers[Math.min(requests.length - 1, answers.length - 1)]
    if (answer === 'stream') {
      const s = eventStream(init.signal)
      streams.push(s)
      return s.response
    }
    if (answer === 'down') throw new TypeError('Failed to fetch')
    return new Response('', { status: answer })
  }
  const loop = phoneEvents({
    fetch,
    key: () => 'k1',
    deliver: (e) => delivered.push(e),
    forget: () => forgotten++,
    hidden: () => state.hidden,
    onVisible: (fn) => (visibleFn = fn),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  })
  return {
    loop,
    state,
    streams,
    requests,
    delivered,
    forgotten: () => forgotten,
    becomeVisible: () => {
      state.hidden = false
      visibleFn()
    },
  }
}

describe('phone event stream', () => {
  it('parses data blocks across reads and drops keep-alives', async () => {
    vi.useFakeTimers()
    const h = streamHarness({ answers: ['stream'] })
    await vi.advanceTimersByTimeAsync(0)
    expect(h.requests[0][0]).toBe('/events')
    expect(h.requests[0][1].headers.authorization).toBe('Bearer k1')
    const s = h.streams[0]
    s.push('data: {"type":"text","chat":"a","text":"При')
    s.push('вет"}\n\n: живой\n\ndata: {"type":"changed","what":"chat"}\n')
    s.push('\ndata: not json\n\n')
    await vi.advanceTimersByTimeAsync(0)
    expect(h.delivered).toEqual([
      { type: 'text', chat: 'a', text: 'Привет' },
      { type: 'changed', what: 'chat' },
    ])
  })

  it('reconnects after 1 s (5 s when hidden) and announces each reconnection', async () => {
    vi.useFakeTimers()
    const h = streamHarness({ answers: ['stream', 500, 'down', 'stream', 'stream'] })
    await vi.advanceTimersByTimeAsync(0)
    h.streams[0].end() // the first connection brings no synthetic event
    await vi.advanceTimersByTimeAsync(0)
    expect(h.delivered).toEqual([])
    await vi.advanceTimersByTimeAsync(1000) // 500: refused
    expect(h.requests.length).toBe(2)
    h.state.hidden = true
    await vi.advanceTimersByTimeAsync(1000) // network down while the page is hidden
    expect(h.requests.length).toBe(3)
    await vi.advanceTimersByTimeAsync(4999)
    expect(h.requests.length).toBe(3)
    await vi.advanceTimersByTimeAsync(1)
    expect(h.requests.length).toBe(4)
    expect(h.delivered).toEqual([{ type: 'changed', what: 'chats' }])
  })

  it('forgets the phone and stops on 401', async () => {
    vi.useFakeTimers()
    const h = streamHarness({ answers: [401] })
    await vi.advanceTimersByTimeAsync(0)
    await h.loop.stopped
    await vi.advanceTimersByTimeAsync(60000)
    expect(h.forgotten()).toBe(1)
    expect(h.requests.length).toBe(1)
  })

  it('the watchdog aborts a stream silent for over 16 s when the page becomes visible', async () => {
    vi.useFakeTimers()
    const h = streamHarness({ answers: ['stream'] })
    await vi.advanceTimersByTimeAsync(0)
    h.streams[0].push(': живой\n\n')
    await vi.advanceTimersByTimeAsync(10000)
    h.becomeVisible() // 10 s of silence: still alive
    await vi.advanceTimersByTimeAsync(1000)
    expect(h.requests.length).toBe(1)

    h.state.hidden = true
    await vi.advanceTimersByTimeAsync(10000) // the phone sleeps, the stream says nothing
    h.becomeVisible()
    await vi.advanceTimersByTimeAsync(999)
    expect(h.requests.length).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(h.requests.length).toBe(2)
    expect(h.delivered).toEqual([{ type: 'changed', what: 'chats' }])
  })
})
