// First, so that the first snapshot is asked for before the rest of the script runs.
import './state/early.js'
import { createApp } from 'vue'
import '@fontsource-variable/manrope'
import '@fontsource-variable/jetbrains-mono'
import './styles/index.css'
import App from './App.vue'
import Notch from './Notch.vue'
import Pair from './Pair.vue'
import { mode, setPhoneKey } from './state/core.js'
import { applyTheme, storage, storedTheme } from './state/storage.js'
import { PairError, START_FAILED, phoneKey } from './state/phone.js'

const root = document.documentElement
root.classList.toggle('is-notch', mode.notch)
if (mode.notch) root.dataset.theme = 'dark'
else applyTheme(root, storedTheme())
if (navigator.userAgent.includes('Mac') && mode.desktop) root.classList.add('mac')

async function mount() {
  if (!mode.phone) {
    createApp(mode.notch ? Notch : App).mount('#app')
    return
  }
  try {
    setPhoneKey(await phoneKey({ location: window.location, history: window.history, fetch: window.fetch.bind(window), storage }))
  } catch (e) {
    const props = e instanceof PairError ? { text: e.message, retry: false } : { text: START_FAILED, retry: true }
    createApp(Pair, props).mount('#app')
    return
  }
  createApp(App).mount('#app')
}

mount()
