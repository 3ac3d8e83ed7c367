import { describe, expect, it } from 'vitest'
import { isTabId, newTabId } from './tabid'

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

describe('newTabId', () => {
  it('uses the browser UUID when there is one', () => {
    const id = newTabId(globalThis.crypto)
    expect(id).toMatch(UUID)
    expect(newTabId(globalThis.crypto)).not.toBe(id)
    expect(isTabId(id)).toBe(true)
  })

  it.each([
    ['no UUID source', { getRandomValues: (a: Uint8Array<ArrayBuffer>) => globalThis.crypto.getRandomValues(a) }],
    ['randomUUID refusing outside a secure context', {
      randomUUID: () => {
        throw new Error('insecure')
      },
      getRandomValues: (a: Uint8Array<ArrayBuffer>) => globalThis.crypto.getRandomValues(a),
    }],
    ['no crypto at all', null],
  ])('falls back to sid-<time in base 36><8 random characters> with %s', (_, source) => {
    const now = 1_734_250_000_123
    const id = newTabId(source, now)
    const time = now.toString(36)
    expect(id.startsWith('sid-' + time)).toBe(true)
    expect(id.slice(4 + time.length)).toMatch(/^[a-z0-9]{8}$/)
    expect(isTabId(id)).toBe(true)
  })

  it('gives different fallback identifiers at the same moment', () => {
    const ids = new Set(Array.from({ length: 200 }, () => newTabId(null, 1000)))
    expect(ids.size).toBe(200)
  })

  it('rejects restored values that are not identifiers', () => {
    for (const bad of ['', 'sid-', 'sid-ABC', '../etc', 42, null, 'x'.repeat(36)]) expect(isTabId(bad)).toBe(false)
  })
})
