// Native file dialogs of the desktop shell (loaded on first use).
import { bridge } from '../bridge.js'

export async function openDialog({ title, directory }) {
  const path = await bridge().invoke('dialog:open', { title: title ?? '', directory: Boolean(directory) })
  return typeof path === 'string' && path ? path : null
}

export async function saveDialog({ title, defaultPath, filters }) {
  const path = await bridge().invoke('dialog:save', {
    title: title ?? '',
    default_path: defaultPath ?? '',
    filters: filters ?? [],
  })
  return typeof path === 'string' && path ? path : null
}
