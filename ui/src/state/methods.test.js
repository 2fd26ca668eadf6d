// Every command method the page calls exists in the core's method table (core/src/api/api.cpp):
// a renamed or removed method would otherwise show only as a toast when a person clicks.
import { readFileSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'

const src = fileURLToPath(new URL('..', import.meta.url))
const api = fileURLToPath(new URL('../../../core/src/api/api.cpp', import.meta.url))

// The names of the core's method table: its rows read {"name", m_name}.
function coreMethods(text) {
  return new Set([...text.matchAll(/\{\s*"([a-z_]+)"\s*,\s*m_[a-z_]+\s*\}/g)].map((m) => m[1]))
}

// The arguments of the call whose '(' stands at `open`, split at its top-level commas.
function callArguments(text, open) {
  const args = []
  let depth = 0
  let quote = ''
  let start = open + 1
  for (let i = open + 1; i < text.length; i++) {
    const c = text[i]
    if (quote) {
      if (c === '\\') i++
      else if (c === quote) quote = ''
    } else if (c === "'" || c === '"' || c === '`') quote = c
    else if ('([{'.includes(c)) depth++
    else if (')]}'.includes(c)) {
      if (depth === 0) {
        args.push(text.slice(start, i).trim())
        return args
      }
      depth--
    } else if (c === ',' && depth === 0) {
      args.push(text.slice(start, i).trim())
      start = i + 1
    }
  }
  return args
}

const literal = (arg) => /^(['"])([a-z_]+)\1$/.exec(arg ?? '')?.[2]

// The method names a page file calls: literal first arguments of the page's call functions,
// and literals handed to a local function that passes one of its parameters on as the method.
export function calledMethods(text, callers = ['callCore', 'callOrToast']) {
  const names = new Set()
  const wrappers = []
  for (const caller of callers) {
    for (const m of text.matchAll(new RegExp(`\\b${caller}\\(`, 'g'))) {
      const open = m.index + m[0].length - 1
      const before = text.slice(Math.max(0, m.index - 9), m.index)
      if (/function\s*$/.test(before)) continue // the definition itself
      const first = callArguments(text, open)[0]
      const name = literal(first)
      if (name) {
        names.add(name)
        continue
      }
      // A parameter: the nearest enclosing function that takes it names the wrapper.
      const defs = [...text.slice(0, m.index).matchAll(/(?:function\s+(\w+)|(?:const|let)\s+(\w+)\s*=\s*(?:async\s*)?)\s*\(([^)]*)\)/g)]
      for (const def of defs.reverse()) {
        const params = def[3].split(',').map((p) => p.split('=')[0].trim())
        const index = params.indexOf(first)
        if (index >= 0) {
          wrappers.push({ name: def[1] ?? def[2], index })
          break
        }
      }
    }
  }
  for (const { name, index } of wrappers) {
    for (const m of text.matchAll(new RegExp(`\\b${name}\\(`, 'g'))) {
      const got = literal(callArguments(text, m.index + m[0].length - 1)[index])
      if (got) names.add(got)
    }
  }
  return names
}

function pageFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return pageFiles(path)
    return /\.(js|vue)$/.test(name) && !name.endsWith('.test.js') ? [path] : []
  })
}

describe('the methods the page calls', () => {
  it('finds literal calls and calls through a wrapper that passes its parameter on', () => {
    const text = `
      callCore('state'); callOrToast("chat_new", { a: 1 })
      async function start(name, method, args) { await step(name, () => callCore(method, args)) }
      start('all', 'import_run', { keys: [1, 2] }); start(x.id, 'import_file')
      const flip = (e, method) => callOrToast(method)
      flip($event, 'gateway', { on: f(a, b) })`
    expect([...calledMethods(text)].sort()).toEqual(['chat_new', 'gateway', 'import_file', 'import_run', 'state'])
  })

  it('are all in the core method table', () => {
    const table = coreMethods(readFileSync(api, 'utf8'))
    expect(table.size).toBeGreaterThan(50)
    const missing = []
    let found = 0
    for (const file of pageFiles(src)) {
      const text = readFileSync(file, 'utf8')
      // The page's own transport sends the unread mark without the call helpers.
      const callers = file.endsWith('page.js') ? ['callCore', 'callOrToast', 'send'] : undefined
      for (const name of calledMethods(text, callers)) {
        found++
        if (!table.has(name)) missing.push(`${file.slice(src.length)}: ${name}`)
      }
    }
    expect(found).toBeGreaterThan(50)
    expect(missing).toEqual([])
  })
})
