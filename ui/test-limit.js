import { afterEach, beforeEach } from 'vitest'
import { readdirSync, readFileSync, writeSync } from 'node:fs'

// Vitest judges its own time limits by the wall clock, so a clock step on the machine (a time
// sync, a virtual machine resumed) fails every test that is running at that moment. The
// configurations turn those limits off and each test is bounded here instead: setTimeout runs
// on the monotonic clock. A test past its limit is named, the processes it started are killed
// (a browser or a core server would otherwise keep the run's output open) and so is its worker,
// which fails the run.
const limit = Number(process.env.TOVO_TEST_LIMIT_MS) || 60_000

function killChildren() {
  for (const task of readdirSync('/proc/self/task')) {
    let children = ''
    try {
      children = readFileSync(`/proc/self/task/${task}/children`, 'utf8')
    } catch {
      continue
    }
    for (const pid of children.split(' ').filter(Boolean)) {
      try {
        process.kill(Number(pid), 'SIGKILL')
      } catch {}
    }
  }
}

let timer
beforeEach((context) => {
  timer = setTimeout(() => {
    writeSync(2, `\nТест идёт дольше ${limit / 1000} с: ${context.task.name}\n`)
    killChildren()
    process.kill(process.pid, 'SIGKILL')
  }, limit)
})
afterEach(() => clearTimeout(timer))
