// The guest or quick session of one browser tab, kept in the tab's session
// storage so that a reload returns to the same workspace and its terminals
// re-attach. Session storage goes with the tab; the token never goes into the
// page's address.

export interface GuestTarget {
  host: string
  port: number
  user: string
  /** True for the administrator's quick session, false for a guest's. */
  admin: boolean
}

export interface StoredGuestSession {
  token: string
  target: GuestTarget
}

// What the server hands out: 64 lower-case hex characters.
const TOKEN = /^[0-9a-f]{64}$/

/** The stored session, or null for anything missing, broken or of another shape. */
export function parseGuestSession(text: string | null): StoredGuestSession | null {
  if (!text) return null
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return null
  }
  if (!v || typeof v !== 'object') return null
  const { token, target } = v as { token?: unknown; target?: unknown }
  if (typeof token !== 'string' || !TOKEN.test(token) || !target || typeof target !== 'object') return null
  const t = target as Record<string, unknown>
  if (typeof t.host !== 'string' || !t.host || typeof t.user !== 'string' || !t.user) return null
  if (!Number.isInteger(t.port) || (t.port as number) < 1 || (t.port as number) > 65535) return null
  return { token, target: { host: t.host, port: t.port as number, user: t.user, admin: t.admin === true } }
}

export function guestSessionText(s: StoredGuestSession): string {
  const { host, port, user, admin } = s.target
  return JSON.stringify({ token: s.token, target: { host, port, user, admin } })
}

/** Shown on the quick-connect form when a reload finds the tab's session gone, named as the top bar named it. */
export function endedNotice(target: GuestTarget | null): string {
  return target?.admin ? '快速会话已过期，请重新连接' : '游客会话已过期，请重新连接'
}
