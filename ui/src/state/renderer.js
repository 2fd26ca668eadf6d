// The Markdown renderer (markdown.js and markdown-it, a third of the page's script) is a chunk
// of its own: the first screen, which mostly shows no reply, neither parses nor runs it. It
// loads when a reply is first shown, or alongside the first chat that is opened.
import { shallowRef } from 'vue'

// renderMarkdown once the chunk is in; null before.
export const renderer = shallowRef(null)

let loading = null
// Loads the chunk once; a failed load may be tried again.
export function loadRenderer(load = () => import('./markdown.js')) {
  loading ??= load().then(
    (m) => {
      renderer.value = m.renderMarkdown
    },
    (e) => {
      loading = null
      throw e
    },
  )
  return loading
}
