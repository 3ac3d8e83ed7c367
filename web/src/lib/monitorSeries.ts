// The points of the monitor's trend charts: the server's history first, then
// one point per live snapshot, the newest 240 kept.
import type { HistorySample, Snapshot } from '../api/monitor'

export interface TrendPoint {
  /** Unix time in seconds. */
  t: number
  /** null for a snapshot that failed (a gap in the charts). */
  cpu: number | null
  mem: number | null
  load: number | null
  rx: number | null
  tx: number | null
  read: number | null
  write: number | null
}

export const TREND_POINTS = 240

function sum(list: { rbps: number; wbps: number }[] | null, key: 'rbps' | 'wbps'): number {
  return (list ?? []).reduce((acc, d) => acc + d[key], 0)
}

export function pointFromHistory(h: HistorySample): TrendPoint {
  return {
    t: h.t,
    cpu: h.cpu_percent,
    mem: h.mem_percent,
    load: h.load1,
    rx: h.rx_bps,
    tx: h.tx_bps,
    read: sum(h.disk_io, 'rbps'),
    write: sum(h.disk_io, 'wbps'),
  }
}

/** The point of a live snapshot taken at t: the main interface's rates (else every interface's), every disk's together. */
export function pointFromSnapshot(s: Snapshot, t: number): TrendPoint {
  if (s.error) return { t, cpu: null, mem: null, load: null, rx: null, tx: null, read: null, write: null }
  const nets = s.nets ?? []
  const main = nets.find((n) => n.main)
  const rx = main ? main.rx_bps : nets.reduce((a, n) => a + n.rx_bps, 0)
  const tx = main ? main.tx_bps : nets.reduce((a, n) => a + n.tx_bps, 0)
  return {
    t,
    cpu: s.cpu_percent,
    mem: s.memory.used_percent,
    load: s.load1,
    rx,
    tx,
    read: sum(s.disk_io, 'rbps'),
    write: sum(s.disk_io, 'wbps'),
  }
}

/**
 * The series with p added at the end, the oldest dropped past `cap`. A point
 * not later than the last one replaces it (a reconnect may repeat a second).
 */
export function appendPoint(points: TrendPoint[], p: TrendPoint, cap = TREND_POINTS): TrendPoint[] {
  const out = points.length && points[points.length - 1].t >= p.t ? points.slice(0, -1) : points.slice()
  out.push(p)
  return out.length > cap ? out.slice(out.length - cap) : out
}

const GAP: Omit<TrendPoint, 't'> = { cpu: null, mem: null, load: null, rx: null, tx: null, read: null, write: null }

/**
 * The points with a gap (a point of nulls, which the charts draw no line
 * across) wherever nothing was sampled: a step more than three times the
 * refresh interval and the longer of the steps beside it (those at most a
 * minute, the longest the live socket waits), such as the minutes no page
 * watched the host. interval is in seconds.
 */
export function withGaps(points: TrendPoint[], interval: number): TrendPoint[] {
  const step = (i: number) => (i >= 0 && i + 1 < points.length ? points[i + 1].t - points[i].t : 0)
  const out: TrendPoint[] = []
  points.forEach((p, i) => {
    out.push(p)
    const d = step(i)
    if (d > 3 * Math.max(interval, Math.min(60, Math.max(step(i - 1), step(i + 1))))) out.push({ t: p.t + d / 2, ...GAP })
  })
  return out
}

/** The shortest stretch of time a trend chart's axis covers, in seconds. */
export const MIN_TREND_SPAN = 300

/**
 * The time axis of a trend chart, [from, to] in seconds: from its first point
 * to its last, reaching back at least MIN_TREND_SPAN from the last, so that
 * the newest point is at the right edge and the first few points are spread
 * as far apart as their times are (alone, a point would sit in the middle of
 * an axis of two days). null without points. Each line's points are in time
 * order.
 */
export function trendWindow(lines: { data: [number, unknown][] }[]): [number, number] | null {
  let first = Infinity
  let last = -Infinity
  for (const { data } of lines) {
    if (!data.length) continue
    first = Math.min(first, data[0][0])
    last = Math.max(last, data[data.length - 1][0])
  }
  if (last === -Infinity) return null
  return [Math.min(first, last - MIN_TREND_SPAN), last]
}
