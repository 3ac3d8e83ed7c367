// WebSocket helpers: the socket URL for a path of this origin, and the
// reconnect schedule of sockets that come back on their own (the live monitor:
// 3 s, doubling up to 30 s). Terminal sockets never reconnect by themselves.

/** ws:// or wss:// URL of `path` on the page's own host, with query values. */
export function wsURL(path: string, query: Record<string, string | number | undefined> = {}, loc: Pick<Location, 'protocol' | 'host'> = location): string {
  const u = new URL(path, `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}`)
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== '') u.searchParams.set(k, String(v))
  return u.toString()
}

export class ReconnectSchedule {
  private attempt = 0
  constructor(
    readonly firstMs = 3000,
    readonly maxMs = 30000,
  ) {}

  /** The wait before the next attempt: first, then doubled each time, capped. */
  next(): number {
    const d = Math.min(this.maxMs, this.firstMs * 2 ** Math.min(this.attempt, 30))
    this.attempt++
    return d
  }

  /** Called once a connection works again. */
  reset(): void {
    this.attempt = 0
  }
}

export interface ReconnectingSocketOptions {
  url: () => string
  onOpen?: (ws: WebSocket) => void
  onMessage: (ev: MessageEvent) => void
  onStateChange?: (state: 'connecting' | 'open' | 'waiting' | 'closed') => void
  schedule?: ReconnectSchedule
  binaryType?: BinaryType
}

/**
 * A socket that reconnects after it drops, on the schedule above, until close()
 * is called. The URL is asked for again on every attempt, so a changed token or
 * interval is picked up.
 */
export class ReconnectingSocket {
  private ws: WebSocket | null = null
  private timer: ReturnType<typeof setTimeout> | null = null
  private closed = false
  private readonly schedule: ReconnectSchedule

  constructor(private readonly opts: ReconnectingSocketOptions) {
    this.schedule = opts.schedule ?? new ReconnectSchedule()
    this.connect()
  }

  send(data: string | ArrayBuffer | Blob | ArrayBufferView<ArrayBuffer>): boolean {
    if (this.ws?.readyState !== WebSocket.OPEN) return false
    this.ws.send(data)
    return true
  }

  close(): void {
    this.closed = true
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    const ws = this.ws
    this.ws = null
    ws?.close()
    this.opts.onStateChange?.('closed')
  }

  private connect() {
    if (this.closed) return
    this.opts.onStateChange?.('connecting')
    const ws = new WebSocket(this.opts.url())
    if (this.opts.binaryType) ws.binaryType = this.opts.binaryType
    this.ws = ws
    ws.onopen = () => {
      this.schedule.reset()
      this.opts.onStateChange?.('open')
      this.opts.onOpen?.(ws)
    }
    ws.onmessage = (ev) => this.opts.onMessage(ev)
    ws.onclose = () => {
      if (this.ws !== ws || this.closed) return
      this.ws = null
      this.opts.onStateChange?.('waiting')
      this.timer = setTimeout(() => {
        this.timer = null
        this.connect()
      }, this.schedule.next())
    }
  }
}
