import { describe, expect, it } from 'vitest'
import { ApiError } from '../api/client'
import { banNote, banRefusal, unbanNote } from './hostAnswer'
import { zoneLabel } from './localTime'

describe('what a ban or a release answers', () => {
  it('names the address a ban went to the firewall as', () => {
    // An IPv4-mapped address is banned as its IPv4 address, which the answer names.
    expect(banNote({ ok: true, ip: '198.51.100.16' }, ' ::ffff:198.51.100.16 ')).toEqual({
      kind: 'success',
      text: '已封禁 198.51.100.16',
    })
    expect(banNote({ ok: true, ip: '' }, ' 203.0.113.7 ')).toEqual({ kind: 'success', text: '已封禁 203.0.113.7' })
  })

  it.each([
    [{ ok: true, found: true }, { kind: 'success', text: '已解封 203.0.113.7' }],
    // Nothing lifted: said, not reported as done.
    [{ ok: true, found: false }, { kind: 'warning', text: '未找到对 203.0.113.7 的封禁' }],
  ] as const)('a release answering %j says %j', (answer, want) =>
    expect(unbanNote(answer, ' 203.0.113.7 ')).toEqual(want),
  )

  it('words the advice for a firewall that is off where the ban was asked', () => {
    const off = new ApiError(409, '防火墙（ufw）未启用，封禁 203.0.113.7 不会生效')
    expect(banRefusal(off, 'firewall')).toBe(
      '防火墙（ufw）未启用，封禁 203.0.113.7 不会生效；请先点击本页上方的“启动防火墙”，再封禁',
    )
    expect(banRefusal(off, 'login-log')).toBe(
      '防火墙（ufw）未启用，封禁 203.0.113.7 不会生效；请先在“防火墙”标签页启动防火墙，再封禁',
    )
    // Any other refusal is shown as the console sent it.
    expect(banRefusal(new ApiError(502, '封禁IP失败: ERROR: need root'), 'firewall')).toBeNull()
    expect(banRefusal(new ApiError(400, 'invalid ip'), 'login-log')).toBeNull()
    expect(banRefusal(new Error('network'), 'firewall')).toBeNull()
  })
})

describe('zone names', () => {
  it.each([
    [480, 'UTC+08:00'],
    [0, 'UTC'],
    [-300, 'UTC-05:00'],
    [345, 'UTC+05:45'],
    [-570, 'UTC-09:30'],
  ])('%i minutes east is %s, as the console names its own', (minutes, want) => expect(zoneLabel(minutes)).toBe(want))
})
