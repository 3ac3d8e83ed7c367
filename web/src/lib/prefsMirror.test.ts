import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMirror, isUnsetDoc, lookDoc, MIRROR_DELAY_MS, type LookDoc } from './prefsMirror'
import { debounce } from './debounce'

const doc = (theme: 'dark' | 'light', accent?: string): LookDoc => ({
  theme,
  custom_theme: accent ? { accent } : null,
  background_settings: null,
})

beforeEach(() => {
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('debounce', () => {
  it('calls once with the last arguments, after the quiet time', () => {
    const fn = vi.fn()
    const d = debounce(fn, 100)
    d(1)
    vi.advanceTimersByTime(60)
    d(2)
    vi.advanceTimersByTime(99)
    expect(fn).not.toHaveBeenCalled()
    expect(d.pending).toBe(true)
    vi.advanceTimersByTime(1)
    expect(fn).toHaveBeenCalledExactlyOnceWith(2)
    expect(d.pending).toBe(false)
  })

  it('flushes and cancels', () => {
    const fn = vi.fn()
    const d = debounce(fn, 100)
    d('a')
    d.flush()
    expect(fn).toHaveBeenCalledExactlyOnceWith('a')
    d.flush()
    d('b')
    d.cancel()
    vi.advanceTimersByTime(500)
    expect(fn).toHaveBeenCalledTimes(1)
  })
})

describe('look mirroring', () => {
  it('writes the latest document 150 ms after the last change', () => {
    const write = vi.fn().mockResolvedValue({ ok: true })
    const m = createMirror(write)
    m.changed(doc('light'))
    vi.advanceTimersByTime(100)
    m.changed(doc('light', '#112233'))
    vi.advanceTimersByTime(100)
    m.changed(doc('dark', '#445566'))
    vi.advanceTimersByTime(MIRROR_DELAY_MS - 1)
    expect(write).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(write).toHaveBeenCalledExactlyOnceWith(doc('dark', '#445566'))
    vi.advanceTimersByTime(1000)
    expect(write).toHaveBeenCalledTimes(1)
  })

  it('sends a copy taken when the change settles, not a live object', () => {
    const write = vi.fn().mockResolvedValue(undefined)
    const m = createMirror(write)
    const d = doc('light', '#000000')
    m.changed(d)
    vi.advanceTimersByTime(MIRROR_DELAY_MS)
    d.custom_theme!.accent = '#ffffff'
    expect(write.mock.calls[0][0].custom_theme.accent).toBe('#000000')
  })

  it('ignores failed writes and keeps mirroring later changes', async () => {
    const write = vi.fn().mockRejectedValueOnce(new Error('未登录')).mockResolvedValue({ ok: true })
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    try {
      const m = createMirror(write)
      m.changed(doc('light'))
      vi.advanceTimersByTime(MIRROR_DELAY_MS)
      await vi.runAllTimersAsync()
      m.changed(doc('dark', '#abcdef'))
      m.flush()
      expect(write).toHaveBeenCalledTimes(2)
      await Promise.resolve()
      expect(unhandled).not.toHaveBeenCalled()
    } finally {
      process.off('unhandledRejection', unhandled)
    }
  })

  it('tells a stored default look from nothing stored', () => {
    // What this browser sends for the default look is not what the server answers with nothing stored.
    const chosenDefault = lookDoc('dark', null, null)
    expect(chosenDefault).toEqual({ theme: 'dark', custom_theme: {}, background_settings: {} })
    expect(isUnsetDoc(chosenDefault)).toBe(false)
    expect(isUnsetDoc(doc('dark'))).toBe(true)
    expect(isUnsetDoc(doc('light'))).toBe(false)
    expect(isUnsetDoc(doc('dark', '#123456'))).toBe(false)
    expect(lookDoc('light', { accent: '#123456' }, null)).toEqual({ theme: 'light', custom_theme: { accent: '#123456' }, background_settings: {} })
  })
})
