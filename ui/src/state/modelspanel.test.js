import { describe, expect, it } from 'vitest'
import { capsText, modelLine } from './modelspanel.js'

describe('models section', () => {
  it.each([
    [{ chat: true, tools: false }, 'чат · инструменты: нет · изображения: не проверено'],
    [{ chat: true, tools: true, vision: true }, 'чат · инструменты · изображения'],
    [null, 'чат: не проверено · инструменты: не проверено · изображения: не проверено'],
    [{ chat: false, tools: null, vision: false }, 'чат: нет · инструменты: не проверено · изображения: нет'],
  ])('capabilities %j read "%s"', (caps, text) => {
    expect(capsText(caps)).toBe(text)
  })

  it('puts the account before the capabilities', () => {
    expect(modelLine({ account: 'openai', caps: { chat: true, tools: true, vision: false } })).toBe(
      'openai · чат · инструменты · изображения: нет',
    )
  })
})
