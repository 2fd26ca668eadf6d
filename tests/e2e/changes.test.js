// The "Изменения" panel over real repositories and the composer's pull-request badge: what
// opens expanded, the patch numbers, the refresh after the chat changed, a project switch
// during a slow load, and the badge's kinds, failures and tones.
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launch, openPage, startServer, SERVER, waitFor } from './harness.js'

const FAKES = join(dirname(fileURLToPath(import.meta.url)), '..', 'fakes')
const MR = {
  iid: 12,
  title: 'Слияние',
  web_url: 'https://gitlab.example.org/g/p/-/merge_requests/12',
  source_branch: 'main',
  state: 'opened',
}

describe.skipIf(!SERVER)('changes and pull requests over the core', () => {
  let server
  let browser
  let page
  let errors
  const sent = [] // {method, args, at}

  const git = (cwd, ...args) => execFileSync('git', args, { cwd, stdio: 'ignore' })
  const write = (path, text) => {
    mkdirSync(dirname(path), { recursive: true })
    writeFileSync(path, text)
  }
  // A committed repository of the files, then the working-tree edits.
  function repo(name, files, edits = {}, remote = '') {
    const folder = server.folder(name)
    git(folder, 'init', '-q', '-b', 'main')
    git(folder, 'config', 'user.email', 't@t')
    git(folder, 'config', 'user.name', 't')
    for (const [path, text] of Object.entries(files)) write(join(folder, path), text)
    git(folder, 'add', '-A')
    git(folder, 'commit', '-qm', 'init')
    if (remote) git(folder, 'remote', 'add', 'origin', remote)
    for (const [path, text] of Object.entries(edits)) write(join(folder, path), text)
    return folder
  }
  async function chatIn(folder, title) {
    const project = await server.call('project_add', { path: folder })
    const chat = await server.call('chat_new', { project: project.id })
    await server.call('chat_text', { id: chat.id, title, brief: '' })
    return chat
  }
  async function openChat(title) {
    await page.locator('.side-list .row-title', { hasText: title }).click()
    await page.locator('.pane-title', { hasText: title }).waitFor()
  }
  const sections = () => page.locator('.changed-toggle')
  const expandedStates = async () => sections().evaluateAll((els) => els.map((e) => e.getAttribute('aria-expanded')))
  const calls = (method) => sent.filter((c) => c.method === method)

  beforeAll(async () => {
    server = await startServer({
      env: { PATH: `${FAKES}:${process.env.PATH}`, GLAB_FAKE_LIST: JSON.stringify([MR]) },
    })
    const three = repo('Три', { 'a.txt': 'a\n', 'src/b.txt': 'b\n' }, { 'a.txt': 'A\n', 'src/b.txt': 'B\n', 'src/new.txt': 'n\n' })
    const four = repo('Четыре', { 'a.txt': 'a\n' }, { 'a.txt': 'A\n', 'b.txt': 'b\n', 'c.txt': 'c\n', 'd.txt': 'd\n' })
    const lines = ['function load() {', ...Array.from({ length: 12 }, (_, i) => `  step${i + 2}();`)]
    const edited = [...lines.slice(0, 12), '  first();', '  second();']
    repo('Функция', { 'load.js': lines.join('\n') + '\n', 'x.txt': 'x\n' }, { 'load.js': edited.join('\n') + '\n' })
    repo('Чисто', { 'a.txt': 'a\n' }, {}, 'git@gitlab.example.org:g/p.git')
    // Numbered lines that git finds no function name in: a change at the first line, and
    // one at the 15th, with lines left out above it.
    const numbered = Array.from({ length: 20 }, (_, i) => ` ${i + 1}`)
    const at = (n) => numbered.map((l, i) => (i === n - 1 ? ' правка' : l)).join('\n') + '\n'
    repo('Строки', { 'top.txt': numbered.join('\n') + '\n', 'mid.txt': numbered.join('\n') + '\n' }, { 'top.txt': at(1), 'mid.txt': at(15) })
    await chatIn(three, 'Три файла')
    await chatIn(four, 'Четыре файла')
    await chatIn(server.folder('Без git'), 'Без гита')
    await chatIn(server.folder('Функция'), 'Функция')
    await chatIn(server.folder('Чисто'), 'Чисто')
    await chatIn(server.folder('Строки'), 'Строки')
    await server.call('setting', { key: 'welcome', value: '1' })
    browser = await launch()
    ;({ page, errors } = await openPage(browser, server.url))
    page.on('request', (r) => {
      const m = /\/call\/([a-z_]+)$/.exec(r.url())
      if (m) sent.push({ method: m[1], args: r.postDataJSON(), at: Date.now() })
    })
    await openChat('Три файла')
    await page.getByRole('tab', { name: 'Изменения' }).click()
  })

  afterAll(async () => {
    await browser?.close()
    await server?.stop()
  })

  it('opens three changed files expanded and four collapsed', async () => {
    await waitFor(async () => (await sections().count()) === 3, 'three files')
    expect(await expandedStates()).toEqual(['true', 'true', 'true'])
    expect(await page.locator('.changes-head b').textContent()).toBe('3 файла')
    // A path with a folder in state added shows the folder and, apart, "новый".
    const added = page.locator('.changed-file', { hasText: 'new.txt' })
    expect(await added.locator('.changed-name small').textContent()).toBe('src')
    expect(await added.locator('.changed-state').textContent()).toBe('новый')
    await openChat('Четыре файла')
    await waitFor(async () => (await sections().count()) === 4, 'four files')
    expect(await expandedStates()).toEqual(['false', 'false', 'false', 'false'])
    expect(errors).toEqual([])
  })

  it('numbers the patch lines and shows only the function name of a hunk', async () => {
    await openChat('Функция')
    const patch = page.getByRole('region', { name: 'Изменения в load.js' })
    await patch.waitFor()
    const rows = await patch.locator('.patch-line').evaluateAll((els) =>
      els.map((e) => [e.querySelector('.patch-n').textContent, e.querySelector('.patch-text').textContent]),
    )
    expect(rows).toEqual([
      ['', 'function load() {'],
      ['10', '  step10();'],
      ['11', '  step11();'],
      ['12', '  step12();'],
      ['13', '  step13();'],
      ['13', '  first();'],
      ['14', '  second();'],
    ])
  })

  it('marks left-out lines only where some are left out', async () => {
    await openChat('Строки')
    const rows = async (name) => {
      const patch = page.getByRole('region', { name: 'Изменения в ' + name })
      await patch.waitFor()
      return patch.locator('.patch-line').evaluateAll((els) =>
        els.map((e) => [e.querySelector('.patch-n').textContent, e.querySelector('.patch-text').textContent]),
      )
    }
    expect(await rows('top.txt')).toEqual([
      ['1', ' 1'],
      ['1', ' правка'],
      ['2', ' 2'],
      ['3', ' 3'],
      ['4', ' 4'],
    ])
    expect(await rows('mid.txt')).toEqual([
      ['', '⋯'],
      ['12', ' 12'],
      ['13', ' 13'],
      ['14', ' 14'],
      ['15', ' 15'],
      ['15', ' правка'],
      ['16', ' 16'],
      ['17', ' 17'],
      ['18', ' 18'],
    ])
  })

  it('says when there is nothing to compare or to show', async () => {
    await openChat('Без гита')
    await page.getByText('Папка проекта не под git, сравнить не с чем.').waitFor()
    await openChat('Чисто')
    await page.getByText('Всё закоммичено.').waitFor()
  })

  it('loads once, 700 ms after the last of quick chat changes', async () => {
    await openChat('Три файла')
    await waitFor(async () => (await sections().count()) === 3, 'three files')
    await new Promise((r) => setTimeout(r, 1000))
    const before = calls('changes').length
    // Sent from the page: the time is taken as the last call starts, before its event.
    const last = await page.evaluate(async () => {
      let started = 0
      for (let i = 0; i < 5; i++) {
        started = Date.now()
        await fetch('/call/queue_remove', { method: 'POST', body: '{"id":"none"}' })
        await new Promise((r) => setTimeout(r, 100))
      }
      return started
    })
    await waitFor(async () => calls('changes').length > before, 'a refresh')
    await new Promise((r) => setTimeout(r, 1200))
    const after = calls('changes').slice(before)
    expect(after.length).toBe(1)
    expect(after[0].at - last).toBeGreaterThanOrEqual(690)
  })

  it('shows the new project after a switch during a slow load, never the old one', async () => {
    await openChat('Четыре файла')
    await waitFor(async () => (await sections().count()) === 4, 'four files')
    let slow = true
    await page.route('**/call/changes', async (route) => {
      if (slow) {
        slow = false
        await new Promise((r) => setTimeout(r, 1500))
      }
      await route.continue()
    })
    await page.getByRole('button', { name: 'Обновить изменения' }).click()
    await openChat('Три файла')
    await waitFor(async () => (await sections().count()) === 3, 'the new project')
    const seen = []
    for (let i = 0; i < 30; i++) {
      seen.push(await sections().count())
      await new Promise((r) => setTimeout(r, 100))
    }
    expect(seen.every((n) => n === 3)).toBe(true)
    expect(await page.locator('.changed-file', { hasText: 'd.txt' }).count()).toBe(0)
    await page.unroute('**/call/changes')
  })

  it('shows a GitLab request as MR with "!"', async () => {
    await openChat('Чисто')
    const badge = page.locator('.pulls > .icon-btn')
    await badge.waitFor()
    // The branch's own request is featured: its sign and number.
    await waitFor(async () => (await badge.textContent()).includes('!12'), 'the request')
    expect(await badge.getAttribute('aria-label')).toBe('MR !12: Слияние, открыт')
    await badge.click()
    const pop = page.getByRole('dialog', { name: 'MR !12: Слияние, открыт' })
    await pop.waitFor()
    expect(await pop.locator('.pull-item small').first().textContent()).toBe('!12 · открыт')
    await page.keyboard.press('Escape')
  })

  it('keeps a "PR" badge for a failed ask and shows the error', async () => {
    await page.route('**/call/pulls', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ error: 'Сервис недоступен' }) }),
    )
    await openChat('Три файла')
    const badge = page.locator('.pulls > .icon-btn')
    await waitFor(async () => (await badge.count()) === 1 && (await badge.textContent()).includes('PR'), 'the PR badge')
    await badge.click()
    await page.getByRole('dialog').getByText('Сервис недоступен').waitFor()
    await page.keyboard.press('Escape')
    await page.unroute('**/call/pulls')
  })

  it('reads a request with a failed check and asked changes', async () => {
    const pull = {
      number: 41, title: 'Правки', url: 'https://github.com/a/b/pull/41', branch: 'main', state: 'open',
      review: 'changes', passed: 2, failed: 1, pending: 0, added: 5, removed: 2, current: true, linked: false,
    }
    await page.route('**/call/pulls', (route) =>
      route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ ok: { host: 'github', branch: 'main', list: [pull], error: '', at: Date.now() } }),
      }),
    )
    await openChat('Четыре файла')
    const badge = page.locator('.pulls > .icon-btn')
    await waitFor(async () => (await badge.count()) === 1 && (await badge.textContent()).includes('#41'), 'the badge')
    expect(await badge.getAttribute('aria-label')).toBe('PR #41: Правки, открыт, проверки: упало 1')
    expect(await badge.locator('svg, .icon').first().getAttribute('class')).toContain('tone-bad')
    await badge.click()
    const line = page.getByRole('dialog').locator('.pull-item small').first()
    expect(await line.textContent()).toBe('#41 · открыт · просят правки · проверки: упало 1')
    await page.keyboard.press('Escape')
    await page.unroute('**/call/pulls')
  })
})
