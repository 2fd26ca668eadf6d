import { beforeEach, describe, expect, it, vi } from 'vitest'

// The module keeps its chunk once loaded: each case starts from a fresh copy.
let mod
beforeEach(async () => {
  vi.resetModules()
  mod = await import('./renderer.js')
})

describe('the reply renderer chunk', () => {
  it('loads once however often it is asked for, and renders once in', async () => {
    const load = vi.fn(async () => ({ renderMarkdown: (t) => '<p>' + t + '</p>' }))
    expect(mod.renderer.value).toBeNull()
    await Promise.all([mod.loadRenderer(load), mod.loadRenderer(load)])
    await mod.loadRenderer(load)
    expect(load).toHaveBeenCalledTimes(1)
    expect(mod.renderer.value('x')).toBe('<p>x</p>')
  })

  it('a failed load is tried again on the next ask', async () => {
    const load = vi
      .fn()
      .mockRejectedValueOnce(new Error('chunk missing'))
      .mockResolvedValueOnce({ renderMarkdown: () => 'ok' })
    await expect(mod.loadRenderer(load)).rejects.toThrow('chunk missing')
    expect(mod.renderer.value).toBeNull()
    await mod.loadRenderer(load)
    expect(load).toHaveBeenCalledTimes(2)
    expect(mod.renderer.value()).toBe('ok')
  })

  it('the real chunk renders a reply', async () => {
    await mod.loadRenderer()
    expect(mod.renderer.value('**a**')).toContain('<strong>a</strong>')
  })
})
