// Terminal tab identifiers. Each tab keeps its identifier across reloads (in
// session storage) so that the server can hand the same shell back.

const ALPHABET = 'abcdefghijklmnopqrstuvwxyz0123456789'

export interface RandomSource {
  randomUUID?: () => string
  getRandomValues?: (array: Uint8Array<ArrayBuffer>) => unknown
}

function randomChars(n: number, source: RandomSource | null): string {
  const bytes = new Uint8Array(n)
  if (source?.getRandomValues) source.getRandomValues(bytes)
  else for (let i = 0; i < n; i++) bytes[i] = Math.floor(Math.random() * 256)
  let out = ''
  for (const b of bytes) out += ALPHABET[b % ALPHABET.length]
  return out
}

/**
 * A new tab identifier: a random UUID, or, where the browser has no UUID
 * source (plain-HTTP pages on old browsers), "sid-" + the time in base 36 +
 * eight random characters.
 */
export function newTabId(source: RandomSource | null = (globalThis.crypto as RandomSource | undefined) ?? null, now: number = Date.now()): string {
  if (typeof source?.randomUUID === 'function') {
    try {
      return source.randomUUID()
    } catch {
      // randomUUID throws outside secure contexts in some browsers.
    }
  }
  return 'sid-' + now.toString(36) + randomChars(8, source)
}

const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i
const SID_RE = /^sid-[0-9a-z]+$/

/** True for identifiers that newTabId can produce (checks restored tabs). */
export function isTabId(id: unknown): id is string {
  return typeof id === 'string' && (UUID_RE.test(id) || (SID_RE.test(id) && id.length >= 13 && id.length <= 64))
}
