import { describe, expect, it } from 'vitest'
import { detectMode } from './mode.js'

const win = ({ bridge = false, remote = false, hash = '' }) => ({
  ...(bridge ? { __TOVO__: { invoke() {}, listen() {} } } : {}),
  document: { documentElement: { hasAttribute: (name) => remote && name === 'data-remote' } },
  location: { hash },
})

describe('mode', () => {
  it.each([
    ['main window', { bridge: true }, { transport: 'desktop', phone: false, notch: false }],
    ['notch window', { bridge: true, hash: '#notch' }, { transport: 'desktop', phone: false, notch: true }],
    ['phone', { remote: true, hash: '#key=abc' }, { transport: 'phone', phone: true, notch: false }],
    ['plain browser', {}, { transport: 'browser', phone: false, notch: false }],
    ['a fragment that only starts with #notch', { bridge: true, hash: '#notch2' }, { transport: 'desktop', phone: false, notch: false }],
  ])('%s', (_, w, expected) => {
    expect(detectMode(win(w))).toMatchObject(expected)
  })
})
