// Server-sent events read from a streaming fetch response. EventSource cannot
// POST a body or send our headers, so the assistant's and the agent's streams
// are read with fetch and parsed here.

export interface SSEEvent {
  /** The event name; "message" when the record names none. */
  event: string
  /** The data lines joined with "\n". */
  data: string
  /** The last event id seen on the stream (sticky, as EventSource keeps it). */
  id: string
}

/**
 * Incremental parser: feed it text in pieces of any size and it answers the
 * events that are complete. A line end split across pieces (CR at the end of
 * one, LF at the start of the next) counts once.
 */
export class SSEParser {
  private buf = ''
  private skipLF = false
  private started = false
  private eventName = ''
  private data: string[] = []
  private hasData = false
  private lastId = ''
  /** The retry time the server asked for, in ms, or null. */
  retry: number | null = null

  feed(text: string): SSEEvent[] {
    if (!this.started && text.length > 0) {
      this.started = true
      if (text.charCodeAt(0) === 0xfeff) text = text.slice(1)
    }
    const out: SSEEvent[] = []
    let s = this.buf + text
    let start = 0
    if (this.skipLF && s.length > 0) {
      if (s[0] === '\n') start = 1
      this.skipLF = false
    }
    for (let i = start; i < s.length; i++) {
      const c = s[i]
      if (c !== '\n' && c !== '\r') continue
      this.line(s.slice(start, i), out)
      if (c === '\r') {
        if (i + 1 < s.length) {
          if (s[i + 1] === '\n') i++
        } else {
          this.skipLF = true
        }
      }
      start = i + 1
    }
    this.buf = s.slice(start)
    return out
  }

  /** Ends the stream: an unterminated last record is dropped, as EventSource does. */
  end(): SSEEvent[] {
    this.buf = ''
    this.reset()
    return []
  }

  private reset() {
    this.eventName = ''
    this.data = []
    this.hasData = false
  }

  private line(line: string, out: SSEEvent[]) {
    if (line === '') {
      if (this.hasData) out.push({ event: this.eventName || 'message', data: this.data.join('\n'), id: this.lastId })
      this.reset()
      return
    }
    if (line[0] === ':') return // comment, e.g. ": heartbeat"
    const colon = line.indexOf(':')
    const field = colon < 0 ? line : line.slice(0, colon)
    let value = colon < 0 ? '' : line.slice(colon + 1)
    if (value[0] === ' ') value = value.slice(1)
    switch (field) {
      case 'event':
        this.eventName = value
        break
      case 'data':
        this.data.push(value)
        this.hasData = true
        break
      case 'id':
        if (!value.includes('\0')) this.lastId = value
        break
      case 'retry':
        if (/^\d+$/.test(value)) this.retry = Number(value)
        break
    }
  }
}

/**
 * Reads an event-stream body to its end, handing each event to `onEvent`.
 * Bytes are decoded as a stream, so a UTF-8 character split across network
 * chunks is decoded whole. Resolves when the server closes the stream; rejects
 * when the signal aborts or the connection fails.
 */
export async function readSSE(
  body: ReadableStream<Uint8Array>,
  onEvent: (e: SSEEvent) => void,
  signal?: AbortSignal,
): Promise<void> {
  const reader = body.getReader()
  const decoder = new TextDecoder('utf-8')
  const parser = new SSEParser()
  const onAbort = () => {
    reader.cancel().catch(() => {})
  }
  signal?.addEventListener('abort', onAbort)
  try {
    for (;;) {
      if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError')
      const { value, done } = await reader.read()
      if (done) break
      for (const e of parser.feed(decoder.decode(value, { stream: true }))) onEvent(e)
    }
    for (const e of parser.feed(decoder.decode())) onEvent(e)
    if (signal?.aborted) throw signal.reason ?? new DOMException('aborted', 'AbortError')
    parser.end()
  } finally {
    signal?.removeEventListener('abort', onAbort)
    reader.releaseLock()
  }
}
