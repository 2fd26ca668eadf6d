// The model dialog's form: kinds, presets, and the record the core receives.

export const KINDS = [
  { id: 'account', text: 'Вход', icon: 'user' },
  { id: 'cloud', text: 'Ключ API', icon: 'key' },
  { id: 'server', text: 'Сервер', icon: 'server' },
  { id: 'file', text: 'Файл', icon: 'file' },
]

export const CLOUD_PRESETS = [
  { id: 'openai', text: 'OpenAI', base_url: 'https://api.openai.com/v1', protocol: 'openai', auth: 'bearer' },
  { id: 'anthropic', text: 'Anthropic', base_url: 'https://api.anthropic.com', protocol: 'anthropic', auth: 'x-api-key' },
  { id: 'moonshot', text: 'Moonshot (Kimi)', base_url: 'https://api.moonshot.ai/v1', protocol: 'openai', auth: 'bearer' },
  { id: 'openrouter', text: 'OpenRouter', base_url: 'https://openrouter.ai/api/v1', protocol: 'openai', auth: 'bearer' },
  { id: 'custom', text: 'Другой совместимый API', base_url: '', protocol: 'openai', auth: 'bearer' },
]

// Also in force, unseen, for the kinds account and file.
export const SERVER_PRESETS = [
  { id: 'ollama', text: 'Ollama', base_url: 'http://127.0.0.1:11434/v1', protocol: 'openai', auth: 'none' },
  { id: 'lmstudio', text: 'LM Studio', base_url: 'http://127.0.0.1:1234/v1', protocol: 'openai', auth: 'none' },
  { id: 'custom', text: 'Другой адрес', base_url: '', protocol: 'openai', auth: 'none' },
]

export const presetsOf = (kind) => (kind === 'cloud' ? CLOUD_PRESETS : SERVER_PRESETS)

export const firstKind = (localOnly) => (localOnly ? 'file' : 'account')

// The form as the dialog opens it: OpenAI's address, everything typed still empty.
export function freshForm() {
  return {
    name: '',
    base_url: CLOUD_PRESETS[0].base_url,
    protocol: 'openai',
    auth: 'bearer',
    model: '',
    path: '',
    price_in: '',
    price_out: '',
    currency: 'USD',
  }
}

// Lays the kind's preset over the form in place. The prices, the currency and the chosen
// file stay; the model and the name go.
export function choosePreset(form, kind, presetId) {
  const preset = presetsOf(kind).find((p) => p.id === presetId) ?? presetsOf(kind)[0]
  form.model = ''
  form.name = ''
  form.base_url = preset.base_url
  form.protocol = preset.protocol
  form.auth = preset.auth
  return preset.id
}

// A typed price: blank or not a number gives null; the first comma is a decimal point.
export function price(text) {
  const t = String(text ?? '').trim()
  if (!t) return null
  const n = Number(t.replace(',', '.'))
  return Number.isFinite(n) ? n : null
}

// The record sent to model_list and model_add; it carries no id, so the core adds it.
export function recordOf(kind, form) {
  const currency = String(form.currency ?? '').trim().toUpperCase()
  return {
    kind,
    name: form.name.trim(),
    base_url: form.base_url.trim(),
    protocol: form.protocol,
    auth: form.auth,
    model: form.model.trim(),
    path: form.path,
    price_in: price(form.price_in),
    price_out: price(form.price_out),
    currency: currency || null,
  }
}

// The model after "Список": the typed one when listed, else the first listed.
export const listedModel = (typed, names) => (names.includes(typed.trim()) ? typed : names[0])

// The folder list of the setting model_dirs: a JSON array of texts, anything else empty.
export function parseDirs(text) {
  try {
    const value = JSON.parse(text ?? '')
    return Array.isArray(value) ? value.filter((d) => typeof d === 'string') : []
  } catch {
    return []
  }
}

// Whether the submit button may run, steps aside.
export function canSubmit(kind, form, check, enginePath) {
  if (kind === 'file') return Boolean(check) && Boolean(enginePath)
  return Boolean(form.model.trim()) && Boolean(form.base_url.trim())
}
