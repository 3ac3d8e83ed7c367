import { describe, expect, it } from 'vitest'
import { SSEParser, readSSE, type SSEEvent } from './sse'

const feedAll = (pieces: string[]) => {
  const p = new SSEParser()
  const out: SSEEvent[] = []
  for (const piece of pieces) out.push(...p.feed(piece))
  return out
}

const ev = (event: string, data: string, id = ''): SSEEvent => ({ event, data, id })

// Each stream is fed whole, then split at every position into two pieces, then
// one character at a time: the events must come out the same every time.
const cases: Array<{ name: string; stream: string; want: SSEEvent[] }> = [
  {
    name: 'named events with JSON data',
    stream: 'event: content\ndata: {"text":"你好"}\n\nevent: done\ndata: {}\n\n',
    want: [ev('content', '{"text":"你好"}'), ev('done', '{}')],
  },
  {
    name: 'CRLF line ends',
    stream: 'event: step\r\ndata: a\r\n\r\ndata: b\r\n\r\n',
    want: [ev('step', 'a'), ev('message', 'b')],
  },
  {
    name: 'bare CR line ends',
    stream: 'data: one\r\rdata: two\r\r',
    want: [ev('message', 'one'), ev('message', 'two')],
  },
  {
    name: 'multi-line data, comments and heartbeats',
    stream: ': heartbeat\n\ndata: line1\n: in between\ndata: line2\n\n: heartbeat\n\n',
    want: [ev('message', 'line1\nline2')],
  },
  {
    name: 'no space after the colon, empty data, field without colon',
    stream: 'event:x\ndata:v\n\ndata\n\ndata:\ndata:\n\n',
    want: [ev('x', 'v'), ev('message', ''), ev('message', '\n')],
  },
  {
    name: 'ids stick to later events; the event name does not',
    stream: 'id: 7\nevent: a\ndata: 1\n\ndata: 2\n\nid\ndata: 3\n\n',
    want: [ev('a', '1', '7'), ev('message', '2', '7'), ev('message', '3', '')],
  },
  {
    name: 'a record without data dispatches nothing',
    stream: 'event: lonely\n\nretry: 100\n\ndata: x\n\n',
    want: [ev('message', 'x')],
  },
  {
    name: 'leading byte-order mark and a value with colons',
    stream: '\ufeffdata: a: b: c\n\n',
    want: [ev('message', 'a: b: c')],
  },
  {
    name: 'an unterminated last record is dropped',
    stream: 'data: done\n\ndata: partial',
    want: [ev('message', 'done')],
  },
]

describe('SSEParser', () => {
  it.each(cases)('$name', ({ stream, want }) => {
    expect(feedAll([stream])).toEqual(want)
    for (let i = 0; i <= stream.length; i++) {
      expect(feedAll([stream.slice(0, i), stream.slice(i)]), `split at ${i}`).toEqual(want)
    }
    expect(feedAll([...stream])).toEqual(want)
  })

  it('counts a CR at the end of one piece and LF at the start of the next once', () => {
    expect(feedAll(['data: a\r', '\n', '\r', '\ndata: b\r\n\r\n'])).toEqual([ev('message', 'a'), ev('message', 'b')])
    expect(feedAll(['data: a\r', '', '\n\r\n'])).toEqual([ev('message', 'a')])
  })

  it('takes the retry time', () => {
    const p = new SSEParser()
    p.feed('retry: 2500\n\nretry: soon\n\n')
    expect(p.retry).toBe(2500)
  })
})

function byteStream(chunks: Uint8Array[]): ReadableStream<Uint8Array> {
  return new ReadableStream({
    start(c) {
      for (const b of chunks) c.enqueue(b)
      c.close()
    },
  })
}

describe('readSSE', () => {
  it('decodes UTF-8 characters split across network chunks', async () => {
    const bytes = new TextEncoder().encode('event: content\ndata: 运维助手✓\n\n')
    // Split inside the three-byte sequence of the first Chinese character.
    const cut = bytes.indexOf(0xe8) + 1
    const got: SSEEvent[] = []
    await readSSE(byteStream([bytes.slice(0, cut), bytes.slice(cut, cut + 2), bytes.slice(cut + 2)]), (e) => got.push(e))
    expect(got).toEqual([ev('content', '运维助手✓')])
  })

  it('stops with an abort error when the signal fires', async () => {
    const ac = new AbortController()
    // The stream never ends by itself: only the abort can stop the read.
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        c.enqueue(new TextEncoder().encode('data: first\n\ndata: second\n'))
      },
    })
    const got: string[] = []
    const done = readSSE(
      body,
      (e) => {
        got.push(e.data)
        ac.abort()
      },
      ac.signal,
    )
    await expect(done).rejects.toMatchObject({ name: 'AbortError' })
    expect(got).toEqual(['first'])
  })
})
