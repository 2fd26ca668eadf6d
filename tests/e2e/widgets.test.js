// The page's shared widgets in headless Chromium, each mounted alone on a fixture page that
// a Vite development server builds from the page's own sources.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { fixtureServer, launch } from './harness.js'

describe('shared widgets', () => {
  let vite
  let browser
  let context
  let page

  const show = (name, props, style) => page.evaluate(([n, p, s]) => window.show(n, p, s), [name, props, style])
  const events = () => page.evaluate(() => window.events)
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '')
  const focusOpener = () => page.focus('#opener')

  beforeAll(async () => {
    vite = await fixtureServer()
    browser = await launch()
    context = await browser.newContext({ viewport: { width: 800, height: 600 }, reducedMotion: 'no-preference' })
    page = await context.newPage()
    await page.clock.install()
    await page.goto(vite.resolvedUrls.local[0])
    await page.waitForFunction(() => typeof window.show === 'function')
  })

  afterAll(async () => {
    await browser?.close()
    await vite?.close()
  })

  it('Confirm starts on "Отмена" when dangerous, so Enter says no, and gives the focus back', async () => {
    await focusOpener()
    await show('Confirm', { title: 'Удалить чат?', text: 'Навсегда.', action: 'Удалить', danger: true })
    const dialog = page.getByRole('alertdialog', { name: 'Удалить чат?' })
    await dialog.waitFor()
    expect(await focused()).toBe('Отмена')
    await page.keyboard.press('Enter')
    expect(await events()).toEqual([['no']])
    expect(await focused()).toBe('opener')
  })

  it('Confirm starts on the action otherwise; Esc counts as "Отмена"', async () => {
    await focusOpener()
    await show('Confirm', { title: 'В архив?', text: 'Можно вернуть.', action: 'В архив', danger: false })
    await page.getByRole('alertdialog', { name: 'В архив?' }).waitFor()
    expect(await focused()).toBe('В архив')
    await page.keyboard.press('Escape')
    expect(await events()).toEqual([['no']])
    await show('Confirm', { title: 'В архив?', text: 'Можно вернуть.', action: 'В архив' })
    await page.keyboard.press('Enter')
    expect(await events()).toEqual([['yes']])
  })

  it('Dialog asks to close on Esc and on its button, and stays until its owner closes it', async () => {
    await show('Dialog', { title: 'Настройки' })
    const dialog = page.getByRole('dialog', { name: 'Настройки' })
    await dialog.waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Закрыть' }).click()
    expect(await events()).toEqual([['close'], ['close']])
    expect(await dialog.isVisible()).toBe(true)
  })

  const items = [
    { id: 'plan', title: 'План', note: 'Только читает' },
    { id: 'auto', title: 'Авто', note: 'Сам', warn: true },
    { id: 'full', title: 'Полный доступ' },
    { id: 'new', title: 'Добавить', action: true },
  ]

  it('Picker shows the chosen title, opens on the marked item and wraps with the arrows', async () => {
    await show('Picker', { label: 'Режим', icon: 'bolt', items, value: 'auto', empty: 'Нет' })
    const button = page.getByRole('button', { name: 'Режим: Авто' })
    await button.click()
    expect(await focused()).toContain('Авто')
    expect(await page.getByRole('menuitemradio', { checked: true }).textContent()).toContain('Авто')
    await page.keyboard.press('End')
    expect(await focused()).toContain('Добавить')
    await page.keyboard.press('ArrowDown')
    expect(await focused()).toContain('План')
    await page.keyboard.press('ArrowUp')
    expect(await focused()).toContain('Добавить')
    await page.keyboard.press('Escape')
    expect(await page.getByRole('menu').count()).toBe(0)
    expect(await focused()).toContain('Авто')
    await button.click()
    await page.getByRole('menuitemradio', { name: /Полный доступ/ }).click()
    expect(await events()).toEqual([['pick', 'full']])
    expect(await focused()).toContain('Авто')
  })

  it('Picker shows the empty text when no item has the value; an action never counts', async () => {
    await show('Picker', { label: 'Режим', items, value: 'new', empty: 'Нет' })
    await page.getByRole('button', { name: 'Режим: Нет' }).waitFor()
  })

  it('Pop opens a focused panel and closes on Esc with the focus back on its button', async () => {
    await show('Pop', { label: 'Расход' })
    const button = page.getByRole('button', { name: 'Расход' })
    await button.click()
    const panel = page.getByRole('dialog', { name: 'Расход' })
    await panel.waitFor()
    expect(await panel.evaluate((el) => el === document.activeElement)).toBe(true)
    expect(await events()).toEqual([['open']])
    await page.keyboard.press('Escape')
    expect(await panel.count()).toBe(0)
    expect(await button.evaluate((el) => el === document.activeElement)).toBe(true)
    // A click beside the panel closes it too.
    await button.click()
    await page.mouse.click(700, 500)
    expect(await panel.count()).toBe(0)
  })

  const menuEntries = [
    { heading: true, label: 'Показать' },
    { label: 'Активные', checked: true, kind: 'card', keep: true },
    { label: 'Архив', checked: false, kind: 'archive', keep: true, key: 'V' },
    { label: 'Сортировка', icon: 'sort', line: true, key: 'S', children: [{ label: 'Название', key: 'N' }] },
    { label: 'Закрыто', icon: 'lock', key: 'D', disabled: true },
    { label: 'Удалить', icon: 'trash', key: 'X', danger: true },
  ]

  it('Menu stays inside the window near its corner, with an 8 px margin', async () => {
    await show('Menu', { entries: menuEntries, at: { x: 790, y: 590 }, label: 'Фильтр' })
    const box = await page.getByRole('menu', { name: 'Фильтр' }).boundingBox()
    expect(box.x + box.width).toBeLessThanOrEqual(800 - 8)
    expect(box.y + box.height).toBeLessThanOrEqual(600 - 8)
    expect(box.x).toBeGreaterThanOrEqual(8)
    expect(box.y).toBeGreaterThanOrEqual(8)
    expect(await focused()).toContain('Активные')
  })

  it('Menu letters: a disabled entry does nothing, a submenu opens, a keep entry stays open', async () => {
    await show('Menu', { entries: menuEntries, at: { x: 20, y: 20 }, label: 'Фильтр' })
    const menu = page.getByRole('menu', { name: 'Фильтр' })
    await page.keyboard.press('KeyD')
    expect(await events()).toEqual([])
    await page.keyboard.press('KeyS')
    await menu.getByRole('menuitem', { name: 'Название' }).waitFor()
    expect(await focused()).toContain('Сортировка') // the back entry comes first
    await page.keyboard.press('ArrowLeft')
    await menu.getByRole('menuitemradio', { name: /Архив/ }).waitFor()
    await page.keyboard.press('KeyV')
    expect(await events()).toEqual([['run', 'Архив']])
    expect(await menu.count()).toBe(1)
    await page.keyboard.press('KeyX')
    expect(await events()).toEqual([['run', 'Архив'], ['close'], ['run', 'Удалить']])
  })

  it('Menu closes on Esc, Tab and a press on its backdrop, and wraps with the arrows', async () => {
    await show('Menu', { entries: menuEntries, at: { x: 20, y: 20 }, label: 'Фильтр' })
    await page.keyboard.press('ArrowUp')
    expect(await focused()).toContain('Удалить') // the disabled entry is skipped
    await page.keyboard.press('ArrowDown')
    expect(await focused()).toContain('Активные')
    await page.keyboard.press('Escape')
    await page.keyboard.press('Tab')
    await page.mouse.click(700, 500)
    expect(await events()).toEqual([['close'], ['close'], ['close']])
  })

  it('Icon draws a known name in the text colour and nothing for an unknown one', async () => {
    await show('Icon', { name: 'more' })
    const svg = page.locator('#stage svg.ic.ic-more')
    expect(await svg.getAttribute('stroke-width')).toBe('3')
    expect(await svg.getAttribute('aria-hidden')).toBe('true')
    await show('Icon', { name: 'nothing-like-it' })
    expect(await page.locator('#stage svg').count()).toBe(0)
  })

  describe('the mascot', () => {
    const sprite = () => page.locator('.pup-sprite')
    const state = () => sprite().getAttribute('class')
    // A track of 4 px: every walk is shorter than 4 px, so only the timers drive it.
    const tiny = 'width: 88px; height: 40px;'

    it('lies down and sleeps after the first pause past two minutes, and wakes on a click', async () => {
      await show('Pup', { mode: 'idle' }, tiny)
      await sprite().waitFor()
      expect(await state()).toContain('pup-idle')
      await page.clock.runFor(100_000)
      expect(await state()).toContain('pup-idle')
      await page.clock.runFor(40_000)
      await page.clock.runFor(1_000)
      expect(await state()).toContain('pup-sleep')
      await page.locator('.pup').click()
      // Two hops (0.46 s each, played on the real clock) with their pauses.
      for (let i = 0; i < 6; i++) {
        await page.waitForTimeout(300)
        await page.clock.runFor(600)
      }
      expect(await state()).toContain('pup-idle')
    })

    it('shows the sleep picture for mode "sleep" and walks for "work"', async () => {
      await show('Pup', { mode: 'sleep' }, 'width: 400px; height: 40px;')
      await sprite().waitFor()
      expect(await state()).toContain('pup-sleep')
      await show('Pup', { mode: 'work' }, 'width: 400px; height: 40px;')
      await sprite().waitFor()
      expect(await state()).toContain('pup-walk')
    })

    // A hop (while happy) and a walk (while working) under way when the mascot goes: nothing
    // may stay playing, nor keep a handler of the mascot's, since WebKit keeps the animations
    // of a removed element and whatever they reach.
    it.each([['happy'], ['work']])('leaves no animation playing or handled when it goes while %s', async (mode) => {
      // Every animation started from here on is recorded, and slowed so that it is surely
      // still playing when the mascot goes.
      await page.evaluate(() => {
        window.animations = []
        window.realAnimate = Element.prototype.animate
        Element.prototype.animate = function (frames, options) {
          const animation = window.realAnimate.call(this, frames, { ...options, duration: (options?.duration ?? 0) * 1000 })
          window.animations.push(animation)
          return animation
        }
      })
      try {
        await show('Pup', { mode }, 'width: 400px; height: 40px;')
        await page.waitForFunction(() => window.animations.some((a) => a.playState === 'running'))
        await show('Icon', { name: 'more' })
        const left = await page.evaluate(() => window.animations.map((a) => [a.playState, a.onfinish !== null]))
        expect(left.filter(([state, handled]) => state === 'running' || handled)).toEqual([])
      } finally {
        await page.evaluate(() => (Element.prototype.animate = window.realAnimate))
      }
    })

    it('never moves under reduced motion', async () => {
      await page.emulateMedia({ reducedMotion: 'reduce' })
      await show('Pup', { mode: 'work' }, 'width: 400px; height: 40px;')
      await sprite().waitFor()
      expect(await state()).toContain('pup-idle')
      expect(await state()).toContain('still')
      const before = await page.locator('.pup').getAttribute('style')
      await page.clock.runFor(20_000)
      expect(await page.locator('.pup').getAttribute('style')).toBe(before)
      await show('Pup', { mode: 'sleep' }, 'width: 400px; height: 40px;')
      expect(await state()).toContain('pup-sleep')
      await page.emulateMedia({ reducedMotion: 'no-preference' })
    })
  })
})
