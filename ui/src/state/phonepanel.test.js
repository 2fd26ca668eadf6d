import { describe, expect, it } from 'vitest'
import { codeExpired, joinedName, qrParts, seenLine } from './phonepanel.js'

describe('the phone panel', () => {
  it('writes a last visit with the month in the genitive and a two-digit time', () => {
    expect(seenLine(new Date(2024, 4, 3, 8, 0).getTime())).toBe('Заходил 3 мая в 08:00')
    expect(seenLine(new Date(2025, 11, 12, 14, 5).getTime())).toBe('Заходил 12 декабря в 14:05')
  })

  it('splits the QR text into its size and path data', () => {
    expect(qrParts('21 M0 0h1v1h-1zM1 0h1v1h-1z')).toEqual({ n: 21, path: 'M0 0h1v1h-1zM1 0h1v1h-1z' })
    expect(qrParts('')).toEqual({ n: 0, path: '' })
  })

  it('names the first device that was not known before', () => {
    const devices = [
      { id: 'a', name: 'iPhone' },
      { id: 'b', name: 'Android' },
    ]
    expect(joinedName(['a'], devices)).toBe('Android')
    expect(joinedName(['a', 'b'], devices)).toBe('')
  })

  it('wants a fresh code only while access is on and the code has expired', () => {
    expect(codeExpired({ on: true, until: 1000 }, 1001)).toBe(true)
    expect(codeExpired({ on: true, until: 1000 }, 1000)).toBe(false)
    expect(codeExpired({ on: false, until: 0 }, 1001)).toBe(false)
    expect(codeExpired(null, 1001)).toBe(false)
  })
})
