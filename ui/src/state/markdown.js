// The renderer of model replies: markdown-it without raw HTML and without images, with
// plain-text links detected and single line breaks kept. Its HTML is the only HTML the
// page inserts from data.
import MarkdownIt from 'markdown-it'

const md = new MarkdownIt('default', { html: false, linkify: true, breaks: true })
md.disable('image')

const ownCheck = md.validateLink.bind(md)

// A link is a local path ("/…") or a web address that markdown-it's own check accepts.
// "//host" is a network address, not a local path, so it is refused with the rest.
export function linkAllowed(url) {
  const target = String(url ?? '')
  if (target.startsWith('/')) return !target.startsWith('//')
  return /^https?:/i.test(target) && ownCheck(target)
}

md.validateLink = linkAllowed

export function renderMarkdown(text) {
  return md.render(String(text ?? ''))
}
