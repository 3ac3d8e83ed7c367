import { describe, expect, it } from 'vitest'
import { ReconnectSchedule, wsURL } from './ws'

describe('ReconnectSchedule', () => {
  it('waits 3 s, doubling up to 30 s, and starts over after a success', () => {
    const s = new ReconnectSchedule()
    expect(Array.from({ length: 7 }, () => s.next())).toEqual([3000, 6000, 12000, 24000, 30000, 30000, 30000])
    s.reset()
    expect(s.next()).toBe(3000)
  })
})

describe('wsURL', () => {
  it('follows the page protocol and drops empty values', () => {
    expect(wsURL('/ws/quick/', { sid: 'a b', guest: '' }, { protocol: 'http:', host: '127.0.0.1:8080' })).toBe(
      'ws://127.0.0.1:8080/ws/quick/?sid=a+b',
    )
    expect(wsURL('/ws/monitor/3', { interval: 2 }, { protocol: 'https:', host: 'example.test' })).toBe(
      'wss://example.test/ws/monitor/3?interval=2',
    )
  })
})
