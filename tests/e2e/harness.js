// What the browser tests share: the test server over the real core, headless Chromium, and
// direct core calls for setting the scene.
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

export const SERVER = process.env.TOVO_E2E_SERVER ?? ''
export const ARTIFACTS = process.env.TOVO_E2E_ARTIFACTS ?? join(tmpdir(), 'tovo-e2e-artifacts')

// Starts the test server over a data folder; resolves with the child, its address and the
// port of its scripted probe-answering model service once it listens. `env` adds to the
// server's environment.
async function spawnServer(data, root, env) {
  const child = spawn(SERVER, [data], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, TOVO_CODE_DATA: data, HOME: root, TOVO_IMPORT_HOME: root, ...env },
  })
  let models = 0
  const port = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout })
    lines.on('line', (line) => {
      const m = /^(port|models) (\d+)$/.exec(line.trim())
      if (m?.[1] === 'models') models = Number(m[2])
      else if (m) resolve(Number(m[2]))
    })
    child.on('exit', (code) => reject(new Error('the test server ended with ' + code)))
  })
  return { child, url: `http://127.0.0.1:${port}`, models }
}

async function end(child, signal) {
  if (child.exitCode !== null || child.signalCode !== null) return
  const ended = new Promise((resolve) => child.once('exit', resolve))
  child.kill(signal)
  await ended
}

// Starts the server over a fresh data folder; resolves when it listens. `env` adds to the
// server's environment.
export async function startServer({ env = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tovo-e2e-'))
  const data = join(root, 'data')
  let { child, url, models } = await spawnServer(data, root, env)
  const server = {
    url,
    root,
    // The probe-answering model service: its OpenAI-style base address, and holding its answers.
    models: `http://127.0.0.1:${models}/v1`,
    holdModels: (on) => fetch(`${server.url}/test/models/${on ? 'hold' : 'release'}`, { method: 'POST' }),
    // A folder for a project, made under this run's temporary folder.
    folder(name) {
      const path = join(root, 'projects', name)
      mkdirSync(path, { recursive: true })
      return path
    },
    call: (method, args = {}) => call(server.url, method, args),
    // The scripted model service: GET without a body, POST with one.
    mock: (what, body) => mock(server.url, what, body),
    // Kills the server without a chance to clean up and starts it again over the same data
    // folder, as after a crash; the address changes.
    async restart() {
      await end(child, 'SIGKILL')
      ;({ child, url: server.url } = await spawnServer(data, root, env))
    },
    async stop() {
      await end(child, 'SIGTERM')
      rmSync(root, { recursive: true, force: true })
    },
  }
  return server
}

export async function mock(url, what, body) {
  const res = await fetch(`${url}/mock/${what}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) })
  const answer = await res.json()
  if (answer.error) throw new Error(answer.error)
  return answer.ok
}

export async function call(url, method, args = {}) {
  const res = await fetch(`${url}/call/${method}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(args),
  })
  const body = await res.json()
  if (body.error) throw new Error(body.error)
  return body.ok
}

// How long a test waits for anything before it takes it for a hang: a bound against a hang
// only, since the page and the core run slowly on a loaded machine (as the core tests' own).
export const PATIENCE = 120_000

// Polls `check` until it holds; fails naming `what` after PATIENCE. The monotonic clock, as
// the tests' own limit (ui/test-limit.js).
export async function waitFor(check, what, limit = PATIENCE) {
  for (const until = performance.now() + limit; performance.now() < until; ) {
    if (await check()) return
    await new Promise((r) => setTimeout(r, 50))
  }
  if (await check()) return
  throw new Error('timed out waiting for ' + what)
}

// A toast lasts seconds, and on a loaded machine a look after the action can come when it is
// gone. From this call on every toast text is kept in the page; the returned function waits
// until one containing `text` has been shown.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.shownToasts = []
    const keep = () => {
      const text = document.querySelector('.toasts')?.textContent?.trim()
      if (text && window.shownToasts.at(-1) !== text) window.shownToasts.push(text)
    }
    new MutationObserver(keep).observe(document.documentElement, { subtree: true, childList: true, characterData: true })
  })
  return (text, timeout = PATIENCE) =>
    page.waitForFunction((t) => window.shownToasts.some((s) => s.includes(t)), text, { timeout })
}

// The arguments of the next call of a method the page sends.
export const nextCall = (page, method) =>
  page.waitForRequest((r) => r.url().endsWith('/call/' + method)).then((r) => r.postDataJSON())

// Pages run with reduced motion unless a context asks otherwise: the walking pet of an open
// chat repaints without end, about a sixth of a core per page here. The browser looks up no
// name but localhost (every other name "not found", before any look-up leaves it), and its own
// services (updates, safe browsing, metrics, reports) stay off: the tests
// reach nothing beyond this machine. Tests open a context each, so the renderer
// Chromium keeps started for the next page of the last context is never used: not starting it
// saves about half a second of processor per context.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-domain-reliability',
      '--disable-client-side-phishing-detection',
      '--safebrowsing-disable-auto-update',
      '--metrics-recording-only',
      '--no-pings',
      '--no-first-run',
      '--disable-features=SpareRendererForSitePerProcess',
    ],
  })
  const newContext = browser.newContext.bind(browser)
  // Every wait for an element or an action is a bound against a hang only: twice Playwright's
  // own 30 s, which a loaded machine came close to.
  browser.newContext = async (options = {}) => {
    const context = await newContext({ reducedMotion: 'reduce', ...options })
    context.setDefaultTimeout(PATIENCE)
    return context
  }
  return browser
}

// A page of the app at a size, loaded until the first snapshot arrived.
export async function openPage(browser, url, { width = 1280, height = 800, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, locale: 'ru-RU' })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(e.message))
  await page.goto(url + '/')
  await page.waitForSelector('body[data-loaded="state"]')
  return { page, context, errors }
}

// A stand-in for the desktop shell's bridge, run in the page before its scripts: the "call"
// command goes to the test server, the server's events become the "core" event, and every
// command is recorded (window.__commands: "call:method" or the command; window.__invoked:
// {command, args}).
export function desktopBridge() {
  window.__commands = []
  window.__invoked = []
  window.__TOVO__ = {
    async invoke(command, args) {
      window.__commands.push(command === 'call' ? 'call:' + args.method : command)
      window.__invoked.push({ command, args })
      if (command === 'call') {
        const res = await fetch('/call/' + args.method, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify(args.args ?? {}),
        })
        const body = await res.json()
        if (body.error) throw body.error
        return body.ok
      }
      if (command === 'dialog:open') return window.__folder ?? null
      if (command === 'browser') return { tabs: [], active: null }
      return null
    },
    listen(event, handler) {
      if (event !== 'core') return () => {}
      const source = new EventSource('/events')
      source.onmessage = (m) => handler(JSON.parse(m.data))
      return () => source.close()
    },
  }
}

export function artifact(name) {
  mkdirSync(ARTIFACTS, { recursive: true })
  return join(ARTIFACTS, name)
}

// A Vite development server over tests/e2e/fixture, building the page's own sources; the
// `proxy` routes (Vite's server.proxy) send requests elsewhere. Resolves once it listens.
export async function fixtureServer(proxy = {}) {
  const modules = new URL('../../ui/node_modules/', import.meta.url)
  const { fileURLToPath } = await import('node:url')
  const { createServer } = await import(new URL('vite/dist/node/index.js', modules).href)
  const { default: vue } = await import(new URL('@vitejs/plugin-vue/dist/index.mjs', modules).href)
  const vite = await createServer({
    configFile: false,
    logLevel: 'error',
    root: fileURLToPath(new URL('fixture/', import.meta.url)),
    plugins: [vue()],
    resolve: { alias: [{ find: /^vue$/, replacement: fileURLToPath(new URL('vue/dist/vue.runtime.esm-bundler.js', modules)) }] },
    server: {
      host: '127.0.0.1',
      port: 0,
      strictPort: false,
      fs: { allow: [fileURLToPath(new URL('../../', import.meta.url))] },
      proxy,
    },
    optimizeDeps: { noDiscovery: true, include: [] },
  })
  await vite.listen()
  return vite
}
