import { describe, expect, it } from 'vitest'
import { currentProject } from './projectpanel.js'

describe('project section', () => {
  const state = {
    projects: [
      { id: 'p1', mode: 'ask' },
      { id: 'p2', mode: 'edits' },
    ],
    chats: [{ id: 'c1', project_id: 'p2' }],
  }
  it.each([
    ['c1', 'p2'],
    [null, 'p1'],
    ['gone', 'p1'],
  ])('with chat %j open the project is %s', (chat, project) => {
    expect(currentProject(state, chat).id).toBe(project)
  })
  it('has no project without projects', () => {
    expect(currentProject({ projects: [], chats: [] }, null)).toBe(null)
  })
})
