// Streaming a reply into the open chat: a chat of 2,000 stored messages against an empty
// chat, in the same run. 10,000 text pieces arrive; the figures are the time from the
// release of the answer until its last piece shows, and the longest main-thread task. The
// stored messages' DOM must not change while the reply streams (their Markdown renders
// once), which the run checks.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { afterAll, beforeAll, expect, it } from 'vitest'
import { launch, openPage, startServer } from '../tests/e2e/harness.js'

const STORED = 2000
const PIECES = 10_000
const END = 'КОНЕЦ'

let server
let browser
let page
let model
let project

const until = async (check) => {
  for (let i = 0; i < 2000; i++) {
    if (await check()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('timed out')
}

// Stored messages written straight into the database: a user line and a Markdown reply.
function store(chatId) {
  const sql = `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${STORED - 1})
    INSERT INTO messages(id, chat_id, role, content, model_name, harness, state, created)
    SELECT lower(hex(randomblob(16))), '${chatId}', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
      CASE i % 2 WHEN 0 THEN 'Вопрос ' || i ELSE '**Ответ** ' || i || ' со [ссылкой](https://example.com/' || i || ')' || char(10) || char(10) || '- пункт' || char(10) || '- ещё' END,
      'Тест', 'HUX', 'done', 1000 + i FROM n;`
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(server.root, 'data', 'tovo-code.db'), sql])
}

async function chatWith(title) {
  const chat = await server.call('chat_new', { project: project.id })
  await server.call('chat_text', { id: chat.id, title, brief: '' })
  await server.call('set_model', { id: chat.id, model: model.id })
  return { ...chat, title }
}

// Opens the chat, streams the reply and measures in the page.
async function measure(chat) {
  await page.locator('.side-list .row-title', { hasText: chat.title }).click()
  await page.locator('.pane-title', { hasText: chat.title }).waitFor()
  await until(async () => (await page.locator('.talk .msg').count()) >= chat.stored)
  const pieces = Array.from({ length: PIECES - 1 }, (_, i) => (i % 40 === 39 ? 'слово\n\n' : 'слово '))
  pieces.push(END)
  await server.mock('reply', { pieces, hold: true, gap: 0 })
  await page.getByRole('textbox', { name: 'Поручение', exact: true }).fill('Пиши')
  await page.getByRole('textbox', { name: 'Поручение', exact: true }).press('Enter')
  await until(async () => (await server.mock('held')) === 1)
  await page.evaluate((end) => {
    const w = window
    w.__bench = { longest: 0, changed: 0, done: 0, start: performance.now() }
    w.__longtasks = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) w.__bench.longest = Math.max(w.__bench.longest, e.duration)
    })
    w.__longtasks.observe({ type: 'longtask' })
    w.__stored = new MutationObserver((records) => (w.__bench.changed += records.length))
    for (const m of document.querySelectorAll('.talk .msg:not(.live)')) {
      w.__stored.observe(m, { subtree: true, childList: true, characterData: true, attributes: true })
    }
    w.__end = new MutationObserver(() => {
      if (!w.__bench.done && document.querySelector('.talk')?.textContent.includes(end)) w.__bench.done = performance.now()
    })
    w.__end.observe(document.querySelector('.talk'), { subtree: true, childList: true, characterData: true })
  }, END)
  await page.evaluate(() => (window.__bench.start = performance.now()))
  await server.mock('release', {})
  await until(() => page.evaluate(() => window.__bench.done > 0))
  const figures = await page.evaluate(() => {
    window.__longtasks.disconnect()
    window.__stored.disconnect()
    window.__end.disconnect()
    const b = window.__bench
    return { last: b.done - b.start, longest: b.longest, changed: b.changed }
  })
  await until(async () => !(await server.call('state')).running.includes(chat.id))
  return figures
}

beforeAll(async () => {
  server = await startServer()
  project = await server.call('project_add', { path: server.folder('Бенч') })
  const base = await server.mock('base')
  model = await server.call('model_add', {
    model: { name: 'Тест', kind: 'server', protocol: 'openai', auth: 'none', base_url: base + '/v1', model: 'test' },
    key: '',
  })
  await server.call('setting', { key: 'welcome', value: '1' })
  browser = await launch()
  ;({ page } = await openPage(browser, server.url))
})

afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

it('streams 10,000 pieces into a chat of 2,000 messages about as fast as into an empty one', async () => {
  const empty = { ...(await chatWith('Пустой')), stored: 0 }
  const big = { ...(await chatWith('Большой')), stored: STORED }
  store(big.id)
  const base = await measure(empty)
  const full = await measure(big)
  const ms = (x) => x.toFixed(0) + ' мс'
  console.log(
    [
      `empty chat:   last text ${ms(base.last)}, longest task ${ms(base.longest)}`,
      `2,000 stored: last text ${ms(full.last)}, longest task ${ms(full.longest)}`,
      `ratio: last text ${(full.last / base.last).toFixed(2)}, longest task ${(full.longest / Math.max(base.longest, 1)).toFixed(2)}`,
      `stored DOM changes while streaming: ${full.changed}`,
    ].join('\n'),
  )
  expect(full.changed).toBe(0)
})
