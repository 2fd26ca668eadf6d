import { describe, expect, it } from 'vitest'
import { coalesce } from './coalesce.js'

// A run that waits until the test releases it.
function gatedRun() {
  const gates = []
  let runs = 0
  const run = () => {
    runs++
    return new Promise((resolve, reject) => gates.push({ resolve, reject }))
  }
  return { run, gates, runs: () => runs }
}

const tick = () => new Promise((r) => setTimeout(r, 0))

describe('coalesce', () => {
  it('folds any number of requests during a run into one more run', async () => {
    const g = gatedRun()
    const load = coalesce(g.run, () => {})
    const first = load()
    const second = load()
    load()
    load()
    expect(second).toBe(first)
    expect(g.runs()).toBe(1)
    g.gates[0].resolve()
    await tick()
    expect(g.runs()).toBe(2)
    g.gates[1].resolve()
    await first
    expect(g.runs()).toBe(2)
    // idle again: the next request starts a fresh run
    load()
    expect(g.runs()).toBe(3)
  })

  it('reports a failed run and still honours the repeat mark', async () => {
    const g = gatedRun()
    const errors = []
    const load = coalesce(g.run, (e) => errors.push(e))
    const done = load()
    load()
    g.gates[0].reject('Нет связи с приложением')
    await tick()
    g.gates[1].resolve()
    await expect(done).resolves.toBeUndefined()
    expect(errors).toEqual(['Нет связи с приложением'])
    expect(g.runs()).toBe(2)
  })

  it('does not repeat when nothing was asked during the run', async () => {
    const g = gatedRun()
    const load = coalesce(g.run, () => {})
    const done = load()
    g.gates[0].resolve()
    await done
    expect(g.runs()).toBe(1)
  })
})
