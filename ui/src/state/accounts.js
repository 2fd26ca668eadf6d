// What the sign-in panel of the subscription accounts derives from the core's account
// records and the offered models: the small lines, which models are shown and chosen, the
// connect button's label.
import { pluralForm } from './format.js'

export const PROGRAMS = { claude: 'Claude Code', codex: 'Codex' }

export const DOWNLOADS = {
  claude: 'https://docs.anthropic.com/en/docs/claude-code/setup',
  codex: 'https://developers.openai.com/codex/cli',
}

export const PLANS = {
  max: 'Max',
  pro: 'Pro',
  plus: 'Plus',
  team: 'Team',
  enterprise: 'Enterprise',
  free: 'бесплатный тариф',
  prolite: 'Pro',
}

export const planLabel = (plan) => PLANS[plan] ?? String(plan ?? '')

export const MODELS = ['модель', 'модели', 'моделей']

// The small line under the account's name.
export function headLine(account) {
  if (account.logged_in) return [account.email, planLabel(account.plan)].filter(Boolean).join(' · ')
  if (account.pending) return 'Завершите вход в браузере'
  if (account.installed) return 'По вашей подписке, без ключа'
  return 'Нужна программа ' + (PROGRAMS[account.id] ?? account.id)
}

// The offered models listed: the main ones, the chosen ones, and the rest when asked for.
export function shownModels(offered, chosen, older) {
  return (offered ?? []).filter((o) => o.main || older || chosen.includes(o.model))
}

export const hasHidden = (offered, chosen, older) =>
  !older && shownModels(offered, chosen, false).length < (offered ?? []).length

// The models checked at first: the account's stored models, else the offered main ones.
export function firstChosen(offered, models, id) {
  const stored = (models ?? []).filter((m) => m.kind === 'account' && m.protocol === id).map((m) => m.model)
  if (stored.length) return stored
  return (offered ?? []).filter((o) => o.main).map((o) => o.model)
}

export const connectLabel = (n) => `Подключить ${n} ${pluralForm(n, MODELS)}`
