// What the browser panel shows of a tab.

// The tab's title, else its address without the scheme, a leading "www." and a trailing
// "/", else "Новая вкладка".
export function tabCaption(tab) {
  if (tab?.title) return tab.title
  const url = String(tab?.url ?? '')
    .replace(/^https?:\/\//, '')
    .replace(/^www\./, '')
    .replace(/\/$/, '')
  return url || 'Новая вкладка'
}
