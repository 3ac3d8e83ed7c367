import { request } from './client'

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
