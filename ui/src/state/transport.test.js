import { describe, expect, it, vi } from 'vitest'
import { BROWSER_LOST, PHONE_LOST, createTransport } from './transport.js'
import { FILE_ON_COMPUTER, createServices } from './services.js'

const json = (status, body) => new Response(JSON.stringify(body), { status })

function http(transport, answer) {
  const requests = []
  let forgotten = 0
  const t = createTransport({
    transport,
    fetch: async (url, init) => {
      requests.push([url, init])
      if (answer instanceof Error) throw answer
      return answer
    },
    getKey: () => 'k1',
    forget: () => forgotten++,
  })
  return { t, requests, forgotten: () => forgotten }
}

describe('callCore over HTTP', () => {
  it.each([
    ['phone', 'Bearer k1'],
    ['browser', undefined],
  ])('%s: POST /call/{method} with the JSON arguments answers ok', async (transport, auth) => {
    const h = http(transport, json(200, { ok: { chats: [] } }))
    await expect(h.t.send('state', { a: 1 })).resolves.toEqual({ chats: [] })
    const [url, init] = h.requests[0]
    expect(url).toBe('/call/state')
    expect(init.method).toBe('POST')
    expect(init.headers['content-type']).toBe('application/json')
    expect(init.headers.authorization).toBe(auth)
    expect(JSON.parse(init.body)).toEqual({ a: 1 })
  })

  it.each([
    ['an error answer', 'phone', json(200, { error: 'Это действие доступно только на компьютере' }), 'Это действие доступно только на компьютере'],
    ['a lost phone connection', 'phone', new TypeError('Failed to fetch'), PHONE_LOST],
    ['a lost browser connection', 'browser', new TypeError('Failed to fetch'), BROWSER_LOST],
    ['a plain-text refusal', 'phone', new Response('Отсюда доступа нет', { status: 403 }), 'Отсюда доступа нет'],
  ])('rejects with the text of %s', async (_, transport, answer, text) => {
    const h = http(transport, answer)
    await expect(h.t.send('state')).rejects.toBe(text)
  })

  it('a null result and an empty error answer null', async () => {
    await expect(http('browser', json(200, { ok: null })).t.send('stop')).resolves.toBeNull()
    await expect(http('browser', json(200, { ok: 5, error: '' })).t.send('x')).resolves.toBe(5)
  })

  it('401 on the phone forgets the phone; in the plain browser it does not', async () => {
    const phone = http('phone', json(401, { error: 'Телефон не подключён к этому компьютеру' }))
    await expect(phone.t.send('state')).rejects.toBe('Телефон не подключён к этому компьютеру')
    expect(phone.forgotten()).toBe(1)
    const browser = http('browser', json(401, { error: 'x' }))
    await expect(browser.t.send('state')).rejects.toBe('x')
    expect(browser.forgotten()).toBe(0)
  })

  it('the desktop goes through the bridge command "call" unchanged', async () => {
    const invoke = vi.fn(async () => ({ id: 'c1' }))
    const listen = vi.fn()
    const t = createTransport({ transport: 'desktop', bridge: { invoke, listen } })
    await expect(t.send('chat', { id: 'c1' })).resolves.toEqual({ id: 'c1' })
    expect(invoke).toHaveBeenCalledWith('call', { method: 'chat', args: { id: 'c1' } })
    invoke.mockRejectedValueOnce('Отсюда это действие недоступно')
    await expect(t.send('state')).rejects.toBe('Отсюда это действие недоступно')
    const deliver = () => {}
    t.events(deliver)
    expect(listen).toHaveBeenCalledWith('core', deliver)
  })

  it('the plain browser reads /events as an EventSource', () => {
    const sources = []
    class FakeSource {
      constructor(url) {
        this.url = url
        sources.push(this)
      }
    }
    const got = []
    createTransport({ transport: 'browser', EventSource: FakeSource }).events((e) => got.push(e))
    expect(sources[0].url).toBe('/events')
    sources[0].onmessage({ data: '{"type":"changed","what":"chats"}' })
    sources[0].onmessage({ data: 'garbage' })
    expect(got).toEqual([{ type: 'changed', what: 'chats' }])
  })
})

function services(transport, bridge = null) {
  const toasts = []
  const opened = []
  const native = { openUrl: vi.fn(), revealItem: vi.fn(), openDialog: vi.fn(async () => '/home/u/p'), saveDialog: vi.fn(async () => null) }
  const s = createServices({
    transport,
    bridge,
    showToast: (m) => toasts.push(m instanceof Error ? m.message : String(m)),
    win: { prompt: (m) => (m === 'Папка' ? '/tmp/x' : ''), open: (...a) => opened.push(a) },
    load: { dialog: async () => native, opener: async () => native, window: async () => native },
  })
  return { s, toasts, opened, native }
}

describe('page services', () => {
  it.each([
    ['desktop', 'https://example.org/a', 'openUrl'],
    ['desktop', 'HTTP://example.org', 'openUrl'],
    ['desktop', '/home/u/p/report.md', 'revealItem'],
    ['desktop', 'mailto:a@b.c', 'revealItem'],
  ])('%s opens %s with %s', async (transport, target, fn) => {
    const h = services(transport, {})
    await h.s.openLink(target)
    expect(h.native[fn]).toHaveBeenCalledWith(target)
  })

  it.each([
    ['phone', 'https://example.org', [['https://example.org', '_blank', 'noopener']], []],
    ['phone', '/home/u/report.md', [], [FILE_ON_COMPUTER]],
    ['browser', '/home/u/report.md', [], ['/home/u/report.md']],
  ])('%s opens %s', async (transport, target, opened, toasts) => {
    const h = services(transport)
    await h.s.openLink(target)
    expect(h.opened).toEqual(opened)
    expect(h.toasts).toEqual(toasts)
  })

  it('dialogs are native on the desktop and text prompts elsewhere', async () => {
    const desk = services('desktop', {})
    await expect(desk.s.pickFolder('Папка')).resolves.toBe('/home/u/p')
    expect(desk.native.openDialog).toHaveBeenCalledWith({ title: 'Папка', directory: true })
    await desk.s.pickSavePath('chat.md')
    expect(desk.native.saveDialog).toHaveBeenCalledWith({ defaultPath: 'chat.md', filters: [{ name: 'Markdown', extensions: ['md'] }] })
    const phone = services('phone')
    await expect(phone.s.pickFolder('Папка')).resolves.toBe('/tmp/x')
    await expect(phone.s.pickFile('Файл')).resolves.toBeNull()
  })

  it('browser actions and events update the browser state; failures become toasts', async () => {
    let handler = null
    const bridge = {
      invoke: vi.fn(async () => ({ tabs: [{ id: 1, url: 'https://a', title: 'A', loading: false }], active: 1 })),
      listen: (name, fn) => {
        expect(name).toBe('browser')
        handler = fn
        return () => {}
      },
    }
    const h = services('desktop', bridge)
    await h.s.browserAction('go', { url: 'a' })
    expect(bridge.invoke).toHaveBeenCalledWith('browser', { action: 'go', args: { url: 'a' } })
    expect(h.s.browser.active).toBe(1)
    bridge.invoke.mockRejectedValueOnce('Нет открытой вкладки')
    await h.s.browserAction('back')
    expect(h.toasts).toEqual(['Нет открытой вкладки'])
    let used = 0
    h.s.onBrowserEvent(() => used++)
    handler({ state: { tabs: [], active: null }, model: true })
    handler({ note: 'Загрузка файлов отключена' })
    expect(h.s.browser.tabs).toEqual([])
    expect(used).toBe(1)
    expect(h.toasts.at(-1)).toBe('Загрузка файлов отключена')
    // outside the desktop the browser does nothing
    await services('phone').s.browserAction('go', {})
  })
})
