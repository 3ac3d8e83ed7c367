// The frames of a terminal socket. To the server: keystrokes as binary frames
// and the window size as the text frame {"type":"resize","cols":C,"rows":R}.
// From the server: output as binary frames, and a text frame {"error": text}
// when the shell could not be opened or has ended; the socket closes after it.

/** The text the server sends when the remote shell has ended (for any reason). */
export const SESSION_ENDED = '远程会话已结束'

/**
 * The largest input frame sent at once. The server closes a socket whose frame
 * passes 1 MiB; a big paste goes in pieces far below that, in order.
 */
export const MAX_INPUT_FRAME = 32 * 1024

export function resizeFrame(cols: number, rows: number): string {
  return JSON.stringify({ type: 'resize', cols: Math.trunc(cols), rows: Math.trunc(rows) })
}

const encoder = new TextEncoder()

/** Keystrokes or pasted text as UTF-8 frames of at most `max` bytes. */
export function inputFrames(data: string, max = MAX_INPUT_FRAME): Uint8Array<ArrayBuffer>[] {
  const bytes = encoder.encode(data)
  if (bytes.length <= max) return bytes.length ? [bytes] : []
  const out: Uint8Array<ArrayBuffer>[] = []
  // The shell sees one byte stream, so a character split across frames
  // arrives whole.
  for (let i = 0; i < bytes.length; i += max) out.push(bytes.slice(i, i + max))
  return out
}

/** What a text frame from the server says: the error text, or null for anything else. */
export function serverError(text: string): string | null {
  try {
    const v: unknown = JSON.parse(text)
    if (v && typeof v === 'object' && typeof (v as { error?: unknown }).error === 'string') return (v as { error: string }).error
  } catch {
    // not JSON: not ours
  }
  return null
}

export interface TerminalSocketEvents {
  open(): void
  /** Output of the shell. */
  output(bytes: Uint8Array): void
  /** The server's error text; the socket closes after it. */
  error(text: string): void
  /** The socket has closed, by either side. */
  closed(): void
}

/** A terminal's size in character cells. */
export interface TerminalSize {
  cols: number
  rows: number
}

/**
 * One socket of a terminal: binary output in, keystrokes and sizes out, the
 * size only when it changed since the last one sent. Once `close` is called it
 * reports nothing more, so a socket being replaced cannot touch its
 * successor's state.
 */
export class TerminalSocket {
  private readonly ws: WebSocket
  private live = true
  private sentSize = ''

  constructor(url: string, on: TerminalSocketEvents) {
    const ws = new WebSocket(url)
    ws.binaryType = 'arraybuffer'
    ws.onopen = () => {
      if (this.live) on.open()
    }
    ws.onmessage = (ev: MessageEvent) => {
      if (!this.live) return
      if (typeof ev.data !== 'string') return on.output(new Uint8Array(ev.data as ArrayBuffer))
      const err = serverError(ev.data)
      if (err !== null) on.error(err)
    }
    ws.onclose = () => {
      if (!this.live) return
      this.live = false
      on.closed()
    }
    this.ws = ws
  }

  private get open(): boolean {
    return this.live && this.ws.readyState === WebSocket.OPEN
  }

  /** Sends typed or pasted text (in bounded frames) or raw bytes; false while the socket is not open. */
  send(data: string | Uint8Array<ArrayBuffer>): boolean {
    if (!this.open) return false
    for (const frame of typeof data === 'string' ? inputFrames(data) : [data]) this.ws.send(frame)
    return true
  }

  /** Tells the server the terminal's size, unless it is the size it was told last. */
  sendSize(size: TerminalSize | null) {
    if (!size || !this.open) return
    const key = `${size.cols}x${size.rows}`
    if (key === this.sentSize) return
    this.sentSize = key
    this.ws.send(resizeFrame(size.cols, size.rows))
  }

  close() {
    this.live = false
    this.ws.close()
  }
}
