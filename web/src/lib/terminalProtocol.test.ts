import { afterEach, describe, expect, it, vi } from 'vitest'
import { inputFrames, resizeFrame, serverError, SESSION_ENDED, TerminalSocket } from './terminalProtocol'

describe('terminal frames', () => {
  it('writes the resize message the server reads', () => {
    expect(JSON.parse(resizeFrame(120, 40))).toEqual({ type: 'resize', cols: 120, rows: 40 })
    expect(resizeFrame(80.7, 24.2)).toBe('{"type":"resize","cols":80,"rows":24}')
  })

  it('sends input as UTF-8 in bounded frames that join back to the text', () => {
    expect(inputFrames('')).toEqual([])
    expect(Array.from(inputFrames('ls\r')[0])).toEqual([0x6c, 0x73, 0x0d])
    const paste = 'é中'.repeat(10000) + '\x03'
    const frames = inputFrames(paste, 4096)
    expect(frames.length).toBe(Math.ceil(new TextEncoder().encode(paste).length / 4096))
    expect(frames.every((f) => f.length <= 4096)).toBe(true)
    const joined = new Uint8Array(frames.reduce((n, f) => n + f.length, 0))
    let at = 0
    for (const f of frames) {
      joined.set(f, at)
      at += f.length
    }
    expect(new TextDecoder().decode(joined)).toBe(paste)
  })

  it.each([
    [`{"error":"${SESSION_ENDED}"}`, SESSION_ENDED],
    ['{"error":"验证失败"}', '验证失败'],
    ['{"error":5}', null],
    ['{"type":"resize"}', null],
    ['plain text', null],
    ['null', null],
  ])('reads %s as the error %s', (text, want) => {
    expect(serverError(text)).toBe(want)
  })
})

// A stand-in for the browser's WebSocket: records what is sent and lets the
// test play the server's side.
class FakeSocket {
  static readonly OPEN = 1
  static last: FakeSocket | null = null
  readyState = 0
  binaryType = ''
  sent: (string | Uint8Array)[] = []
  onopen: (() => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  onclose: (() => void) | null = null
  constructor(readonly url: string) {
    FakeSocket.last = this
  }
  send(frame: string | Uint8Array) {
    this.sent.push(frame)
  }
  close() {
    this.readyState = 3
  }
  serverOpens() {
    this.readyState = 1
    this.onopen?.()
  }
}

describe('terminal socket', () => {
  afterEach(() => vi.unstubAllGlobals())

  function openSocket() {
    vi.stubGlobal('WebSocket', FakeSocket)
    const events: string[] = []
    const sock = new TerminalSocket('ws://127.0.0.1/t', {
      open: () => events.push('open'),
      output: (b) => events.push(`output ${new TextDecoder().decode(b)}`),
      error: (t) => events.push(`error ${t}`),
      closed: () => events.push('closed'),
    })
    return { sock, fake: FakeSocket.last!, events }
  }

  it('sends nothing before the socket opens, then input in frames and each new size once', () => {
    const { sock, fake, events } = openSocket()
    expect(fake.binaryType).toBe('arraybuffer')
    expect(sock.send('ls\r')).toBe(false)
    sock.sendSize({ cols: 80, rows: 24 })
    expect(fake.sent).toEqual([])
    fake.serverOpens()
    expect(events).toEqual(['open'])
    expect(sock.send('ls\r')).toBe(true)
    sock.sendSize({ cols: 80, rows: 24 })
    sock.sendSize({ cols: 80, rows: 24 })
    sock.sendSize(null)
    sock.sendSize({ cols: 100, rows: 24 })
    expect(fake.sent).toEqual([new TextEncoder().encode('ls\r'), resizeFrame(80, 24), resizeFrame(100, 24)])
  })

  it('reports output, the server error and the close, and nothing once closed by the page', () => {
    const { sock, fake, events } = openSocket()
    fake.serverOpens()
    fake.onmessage?.({ data: new TextEncoder().encode('hi').buffer })
    fake.onmessage?.({ data: '{"type":"other"}' })
    fake.onmessage?.({ data: `{"error":"${SESSION_ENDED}"}` })
    fake.onclose?.()
    fake.onclose?.()
    expect(events).toEqual(['open', 'output hi', `error ${SESSION_ENDED}`, 'closed'])
    expect(sock.send('x')).toBe(false)

    const next = openSocket()
    next.fake.serverOpens()
    next.sock.close()
    next.fake.onmessage?.({ data: new TextEncoder().encode('late').buffer })
    next.fake.onclose?.()
    expect(next.events).toEqual(['open'])
    expect(next.sock.send('x')).toBe(false)
  })
})
