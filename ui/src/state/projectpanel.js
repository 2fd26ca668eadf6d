// The project section's choices: which project it speaks of and whether the modes differ.

// The project the settings speak of: the open chat's, else the first one, else none.
export function currentProject(state, chatId) {
  const projects = state?.projects ?? []
  const chat = (state?.chats ?? []).find((c) => c.id === chatId)
  return (chat && projects.find((p) => p.id === chat.project_id)) || projects[0] || null
}

// Whether some project works in another mode than this one.
export const modesDiffer = (state, project) => (state?.projects ?? []).some((p) => p.mode !== project?.mode)
