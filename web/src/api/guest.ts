import { ApiError, request } from './client'

export interface QuickSessionRequest {
  hostname: string
  port: number
  username: string
  auth_type: 'password' | 'key'
  password?: string
  key?: string
}

export interface QuickSession {
  token: string
}

/** Opens a guest session on an ad-hoc host (no administrator password). */
export const createGuestSession = (body: QuickSessionRequest) => request<QuickSession>('POST', '/api/guest/session', { json: body })

/** The administrator's quick session on an ad-hoc host (needs the session cookie). */
export const createAdminQuickSession = (body: QuickSessionRequest) => request<QuickSession>('POST', '/api/admin/quick', { json: body })

/** Whether a guest or quick-session token still names a live session on the server. */
export type GuestSessionState = 'live' | 'ended' | 'unreachable'

/**
 * Asks the server about a kept token (after a reload). The request goes
 * without the administrator's cookie, which would admit it whatever the
 * token; the guard then answers 401 for an unknown or expired token. Any other
 * failure (the server is down, say) is "unreachable": nothing is known, so
 * the caller keeps the token. A live token's expiry slides, as with any use.
 */
export async function guestSessionState(token: string): Promise<GuestSessionState> {
  try {
    await request('GET', '/api/guest/settings', { query: { guest: token }, credentials: 'omit' })
    return 'live'
  } catch (e) {
    return e instanceof ApiError && e.status === 401 ? 'ended' : 'unreachable'
  }
}
