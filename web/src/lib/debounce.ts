export interface Debounced<A extends unknown[]> {
  (...args: A): void
  /** Runs a pending call now. */
  flush(): void
  /** Drops a pending call. */
  cancel(): void
  readonly pending: boolean
}

/** Calls `fn` once, `wait` ms after the last of a burst of calls, with the last arguments. */
export function debounce<A extends unknown[]>(fn: (...args: A) => void, wait: number): Debounced<A> {
  let timer: ReturnType<typeof setTimeout> | null = null
  let lastArgs: A | null = null
  const run = () => {
    timer = null
    const args = lastArgs as A
    lastArgs = null
    fn(...args)
  }
  const d = ((...args: A) => {
    lastArgs = args
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(run, wait)
  }) as Debounced<A>
  d.flush = () => {
    if (timer === null) return
    clearTimeout(timer)
    run()
  }
  d.cancel = () => {
    if (timer !== null) clearTimeout(timer)
    timer = null
    lastArgs = null
  }
  Object.defineProperty(d, 'pending', { get: () => timer !== null })
  return d
}
