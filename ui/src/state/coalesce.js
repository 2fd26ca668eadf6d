// A load that keeps at most one run in flight. A request while it runs only marks "again";
// when the run ends with the mark set it runs once more, however many requests came
// meanwhile. Every request returns the promise of the run in flight, which settles after
// the last repeat. A failed run goes to onError; the promise never rejects.
export function coalesce(run, onError) {
  let running = null
  let again = false
  return function request() {
    if (running) {
      again = true
      return running
    }
    running = (async () => {
      try {
        do {
          again = false
          try {
            await run()
          } catch (e) {
            onError(e)
          }
        } while (again)
      } finally {
        running = null
      }
    })()
    return running
  }
}
