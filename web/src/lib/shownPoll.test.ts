import { describe, expect, it } from 'vitest'
import { ShownPoller, type PollClock } from './shownPoll'

// A clock whose time the test moves; timers fire as it passes them.
function fakeClock() {
  let now = 0
  let timers: { at: number; fn: () => void; id: number }[] = []
  let next = 1
  const clock: PollClock = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = next++
      timers.push({ at: now + ms, fn, id })
      return id
    },
    clearTimeout: (id) => {
      timers = timers.filter((t) => t.id !== id)
    },
  }
  async function advance(ms: number) {
    const until = now + ms
    for (;;) {
      const due = timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0]
      if (!due) break
      now = due.at
      timers = timers.filter((t) => t !== due)
      due.fn()
      await new Promise((r) => setTimeout(r, 0))
    }
    now = until
  }
  return { clock, advance }
}

describe('a poller of a shown view', () => {
  it('runs every period while shown, and not at all while hidden', async () => {
    const { clock, advance } = fakeClock()
    let runs = 0
    const p = new ShownPoller(() => runs++, 10000, clock)
    p.setShown(true)
    await advance(9999)
    expect(runs).toBe(0) // the view's own first load is fresh enough
    await advance(1)
    expect(runs).toBe(1)
    await advance(25000)
    expect(runs).toBe(3)

    p.setShown(false)
    await advance(120000)
    expect(runs).toBe(3)

    // Back after more than a period: at once, then every period again.
    p.setShown(true)
    await advance(0)
    expect(runs).toBe(4)
    await advance(10000)
    expect(runs).toBe(5)

    // Hidden and shown again within the period: when the period is up.
    await advance(4000)
    p.setShown(false)
    p.setShown(true)
    await advance(5000)
    expect(runs).toBe(5)
    await advance(1000)
    expect(runs).toBe(6)

    p.stop()
    p.setShown(true)
    await advance(60000)
    expect(runs).toBe(6)

    // Built hidden and shown long after: its data is old, so at once.
    let late = 0
    const q = new ShownPoller(() => late++, 10000, clock)
    await advance(60000)
    expect(late).toBe(0)
    q.setShown(true)
    await advance(0)
    expect(late).toBe(1)
    q.stop()
  })

  it("lets a slow run finish before the next period starts, and counts the user's own loads", async () => {
    const { clock, advance } = fakeClock()
    let runs = 0
    let finish: () => void = () => {}
    const p = new ShownPoller(
      () => {
        runs++
        return new Promise<void>((r) => (finish = r))
      },
      10000,
      clock,
    )
    p.setShown(true)
    await advance(10000)
    expect(runs).toBe(1)
    await advance(30000) // still running: nothing piles up
    expect(runs).toBe(1)
    finish()
    await advance(0)
    await advance(10000)
    expect(runs).toBe(2)
    finish()
    await advance(0)

    // A refresh the user asked for moves the next run a period away.
    await advance(8000)
    p.ranNow()
    await advance(5000)
    expect(runs).toBe(2)
    await advance(5000)
    expect(runs).toBe(3)
  })
})
