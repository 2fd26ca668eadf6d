// The application section's update row.

// The update row's status line; `warn` marks the failed phase.
export function updateLine(update, running) {
  const busy = (running ?? []).length > 0
  const version = update?.version ?? ''
  switch (update?.phase) {
    case 'off':
      return { text: 'Сборка из исходников, сама не обновляется', warn: false }
    case 'idle':
      return { text: 'Обновления проверяются сами', warn: false }
    case 'checking':
      return { text: 'Проверяю', warn: false }
    case 'downloading':
      return { text: 'Загружаю версию ' + version, warn: false }
    case 'ready':
      if (busy) return { text: `Версия ${version} установится, когда модель закончит`, warn: false }
      return { text: 'Готова версия ' + version + (update.notes ? ': ' + update.notes : ''), warn: false }
    case 'uptodate':
      return { text: 'Установлена последняя версия', warn: false }
    case 'error':
      return { text: String(update.error ?? ''), warn: true }
    default:
      return { text: '', warn: false }
  }
}
