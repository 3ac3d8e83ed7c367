import { request } from './client'

export interface Ok {
  ok: boolean
}

export interface SetupStatus {
  no_password: boolean
  setup_required: boolean
}

/** GET /api/session: resolves while this browser holds the administrator's session. */
export const getSession = (signal?: AbortSignal) => request<Ok>('GET', '/api/session', { signal })

export const getSetupStatus = () => request<SetupStatus>('GET', '/api/setup/status')

/** First-run setting of the web password; logs the administrator in. */
export const setup = (password: string) => request<Ok>('POST', '/api/setup', { json: { password } })

export const login = (password: string) => request<Ok>('POST', '/api/login', { json: { password } })

export const logout = () => request<Ok>('POST', '/api/logout')
