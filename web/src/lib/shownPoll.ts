// Work a view repeats only while the user can see it: a list read again every
// so often, a clock that moves relative times on. A view is seen while its
// element takes part in the page's layout and the browser tab is in front;
// a tab of the monitor page that is not chosen (its pane hidden), a
// collapsed panel or a tab in the background pauses it, and when the view
// comes back after a period has passed, it runs at once.
import { onBeforeUnmount, onMounted, type Ref } from 'vue'

/** The clock a poller uses; tests give a fake one. */
export interface PollClock {
  now(): number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

const realClock: PollClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
}

/**
 * Runs `run` every `everyMs` while shown, a period counted from the end of
 * the last run (runs never overlap); hiding stops the timer, and showing again
 * runs at once when the last run is a period or more behind, else when the
 * period is up.
 */
export class ShownPoller {
  private shown = false
  private stopped = false
  private running = false
  private last: number
  private timer: unknown = null

  constructor(
    private readonly run: () => unknown,
    private readonly everyMs: number,
    private readonly clock: PollClock = realClock,
  ) {
    // The view has just read its data as it was built: the first run is a period away.
    this.last = clock.now()
  }

  setShown(shown: boolean): void {
    if (this.stopped || shown === this.shown) return
    this.shown = shown
    if (shown) this.schedule()
    else this.cancel()
  }

  /** Counts a run made by other means (a refresh the user asked for) as the last one. */
  ranNow(): void {
    this.last = this.clock.now()
    if (this.shown && !this.running) this.schedule()
  }

  stop(): void {
    this.stopped = true
    this.shown = false
    this.cancel()
  }

  private cancel() {
    if (this.timer !== null) this.clock.clearTimeout(this.timer)
    this.timer = null
  }

  private schedule() {
    this.cancel()
    const wait = Math.max(0, this.last + this.everyMs - this.clock.now())
    this.timer = this.clock.setTimeout(() => void this.tick(), wait)
  }

  private async tick() {
    this.timer = null
    if (!this.shown || this.running) return
    this.running = true
    this.last = this.clock.now()
    try {
      await this.run()
    } catch {
      // The run shows its own failure; the next period tries again.
    } finally {
      this.running = false
      this.last = this.clock.now()
    }
    if (this.shown) this.schedule()
  }
}

/**
 * Runs `run` every `everyMs` while `el` is seen (see above), from mount to
 * unmount. Answers the poller, whose ranNow() a view calls after a load of
 * its own.
 */
export function useShownPoll(el: Ref<HTMLElement | null | undefined>, run: () => unknown, everyMs: number): ShownPoller {
  const poller = new ShownPoller(run, everyMs)
  let inLayout = false
  let observer: IntersectionObserver | null = null
  const update = () => poller.setShown(inLayout && document.visibilityState === 'visible')
  onMounted(() => {
    if (!el.value) return
    // A pane hidden with display: none never intersects the viewport; one
    // merely scrolled off the screen does count as seen (a root margin the
    // size of any screen), so a long list keeps refreshing while read.
    observer = new IntersectionObserver(
      (entries) => {
        inLayout = entries[entries.length - 1].isIntersecting
        update()
      },
      { rootMargin: '10000px' },
    )
    observer.observe(el.value)
    document.addEventListener('visibilitychange', update)
  })
  onBeforeUnmount(() => {
    observer?.disconnect()
    document.removeEventListener('visibilitychange', update)
    poller.stop()
  })
  return poller
}
