// The subscription sign-in panel mounted alone (the page's own sources through a Vite
// development server whose core calls go to the test server), with the real Claude Code
// started without a network of its own, and a scripted stand-in for a signed-in account.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { homedir, tmpdir } from 'node:os'
import { join } from 'node:path'
import { SERVER, fixtureServer, launch, startServer, PATIENCE } from './harness.js'

const cache = process.env.TOVO_AGENT_CACHE ?? join(homedir(), '.cache/tovo/agents')
const CLAUDE = join(cache, 'node_modules/@anthropic-ai/claude-code/bin/claude.exe')

// A folder of programs for PATH: `claude` as given (a shell script body).
function programs(claude) {
  const dir = mkdtempSync(join(tmpdir(), 'tovo-e2e-programs-'))
  if (claude) {
    writeFileSync(join(dir, 'claude'), '#!/bin/sh\n' + claude)
    chmodSync(join(dir, 'claude'), 0o755)
  }
  return dir
}

// Claude Code signed in with "max", offering one main and one older model, as a stand-in:
// the real program needs its vendor's backend to be signed in.
const SIGNED_IN = `if [ "$1" = auth ]; then
  echo '{"loggedIn":true,"authMethod":"claude.ai","email":"a@b.example","subscriptionType":"max"}'
  exit 0
fi
read line
echo '{"type":"control_response","response":{"subtype":"success","request_id":"start","response":{"models":[{"value":"sonnet","resolvedModel":"claude-sonnet-4-5","displayName":"Sonnet"},{"value":"claude-3-opus","displayName":"Opus 3"}]}}}'
cat >/dev/null
`

describe.skipIf(!SERVER)('subscription sign-in panel', () => {
  let vite
  let browser
  let server
  let page
  let dir

  async function open(claude, env = {}) {
    dir = programs(claude)
    server = await startServer({ env: { PATH: `${dir}:/usr/bin:/bin`, ...env } })
    vite = await fixtureServer({ '/call': server.url, '/events': server.url })
    const context = await browser.newContext({ viewport: { width: 800, height: 700 }, locale: 'ru-RU' })
    page = await context.newPage()
    await page.goto(vite.resolvedUrls.local[0] + 'account.html')
    await page.waitForFunction(() => typeof window.showPanel === 'function')
  }
  const show = () => page.evaluate(() => window.showPanel())
  const card = (name) => page.getByRole('group', { name, exact: true })

  beforeAll(async () => {
    browser = await launch()
  })

  afterEach(async () => {
    await page?.context().close()
    await vite?.close()
    await server?.stop()
    if (dir) rmSync(dir, { recursive: true, force: true })
  })

  afterAll(async () => {
    await browser?.close()
  })

  it('offers the download of a program that is not installed', async () => {
    await open(null)
    await show()
    for (const [name, program] of [['Claude', 'Claude Code'], ['ChatGPT', 'Codex']]) {
      await card(name).getByText('Нужна программа ' + program).waitFor()
      expect(await card(name).getByRole('button').allTextContents()).toEqual(['Скачать'])
    }
    await page.getByText('Вход и ключи держат официальные программы Claude Code и Codex').waitFor()
  })

  it.skipIf(!existsSync(CLAUDE))('signs in with the real Claude Code, takes a code, and cancels when closed', async () => {
    const home = mkdtempSync(join(tmpdir(), 'tovo-e2e-claude-home-'))
    mkdirSync(home, { recursive: true })
    await open(`export HOME='${home}'\nexec bwrap --unshare-net --dev-bind / / '${CLAUDE}' "$@"\n`)
    await show()
    const claude = card('Claude')
    await claude.getByText('По вашей подписке, без ключа').waitFor({ timeout: PATIENCE })
    await claude.getByRole('button', { name: 'Войти' }).click()
    await claude.getByText('Жду подтверждения').waitFor({ timeout: PATIENCE })
    await claude.getByText('Завершите вход в браузере').waitFor()
    await claude.getByRole('button', { name: 'Страница не открылась' }).waitFor({ timeout: PATIENCE })
    const send = claude.getByRole('button', { name: 'Отправить' })
    const field = claude.getByLabel('Если страница показала код')
    expect(await field.getAttribute('autocomplete')).toBe('off')
    await field.fill('   ')
    expect(await send.isDisabled()).toBe(true)
    await field.fill('a-code')
    expect(await send.isDisabled()).toBe(false)
    // Codex offers no code form.
    expect(await card('ChatGPT').getByLabel('Если страница показала код').count()).toBe(0)
    await page.evaluate(() => window.hidePanel())
    await expect.poll(async () => (await server.call('accounts'))[0].pending, { timeout: PATIENCE }).toBe(false)
    rmSync(home, { recursive: true, force: true })
  })

  it('chooses the main models of a signed-in account and shows older ones on request', async () => {
    await open(SIGNED_IN)
    await show()
    const claude = card('Claude')
    await claude.getByText('a@b.example · Max').waitFor({ timeout: PATIENCE })
    const models = claude.getByRole('group', { name: 'Модели Claude' })
    await models.getByLabel('Sonnet').waitFor({ timeout: PATIENCE })
    expect(await models.getByLabel('Sonnet').isChecked()).toBe(true)
    expect(await models.getByLabel('Opus 3').count()).toBe(0)
    await claude.getByRole('button', { name: 'Подключить 1 модель' }).waitFor()
    await claude.getByRole('button', { name: 'Прежние поколения' }).click()
    await models.getByLabel('Opus 3').check()
    await claude.getByRole('button', { name: 'Подключить 2 модели' }).waitFor()
    await models.getByLabel('Sonnet').uncheck()
    await models.getByLabel('Opus 3').uncheck()
    expect(await claude.getByRole('button', { name: 'Подключить 0 моделей' }).isDisabled()).toBe(true)
    expect(await claude.getByRole('button', { name: 'Отключить' }).count()).toBe(0)
  })

  it('in local-only mode cannot sign in and offers no models', async () => {
    await open(SIGNED_IN.replace('a@b.example', 'c@d.example'))
    await server.call('local_only', { on: true })
    await show()
    await page.getByText('Включён режим «Только на этом ПК». Войти можно, когда он выключен.').waitFor()
    await card('Claude').getByText('c@d.example · Max').waitFor({ timeout: PATIENCE })
    expect(await card('Claude').getByRole('group', { name: 'Модели Claude' }).count()).toBe(0)
    expect(await card('Claude').getByText('Узнаю доступные модели').count()).toBe(0)
  })
})
