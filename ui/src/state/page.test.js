import { afterEach, describe, expect, it, vi } from 'vitest'
import { createPage, startChat } from './page.js'
import { guardedMemory } from './memorystorage.js'

const tick = () => new Promise((r) => setTimeout(r, 0))

const chat = (id, more = {}) => ({ id, title: id, archived: null, unread: false, ...more })
const snapshot = (chats, settings = {}) => ({
  chats,
  projects: [],
  settings: { active_chat: null, chat_view: null, side: null, theme: null, pup: null, ...settings },
})

// A page over a scripted core. answers[method] is a value or a function of args; a method
// listed in `held` waits until the test releases it.
function harness({
  transport = 'desktop',
  answers = {},
  storage = guardedMemory(),
  visible = true,
  early = null,
  beforeChat = undefined,
} = {}) {
  const calls = []
  const held = new Map()
  let deliver = null
  const send = (method, args) => {
    calls.push([method, args])
    const answer = answers[method]
    const value = typeof answer === 'function' ? answer(args) : answer
    if (held.has(method)) {
      return new Promise((resolve, reject) => held.get(method).push({ resolve: () => resolve(value), reject }))
    }
    if (value instanceof Error) return Promise.reject(value.message)
    return Promise.resolve(structuredClone(value ?? null))
  }
  const p = createPage({
    transport,
    send,
    events: (d) => {
      deliver = d
    },
    storage,
    visible: () => visible,
    early,
    beforeChat,
  })
  return {
    ...p,
    calls,
    storage,
    count: (method) => calls.filter(([m]) => m === method).length,
    hold: (method) => held.set(method, []),
    release: (method) => held.get(method).shift().resolve(),
    pending: (method) => held.get(method).length,
    emit: async (event) => {
      deliver(event)
      await tick()
    },
  }
}

afterEach(() => {
  vi.useRealTimers()
})

describe('start-up chat choice', () => {
  const chats = [chat('a', { archived: 1700 }), chat('b'), chat('c')]
  it.each([
    ['desktop, setting never written: first unarchived chat', 'desktop', null, 'b'],
    ['desktop, setting "" means none', 'desktop', '', null],
    ['desktop, setting names a chat', 'desktop', 'c', 'c'],
    ['desktop, setting names a chat that is gone', 'desktop', 'zz', null],
    ['phone never picks by itself', 'phone', null, null],
    ['phone opens its own stored choice', 'phone', 'c', 'c'],
  ])('%s', (_, transport, active, expected) => {
    expect(startChat(snapshot(chats, { active_chat: active }), transport === 'phone')).toBe(expected)
  })

  it('opens the chosen chat when the page starts and stops quietly when the first load fails', async () => {
    const ok = harness({ answers: { state: snapshot([chat('a')]), chat: { chat: chat('a'), messages: [] } } })
    await ok.startPage()
    expect(ok.page.chatId).toBe('a')
    expect(ok.page.data.chat.id).toBe('a')
    expect(ok.calls).toContainEqual(['setting', { key: 'active_chat', value: 'a' }])

    const failed = harness({ answers: { state: new Error('База данных недоступна') } })
    await failed.startPage()
    expect(failed.page.state).toBeNull()
    expect(failed.page.toast).toBe('База данных недоступна')
    expect(failed.count('chat')).toBe(0)
  })
})

describe('the snapshot asked for before the page began', () => {
  const start = { type: 'start', chat: 'a', model: 'm', harness: 'hux', at: 1000 }
  const early = (state, events = [], stale = false) => {
    let taken = 0
    const take = () => {
      taken += 1
      return { state, events, stale }
    }
    take.times = () => taken
    return take
  }

  it('is the first load, and the events kept meanwhile reach the page in order', async () => {
    const take = early(Promise.resolve(snapshot([chat('a')], { active_chat: '' })), [
      start,
      { type: 'text', chat: 'a', text: 'При' },
      { type: 'text', chat: 'a', text: 'вет' },
    ])
    const h = harness({ answers: { state: snapshot([]) }, early: take })
    await h.startPage()
    expect(h.count('state')).toBe(0)
    expect(h.page.state.chats.map((c) => c.id)).toEqual(['a'])
    expect(h.page.live).toEqual({ ...start, text: 'Привет' })
    await h.emit({ type: 'text', chat: 'a', text: '!' })
    expect(h.page.live.text).toBe('Привет!')
    expect(take.times()).toBe(1)
  })

  it.each([
    ['a change kept meanwhile: the first load asks again', [{ type: 'changed', what: 'chats' }], false, ['fresh']],
    ['more came than were kept: the first load asks again', [], true, ['fresh']],
    ['no change kept: later changes load as always', [], false, ['early']],
  ])('%s', async (_, kept, stale, first) => {
    const take = early(Promise.resolve(snapshot([chat('early')], { active_chat: '' })), kept, stale)
    const h = harness({ answers: { state: snapshot([chat('fresh')], { active_chat: '' }) }, early: take })
    await h.startPage()
    await tick()
    expect(h.page.state.chats.map((c) => c.id)).toEqual(first)
    await h.emit({ type: 'changed', what: 'chats' })
    await tick()
    expect(h.page.state.chats.map((c) => c.id)).toEqual(['fresh'])
  })

  it.each([
    ['no change kept: still the first load', [start], ['early'], 0],
    ['a change kept, which the page did not hear: the first load asks again', [{ type: 'changed', what: 'chats' }], ['fresh'], 1],
  ])('taken by a listener that came before the page, %s', async (_, kept, first, asked) => {
    const take = early(Promise.resolve(snapshot([chat('early')], { active_chat: '' })), kept)
    const h = harness({ answers: { state: snapshot([chat('fresh')], { active_chat: '' }) }, early: take })
    const seen = []
    h.onCoreEvent((e) => seen.push(e.type))
    await h.startPage()
    expect(seen).toEqual(kept.map((e) => e.type))
    expect(take.times()).toBe(1)
    expect(h.count('state')).toBe(asked)
    expect(h.page.state.chats.map((c) => c.id)).toEqual(first)
  })

  it('that failed shows its error as a failed first load does', async () => {
    const failed = Promise.reject('База данных недоступна')
    failed.catch(() => {})
    const h = harness({ answers: { state: snapshot([]) }, early: early(failed) })
    await h.startPage()
    expect(h.page.state).toBeNull()
    expect(h.page.toast).toBe('База данных недоступна')
    expect(h.count('state')).toBe(0)
  })
})

describe('opening a chat', () => {
  it('shows its record only once what it waits for besides is in, and a later load does not wait again', async () => {
    let ready
    const waited = []
    const beforeChat = () => {
      waited.push('asked')
      return waited.length === 1 ? new Promise((r) => (ready = r)) : Promise.resolve()
    }
    const h = harness({
      answers: { state: snapshot([chat('a')], { active_chat: 'a' }), chat: { chat: chat('a'), messages: [] } },
      beforeChat,
    })
    const started = h.startPage()
    await tick()
    expect(h.count('chat')).toBe(1) // asked for alongside, not after
    expect(h.page.data).toBeNull()
    ready()
    await started
    expect(h.page.data.chat.id).toBe('a')
    await h.emit({ type: 'changed', what: 'chat' })
    expect(h.count('chat')).toBe(2)
    expect(h.page.data.chat.id).toBe('a')
  })
})

describe('live reply', () => {
  const start = { type: 'start', chat: 'a', model: 'm', harness: 'hux', at: 1000 }

  it('gathers text of its own chat only and is replaced by a newer start', async () => {
    const h = harness({ answers: { state: snapshot([chat('a'), chat('b')]) } })
    h.onCoreEvent(() => {})
    await h.startPage()
    await h.emit(start)
    await h.emit({ type: 'text', chat: 'a', text: 'При' })
    await h.emit({ type: 'text', chat: 'b', text: 'чужое' })
    await h.emit({ type: 'text', chat: 'a', text: 'вет' })
    expect(h.page.live).toEqual({ ...start, text: 'Привет' })
    await h.emit({ ...start, chat: 'b', at: 2000 })
    expect(h.page.live).toEqual({ ...start, chat: 'b', at: 2000, text: '' })
  })

  it.each([
    ['a stored assistant answer newer than the start clears it', 'a', 'assistant', 1500, null],
    ['an older assistant answer keeps it', 'a', 'assistant', 900, 'x'],
    ['a newer user message keeps it', 'a', 'user', 1500, 'x'],
    ["another chat's newer answer keeps it", 'b', 'assistant', 1500, 'x'],
  ])('changed "chat": %s', async (_, open, role, created, expected) => {
    const h = harness({
      answers: {
        state: snapshot([chat('a'), chat('b')], { active_chat: open }),
        chat: ({ id }) => ({ chat: chat(id), messages: [{ id: 'm1', role, created }] }),
      },
    })
    await h.startPage()
    await h.emit(start)
    await h.emit({ type: 'text', chat: 'a', text: 'x' })
    await h.emit({ type: 'changed', what: 'chat' })
    expect(h.page.live?.text ?? null).toBe(expected)
  })
})

describe('reloads', () => {
  it('a changed "chat" during a chat load gives exactly one further load', async () => {
    const h = harness({
      answers: { state: snapshot([chat('a')], { active_chat: 'a' }), chat: { chat: chat('a'), messages: [] } },
    })
    await h.startPage()
    expect(h.count('chat')).toBe(1)
    h.hold('chat')
    h.deliver({ type: 'changed', what: 'chat' })
    h.deliver({ type: 'changed', what: 'chat' })
    h.deliver({ type: 'changed', what: 'chat' })
    await tick()
    expect(h.count('chat')).toBe(2)
    h.release('chat')
    await tick()
    expect(h.count('chat')).toBe(3)
    h.release('chat')
    await tick()
    expect(h.count('chat')).toBe(3)
  })

  it('a deleted open chat empties the record without asking for it', async () => {
    let chats = [chat('a'), chat('b')]
    const h = harness({
      answers: { state: () => snapshot(chats, { active_chat: 'a' }), chat: { chat: chat('a'), messages: [] } },
    })
    await h.startPage()
    expect(h.page.data).not.toBeNull()
    chats = [chat('b')]
    await h.emit({ type: 'changed', what: 'chats' })
    expect(h.page.data).toBeNull()
    expect(h.page.chatId).toBe('a')
    expect(h.count('chat')).toBe(1)
  })

  it('drops a chat record that arrives after the user left that chat', async () => {
    const h = harness({
      answers: { state: snapshot([chat('a'), chat('b')], { active_chat: '' }), chat: ({ id }) => ({ chat: chat(id) }) },
    })
    await h.startPage()
    h.hold('chat')
    const opening = h.openChat('a')
    h.closeChat()
    h.release('chat')
    await opening
    expect(h.page.chatId).toBeNull()
    expect(h.page.data).toBeNull()
  })

  it('"usage" reloads nothing; other kinds reload the snapshot; "chats" also the chat', async () => {
    const h = harness({
      answers: { state: snapshot([chat('a')], { active_chat: 'a' }), chat: { chat: chat('a'), messages: [] } },
    })
    await h.startPage()
    const before = [h.count('state'), h.count('chat')]
    await h.emit({ type: 'changed', what: 'usage' })
    await h.emit({ type: 'attention', chat: 'a', title: 't', text: 'x' })
    expect([h.count('state'), h.count('chat')]).toEqual(before)
    await h.emit({ type: 'changed', what: 'models' })
    expect([h.count('state'), h.count('chat')]).toEqual([before[0] + 1, before[1]])
    await h.emit({ type: 'changed', what: 'chats' })
    expect([h.count('state'), h.count('chat')]).toEqual([before[0] + 2, before[1] + 1])
  })

  it('keeps the last snapshot and shows a toast when a reload fails', async () => {
    let fail = false
    const h = harness({ answers: { state: () => (fail ? new Error('Нет связи с приложением') : snapshot([chat('a')])) } })
    await h.startPage()
    fail = true
    await h.emit({ type: 'changed', what: 'chats' })
    expect(h.page.state.chats[0].id).toBe('a')
    expect(h.page.toast).toBe('Нет связи с приложением')
  })
})

describe('phone settings', () => {
  it('stay on the phone and are laid over every snapshot', async () => {
    const storage = guardedMemory()
    const h = harness({
      transport: 'phone',
      storage,
      answers: { state: snapshot([chat('a', { unread: true })], { chat_view: 'computer', side: 'wide' }) },
    })
    await h.startPage()
    // never set on this phone: null, whatever the computer has
    expect(h.page.state.settings.chat_view).toBeNull()
    expect(h.page.chatId).toBeNull()

    await expect(h.callCore('setting', { key: 'chat_view', value: 'projects' })).resolves.toBeNull()
    expect(h.page.state.settings.chat_view).toBe('projects')
    expect(storage.get('set:chat_view')).toBe('projects')
    expect(h.count('setting')).toBe(0)

    await h.emit({ type: 'changed', what: 'settings' })
    expect(h.page.state.settings.chat_view).toBe('projects')
    expect(h.page.state.settings.side).toBeNull()
  })

  it('choosing a chat marks it read on the computer and survives a reload of the page', async () => {
    const storage = guardedMemory()
    const answers = { state: snapshot([chat('a', { unread: true })]), chat: { chat: chat('a'), messages: [] } }
    const first = harness({ transport: 'phone', storage, answers })
    await first.startPage()
    await first.openChat('a')
    await tick()
    expect(first.calls).toContainEqual(['chats_unread', { ids: ['a'], on: false }])
    expect(first.count('setting')).toBe(0)

    const again = harness({ transport: 'phone', storage, answers })
    await again.startPage()
    expect(again.page.chatId).toBe('a')
    // the open chat came back unread in the snapshot: cleared there and on the computer
    expect(again.page.state.chats[0].unread).toBe(false)
    expect(again.calls.filter(([m]) => m === 'chats_unread').length).toBeGreaterThan(0)
  })

  it('leaves the unread mark of a hidden page alone', async () => {
    const storage = guardedMemory({ 'set:active_chat': 'a' })
    const h = harness({
      transport: 'phone',
      storage,
      visible: false,
      answers: { state: snapshot([chat('a', { unread: true })]), chat: { chat: chat('a'), messages: [] } },
    })
    await h.startPage()
    h.calls.length = 0
    await h.reloadState()
    expect(h.page.state.chats[0].unread).toBe(true)
    expect(h.count('chats_unread')).toBe(0)
  })

  it('on the desktop a setting goes to the core', async () => {
    const h = harness({ answers: { setting: null } })
    await h.callCore('setting', { key: 'chat_view', value: 'projects' })
    expect(h.calls).toEqual([['setting', { key: 'chat_view', value: 'projects' }]])
  })
})

describe('toast', () => {
  it('shows an error by its message, replaces an earlier toast and clears after 7 s', () => {
    vi.useFakeTimers()
    const h = harness()
    const undo = () => {}
    h.showToast('Первое')
    vi.advanceTimersByTime(5000)
    h.showToast(new Error('Второе'), undo)
    expect(h.page.toast).toBe('Второе')
    vi.advanceTimersByTime(5000)
    expect(h.page.toast).toBe('Второе')
    vi.advanceTimersByTime(2000)
    expect(h.page.toast).toBe('')
    expect(h.page.undo).toBe(undo)
  })
})
