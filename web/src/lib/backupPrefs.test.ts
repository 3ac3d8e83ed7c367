import { describe, expect, it } from 'vitest'
import { readBrowserPrefs } from './backupPrefs'
import { DEFAULT_TERMINAL_PREFS } from './terminalPrefs'

describe('readBrowserPrefs', () => {
  it('keeps what a file of this interface carries', () => {
    const p = readBrowserPrefs({
      terminal_prefs: { ...DEFAULT_TERMINAL_PREFS, fontSize: 18 },
      theme: 'light',
      custom_theme: { accent: '#3a7', accent_alpha: 0.8 },
    })
    expect(p).toEqual({ terminal_prefs: { ...DEFAULT_TERMINAL_PREFS, fontSize: 18 }, theme: 'light', custom_theme: { accent: '#3a7', accent_alpha: 0.8 } })
  })

  it('drops what is not well-formed and never passes foreign text on', () => {
    expect(readBrowserPrefs(null)).toBeNull()
    expect(readBrowserPrefs({})).toBeNull()
    expect(readBrowserPrefs([1, 2])).toBeNull()
    expect(readBrowserPrefs({ theme: 'neon', terminal_prefs: 'x' })).toBeNull()
    const p = readBrowserPrefs({ custom_theme: { accent: 'red;background:url(x)', text: '#fff', text_alpha: 7 } })
    expect(p).toEqual({ custom_theme: { text: '#fff', text_alpha: 1 } })
    // A file that cleared the custom colours clears them here as well.
    expect(readBrowserPrefs({ custom_theme: null })).toEqual({ custom_theme: null })
    expect(readBrowserPrefs({ terminal_prefs: { fontSize: 'huge' } })?.terminal_prefs?.fontSize).toBe(DEFAULT_TERMINAL_PREFS.fontSize)
  })
})
