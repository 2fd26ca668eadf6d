// The connections section apart from its view: the status and list lines of a connection, and
// the presets and record of the new-connection form.

// What a connection's server offers (the result of link_test, or `info` of link_save).
export function linkStatus(info, localOnly) {
  const text = `${info?.server ?? ''}: инструментов ${info?.tools ?? 0}, читают ${info?.read ?? 0}, меняют ${info?.write ?? 0}`
  return localOnly ? text + `. В режиме «Только на этом ПК» доступно ${info?.closed ?? 0}` : text
}

// The small line of a listed connection: its status, else its address or command, and the
// harness it is limited to.
export function linkLine(link, status, harnesses) {
  let line = status || link?.url || link?.command || ''
  if (link?.harness) {
    const name = (harnesses ?? []).find((h) => h.id === link.harness)?.name ?? ''
    line += ' · только с обвязкой ' + name
  }
  return line
}

// The presets of the new-connection form.
export const PRESETS = {
  figma: { text: 'Figma, приложение на этом ПК', name: 'figma', kind: 'http', url: 'http://127.0.0.1:3845/mcp', command: '' },
  http: { text: 'Сервер по адресу', name: '', kind: 'http', url: '', command: '' },
  stdio: { text: 'Программа', name: '', kind: 'stdio', url: '', command: '' },
}

// The form after choosing a preset: its texts, no key, the harness kept.
export function applyPreset(form, preset) {
  const p = PRESETS[preset] ?? PRESETS.figma
  return { preset, name: p.name, url: p.url, command: p.command, token: '', harness: form?.harness ?? '' }
}

export const newLinkForm = () => applyPreset({ harness: '' }, 'figma')

// The link record the form saves.
export function formLink(form) {
  const kind = (PRESETS[form.preset] ?? PRESETS.figma).kind
  return {
    name: form.name,
    kind,
    url: kind === 'http' ? form.url : '',
    command: kind === 'stdio' ? form.command : '',
    harness: form.harness,
  }
}
