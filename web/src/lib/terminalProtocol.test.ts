import { describe, expect, it } from 'vitest'
import { inputFrames, resizeFrame, serverError, SESSION_ENDED } from './terminalProtocol'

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
