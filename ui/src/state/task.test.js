import { describe, expect, it } from 'vitest'
import { briefChange, handOverRoles, shortLink } from './task.js'

describe('the task card', () => {
  it.each([
    ['https://www.site.ru/docs/a/b.html', 'a/b.html'],
    ['http://site.ru', 'site.ru'],
    ['/home/u/project/out/report.md', 'out/report.md'],
    ['report.md', 'report.md'],
  ])('%s is short for %s', (link, short) => expect(shortLink(link)).toBe(short))

  it.each([
    ['старое', 'старое', null],
    ['  старое \n', 'старое', null],
    [' новое ', 'старое', 'новое'],
    ['', 'старое', ''],
  ])('box %j over %j stores %j', (text, stored, want) => expect(briefChange(text, stored)).toBe(want))

  it('offers every role but the chat’s own', () => {
    const h = { roles: [{ id: 'main' }, { id: 'cto' }, { id: 'pm' }] }
    expect(handOverRoles(h, 'cto').map((r) => r.id)).toEqual(['main', 'pm'])
    expect(handOverRoles({ roles: [] }, 'main')).toEqual([])
  })
})
