// The peers of the program's soak, on 127.0.0.1:
//   node soak_peers.mjs
// the fixture site of the browser tests and an OpenAI-style model service that streams: a
// request whose last user message holds "long" gets a reply of many small pieces, 20 ms
// apart, until it ends or the client goes away (a stop); any other gets a short reply.
// Prints "site N" and "models N" once both listen.
import { createServer } from 'node:http'
import { startSite } from '../../tests/e2e/fixture/site.js'

const site = await startSite(() => {})

const chunk = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: 'x', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`

const models = createServer((req, res) => {
  let raw = ''
  req.on('data', (c) => (raw += c))
  req.on('end', () => {
    if (req.url.endsWith('/models')) {
      res.writeHead(200, { 'content-type': 'application/json' })
      return res.end(JSON.stringify({ data: [{ id: 'test' }] }))
    }
    let body = {}
    try {
      body = JSON.parse(raw)
    } catch {}
    const users = (body.messages ?? []).filter((m) => m.role === 'user')
    const last = JSON.stringify(users.at(-1)?.content ?? '')
    const pieces = last.includes('long') ? 1500 : 3
    res.writeHead(200, { 'content-type': 'text/event-stream' })
    res.write(chunk({ role: 'assistant', content: '' }))
    let sent = 0
    const timer = setInterval(() => {
      if (res.destroyed) return clearInterval(timer)
      if (sent === pieces) {
        clearInterval(timer)
        res.write(chunk({}, 'stop'))
        res.write(`data: ${JSON.stringify({ id: 'x', choices: [], usage: { prompt_tokens: 1, completion_tokens: sent } })}\n\n`)
        return res.end('data: [DONE]\n\n')
      }
      sent += 1
      res.write(chunk({ content: sent % 40 === 0 ? `\n\n**Шаг ${sent}.** ` : `слово${sent} ` }))
    }, 20)
    res.on('close', () => clearInterval(timer))
  })
})
models.listen(0, '127.0.0.1', () => {
  console.log(`site ${site.port}`)
  console.log(`models ${models.address().port}`)
})
