import { describe, expect, it } from 'vitest'
import { connectLabel, firstChosen, hasHidden, headLine, planLabel, shownModels } from './accounts.js'

const offered = [
  { model: 'a', name: 'A', main: true },
  { model: 'old', name: 'Old', main: false },
  { model: 'older', name: 'Older', main: false },
]

describe('account panel', () => {
  it('names the state of an account in its small line', () => {
    const cases = [
      [{ id: 'claude', logged_in: true, email: 'a@b', plan: 'max' }, 'a@b · Max'],
      [{ id: 'codex', logged_in: true, email: 'a@b', plan: 'prolite' }, 'a@b · Pro'],
      [{ id: 'codex', logged_in: true, email: 'a@b', plan: 'weird' }, 'a@b · weird'],
      [{ id: 'codex', logged_in: true, email: 'a@b', plan: '' }, 'a@b'],
      [{ id: 'claude', pending: true, installed: true }, 'Завершите вход в браузере'],
      [{ id: 'claude', installed: true }, 'По вашей подписке, без ключа'],
      [{ id: 'claude' }, 'Нужна программа Claude Code'],
      [{ id: 'codex' }, 'Нужна программа Codex'],
    ]
    for (const [account, line] of cases) expect(headLine(account)).toBe(line)
    expect(planLabel('free')).toBe('бесплатный тариф')
  })

  it('shows main and chosen models, the older ones on request', () => {
    expect(shownModels(offered, [], false).map((o) => o.model)).toEqual(['a'])
    expect(shownModels(offered, ['older'], false).map((o) => o.model)).toEqual(['a', 'older'])
    expect(shownModels(offered, [], true).map((o) => o.model)).toEqual(['a', 'old', 'older'])
    expect(hasHidden(offered, ['older'], false)).toBe(true)
    expect(hasHidden(offered, ['old', 'older'], false)).toBe(false)
    expect(hasHidden(offered, [], true)).toBe(false)
  })

  it('starts from the stored models, else the main ones', () => {
    const models = [
      { kind: 'account', protocol: 'codex', model: 'old' },
      { kind: 'account', protocol: 'claude', model: 'x' },
      { kind: 'cloud', protocol: 'codex', model: 'y' },
    ]
    expect(firstChosen(offered, models, 'codex')).toEqual(['old'])
    expect(firstChosen(offered, models, 'other')).toEqual(['a'])
  })

  it('counts the chosen models in the button', () => {
    expect(connectLabel(1)).toBe('Подключить 1 модель')
    expect(connectLabel(3)).toBe('Подключить 3 модели')
    expect(connectLabel(5)).toBe('Подключить 5 моделей')
    expect(connectLabel(0)).toBe('Подключить 0 моделей')
  })
})
