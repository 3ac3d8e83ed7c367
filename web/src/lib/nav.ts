/**
 * A path inside this application taken from a "next" query value, or "" for
 * anything that could lead elsewhere (another origin, a protocol-relative or
 * backslashed path), so that a crafted login link cannot send the
 * administrator off-site.
 */
export function safeNext(v: unknown): string {
  if (typeof v !== 'string' || !v.startsWith('/') || v.startsWith('//') || v.includes('\\')) return ''
  return v
}
