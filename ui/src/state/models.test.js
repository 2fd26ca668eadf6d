import { describe, expect, it } from 'vitest'
import { canSubmit, choosePreset, firstKind, freshForm, listedModel, parseDirs, price, recordOf } from './models.js'

describe('model form', () => {
  it('starts on the file kind only in local-only mode', () => {
    expect(firstKind(true)).toBe('file')
    expect(firstKind(false)).toBe('account')
  })

  it.each([
    ['0,5', 0.5],
    ['1,25,3', null],
    ['  12 ', 12],
    ['', null],
    ['   ', null],
    ['abc', null],
    ['3.5', 3.5],
    [undefined, null],
  ])('price %j is sent as %j', (text, value) => {
    expect(price(text)).toBe(value)
  })

  it('builds the record from the form: trimmed texts, prices as numbers, currency upper-cased', () => {
    const form = {
      ...freshForm(),
      name: '  Мой GPT ',
      base_url: ' https://api.example.com/v1 ',
      model: ' gpt-x ',
      path: ' /keep/as is.gguf',
      price_in: '0,5',
      price_out: '',
      currency: ' usd ',
    }
    expect(recordOf('cloud', form)).toEqual({
      kind: 'cloud',
      name: 'Мой GPT',
      base_url: 'https://api.example.com/v1',
      protocol: 'openai',
      auth: 'bearer',
      model: 'gpt-x',
      path: ' /keep/as is.gguf',
      price_in: 0.5,
      price_out: null,
      currency: 'USD',
    })
    expect(recordOf('server', { ...form, currency: '  ' }).currency).toBeNull()
    expect(recordOf('cloud', form)).not.toHaveProperty('id')
  })

  it.each([
    ['cloud', 'openai', 'https://api.openai.com/v1', 'openai', 'bearer'],
    ['cloud', 'anthropic', 'https://api.anthropic.com', 'anthropic', 'x-api-key'],
    ['cloud', 'custom', '', 'openai', 'bearer'],
    ['server', 'ollama', 'http://127.0.0.1:11434/v1', 'openai', 'none'],
    ['server', 'lmstudio', 'http://127.0.0.1:1234/v1', 'openai', 'none'],
    ['server', 'custom', '', 'openai', 'none'],
    ['file', 'ollama', 'http://127.0.0.1:11434/v1', 'openai', 'none'],
    ['server', 'openai', 'http://127.0.0.1:11434/v1', 'openai', 'none'],
  ])('kind %s with preset %s lays its address, protocol and authorization over the form', (kind, id, url, protocol, auth) => {
    const form = { ...freshForm(), name: 'n', model: 'm', price_in: '1', price_out: '2', currency: 'EUR', path: '/f.gguf' }
    choosePreset(form, kind, id)
    expect(form).toEqual({ name: '', base_url: url, protocol, auth, model: '', path: '/f.gguf', price_in: '1', price_out: '2', currency: 'EUR' })
  })

  it.each([
    ['b', ['a', 'b'], 'b'],
    ['c', ['a', 'b'], 'a'],
    ['', ['a', 'b'], 'a'],
    [' b ', ['a', 'b'], ' b '],
  ])('typed model %j with the list %j becomes %j', (typed, names, model) => {
    expect(listedModel(typed, names)).toBe(model)
  })

  it.each([
    ['["/a","/b"]', ['/a', '/b']],
    ['[1,"/a",null]', ['/a']],
    ['{"a":1}', []],
    ['not json', []],
    ['', []],
    [null, []],
  ])('setting model_dirs %j gives the folders %j', (text, dirs) => {
    expect(parseDirs(text)).toEqual(dirs)
  })

  it.each([
    ['file', {}, { ctx: 1 }, '/bin/llama-server', true],
    ['file', {}, null, '/bin/llama-server', false],
    ['file', {}, { ctx: 1 }, null, false],
    ['cloud', { model: 'm', base_url: 'https://x' }, null, null, true],
    ['server', { model: ' ', base_url: 'http://x' }, null, null, false],
    ['server', { model: 'm', base_url: '' }, null, null, false],
  ])('kind %s with %j, check %j and engine %j may submit: %s', (kind, typed, check, engine, ok) => {
    expect(canSubmit(kind, { ...freshForm(), ...typed }, check, engine)).toBe(ok)
  })
})
