import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError, apiURL, onUnauthorized, request, setGuestToken, stream } from './client'
import { guestSessionState } from './guest'

function answer(status: number, body: string, type = 'application/json') {
  return vi.fn(async (_url: string, _init?: RequestInit) => new Response(body, { status, headers: { 'Content-Type': type } }))
}

afterEach(() => {
  setGuestToken(null)
  onUnauthorized(null)
  vi.unstubAllGlobals()
})

describe('apiURL', () => {
  it('adds the guest token while one is held, after the call’s own query', () => {
    expect(apiURL('/api/guest/monitor', { nic: 'eth0' })).toBe('/api/guest/monitor?nic=eth0')
    setGuestToken('ab'.repeat(32))
    expect(apiURL('/api/guest/monitor', { nic: 'eth 0', skip: undefined })).toBe(`/api/guest/monitor?nic=eth+0&guest=${'ab'.repeat(32)}`)
    setGuestToken(null)
    expect(apiURL('/api/session')).toBe('/api/session')
  })
})

describe('request', () => {
  it('sends JSON and answers the decoded body', async () => {
    const f = answer(200, '{"ok":true}\n')
    vi.stubGlobal('fetch', f)
    await expect(request('PUT', '/api/settings', { json: { monitor_interval: '5' } })).resolves.toEqual({ ok: true })
    const [url, init] = f.mock.calls[0]
    expect(url).toBe('/api/settings')
    expect(init?.method).toBe('PUT')
    expect(init?.body).toBe('{"monitor_interval":"5"}')
    expect((init?.headers as Record<string, string>)['Content-Type']).toBe('application/json')
  })

  it.each([
    ['the server’s error text', 400, '{"error":"terminal_prefs 必须是合法 JSON"}\n', 'application/json', 'terminal_prefs 必须是合法 JSON'],
    ['a plain-text refusal', 403, 'Forbidden\n', 'text/plain', 'Forbidden'],
    ['an answer without text', 502, '', 'text/plain', '请求失败（HTTP 502）'],
  ])('turns %s into an ApiError', async (_, status, body, type, text) => {
    vi.stubGlobal('fetch', answer(status, body, type))
    const err = await request('GET', '/api/x').catch((e: unknown) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err).toMatchObject({ status, message: text })
  })

  it('keeps the whole of a refusal that says more than its error', async () => {
    vi.stubGlobal('fetch', answer(502, '{"error":"保存失败: 已恢复","outcome":"已恢复","detail":"Job failed"}', 'application/json'))
    const err = await request('PUT', '/api/x').catch((e: unknown) => e)
    expect(err).toMatchObject({ status: 502, message: '保存失败: 已恢复', body: { outcome: '已恢复', detail: 'Job failed' } })
  })

  it('reports an unreachable server with a text of its own', async () => {
    vi.stubGlobal('fetch', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')))
    await expect(request('GET', '/api/session')).rejects.toMatchObject({ status: 0, message: '无法连接服务器，请检查网络' })
  })

  it('signals an expired administrator session, but not a wrong password or a guest', async () => {
    const seen: string[] = []
    onUnauthorized((p) => seen.push(p))
    vi.stubGlobal('fetch', answer(401, '{"error":"未登录"}'))
    await request('GET', '/api/settings').catch(() => {})
    await request('POST', '/api/login').catch(() => {})
    await request('GET', '/api/session').catch(() => {})
    setGuestToken('cd'.repeat(32))
    await request('GET', '/api/guest/settings').catch(() => {})
    expect(seen).toEqual(['/api/settings'])
  })
})

describe('guestSessionState', () => {
  const token = 'ef'.repeat(32)

  it.each([
    ['a live token', answer(200, '{"current_version":"1.6.1"}'), 'live'],
    ['an unknown or expired token', answer(401, '{"error":"未登录"}'), 'ended'],
    ['a server in trouble', answer(502, 'Bad Gateway', 'text/plain'), 'unreachable'],
    ['no server at all', vi.fn().mockRejectedValue(new TypeError('Failed to fetch')), 'unreachable'],
  ])('tells %s', async (_, f, want) => {
    vi.stubGlobal('fetch', f)
    await expect(guestSessionState(token)).resolves.toBe(want)
  })

  it('asks with the token and without the cookie, and a refusal is no logout', async () => {
    const seen: string[] = []
    onUnauthorized((p) => seen.push(p))
    const f = answer(401, '{"error":"未登录"}')
    vi.stubGlobal('fetch', f)
    await guestSessionState(token)
    const [url, init] = f.mock.calls[0]
    expect(url).toBe(`/api/guest/settings?guest=${token}`)
    // The administrator's cookie would admit the request whatever the token.
    expect(init?.credentials).toBe('omit')
    expect(seen).toEqual([])
  })
})

describe('stream', () => {
  it('reads events of an event-stream answer, and refusals as ApiError', async () => {
    vi.stubGlobal('fetch', answer(200, 'event: content\ndata: {"t":1}\n\n: heartbeat\n\nevent: done\ndata: {}\n\n', 'text/event-stream'))
    const got: string[] = []
    await stream('POST', '/api/ai/assist/stream', (e) => got.push(`${e.event}:${e.data}`), { json: {} })
    expect(got).toEqual(['content:{"t":1}', 'done:{}'])

    vi.stubGlobal('fetch', answer(500, '{"error":"streaming not supported"}'))
    await expect(stream('GET', '/x', () => {})).rejects.toMatchObject({ message: 'streaming not supported' })
  })
})
