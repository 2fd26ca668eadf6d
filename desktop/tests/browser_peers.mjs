// The peers of the in-app browser's program test, on 127.0.0.1:
//   node browser_peers.mjs <folder>
// the fixture site (every request appended to <folder>/site.log with its cookie header) and
// an OpenAI-style model service whose answers a chat scripts: the chat's first message
// holds "calls:" and a JSON list of [tool, args] pairs; the answer to a request that
// already carries k tool results is call k, and "Готово" after the last; a message
// without a script (the model probe) gets a call of the first tool offered. Every request body
// is appended to <folder>/model.log, and the chat's marker (its message before "calls:")
// to <folder>/done.log once its script is done. Prints "site N" and "models N" once both listen.
import { appendFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { startSite } from '../../tests/e2e/fixture/site.js'

const folder = process.argv[2]
const site = await startSite((path, req) =>
  appendFileSync(join(folder, 'site.log'), `${path} ${req.headers.cookie ?? '-'}\n`),
)

function answer(body) {
  const messages = body.messages ?? []
  const first = messages.find((m) => m.role === 'user')
  const text = typeof first?.content === 'string' ? first.content : JSON.stringify(first?.content ?? '')
  const at = text.indexOf('calls:')
  const calls = at >= 0 ? JSON.parse(text.slice(at + 6)) : []
  const done = messages.filter((m) => m.role === 'tool').length
  // The probe at registration asks for a tool call of its own.
  if (at < 0 && body.tools?.length && !done) {
    return { call: { id: 'probe', name: body.tools[0].function.name, args: '{"city":"Москва"}' } }
  }
  if (!body.tools || done >= calls.length) {
    if (body.tools) appendFileSync(join(folder, 'done.log'), (at >= 0 ? text.slice(0, at).trim() : text) + '\n')
    return { content: 'Готово' }
  }
  const [name, args] = calls[done]
  return { call: { id: `call_${done}`, name, args: JSON.stringify(args) } }
}

const models = createServer((req, res) => {
  let raw = ''
  req.on('data', (c) => (raw += c))
  req.on('end', () => {
    appendFileSync(join(folder, 'model.log'), raw.replace(/\n/g, ' ') + '\n')
    if (req.url.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' })
      return res.end(JSON.stringify({ data: [{ id: 'test' }] }))
    }
    let body = {}
    try {
      body = JSON.parse(raw)
    } catch {}
    const a = answer(body)
    const delta = a.call
      ? { tool_calls: [{ index: 0, id: a.call.id, type: 'function', function: { name: a.call.name, arguments: a.call.args } }] }
      : { content: a.content }
    const chunk = (d, finish = null) =>
      `data: ${JSON.stringify({ id: 'x', object: 'chat.completion.chunk', choices: [{ index: 0, delta: d, finish_reason: finish }] })}\n\n`
    res.writeHead(200, { 'content-type': 'text/event-stream' })
    res.write(chunk({ role: 'assistant', ...delta }))
    res.write(chunk({}, a.call ? 'tool_calls' : 'stop'))
    res.write(`data: ${JSON.stringify({ id: 'x', choices: [], usage: { prompt_tokens: 1, completion_tokens: 1 } })}\n\n`)
    res.end('data: [DONE]\n\n')
  })
})
models.listen(0, '127.0.0.1', () => {
  console.log(`site ${site.port}`)
  console.log(`models ${models.address().port}`)
})
