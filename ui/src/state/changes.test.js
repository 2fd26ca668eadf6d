import { describe, expect, it } from 'vitest'
import {
  changesSummary,
  createChangesLoader,
  failedPulls,
  pullLine,
  pullsLabel,
  patchLines,
  stoppedRunning,
  tone,
} from './changes.js'

const pull = (over) => ({
  number: 7,
  title: 'Поиск',
  url: 'u',
  branch: 'b',
  state: 'open',
  review: '',
  passed: 0,
  failed: 0,
  pending: 0,
  added: 0,
  removed: 0,
  current: false,
  linked: false,
  ...over,
})

describe('patch lines', () => {
  it('numbers a hunk from its header and keeps only the function name', () => {
    const lines = patchLines('@@ -10,3 +10,4 @@ function load()\n ctx\n-old\n+new1\n+new2\n\\ No newline at end of file\n')
    expect(lines).toEqual([
      { n: null, text: 'function load()', kind: 'hunk' },
      { n: 10, text: 'ctx', kind: 'context' },
      { n: 11, text: 'old', kind: 'removed' },
      { n: 11, text: 'new1', kind: 'added' },
      { n: 12, text: 'new2', kind: 'added' },
      { n: null, text: 'Без перевода строки в конце', kind: 'hunk' },
    ])
  })
  it('counts from 1 without a header', () => {
    expect(patchLines('+a\n+b\n').map((l) => l.n)).toEqual([1, 2])
    expect(patchLines('Двоичный файл или только права')).toEqual([
      { n: null, text: 'Двоичный файл или только права', kind: 'hunk' },
    ])
  })
  // Each patch's rows as [number, text]; a bare header shows ⋯ only over lines left out.
  it.each([
    ['a change at the first line', '@@ -1,2 +1,2 @@\n-a\n+b\n c\n', [[1, 'a'], [1, 'b'], [2, 'c']]],
    ['a new file', '@@ -0,0 +1,2 @@\n+a\n+b\n', [[1, 'a'], [2, 'b']]],
    ['a deleted file', '@@ -1 +0,0 @@\n-a\n', [[1, 'a']]],
    ['lines left out above', '@@ -5,2 +5,2 @@\n x\n-y\n+z\n', [[null, '⋯'], [5, 'x'], [6, 'y'], [6, 'z']]],
    [
      'a second hunk after a gap',
      '@@ -1,2 +1,2 @@\n a\n-b\n+c\n@@ -9,2 +9,2 @@\n d\n-e\n+f\n',
      [[1, 'a'], [2, 'b'], [2, 'c'], [null, '⋯'], [9, 'd'], [10, 'e'], [10, 'f']],
    ],
    [
      'hunks without context, one right after the other',
      '@@ -2,0 +3 @@\n+a\n@@ -3 +4 @@\n-b\n+c\n',
      [[null, '⋯'], [3, 'a'], [3, 'b'], [4, 'c']],
    ],
    ['an insertion at the very top', '@@ -0,0 +1 @@\n+a\n@@ -3 +4 @@\n-b\n+c\n', [[1, 'a'], [null, '⋯'], [3, 'b'], [4, 'c']]],
    ['the function name at the top', '@@ -1 +1 @@ main()\n+x\n', [[null, 'main()'], [1, 'x']]],
  ])('%s', (_, patch, rows) => {
    expect(patchLines(patch).map((l) => [l.n, l.text])).toEqual(rows)
  })
})

describe('requests', () => {
  it('takes the first tone that applies', () => {
    const cases = [
      [{ state: 'merged', failed: 1 }, 'merged'],
      [{ state: 'closed', review: 'changes' }, 'closed'],
      [{ state: 'draft', failed: 1 }, 'bad'],
      [{ review: 'changes' }, 'bad'],
      [{ state: 'draft', pending: 2 }, 'draft'],
      [{ pending: 1, passed: 3 }, 'wait'],
      [{ passed: 3 }, 'good'],
    ]
    for (const [over, want] of cases) expect(tone(pull(over)), JSON.stringify(over)).toBe(want)
  })
  it('labels the featured request, else counts', () => {
    const bad = pull({ current: true, failed: 1, review: 'changes' })
    expect(pullsLabel({ host: 'github', list: [pull({ number: 9 }), bad] })).toBe('PR #7: Поиск, открыт, проверки: упало 1')
    expect(pullsLabel({ host: 'gitlab', list: [pull({ linked: true, state: 'merged', passed: 2 })] })).toBe(
      'MR !7: Поиск, слит, проверки прошли',
    )
    expect(pullsLabel({ host: 'github', list: [pull(), pull()] })).toBe('Запросы на слияние: 2')
    expect(pullLine(bad, 'github')).toBe('#7 · открыт · просят правки · проверки: упало 1')
    expect(pullLine(pull({ number: 0, pending: 2 }), 'gitlab')).toBe('открыт · проверки идут: 2')
  })
  it('stands a failure in for an answer, and sees the run end', () => {
    expect(failedPulls('нет', 5)).toEqual({ host: 'x', branch: '', list: [], error: 'нет', at: 5 })
    expect(stoppedRunning(['a', 'b'], ['b'], 'a')).toBe(true)
    expect(stoppedRunning(['b'], ['b'], 'a')).toBe(false)
    expect(stoppedRunning([], ['a'], 'a')).toBe(false)
  })
  it('sums the changes under the branch', () => {
    expect(changesSummary({ branch: '', files: [{ added: 2, removed: 1 }, { added: 3, removed: 0 }] })).toBe(
      'без ветки · +5 −1',
    )
    expect(changesSummary({ branch: 'main', files: [] })).toBe('main')
  })
})

describe('changes loader', () => {
  const deferred = () => {
    let resolve
    const promise = new Promise((r) => (resolve = r))
    return { promise, resolve }
  }
  it('loads once more after a running load when asked meanwhile, dropping another project', async () => {
    let current = 'p1'
    const asks = []
    const shown = []
    const loader = createChangesLoader({
      call: (id) => {
        const d = deferred()
        asks.push({ id, d })
        return d.promise
      },
      project: () => current,
      apply: (r) => shown.push(r),
    })
    const first = loader.load()
    loader.load()
    loader.load()
    expect(asks.length).toBe(1)
    current = 'p2'
    asks[0].d.resolve({ files: ['old'] })
    await Promise.resolve()
    await new Promise((r) => setTimeout(r, 0))
    expect(asks.map((a) => a.id)).toEqual(['p1', 'p2'])
    asks[1].d.resolve({ files: ['new'] })
    await first
    expect(shown).toEqual([{ project: 'p2', answer: { files: ['new'] } }])
  })
})
