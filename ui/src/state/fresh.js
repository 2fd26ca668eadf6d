// Keeps what a component shows current while it is mounted: `load` runs at mount, every
// `every` ms, and on each core event `when` accepts.
import { onBeforeUnmount, onMounted } from 'vue'
import { onCoreEvent } from './core.js'

export function keepFresh(load, every, when) {
  let timer = 0
  let off = () => {}
  onMounted(() => {
    off = onCoreEvent((e) => when(e) && load()) ?? (() => {})
    timer = setInterval(load, every)
    load()
  })
  onBeforeUnmount(() => {
    clearInterval(timer)
    off()
  })
}
