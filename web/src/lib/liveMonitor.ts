// The live monitor sockets of the page: one socket per host, shared by every
// view that watches it (the overview, the process table, the sidebar's mini
// monitor), at the shortest intervals any of them asks for; each view still
// hears a snapshot only every interval it asked for (the socket's own
// interval stops at 60 s, a view's may be longer). A socket that ends while
// someone still watches is opened again after 3 s, then 6, 12, 24 and 30 s at
// most, until a snapshot arrives.
import type { ProcessInfo, Snapshot } from '../api/monitor'

export type LiveState = 'connecting' | 'live' | 'retrying'

export interface LiveListener {
  /** Seconds between snapshots and between process lists this view wants. */
  interval: number
  pinterval: number
  onSnapshot?(s: Snapshot): void
  /** The live process list, or the reason it could not be read. */
  onProcesses?(rows: ProcessInfo[] | null, error: string): void
  /** The socket's state; error is the last failure's text, retryIn the milliseconds until the next try. */
  onStatus?(state: LiveState, error: string, retryIn: number): void
}

/** What the hub needs of a WebSocket. */
export interface SocketLike {
  onmessage: ((ev: { data: unknown }) => void) | null
  onclose: ((ev: unknown) => void) | null
  close(): void
}

export type SocketOpener = (interval: number, pinterval: number) => SocketLike

export interface Timers {
  set(fn: () => void, ms: number): unknown
  clear(handle: unknown): void
  /** Milliseconds of a clock that only moves forward. */
  now(): number
}

const browserTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => performance.now(),
}

/** The longest interval the socket itself takes, in seconds. */
export const SOCKET_MAX_INTERVAL = 60

/** The wait before the n-th reconnect in a row (n from 1): 3 s, doubling, at most 30 s. */
export function reconnectDelay(n: number): number {
  return Math.min(30000, 3000 * 2 ** Math.max(0, n - 1))
}

interface channel {
  open: SocketOpener
  listeners: Set<LiveListener>
  socket: SocketLike | null
  interval: number
  pinterval: number
  failures: number
  retry: unknown
  state: LiveState
  error: string
  /** When each listener is due its next snapshot (milliseconds of Timers.now). */
  due: Map<LiveListener, number>
}

export class LiveMonitorHub {
  private channels = new Map<string, channel>()

  constructor(private timers: Timers = browserTimers) {}

  /**
   * Starts watching the host named key (opened with open) and returns the
   * function that stops. The listener hears the socket's current state at once.
   */
  watch(key: string, open: SocketOpener, listener: LiveListener): () => void {
    let ch = this.channels.get(key)
    if (!ch) {
      ch = { open, listeners: new Set(), socket: null, interval: 0, pinterval: 0, failures: 0, retry: null, state: 'connecting', error: '', due: new Map() }
      this.channels.set(key, ch)
    }
    ch.listeners.add(listener)
    listener.onStatus?.(ch.state, ch.error, 0)
    this.retune(ch)
    return () => this.unwatch(key, listener)
  }

  /** The number of open sockets; for tests. */
  get sockets(): number {
    let n = 0
    for (const ch of this.channels.values()) if (ch.socket) n++
    return n
  }

  private unwatch(key: string, listener: LiveListener): void {
    const ch = this.channels.get(key)
    if (!ch || !ch.listeners.delete(listener)) return
    ch.due.delete(listener)
    if (ch.listeners.size === 0) {
      this.channels.delete(key)
      this.stop(ch)
      return
    }
    this.retune(ch)
  }

  // (Re)opens the socket when the intervals the listeners want changed.
  private retune(ch: channel): void {
    const list = [...ch.listeners]
    const interval = Math.min(SOCKET_MAX_INTERVAL, ...list.map((l) => l.interval))
    const pinterval = Math.min(...list.map((l) => l.pinterval))
    if (ch.socket && interval === ch.interval && pinterval === ch.pinterval) return
    if (!ch.socket && ch.retry !== null) {
      // Waiting to reconnect: the next try takes the new intervals.
      ch.interval = interval
      ch.pinterval = pinterval
      return
    }
    ch.interval = interval
    ch.pinterval = pinterval
    this.stop(ch)
    this.connect(ch)
  }

  private stop(ch: channel): void {
    if (ch.retry !== null) this.timers.clear(ch.retry)
    ch.retry = null
    const s = ch.socket
    ch.socket = null
    if (s) {
      s.onclose = null
      s.onmessage = null
      s.close()
    }
  }

  private status(ch: channel, state: LiveState, retryIn = 0): void {
    ch.state = state
    for (const l of ch.listeners) l.onStatus?.(state, ch.error, retryIn)
  }

  private connect(ch: channel): void {
    ch.retry = null
    const s = ch.open(ch.interval, ch.pinterval)
    ch.socket = s
    this.status(ch, 'connecting')
    s.onmessage = (ev) => this.frame(ch, ev.data)
    s.onclose = () => {
      if (ch.socket !== s) return
      ch.socket = null
      ch.failures++
      const wait = reconnectDelay(ch.failures)
      if (!ch.error) ch.error = '实时连接已断开'
      ch.retry = this.timers.set(() => this.connect(ch), wait)
      this.status(ch, 'retrying', wait)
    }
  }

  private frame(ch: channel, data: unknown): void {
    let v: unknown
    try {
      v = JSON.parse(String(data))
    } catch {
      return
    }
    if (!v || typeof v !== 'object') return
    const f = v as Record<string, unknown>
    if (f.type === 'processes') {
      const rows = Array.isArray(f.processes) ? (f.processes as ProcessInfo[]) : null
      for (const l of ch.listeners) l.onProcesses?.(rows, typeof f.error === 'string' ? f.error : '')
      return
    }
    if (!('hostname' in f)) {
      // The host did not answer when the socket opened; the server closes it next.
      if (typeof f.error === 'string') ch.error = f.error
      return
    }
    ch.failures = 0
    ch.error = ''
    if (ch.state !== 'live') this.status(ch, 'live')
    const now = this.timers.now()
    for (const l of ch.listeners) {
      if (this.takes(ch, l, now)) l.onSnapshot?.(f as unknown as Snapshot)
    }
  }

  // Whether a snapshot arriving now is due to the listener: one every
  // interval it asked for, on the average, whatever the socket's own rhythm.
  // A snapshot up to half the socket's interval early counts as on time.
  private takes(ch: channel, l: LiveListener, now: number): boolean {
    const every = l.interval * 1000
    const due = ch.due.get(l)
    if (due !== undefined && now < due - (ch.interval * 1000) / 2) return false
    // Late by more than an interval (a reconnect, the first snapshot): start afresh.
    ch.due.set(l, due === undefined || now > due + every ? now + every : due + every)
    return true
  }
}
