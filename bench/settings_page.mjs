// The settings window over a large state against an empty one, in one run: the time from
// Ctrl+, to the dialog's first paint, the longest main-thread task meanwhile, and the time
// until every model's row is in the list, the median of several openings each. The large
// state has 100 models, 50 harnesses of 50 skills each besides the built-in ones, and 50
// connections. Only the chosen section is made, and a long list shows its first rows at once
// and the rest when the page is idle, so the first paint should stay within twice the empty
// state's (or 60 ms).
//
//   node bench/settings_page.mjs      (RUNS=9 by default; needs the e2e test server, built
//                                      by `make test-e2e`, or TOVO_E2E_SERVER)
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { register } from 'node:module'
import { join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const root = fileURLToPath(new URL('..', import.meta.url))
process.env.TOVO_E2E_SERVER ||= join(root, 'build/address/tests/e2e/tovo_e2e_server')
if (!existsSync(process.env.TOVO_E2E_SERVER)) {
  console.log('settings page bench: no test server; build it with `make test-e2e`')
  process.exit(0)
}
// The test harness imports playwright-core, which the page's packages hold.
const playwright = pathToFileURL(join(root, 'ui/node_modules/playwright-core/index.mjs')).href
register(
  'data:text/javascript,' +
    encodeURIComponent(
      `export async function resolve(s, c, next) { return next(s === 'playwright-core' ? ${JSON.stringify(playwright)} : s, c) }`,
    ),
)
const { launch, openPage, startServer } = await import('../tests/e2e/harness.js')
const runs = Number(process.env.RUNS || 9)
const everything = join(root, 'tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js')

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

// Fills the core: real records made once through the methods, then copied in the database.
async function fill(server) {
  const model = await server.call('model_add', {
    model: { name: 'Модель', kind: 'server', protocol: 'openai', auth: 'none', base_url: server.models, model: 'm', efforts: ['low', 'high'] },
    key: '',
  })
  const { link } = await server.call('link_save', {
    link: { name: 'Сервер', kind: 'stdio', command: `node '${everything}' stdio` },
    token: '',
  })
  const sql = ['PRAGMA busy_timeout=10000;', 'BEGIN;']
  const q = (v) => "'" + JSON.stringify(v).replaceAll("'", "''") + "'"
  for (let i = 1; i < 100; i++) {
    const id = 'm' + String(i).padStart(31, '0')
    sql.push(`INSERT INTO models VALUES('${id}', ${q({ ...model, id, name: 'Модель ' + i })}, ${i});`)
  }
  for (let i = 1; i < 50; i++) {
    const id = 'l' + String(i).padStart(31, '0')
    sql.push(`INSERT INTO connections VALUES('${id}', ${q({ ...link, id, name: 'Сервер ' + i })}, ${i});`)
  }
  sql.push('COMMIT;')
  execFileSync('sqlite3', [join(server.root, 'data', 'tovo-code.db'), sql.join('\n')])
  for (let h = 0; h < 50; h++) {
    const dir = join(server.root, 'harnesses', 'h' + h)
    for (let s = 0; s < 50; s++) {
      mkdirSync(join(dir, 'skills', 's' + s), { recursive: true })
      writeFileSync(join(dir, 'skills', 's' + s, 'SKILL.md'), `---\nname: навык-${s}\ndescription: Навык ${s}\n---\n`)
    }
    await server.call('harness_save', { harness: { name: 'Обвязка ' + h, path: dir } })
  }
  const state = await server.call('state')
  return { models: state.models.length, harnesses: state.harnesses.length, links: state.links.length }
}

// One opening: ms from the key to the frame after the dialog appeared, the longest task, and
// ms until the list holds `rows` rows.
async function open(page, rows = 0) {
  const result = await page.evaluate(
    (rows) =>
      new Promise((resolve) => {
        let longest = 0
        const tasks = new PerformanceObserver((list) => {
          for (const e of list.getEntries()) longest = Math.max(longest, e.duration)
        })
        tasks.observe({ type: 'longtask' })
        const start = performance.now()
        let all = rows === 0 ? 0 : null
        const count = new MutationObserver(() => {
          if (document.querySelectorAll('.settings-body .set-row').length < rows) return
          all = performance.now() - start
          count.disconnect()
        })
        if (rows) count.observe(document.body, { childList: true, subtree: true })
        const seen = new MutationObserver(() => {
          if (!document.querySelector('.settings-nav')) return
          seen.disconnect()
          requestAnimationFrame(() =>
            setTimeout(() => {
              const paint = performance.now() - start
              setTimeout(() => {
                for (const e of tasks.takeRecords()) longest = Math.max(longest, e.duration)
                tasks.disconnect()
                const whole = () => (all === null ? setTimeout(whole, 20) : resolve({ paint, longest, all }))
                whole()
              }, 100)
            }),
          )
        })
        seen.observe(document.body, { childList: true, subtree: true })
        window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true }))
      }),
    rows,
  )
  await page.keyboard.press('Escape')
  await page.waitForSelector('.settings-nav', { state: 'detached' })
  return result
}

async function measure(browser, url, rows = 0) {
  const { page, context } = await openPage(browser, url)
  const paint = []
  const longest = []
  const all = []
  await open(page, rows) // warm-up: the first opening compiles the component
  for (let i = 0; i < runs; i++) {
    const r = await open(page, rows)
    paint.push(r.paint)
    longest.push(r.longest)
    all.push(r.all)
  }
  await context.close()
  return { paint: median(paint), longest: median(longest), all: median(all) }
}

const server = await startServer()
const browser = await launch()
try {
  const empty = await measure(browser, server.url)
  const size = await fill(server)
  const full = await measure(browser, server.url, size.models)
  const fmt = (n) => n.toFixed(1) + ' ms'
  console.log(`state: ${size.models} models, ${size.harnesses} harnesses, ${size.links} connections; median of ${runs}`)
  console.log(`first paint      empty ${fmt(empty.paint)}  full ${fmt(full.paint)}  ratio ${(full.paint / empty.paint).toFixed(2)}`)
  console.log(
    `longest task     empty ${fmt(empty.longest)}  full ${fmt(full.longest)}` +
      '  (tasks under 50 ms are not reported by the browser and count as 0)',
  )
  console.log(`every model row  full ${fmt(full.all)}`)
} finally {
  await browser.close()
  await server.stop()
}
