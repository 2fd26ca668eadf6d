// What the sidebar's update note shows, from the state's `update` and `running`.

export const DOWNLOADING = 'Загрузка обновления'
export const WAITS_FOR_RUN = 'Установится, когда модель закончит'
export const REOPENS = 'Приложение откроется заново'

// {notice, downloading, ready: {title, line, busy}}; nothing to show gives all three empty.
export function updateNote(update, running, dismissed) {
  if (!update) return { notice: '', downloading: false, ready: null }
  const notice = update.notice && update.notice !== dismissed ? update.notice : ''
  const downloading = update.phase === 'downloading'
  let ready = null
  if (!downloading && update.phase === 'ready') {
    const busy = (running ?? []).length > 0
    ready = { title: `Вышла версия ${update.version}`, line: busy ? WAITS_FOR_RUN : update.notes || REOPENS, busy }
  }
  return { notice, downloading, ready }
}
