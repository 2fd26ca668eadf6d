// The page's memory under a long session: a loop of what a user does for an hour (new chats
// with streamed Markdown replies, screenshots sent along, stops, leaving chats, the panel's
// tabs, the settings, the usage pop-up, the palette), with old chats deleted as it goes so that what the page has to
// show stays the same size. After a garbage collection, the JS heap, the DOM nodes, the event
// listeners and the renderer's resident memory are taken after the first minute's worth of
// rounds and at the end; the end's resident memory must stay within 1.3 times the first. The
// JS heap is shown too, though it also holds what the browser's debugging connection records
// of every request (some kilobytes a round), and the DOM follows the length of the last reply.
//
//   ROUNDS=300 bench/page.sh   (default 240 rounds; the first 12 are the first minute)
import { readFileSync, readdirSync } from 'node:fs'
import { afterAll, beforeAll, expect, it } from 'vitest'
import { desktopBridge, launch, startServer } from '../tests/e2e/harness.js'

const ROUNDS = Number(process.env.ROUNDS) || 240
const FIRST_MINUTE = 12
const KEEP_CHATS = 4

let server
let browser
let page
let cdp
let model
let project
let picture // a 2560 × 1600 PNG, in Base64

const until = async (check, what) => {
  for (let i = 0; i < 1200; i++) {
    if (await check()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('timed out waiting for ' + what)
}

// Resident memory of this run's Chromium renderers, in MiB: the processes below this one
// whose command line says they render.
function rendererMiB() {
  const parents = new Map()
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
    } catch {
      // gone meanwhile
    }
  }
  const ours = (pid) => {
    for (let at = pid; at && at !== '1' && at !== '0'; at = parents.get(at)) if (at === String(process.pid)) return true
    return false
  }
  let kib = 0
  for (const pid of parents.keys()) {
    try {
      if (!ours(pid) || !readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue
      kib += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0)
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024
}

async function sample() {
  await cdp.send('HeapProfiler.collectGarbage')
  await cdp.send('HeapProfiler.collectGarbage')
  const { metrics } = await cdp.send('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  return { heapMiB: m.JSHeapUsedSize / 2 ** 20, nodes: m.Nodes, listeners: m.JSEventListeners, rssMiB: rendererMiB() }
}

const box = () => page.getByRole('textbox', { name: 'Поручение', exact: true })
const REPLY = [
  '## Итог\n\n',
  ...Array.from({ length: 60 }, (_, i) => `Слово ${i} с **выделением** и \`кодом\`. `),
  '\n\n| Файл | Строк | Итог |\n|---|---|---|\n| a.js | 10 | ок |\n| b.js | 20 | ок |\n\n',
  '```js\nconst x = 1\n```\n',
]

// One round: a new chat, a reply streamed to its end (every third one stopped midway), then a
// walk through the panels, the settings, the usage pop-up and the palette.
async function round(i, chats) {
  const chat = await server.call('chat_new', { project: project.id })
  await server.call('chat_text', { id: chat.id, title: 'Раунд ' + i, brief: '' })
  await server.call('set_model', { id: chat.id, model: model.id })
  chats.push(chat.id)
  await page.locator('.side-list .row-title', { hasText: 'Раунд ' + i }).first().click()
  await page.locator('.pane-title', { hasText: 'Раунд ' + i }).waitFor()
  const stop = i % 3 === 2
  await server.mock('reply', { pieces: REPLY, hold: stop, gap: 0 })
  if (i % 2 === 0) {
    await box().fill('Сделай отчёт ' + i)
    await box().press('Enter')
  } else {
    // A screenshot goes with every other message, as the core stores pasted pictures.
    const file = await server.call('attach', { name: 'снимок.png', data: picture })
    await server.call('send', { id: chat.id, text: 'Посмотри снимок ' + i, files: [file] })
  }
  if (stop) {
    await until(async () => (await server.mock('held')) === 1, 'the held answer')
    await page.getByRole('button', { name: 'Остановить' }).click()
    await server.mock('release', {})
  }
  await until(async () => !(await server.call('state')).running.includes(chat.id), 'the run to end')
  await page.locator('.msg.reply').first().waitFor()
  for (const tab of ['Изменения', 'Браузер', 'Задача']) await page.getByRole('tab', { name: tab }).click()
  await page.keyboard.press('Control+Comma')
  await page.locator('dialog[open]').waitFor()
  await page.keyboard.press('Escape')
  await page.locator('dialog[open]').waitFor({ state: 'detached' })
  await page.locator('.usage-button > button').click()
  await page.locator('.usage-button [role="dialog"]').waitFor()
  await page.keyboard.press('Escape')
  await page.keyboard.press('Control+Slash')
  await page.locator('dialog[open]').waitFor()
  await page.keyboard.press('Escape')
  await page.locator('dialog[open]').waitFor({ state: 'detached' })
  // Old chats go, as a user archives and deletes them: the list keeps its length.
  while (chats.length > KEEP_CHATS) await server.call('chats_delete', { ids: [chats.shift()] })
}

beforeAll(async () => {
  server = await startServer()
  project = await server.call('project_add', { path: server.folder('Память') })
  const base = await server.mock('base')
  const spec = { name: 'Тест', kind: 'server', protocol: 'openai', auth: 'none', base_url: base + '/v1', model: 'test' }
  model = await server.call('model_add', { model: spec, key: '' })
  await server.call('setting', { key: 'welcome', value: '1' })
  browser = await launch()
  // Motion on, as a user has it: the walking pet runs all the time.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'ru-RU', reducedMotion: 'no-preference' })
  await context.addInitScript(desktopBridge)
  page = await context.newPage()
  await page.goto(server.url + '/')
  await page.waitForSelector('body[data-loaded="state"]')
  picture = await page.evaluate(() => {
    const canvas = document.createElement('canvas')
    canvas.width = 2560
    canvas.height = 1600
    const g = canvas.getContext('2d')
    for (let x = 0; x < canvas.width; x += 40) {
      g.fillStyle = `hsl(${x % 360} 60% 50%)`
      g.fillRect(x, 0, 40, canvas.height)
    }
    return canvas.toDataURL('image/png').split(',')[1]
  })
  cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
})

afterAll(async () => {
  await browser?.close()
  await server?.stop()
})

it('keeps the page resident within 1.3 times its first minute over an hour-like session', async () => {
  const chats = []
  const started = Date.now()
  for (let i = 0; i < FIRST_MINUTE; i++) await round(i, chats)
  const first = await sample()
  for (let i = FIRST_MINUTE; i < ROUNDS; i++) await round(i, chats)
  const last = await sample()
  const f = (x) => x.toFixed(1)
  console.log(`memory_page: ${ROUNDS} rounds in ${Math.round((Date.now() - started) / 1000)} s`)
  for (const [key, unit] of [['heapMiB', 'MiB'], ['rssMiB', 'MiB'], ['nodes', ''], ['listeners', '']]) {
    console.log(`  ${key.padEnd(9)} after ${FIRST_MINUTE} rounds ${f(first[key])}${unit}, after ${ROUNDS}: ${f(last[key])}${unit} (${f(last[key] / first[key])}x)`)
  }
  expect(last.rssMiB / first.rssMiB).toBeLessThanOrEqual(1.3)
}, ROUNDS * 15_000)
