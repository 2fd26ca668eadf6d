// Reaches the gateway the way another program does, with the OpenAI client. Reads a plan
// from standard input: {"baseURL", "apiKey", "steps": [{"do": "models"}, {"do": "create",
// "body": {...}}, {"do": "stream", "body": {...}}]}, and prints one result per step as a
// JSON array: the model ids, the completion, or the streamed chunks; a failed step gives
// {"status", "message"} as the client reports it.
import OpenAI from 'openai'

let input = ''
for await (const piece of process.stdin) input += piece
const plan = JSON.parse(input)
// Without retries the service sees every request once, also those answered 429 or 5xx.
const client = new OpenAI({ baseURL: plan.baseURL, apiKey: plan.apiKey, maxRetries: 0, timeout: 60_000 })

const results = []
for (const step of plan.steps) {
  try {
    if (step.do === 'models') {
      const ids = []
      for await (const m of client.models.list()) ids.push(m.id)
      results.push(ids)
    } else if (step.do === 'create') {
      results.push(await client.chat.completions.create(step.body))
    } else if (step.do === 'stream') {
      const chunks = []
      const stream = await client.chat.completions.create({ ...step.body, stream: true })
      for await (const chunk of stream) chunks.push(chunk)
      results.push({ chunks })
    }
  } catch (e) {
    results.push({ status: e.status ?? null, message: e.message, error: e.error ?? null })
  }
}
process.stdout.write(JSON.stringify(results))
