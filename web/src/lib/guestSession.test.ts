import { describe, expect, it } from 'vitest'
import { endedNotice, guestSessionText, parseGuestSession } from './guestSession'

const token = '0123456789abcdef'.repeat(4)
const target = { host: 'web-01.example', port: 2222, user: 'deploy', admin: false }

describe('the kept guest session', () => {
  it('round-trips token and host, the administrator flag included', () => {
    expect(parseGuestSession(guestSessionText({ token, target }))).toEqual({ token, target })
    const admin = { token, target: { ...target, admin: true } }
    expect(parseGuestSession(guestSessionText(admin))).toEqual(admin)
  })

  it.each([
    ['nothing', null],
    ['empty text', ''],
    ['broken JSON', '{"token":'],
    ['a list', '[]'],
    ['a short token', JSON.stringify({ token: 'abc', target })],
    ['an upper-case token', JSON.stringify({ token: token.toUpperCase(), target })],
    ['no host', JSON.stringify({ token, target: { ...target, host: '' } })],
    ['a port out of range', JSON.stringify({ token, target: { ...target, port: 70000 } })],
    ['a port as text', JSON.stringify({ token, target: { ...target, port: '22' } })],
    ['no target', JSON.stringify({ token })],
  ])('ignores %s', (_, text) => {
    expect(parseGuestSession(text)).toBeNull()
  })
})

describe('endedNotice', () => {
  it('names the session as the top bar did', () => {
    expect(endedNotice(target)).toBe('游客会话已过期，请重新连接')
    expect(endedNotice({ ...target, admin: true })).toBe('快速会话已过期，请重新连接')
  })
})
