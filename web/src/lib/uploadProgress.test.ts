import { describe, expect, it } from 'vitest'
import { METER_DEFAULTS, UploadMeter, formatTimeLeft, type ChunkInFlight, type Progress } from './uploadProgress'

const KB = 1024
const MB = 1024 * 1024

/**
 * An upload as the queue runs it, against a host that takes `rate(t)` bytes
 * per ms: chunks cut by the meter, four on their way at once, each handed to
 * the network whole at once (the buffers on the way take it in), written by
 * the host side by side (or, `serial`, one after another) and answered 20 ms
 * after its last byte; the meter is read every 250 ms and at every answer.
 * Answers each reading with the bytes the host really had then and with the
 * bytes on their way, and when the upload really ended.
 */
function simulate(total: number, rate: (t: number) => number, { serial = false, ...opts } = {}) {
  const meter = new UploadMeter(total, opts)
  const readings: Array<{ t: number; host: number; p: Progress; onTheWay: number }> = []
  const inFlight: Array<ChunkInFlight & { written: number; answerAt: number | null }> = []
  let cut = 0
  let confirmed = 0
  let t = 0
  const refill = () => {
    while (inFlight.length < 4 && cut < total) {
      const size = Math.min(meter.nextChunkSize(t), total - cut)
      inFlight.push({ size, handed: size, written: 0, answerAt: null })
      cut += size
    }
  }
  refill()
  for (let tick = 0; confirmed < total; t += 1) {
    if (t > 600_000) throw new Error('the simulated upload never ended')
    // The host's bytes of this ms, shared by the chunks it is writing.
    let budget = rate(t)
    for (let open = inFlight.filter((c) => c.written < c.size); budget > 1e-9 && open.length; open = open.filter((c) => c.written < c.size)) {
      const writing = serial ? open.slice(0, 1) : open
      const share = budget / writing.length
      for (const c of writing) {
        const n = Math.min(share, c.size - c.written)
        c.written += n
        budget -= n
      }
    }
    let answered = false
    for (const c of inFlight) if (c.answerAt === null && c.written >= c.size) c.answerAt = t + 20
    for (let i = 0; i < inFlight.length; i++) {
      if (inFlight[i].answerAt !== null && t >= inFlight[i].answerAt!) {
        confirmed += inFlight[i].size
        inFlight.splice(i--, 1)
        answered = true
      }
    }
    if (answered) refill()
    if (answered || t >= tick) {
      const host = confirmed + inFlight.reduce((n, c) => n + c.written, 0)
      const onTheWay = inFlight.reduce((n, c) => n + c.size, 0)
      readings.push({ t, host, p: meter.update(t, confirmed, inFlight), onTheWay })
      if (t >= tick) tick += 250
    }
  }
  return { readings, end: t }
}

const timeLeftShown = (r: ReturnType<typeof simulate>) =>
  r.readings.filter((x) => x.p.remaining !== null).map((x) => ({ t: x.t, shown: x.p.remaining!, real: (r.end - x.t) / 1000 }))

// The shown bytes never fall, and never run ahead of the host's by more
// than `ahead` (the chunks on their way, by default).
function expectHonestBytes(r: ReturnType<typeof simulate>, ahead?: number) {
  let last = 0
  for (const x of r.readings) {
    expect(x.p.bytes).toBeGreaterThanOrEqual(last)
    expect(x.p.bytes - x.host).toBeLessThanOrEqual(ahead ?? x.onTheWay)
    last = x.p.bytes
  }
}

// Every time left shown from `from` on is within a factor of two of the time
// that really remained; the display rounds to whole seconds, hence the one
// second either way. (Before a change of pace no estimate can know of it.)
function expectTimeLeftWithinTwice(r: ReturnType<typeof simulate>, from = 0) {
  const shown = timeLeftShown(r).filter((s) => s.t >= from)
  expect(shown.length).toBeGreaterThan(0)
  for (const s of shown) {
    expect(s.shown).toBeGreaterThanOrEqual(s.real / 2 - 1)
    expect(s.shown).toBeLessThanOrEqual(s.real * 2 + 1)
  }
}

describe('UploadMeter on a timeline', () => {
  for (const serial of [false, true]) {
    it(`a steady rate: bytes rise in small steps, and the time left, once shown, is close to the truth (chunks written ${serial ? 'one at a time' : 'side by side'})`, () => {
      const total = 6 * MB
      const r = simulate(total, () => 300, { serial }) // 300 KB/s
      expectHonestBytes(r, total * 0.05)
      const steps = new Set(r.readings.map((x) => Math.floor((x.p.bytes / total) * 100)))
      expect(steps.size).toBeGreaterThan(50)
      for (let i = 1; i < r.readings.length; i++) {
        expect(r.readings[i].p.bytes - r.readings[i - 1].p.bytes).toBeLessThanOrEqual(total * 0.06)
      }
      const shown = timeLeftShown(r)
      // Shown from once the window is full, and through most of the upload.
      expect(shown[0].t).toBeGreaterThanOrEqual(METER_DEFAULTS.windowMs)
      expect(shown[0].t).toBeLessThan(METER_DEFAULTS.windowMs + 3000)
      expect(shown.length).toBeGreaterThan(r.readings.length / 2)
      for (const s of shown) expect(Math.abs(s.shown - s.real)).toBeLessThanOrEqual(Math.max(1, s.real * 0.25))
      const last = r.readings[r.readings.length - 2].p
      expect(last.speed! / 300_000).toBeGreaterThan(0.85)
      expect(last.speed! / 300_000).toBeLessThan(1.15)
    })
  }

  it('bytes handed to the network at once, then a host that takes nothing for 12 s: nothing is claimed, no time is shown', () => {
    const total = 8 * MB
    const r = simulate(total, (t) => (t < 12_000 ? 0 : 400))
    expectHonestBytes(r)
    const stall = r.readings.filter((x) => x.t < 12_000)
    for (const x of stall) {
      expect(x.p.bytes).toBe(0)
      expect(x.p.speed ?? 0).toBe(0)
      expect(x.p.remaining).toBeNull()
    }
    expectTimeLeftWithinTwice(r)
  })

  it('a burst, then a stall in the middle: the speed falls, the time left goes away, the bytes stop', () => {
    const total = 8 * MB
    const r = simulate(total, (t) => (t < 8_000 ? 500 : t < 20_000 ? 0 : 500))
    expectHonestBytes(r)
    const late = r.readings.filter((x) => x.t > 12_000 && x.t < 20_000)
    expect(late.length).toBeGreaterThan(10)
    for (const x of late) expect(x.p.remaining).toBeNull()
    const end = late[late.length - 1]
    expect(end.p.speed!).toBeLessThan(100_000)
    expect(end.p.bytes - late[0].p.bytes).toBe(0)
    expectTimeLeftWithinTwice(r, 20_000)
  })

  it('a rate that halves: every time left shown stays within a factor of two of the truth', () => {
    const total = 10 * MB
    const r = simulate(total, (t) => (t < 8_000 ? 600 : 300))
    expectHonestBytes(r)
    const shown = timeLeftShown(r)
    expect(shown.some((s) => s.t < 8_000)).toBe(true)
    expect(shown.some((s) => s.t > 20_000)).toBe(true)
    expectTimeLeftWithinTwice(r, 8_000)
  })
})

describe('UploadMeter details', () => {
  it('takes back what it counted for a chunk that failed', () => {
    const m = new UploadMeter(8 * MB)
    const chunk = (handed: number) => ({ size: MB, handed })
    m.update(0, 0, [chunk(MB), chunk(MB), chunk(MB)])
    m.update(1000, MB, [chunk(MB), chunk(MB)])
    m.update(2000, 2 * MB, [chunk(MB), chunk(MB)])
    const before = m.update(2800, 2 * MB, [chunk(MB), chunk(MB)])
    expect(before.bytes).toBeGreaterThan(2 * MB)
    const after = m.update(2900, 2 * MB, [chunk(MB)])
    expect(after.bytes).toBe(2 * MB)
  })

  it('never counts more than has left the browser', () => {
    const m = new UploadMeter(8 * MB)
    m.update(0, 0, [{ size: MB, handed: MB }])
    m.update(1000, MB, [{ size: MB, handed: MB }])
    m.update(2000, 2 * MB, [{ size: MB, handed: 10 * KB }])
    expect(m.update(3000, 2 * MB, [{ size: MB, handed: 10 * KB }]).bytes).toBe(2 * MB + 10 * KB)
  })

  it('cuts chunks so that the four on their way hold about two seconds at the rate seen, within its bounds', () => {
    const m = new UploadMeter(100 * MB)
    expect(m.nextChunkSize(0)).toBe(METER_DEFAULTS.firstChunk)
    m.update(0, 0, [])
    expect(m.nextChunkSize(500)).toBe(METER_DEFAULTS.firstChunk)
    m.update(1000, 2 * MB, [])
    expect(m.nextChunkSize(1000)).toBe(MB)
    const slow = new UploadMeter(MB)
    slow.update(0, 0, [])
    slow.update(10_000, 64 * KB, [])
    expect(slow.nextChunkSize(10_000)).toBe(METER_DEFAULTS.minChunk)
    const fast = new UploadMeter(1024 * MB)
    fast.update(0, 0, [])
    fast.update(100, 32 * MB, [])
    expect(fast.nextChunkSize(100)).toBe(METER_DEFAULTS.maxChunk)
  })
})

describe('formatTimeLeft', () => {
  it('rounds up to whole seconds before it splits them', () => {
    const cases: Array<[number, string]> = [
      [0, '0 秒'],
      [0.2, '1 秒'],
      [59.5, '1 分 0 秒'],
      [119.5, '2 分 0 秒'],
      [125, '2 分 5 秒'],
      [3599.2, '1 小时 0 分'],
      [3 * 3600 + 61, '3 小时 1 分'],
    ]
    for (const [s, want] of cases) expect(formatTimeLeft(s), String(s)).toBe(want)
  })
})
