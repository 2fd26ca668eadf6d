// Display labels of chat statuses, work modes, reasoning efforts, operations and tools.

// Status marks; `idle` has none.
export const STATUSES = {
  work: { icon: '🛠️', text: 'В работе' },
  review: { icon: '🔥', text: 'Нужен просмотр' },
  done: { icon: '💤', text: 'Готово' },
  pause: { icon: '⏸️', text: 'Пауза' },
}

export const statusLabel = (status) => STATUSES[status] ?? null

// Whether commands can run in a sandbox on the system the core runs on: the core's state
// says so once it has tried a cage (`sandbox` is null until then, which promises none).
export const canSandbox = (state) => state?.sandbox === true

// The work modes in their order. `sandbox` says whether commands can be sandboxed, which
// changes what "auto" promises.
export function modes(sandbox) {
  return [
    { id: 'plan', title: 'План', icon: 'map', note: 'Только читает и предлагает план' },
    { id: 'ask', title: 'С подтверждением', icon: 'hand', note: 'Читает сам, спрашивает о каждом изменении' },
    { id: 'edits', title: 'Правки', icon: 'edit', note: 'Сам меняет файлы проекта, о командах спрашивает' },
    {
      id: 'auto',
      title: 'Авто',
      icon: 'bolt',
      note: sandbox
        ? 'Работает сам. Спрашивает, только если нужно выйти за пределы проекта или что-то стереть'
        : 'Сам меняет файлы проекта и читает сайты. О командах спрашивает: песочницы для них на этой системе нет',
    },
    { id: 'full', title: 'Полный доступ', icon: 'unlock', note: 'Ни о чём не спрашивает' },
  ]
}

export const EFFORTS = {
  none: 'Без размышлений',
  minimal: 'Минимальная',
  low: 'Низкая',
  medium: 'Средняя',
  high: 'Высокая',
  xhigh: 'Очень высокая',
  max: 'Максимальная',
  ultra: 'Ультра',
}

export const effortLabel = (id) => EFFORTS[id] ?? String(id ?? '')

export const OPERATION_STATES = {
  approval: 'ждёт согласия',
  approved: 'в очереди',
  running: 'выполняется',
  done: 'сделано',
  failed: 'не получилось',
  rejected: 'отказано',
  unknown: 'исход неизвестен',
}

export const operationLabel = (state) => OPERATION_STATES[state] ?? String(state ?? '')

export const TOOLS = {
  read_file: 'Чтение файла',
  list_dir: 'Просмотр папки',
  read_skill: 'Навык',
  write_file: 'Запись файла',
  edit_file: 'Правка файла',
  run_command: 'Команда',
  record_decision: 'Решение',
  save_result: 'Результат',
  browser_open: 'Открыть страницу',
  browser_read: 'Прочитать страницу',
  browser_click: 'Нажать на странице',
  browser_type: 'Ввести на странице',
  browser_back: 'Предыдущая страница',
  find_tools: 'Поиск инструмента',
}

// An MCP tool (server "__" tool) shows as "server · tool"; other names as they are.
export function toolLabel(name) {
  name = String(name ?? '')
  if (Object.hasOwn(TOOLS, name)) return TOOLS[name]
  const pieces = name.split('__')
  return pieces.length > 1 ? pieces[0] + ' · ' + pieces[1] : name
}

const MAIN_KEYS = ['url', 'site', 'path', 'command', 'name', 'title', 'text', 'query']

// The argument worth showing beside a tool call: the first of MAIN_KEYS present, when it
// is a text other than "."; else nothing ('').
export function mainArg(args) {
  if (!args || typeof args !== 'object') return ''
  const key = MAIN_KEYS.find((k) => args[k] !== undefined && args[k] !== null)
  const value = key ? args[key] : undefined
  return typeof value === 'string' && value !== '.' ? value : ''
}

// Asked before a chat or project is switched to full access.
export const FULL_ACCESS = {
  title: 'Включить полный доступ?',
  text: 'Модель будет сама выполнять любые команды, менять данные в подключениях и нажимать кнопки на сайтах, где вы вошли. Ошибку или вредную подсказку со страницы никто не остановит.',
  action: 'Включить',
  danger: true,
}
